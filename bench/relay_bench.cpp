// relay_bench: how fast the daemon relays broadcasts. It starts the daemon
// in a directory of its own, connects R listening users and one sender,
// sends M broadcasts of S-byte texts flat out and prints deliveries per
// second, the latency percentiles of the deliveries and the daemon's resident
// memory per idle connection; then it sends 1000 broadcasts a millisecond
// apart and prints their latency percentiles, the latency of a relay that is
// not flooded.
//
//   relay_bench [--daemon PATH] [--messages M] [--size S] [R ...]
//
// Without R it runs with 100 and then 1000 listeners. The daemon must be a
// build that reads "quelbysrv.conf" from its working directory (the test
// copy, tests/quelbysrvd-test beside this program, by default).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_daemon.h"
#include "qbclient.h"

namespace {

using namespace qbbench;

/** Deliveries aimed at in one run when M is not given. */
constexpr long TARGET_DELIVERIES = 5000000;
/** Fewest and most messages one run sends when M is not given. */
constexpr long MIN_MESSAGES = 2000;
constexpr long MAX_MESSAGES = 100000;
/** Most receiving threads of the bench. */
constexpr int MAX_RECEIVERS = 8;
/** Broadcast frames the sender writes in one call. */
constexpr int SEND_BATCH = 64;
/** A run gives up after this long without a delivery, in seconds. */
constexpr int STALL_SECONDS = 20;
/** Bytes read from the sockets in one call. */
constexpr size_t READ_CHUNK = 1 << 18;
/** Queue bound given to the daemon: a flat-out sender must not have its
 *  listeners cut off while they catch up. */
constexpr long BENCH_MAXSENDQUEUE = 1L << 30;
/** Bytes of a text that carry its send time: 16 hex digits. */
constexpr size_t STAMP_DIGITS = 16;
/** Broadcasts of the paced phase, and their interval in microseconds: the
 *  latency of a relay that is not flooded. */
constexpr long PACED_MESSAGES = 1000;
constexpr long PACED_INTERVAL_US = 1000;

uint64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

size_t count_of(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
}

/** One listener's socket and the unread rest of its stream. */
struct Listener {
    int fd = -1;
    std::string buf;
    long got = 0;
};

/** Cuts the delivery frames out of l's buffer, counting them and recording
 *  their latencies: the first M in flat, the rest in paced. */
void take_frames(Listener &l, long M, std::vector<uint32_t> &flat, std::vector<uint32_t> &paced,
                 uint64_t now) {
    size_t at = 0;
    for (;;) {
        size_t nul = l.buf.find('\0', at);
        if (nul == std::string::npos) break;
        size_t len = std::strtoul(l.buf.c_str() + at, nullptr, 10);
        size_t total = nul - at + 1 + len;
        if (l.buf.size() - at < total) break;
        // Body: FORWARD, NUL, then the text; the text opens with the stamp.
        const char *text = l.buf.data() + nul + 1 + 8;
        if (len >= 8 + STAMP_DIGITS) {
            uint64_t sent = std::strtoull(std::string(text, STAMP_DIGITS).c_str(), nullptr, 16);
            (l.got < M ? flat : paced).push_back(static_cast<uint32_t>((now - sent) / 1000));
        }
        l.got++;
        at += total;
    }
    l.buf.erase(0, at);
}

struct RunResult {
    long deliveries = 0;  // of the flat-out phase
    double seconds = 0;
    double send_seconds = 0;
    std::vector<uint32_t> lat_us;    // flat out
    std::vector<uint32_t> paced_us;  // paced phase
    bool paced_complete = false;
    double rss_per_conn_kb = 0;
    long rss_base_kb = 0, rss_idle_kb = 0;
    bool complete = false;
};

RunResult run(const std::string &daemon_path, int R, long M, size_t S) {
    RunResult res;
    daemon_run d;
    if (!d.start(daemon_path, "bench", "bench",
                 "maxsendqueue " + std::to_string(BENCH_MAXSENDQUEUE) + "\n")) {
        fprintf(stderr, "cannot start %s\n%s", daemon_path.c_str(), d.log().c_str());
        d.stop();
        return res;
    }
    res.rss_base_kb = rss_kb(d.pid);

    std::vector<Listener> listeners(static_cast<size_t>(R));
    for (int i = 0; i < R; i++) {
        std::string err;
        int fd = qb::connect_tcp("127.0.0.1", d.userport, &err);
        if (fd == -1) {
            fprintf(stderr, "listener %d: %s\n", i, err.c_str());
            d.stop();
            return res;
        }
        listeners[static_cast<size_t>(i)].fd = fd;
        qb::send_all(fd, qb::user_frame("l" + std::to_string(i), "-", ""));
    }
    std::string serr;
    int sender = qb::connect_tcp("127.0.0.1", d.userport, &serr);
    if (sender == -1) {
        fprintf(stderr, "sender: %s\n", serr.c_str());
        d.stop();
        return res;
    }
    qb::send_all(sender, qb::user_frame("sender", "-", ""));
    for (int i = 0; i < 3000; i++) {
        if (count_of(d.log(), "INFO: User information discovered: ") >= static_cast<size_t>(R + 1))
            break;
        sleep_ms(10);
    }
    sleep_ms(200);  // let the threads settle in their waits
    res.rss_idle_kb = rss_kb(d.pid);
    res.rss_per_conn_kb =
        static_cast<double>(res.rss_idle_kb - res.rss_base_kb) / static_cast<double>(R + 1);

    // Receivers: each thread owns a share of the listeners.
    int T = std::min(MAX_RECEIVERS, R);
    std::atomic<long> total{0};
    std::atomic<bool> stop{false};
    std::vector<std::vector<uint32_t>> lat(static_cast<size_t>(T));
    std::vector<std::vector<uint32_t>> paced(static_cast<size_t>(T));
    const long target = M + PACED_MESSAGES;  // frames each listener receives
    std::vector<std::thread> threads;
    for (int t = 0; t < T; t++) {
        threads.emplace_back([&, t] {
            int ep = epoll_create1(EPOLL_CLOEXEC);
            std::vector<Listener *> mine;
            for (int i = t; i < R; i += T) mine.push_back(&listeners[static_cast<size_t>(i)]);
            for (Listener *l : mine) {
                struct epoll_event ev = {};
                ev.events = EPOLLIN;
                ev.data.ptr = l;
                epoll_ctl(ep, EPOLL_CTL_ADD, l->fd, &ev);
            }
            std::vector<uint32_t> &my_lat = lat[static_cast<size_t>(t)];
            std::vector<uint32_t> &my_paced = paced[static_cast<size_t>(t)];
            my_lat.reserve(static_cast<size_t>(M) * mine.size());
            my_paced.reserve(static_cast<size_t>(PACED_MESSAGES) * mine.size());
            std::vector<char> chunk(READ_CHUNK);
            size_t done = 0;
            struct epoll_event evs[64];
            while (done < mine.size() && !stop) {
                int n = epoll_wait(ep, evs, 64, 100);
                for (int i = 0; i < n; i++) {
                    Listener *l = static_cast<Listener *>(evs[i].data.ptr);
                    ssize_t r = recv(l->fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
                    if (r <= 0) {
                        if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                            epoll_ctl(ep, EPOLL_CTL_DEL, l->fd, nullptr);
                            done++;
                        }
                        continue;
                    }
                    long before = l->got;
                    l->buf.append(chunk.data(), static_cast<size_t>(r));
                    take_frames(*l, M, my_lat, my_paced, now_ns());
                    total += l->got - before;
                    if (before < target && l->got >= target) done++;
                }
            }
            close(ep);
        });
    }
    // The sender's own copies are read and dropped.
    std::thread own([&] {
        std::vector<char> chunk(READ_CHUNK);
        while (!stop) {
            struct pollfd p = {sender, POLLIN, 0};
            if (poll(&p, 1, 100) > 0 && recv(sender, chunk.data(), chunk.size(), 0) <= 0) break;
        }
    });

    // The sender, flat out: each text opens with its send time.
    const size_t pad = S > STAMP_DIGITS ? S - STAMP_DIGITS : 0;
    auto stamped = [&](uint64_t stamp) {
        char hex[STAMP_DIGITS + 1];
        snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(stamp));
        return qb::user_frame("sender", "*", std::string(hex, STAMP_DIGITS) + std::string(pad, 'x'));
    };
    // Waits until the listeners hold `want` deliveries; false on a stall.
    auto wait_for = [&](long want) {
        long last = -1;
        uint64_t last_change = now_ns();
        while (total < want) {
            long t = total;
            if (t != last) {
                last = t;
                last_change = now_ns();
            } else if (now_ns() - last_change > STALL_SECONDS * 1000000000ull) {
                fprintf(stderr, "stalled at %ld of %ld deliveries\n", t, want);
                return false;
            }
            sleep_ms(1);
        }
        return true;
    };
    uint64_t start = now_ns();
    for (long sent = 0; sent < M;) {
        std::string batch;
        const std::string frame = stamped(now_ns());
        for (int i = 0; i < SEND_BATCH && sent < M; i++, sent++) batch += frame;
        if (!qb::send_all(sender, batch)) {
            fprintf(stderr, "send failed: %s\n", strerror(errno));
            break;
        }
    }
    uint64_t sent_end = now_ns();
    res.complete = wait_for(static_cast<long>(R) * M);
    uint64_t end = now_ns();
    // Paced: one broadcast at a time, each stamped as it leaves.
    if (res.complete) {
        uint64_t paced_start = now_ns();
        for (long i = 0; i < PACED_MESSAGES; i++) {
            uint64_t due = paced_start + static_cast<uint64_t>(i * PACED_INTERVAL_US) * 1000;
            while (now_ns() < due) std::this_thread::sleep_for(std::chrono::microseconds(50));
            if (!qb::send_all(sender, stamped(now_ns()))) break;
        }
        res.paced_complete = wait_for(static_cast<long>(R) * target);
    }
    stop = true;
    for (std::thread &t : threads) t.join();
    own.join();
    res.deliveries = std::min<long>(total, static_cast<long>(R) * M);
    res.seconds = static_cast<double>(end - start) / 1e9;
    res.send_seconds = static_cast<double>(sent_end - start) / 1e9;
    for (auto &v : lat) res.lat_us.insert(res.lat_us.end(), v.begin(), v.end());
    for (auto &v : paced) res.paced_us.insert(res.paced_us.end(), v.begin(), v.end());
    for (Listener &l : listeners) close(l.fd);
    close(sender);
    if (d.log().find("WARN: send queue") != std::string::npos)
        fprintf(stderr, "the daemon cut off listeners: raise maxsendqueue\n");
    d.stop();
    return res;
}

double percentile(std::vector<uint32_t> &v, double p) {
    if (v.empty()) return 0;
    size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k];
}

}  // namespace

int main(int argc, char **argv) {
    std::string daemon = default_daemon();
    long messages = 0;
    size_t size = 64;
    std::vector<int> rs;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--daemon" && i + 1 < argc) {
            daemon = argv[++i];
        } else if (a == "--messages" && i + 1 < argc) {
            messages = std::atol(argv[++i]);
        } else if (a == "--size" && i + 1 < argc) {
            size = static_cast<size_t>(std::atol(argv[++i]));
        } else if (std::atoi(a.c_str()) > 0) {
            rs.push_back(std::atoi(a.c_str()));
        } else {
            fprintf(stderr, "usage: %s [--daemon PATH] [--messages M] [--size S] [R ...]\n",
                    argv[0]);
            return 2;
        }
    }
    if (rs.empty()) rs = {100, 1000};
    daemon = std::filesystem::absolute(daemon).string();  // it runs in a directory of its own
    if (size < STAMP_DIGITS) size = STAMP_DIGITS;
    raise_descriptor_limit();
    // The detached daemon becomes this process's child, to be reaped here.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    signal(SIGPIPE, SIG_IGN);

    int status = 0;
    for (int R : rs) {
        long M = messages > 0 ? messages
                              : std::clamp(TARGET_DELIVERIES / R, MIN_MESSAGES, MAX_MESSAGES);
        RunResult r = run(daemon, R, M, size);
        if (r.deliveries == 0) {
            status = 1;
            continue;
        }
        printf("R=%d M=%ld S=%zu: %ld deliveries in %.3f s (sender done after %.3f s)%s\n", R, M,
               size, r.deliveries, r.seconds, r.send_seconds, r.complete ? "" : " INCOMPLETE");
        printf("  %.2f million deliveries per second\n",
               static_cast<double>(r.deliveries) / r.seconds / 1e6);
        printf("  latency flat out: p50 %.0f us, p99 %.0f us, max %.0f us\n",
               percentile(r.lat_us, 0.50), percentile(r.lat_us, 0.99), percentile(r.lat_us, 1.0));
        printf("  latency paced, %ld broadcasts %ld us apart: p50 %.0f us, p99 %.0f us, max %.0f us%s\n",
               PACED_MESSAGES, PACED_INTERVAL_US, percentile(r.paced_us, 0.50),
               percentile(r.paced_us, 0.99), percentile(r.paced_us, 1.0),
               r.paced_complete ? "" : " INCOMPLETE");
        printf("  resident memory: %ld kB started, %ld kB with %d idle connections: %.1f kB each\n",
               r.rss_base_kb, r.rss_idle_kb, R + 1, r.rss_per_conn_kb);
        fflush(stdout);
        if (!r.complete || !r.paced_complete) status = 1;
    }
    return status;
}
