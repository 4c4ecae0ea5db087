// link_bench: what a link costs. For R listeners it runs three meshes side
// by side in one run, each with one sender broadcasting S-byte texts flat out
// and then 1000 broadcasts a millisecond apart:
//
//   one daemon   the sender and the R listeners on one daemon;
//   one link     the sender on m0, the listeners on m1, one quelbyctl link;
//   chain of 3   the sender on m0, the listeners on m2, links m0-m1, m1-m2.
//
// It prints deliveries per second, the frames per second that crossed each
// link, the latency percentiles flat out and paced, and each link tool's CPU
// time per forwarded frame (from /proc/PID/schedstat, in nanoseconds) and
// its share of one core. Then a full mesh of five daemons (ten links): the
// frames that crossed a link per broadcast, from the daemons' STATS, against
// the minimum of four, once the daemons relay along trees (the peer word
// prune). First, the tool alone: one link between two stand-ins for daemons
// in this process, one writing relayed messages as fast as the tool takes
// them, the other counting them, which shows the tool's own ceiling.
//
//   link_bench [--daemon PATH] [--ctl PATH] [--messages M] [--size S] [R ...]
//
// Without R it runs with 10 and 100 listeners. --ctl measures another
// quelbyctl (an older build, say) on the same daemons.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "mesh.h"
#include "qbclient.h"

namespace {

using namespace qbbench;

/** Fewest and most messages one run sends when M is not given. */
constexpr long MIN_MESSAGES = 20000;
constexpr long MAX_MESSAGES = 300000;
/** Broadcasts of the paced phase and their interval in microseconds. */
constexpr long PACED_MESSAGES = 1000;
constexpr long PACED_INTERVAL_US = 1000;
/** Frames of the tool-alone case when M is not given: a few seconds of
 *  the tool flat out. */
constexpr long TOOL_ALONE_MESSAGES = 2000000;
/** How long the links may take to log in, in milliseconds. */
constexpr int LINK_UP_MS = 20000;

/** CPU seconds process pid has run, from /proc/PID/schedstat, which counts
 *  in nanoseconds (the link tool has one thread): the clock ticks of
 *  /proc/PID/stat are too coarse for a link's work. Falls back to them. */
double cpu_seconds(pid_t pid) {
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/schedstat").c_str(), "r");
    unsigned long long ns = 0;
    bool ok = f && fscanf(f, "%llu", &ns) == 1;
    if (f) fclose(f);
    return ok ? static_cast<double>(ns) / 1e9 : qbt::proc_cpu_seconds(pid);
}

/** Daemons of the crossings case, each linked to every other. */
constexpr int CROSSING_DAEMONS = 5;
/** Broadcasts of the crossings case, sent in batches of CROSSING_BATCH. */
constexpr long CROSSING_BROADCASTS = 20000;
constexpr long CROSSING_BATCH = 100;
/** Quiet before the count, in ms, and then at most this many looks (100 ms
 *  apart) for every daemon relaying along trees: the links' settle time
 *  (2.5 s) and the entries' round, with room to spare. */
constexpr int CROSSING_QUIET_MS = 3000;
constexpr int CROSSING_SETTLE_TRIES = 100;
/** How long a daemon may take to close a STATS connection that was
 *  closed, in ms. */
constexpr int CROSSING_STATS_GONE_MS = 300;

/** A full mesh of CROSSING_DAEMONS daemons, a sender on m0 and a listener
 *  on every daemon: the frames that crossed a link per broadcast (the
 *  forwards to peers summed over the daemons, from STATS), once every
 *  listener has every broadcast; -1 on a failure. */
double run_crossings(const std::string &daemon_path, const std::string &ctl_path) {
    qbt::Mesh mesh(CROSSING_DAEMONS, "maxsendqueue " + std::to_string(BENCH_MAXSENDQUEUE) + "\n");
    mesh.ctl_path = ctl_path;
    for (auto &d : mesh.daemons) d->binary = daemon_path;
    if (!mesh.start()) return -1;
    for (int a = 0; a < CROSSING_DAEMONS; a++)
        for (int b = a + 1; b < CROSSING_DAEMONS; b++) mesh.add_link(a, b, {"--timeout", "20000"});
    for (int l = 0; l < static_cast<int>(mesh.links.size()); l++)
        if (!mesh.wait_link_up(l, LINK_UP_MS)) return -1;
    std::vector<int> listeners;
    for (int d = 0; d < CROSSING_DAEMONS; d++)
        listeners.push_back(mesh.add_user(d, "l" + std::to_string(d)));
    int sender = mesh.add_user(0, "sender");
    if (sender < 0) return -1;
    for (int u : listeners)
        if (u < 0) return -1;
    // Links settle before the count starts: every daemon relays along trees
    // (a daemon without the STATS line, an older build, floods: a few
    // seconds of quiet then).
    auto settled = [&] {
        for (int d = 0; d < CROSSING_DAEMONS; d++) {
            auto st = mesh.stats(d);
            if (!st.count("mesh_tree")) return true;  // an older build: it floods
            if (st["mesh_tree"] != 1) return false;
        }
        return true;
    };
    mesh.collect(CROSSING_QUIET_MS);
    for (int i = 0; i < CROSSING_SETTLE_TRIES && !settled(); i++) mesh.collect(100);
    long before = mesh.stats_sum("forwards_to_servers");
    // The connections that asked are gone before the count: a server
    // connection is sent every relayed frame while it is there.
    mesh.collect(CROSSING_STATS_GONE_MS);
    for (long sent = 0; sent < CROSSING_BROADCASTS;) {
        std::string batch;
        for (long i = 0; i < CROSSING_BATCH && sent < CROSSING_BROADCASTS; i++, sent++)
            batch += qb::user_frame("sender", "*", "c" + std::to_string(sent));
        if (!mesh.user(sender).conn.send(batch)) return -1;
        mesh.collect(1);
        for (qbt::MeshUser &u : mesh.users) u.got.clear();  // only counts matter here
    }
    mesh.collect(3000);
    long after = mesh.stats_sum("forwards_to_servers");
    mesh.stop_all();
    return static_cast<double>(after - before) / static_cast<double>(CROSSING_BROADCASTS);
}

struct Result {
    bool ok = false;
    long deliveries = 0;
    double seconds = 0;
    std::vector<uint32_t> lat_us, paced_us;
    std::vector<double> link_cpu;  // seconds per link over the flat phase
};

/** Runs one mesh: a chain of `daemons` daemons, the sender on the first,
 *  R listeners on the last. */
Result run(const std::string &daemon_path, const std::string &ctl_path, int daemons, int R, long M,
           size_t S) {
    Result res;
    qbt::Mesh mesh(daemons, "maxsendqueue " + std::to_string(BENCH_MAXSENDQUEUE) + "\n");
    mesh.ctl_path = ctl_path;
    for (auto &d : mesh.daemons) d->binary = daemon_path;
    if (!mesh.start()) {
        fprintf(stderr, "cannot start %s\n", daemon_path.c_str());
        return res;
    }
    for (int i = 0; i + 1 < daemons; i++) mesh.add_link(i, i + 1, {"--timeout", "20000"});
    for (int l = 0; l + 1 < daemons; l++) {
        if (!mesh.wait_link_up(l, LINK_UP_MS)) {
            fprintf(stderr, "link %d did not come up:\n%s", l, mesh.link_err(l).c_str());
            return res;
        }
    }
    const int far = daemons - 1;
    std::vector<Listener> listeners(static_cast<size_t>(R));
    std::vector<Listener *> ptrs;
    for (int i = 0; i < R; i++) {
        int u = mesh.add_user(far, "l" + std::to_string(i));
        if (u < 0) {
            fprintf(stderr, "listener %d was not named\n", i);
            return res;
        }
        listeners[static_cast<size_t>(i)].fd = mesh.user(u).conn.fd();
        ptrs.push_back(&listeners[static_cast<size_t>(i)]);
    }
    int su = mesh.add_user(0, "sender");
    if (su < 0) return res;
    int sender = mesh.user(su).conn.fd();

    const long target = M + PACED_MESSAGES;
    // The first M frames of each listener are the flat phase, the rest paced.
    receivers rx;
    rx.start(ptrs, target, M);
    // The sender's own copies come back to it and are dropped.
    drain own(sender);

    const size_t pad = S > STAMP_DIGITS ? S - STAMP_DIGITS : 0;
    // Each text is unique (its send time, then a count): a mesh takes two
    // byte-identical frames of one origin and stamp as one message.
    uint64_t made = 0;
    auto stamped = [&](uint64_t stamp) {
        char hex[2 * STAMP_DIGITS + 1];
        snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(stamp),
                 static_cast<unsigned long long>(made++));
        std::string text = std::string(hex, STAMP_DIGITS) + std::string(pad, 'x');
        for (size_t i = 0; i < STAMP_DIGITS && STAMP_DIGITS + i < text.size(); i++)
            text[STAMP_DIGITS + i] = hex[STAMP_DIGITS + i];
        return qb::user_frame("sender", "*", text);
    };
    std::vector<pid_t> tools;
    for (qbt::MeshLink &l : mesh.links) tools.push_back(l.proc->pid());
    std::vector<double> cpu0;
    for (pid_t p : tools) cpu0.push_back(cpu_seconds(p));
    uint64_t start = now_ns();
    for (long sent = 0; sent < M;) {
        std::string batch;
        const uint64_t at = now_ns();
        for (int i = 0; i < SEND_BATCH && sent < M; i++, sent++) batch += stamped(at);
        if (!qb::send_all(sender, batch)) {
            fprintf(stderr, "send failed: %s\n", strerror(errno));
            break;
        }
    }
    bool complete = rx.wait_for(static_cast<long>(R) * M);
    uint64_t end = now_ns();
    for (size_t k = 0; k < tools.size(); k++)
        res.link_cpu.push_back(cpu_seconds(tools[k]) - cpu0[k]);
    bool paced_complete = false;
    if (complete) {
        uint64_t paced_start = now_ns();
        for (long i = 0; i < PACED_MESSAGES; i++) {
            uint64_t due = paced_start + static_cast<uint64_t>(i * PACED_INTERVAL_US) * 1000;
            while (now_ns() < due) std::this_thread::sleep_for(std::chrono::microseconds(50));
            if (!qb::send_all(sender, stamped(now_ns()))) break;
        }
        paced_complete = rx.wait_for(static_cast<long>(R) * target);
    }
    res.lat_us = rx.finish();
    res.paced_us = rx.finish(true);
    res.deliveries = std::min<long>(rx.total, static_cast<long>(R) * M);
    res.seconds = static_cast<double>(end - start) / 1e9;
    res.ok = complete && paced_complete;
    for (auto &d : mesh.daemons)
        if (d->log().find("WARN: send queue") != std::string::npos)
            fprintf(stderr, "a daemon cut off a connection: raise maxsendqueue\n");
    mesh.stop_all();
    return res;
}

/** One end of the tool-alone case: a listening socket on loopback that
 *  plays a daemon's server port. */
struct FakeDaemon {
    int listener = -1;
    int port = -1;
    int conn = -1;
    qb::FrameReader reader;

    bool listen_any() {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener == -1 || bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return false;
        port = ntohs(a.sin_port);
        return true;
    }
    /** Takes the link's connection, reads its LOGIN and CLIST and answers
     *  the CLIST as a daemon named name would: the login is confirmed. */
    bool accept_login(const std::string &name) {
        struct pollfd p = {listener, POLLIN, 0};
        if (poll(&p, 1, LINK_UP_MS) <= 0) return false;
        conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn == -1) return false;
        for (int frames = 0; frames < 2;) {
            std::string f;
            int r = reader.next(f);
            if (r == 1) {
                frames++;
                continue;
            }
            if (r < 0) return false;
            char buf[4096];
            ssize_t n = recv(conn, buf, sizeof buf, 0);
            if (n <= 0) return false;
            reader.feed(buf, static_cast<size_t>(n));
        }
        return qb::send_all(conn, qb::server_frame(name, qb::timestamp(), "CLIST", ""));
    }
    ~FakeDaemon() {
        if (conn != -1) close(conn);
        if (listener != -1) close(listener);
    }
};

/** The link tool alone between two fake daemons: one writes M FORWARD
 *  frames as fast as the tool takes them, the other counts what arrives.
 *  Frames per second and the tool's CPU seconds; false on a failure. */
bool run_tool_alone(const std::string &ctl_path, long M, size_t S, double &seconds, double &cpu) {
    FakeDaemon a, b;
    if (!a.listen_any() || !b.listen_any()) return false;
    char tmpl[] = "/tmp/quelbylinkbench.XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    std::string dir = tmpl;
    bool ok = false;
    {
        qbt::CtlProc tool(
            ctl_path,
            {"link", "127.0.0.1:" + std::to_string(a.port), "127.0.0.1:" + std::to_string(b.port),
             "--name", "benchlink", "--timeout", "60000"},
            "bench", dir + "/link.err");
        std::thread ta([&] { ok = a.accept_login("fakeA"); });
        bool okb = b.accept_login("fakeB");
        ta.join();
        ok = ok && okb;
        // The login answers must have reached the tool before anything is
        // sent, or it drops the first frames: wait for its lines.
        ok = ok && tool.wait_err("logged in to 127.0.0.1:" + std::to_string(a.port), LINK_UP_MS) &&
             tool.wait_err("logged in to 127.0.0.1:" + std::to_string(b.port), LINK_UP_MS);
        if (ok) {
            const std::string text(S, 'x');
            const std::string frame = qb::server_frame("fakeA", qb::timestamp(), "FORWARD",
                                                       qb::user_frame("sender", "*", text));
            std::string batch;
            for (int i = 0; i < SEND_BATCH * 16; i++) batch += frame;
            const long per_batch = SEND_BATCH * 16;
            double cpu0 = cpu_seconds(tool.pid());
            uint64_t start = now_ns();
            std::thread writer([&] {
                for (long sent = 0; sent < M; sent += per_batch) {
                    size_t n = static_cast<size_t>(std::min(per_batch, M - sent)) * frame.size();
                    if (!qb::send_all(a.conn, batch.substr(0, n))) break;
                }
            });
            long got = 0;
            std::vector<char> chunk(READ_CHUNK);
            while (got < M) {
                struct pollfd p = {b.conn, POLLIN, 0};
                if (poll(&p, 1, STALL_SECONDS * 1000) <= 0) break;
                ssize_t n = recv(b.conn, chunk.data(), chunk.size(), 0);
                if (n <= 0) break;
                b.reader.feed(chunk.data(), static_cast<size_t>(n));
                const char *f;
                size_t len;
                while (b.reader.next_view(&f, &len) == 1) got++;
            }
            seconds = static_cast<double>(now_ns() - start) / 1e9;
            cpu = cpu_seconds(tool.pid()) - cpu0;
            writer.join();
            ok = got >= M;
            if (!ok)
                fprintf(stderr, "tool alone: %ld of %ld frames\n%s", got, M, tool.err().c_str());
        }
        tool.stop();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    std::string daemon = QUELBY_DAEMON_PATH, ctl = QUELBY_CTL_PATH;
    long messages = 0;
    size_t size = 64;
    std::vector<int> rs;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--daemon" && i + 1 < argc) {
            daemon = argv[++i];
        } else if (a == "--ctl" && i + 1 < argc) {
            ctl = argv[++i];
        } else if (a == "--messages" && i + 1 < argc) {
            messages = std::atol(argv[++i]);
        } else if (a == "--size" && i + 1 < argc) {
            size = static_cast<size_t>(std::atol(argv[++i]));
        } else if (std::atoi(a.c_str()) > 0) {
            rs.push_back(std::atoi(a.c_str()));
        } else {
            fprintf(stderr,
                    "usage: %s [--daemon PATH] [--ctl PATH] [--messages M] [--size S] [R ...]\n",
                    argv[0]);
            return 2;
        }
    }
    if (rs.empty()) rs = {10, 100};
    daemon = std::filesystem::absolute(daemon).string();
    ctl = std::filesystem::absolute(ctl).string();
    if (size < STAMP_DIGITS) size = STAMP_DIGITS;
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    signal(SIGPIPE, SIG_IGN);
    printf("link tool: %s\n", ctl.c_str());

    int status = 0;
    {
        const long M = messages > 0 ? messages : TOOL_ALONE_MESSAGES;
        double seconds = 0, cpu = 0;
        if (run_tool_alone(ctl, M, size, seconds, cpu)) {
            printf("tool alone, M=%ld S=%zu: %.3f s\n", M, size, seconds);
            printf("  %.0f k frames per second across the link\n",
                   static_cast<double>(M) / seconds / 1e3);
            printf("  link: %.2f us CPU per forwarded frame, %.0f %% of a core\n",
                   cpu * 1e6 / static_cast<double>(M), 100.0 * cpu / seconds);
        } else {
            printf("tool alone: FAILED\n");
            status = 1;
        }
        fflush(stdout);
    }
    {
        double c = run_crossings(daemon, ctl);
        if (c < 0) {
            printf("full mesh of %d: FAILED\n", CROSSING_DAEMONS);
            status = 1;
        } else {
            printf(
                "full mesh of %d, %ld broadcasts: %.2f link crossings per broadcast "
                "(the minimum is %d)\n",
                CROSSING_DAEMONS, CROSSING_BROADCASTS, c, CROSSING_DAEMONS - 1);
        }
        fflush(stdout);
    }
    struct Shape {
        const char *name;
        int daemons;
    };
    const Shape shapes[] = {{"one daemon", 1}, {"one link", 2}, {"chain of 3", 3}};
    for (int R : rs) {
        long M =
            messages > 0 ? messages : std::clamp(TARGET_DELIVERIES / R, MIN_MESSAGES, MAX_MESSAGES);
        double single_rate = 0;
        for (const Shape &sh : shapes) {
            Result r = run(daemon, ctl, sh.daemons, R, M, size);
            if (r.deliveries == 0) {
                printf("R=%d %s: FAILED\n", R, sh.name);
                status = 1;
                continue;
            }
            double rate = static_cast<double>(r.deliveries) / r.seconds;
            if (sh.daemons == 1) single_rate = rate;
            printf("R=%d M=%ld S=%zu, %s: %.3f s%s\n", R, M, size, sh.name, r.seconds,
                   r.ok ? "" : " INCOMPLETE");
            printf("  %.3f million deliveries per second", rate / 1e6);
            if (sh.daemons > 1 && single_rate > 0)
                printf(" (%.0f %% of one daemon)", 100.0 * rate / single_rate);
            printf("\n");
            if (sh.daemons > 1)
                printf("  %.0f k frames per second across each link\n",
                       static_cast<double>(M) / r.seconds / 1e3);
            printf("  latency flat out: p50 %.0f us, p99 %.0f us\n", percentile(r.lat_us, 0.50),
                   percentile(r.lat_us, 0.99));
            printf("  latency paced, %ld broadcasts %ld us apart: p50 %.0f us, p99 %.0f us\n",
                   PACED_MESSAGES, PACED_INTERVAL_US, percentile(r.paced_us, 0.50),
                   percentile(r.paced_us, 0.99));
            for (size_t k = 0; k < r.link_cpu.size(); k++)
                printf("  link %zu: %.2f us CPU per forwarded frame, %.0f %% of a core\n", k,
                       r.link_cpu[k] * 1e6 / static_cast<double>(M),
                       100.0 * r.link_cpu[k] / r.seconds);
            fflush(stdout);
            if (!r.ok) status = 1;
        }
    }
    return status;
}
