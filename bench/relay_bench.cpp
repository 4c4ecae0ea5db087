// relay_bench: what a connection and a delivery cost the daemon. Each case
// starts the daemon in a directory of its own, connects its users over
// loopback and prints figures; the daemon's CPU time is its user and system
// time from /proc/PID/stat over the measured span, its memory VmRSS.
//
//   flat R     R listening users and one sender that broadcasts S-byte texts
//              flat out: deliveries per second, latency p50/p99 and daemon
//              CPU per delivery.
//   paced      100 listeners, 100 broadcasts a second for 10 s: latency
//              p50/p99 and daemon CPU per delivery at a chat-like rate.
//   idle N     N connected users that send nothing: daemon CPU over 10 s,
//              resident memory per idle connection and descriptors.
//   named N    N users, each sending texts to random other users by name,
//              flat out: named deliveries per second, latency and daemon CPU
//              per delivery.
//   tls        flat at R = 100 and 1000 with the listeners on the TLS user
//              port, each beside the same case in plain text, with the share
//              of the plain rate; and idle at 1000 users, plain and over TLS,
//              for the resident memory of an idle TLS connection. The sender
//              is a plain user in both, so the difference is the listeners'.
//   web        the same beside plain with the listeners on the web port, each
//              a WebSocket that receives every delivery as one binary
//              message: flat at R = 100 and 1000 with the share of the plain
//              rate, and idle at 1000 for the resident memory of an idle
//              WebSocket connection.
//
//   relay_bench [--daemon PATH] [--messages M] [--size S] [--plain-env]
//               [--case NAME]... [R ...]
//
// The daemon runs with the environment its systemd unit gives it (see
// UNIT_TUNABLES), or with none of it after --plain-env.
// Without --case every case runs: flat at R = 100, 1000 and 8000 (or the R
// given), paced, idle at 1000 and 8000, named at 100 and 8000, tls, web. The program
// raises its own descriptor limit as far as it can, and skips a case, saying
// so, when the limit cannot hold it. The daemon must be a build that reads
// "quelbysrv.conf" from its working directory (the test copy,
// tests/quelbysrvd-test beside this program, by default).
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
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_daemon.h"
#include "qbclient.h"
#include "tls_certs.h"
#include "ws_client.h"

namespace {

using namespace qbbench;

// ---------------------------------------------------------------------------
// Limits of the runs.

/** Deliveries aimed at in one flat run when M is not given. */
constexpr long TARGET_DELIVERIES = 5000000;
/** Fewest and most messages one flat run sends when M is not given. */
constexpr long MIN_MESSAGES = 2000;
constexpr long MAX_MESSAGES = 100000;
/** Most receiving threads of the bench: enough to keep up with the daemon
 *  without taking the cores it runs on. */
constexpr int MAX_RECEIVERS = 8;
/** Broadcast frames the flat sender writes in one call. */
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
/** How long users may take to connect and name themselves, in seconds. */
constexpr int CONNECT_SECONDS = 120;
/** Pause after the last user named itself, so that every thread sits in its
 *  wait before anything is measured, in milliseconds. */
constexpr int SETTLE_MS = 1000;

/** The daemon's environment as its systemd unit sets it
 *  (dist/quelbysrvd.service.in): the C library's reserve of thread-local
 *  storage for late-loaded libraries goes, so an idle connection thread's
 *  stack fits one page. --plain-env runs the daemon without it. */
const char UNIT_TUNABLES[] = "glibc.rtld.optional_static_tls=0:glibc.rtld.nns=1";
/** Starts of the daemon tried before a case gives up. */
constexpr int START_ATTEMPTS = 5;
/** The paced case: listeners, broadcasts a second and seconds. */
constexpr int PACED_LISTENERS = 100;
constexpr int PACED_RATE = 100;
constexpr int PACED_SECONDS = 10;
/** The idle case: seconds over which the daemon's CPU is measured. */
constexpr int IDLE_SECONDS = 10;
/** The named case: seconds of sending, frames one user writes in one call,
 *  users served per round of a sending thread, and the most texts in flight
 *  (sent and not yet received), which bounds the daemon's queues (some
 *  20 MB of them). */
constexpr int NAMED_SECONDS = 3;
constexpr int NAMED_BATCH = 8;
constexpr int NAMED_ROUND_USERS = 64;
constexpr long NAMED_WINDOW = 200000;

/** Descriptors a case needs beyond those of its connections: listening
 *  sockets, the log, epoll sets, the standard streams. */
constexpr long FD_RESERVE = 256;
/** Descriptors the daemon holds for one connection, counted generously (a
 *  build may hold a wake-up descriptor beside the socket). */
constexpr long DAEMON_FDS_PER_CONN = 2;

const std::vector<int> DEFAULT_FLAT_R = {100, 1000, 8000};
const std::vector<int> DEFAULT_IDLE_N = {1000, 8000};
const std::vector<int> DEFAULT_NAMED_N = {100, 8000};
/** The TLS case: flat at these R, and idle at TLS_IDLE_N users. */
const std::vector<int> DEFAULT_TLS_R = {100, 1000};
constexpr int TLS_IDLE_N = 1000;
/** Pairs of plain and TLS runs at each R. */
constexpr int TLS_ROUNDS = 3;
/** The web case: flat at these R, and idle at WEB_IDLE_N users. */
const std::vector<int> DEFAULT_WEB_R = {100, 1000};
constexpr int WEB_IDLE_N = 1000;

// ---------------------------------------------------------------------------
// Readers of the daemon's state.

uint64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

/** User plus system CPU time of every thread of a process, alive or gone, in
 *  seconds (fields 14 and 15 of /proc/PID/stat); -1 when it cannot be read. */
double cpu_seconds(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name may hold blanks: the fields are counted after its ')'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

/** Raises this process's descriptor limit (which the daemon inherits) to
 *  hold `need` descriptors, the hard limit too where that is allowed.
 *  Returns the limit now in force. */
long raise_descriptors(long need) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
    if (rl.rlim_max != RLIM_INFINITY && static_cast<long>(rl.rlim_max) < need) {
        struct rlimit more = {static_cast<rlim_t>(need), static_cast<rlim_t>(need)};
        if (setrlimit(RLIMIT_NOFILE, &more) == 0) return need;
    }
    if (rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    getrlimit(RLIMIT_NOFILE, &rl);
    return rl.rlim_cur == RLIM_INFINITY ? need : static_cast<long>(rl.rlim_cur);
}

/** True when the descriptor limit holds `conns` connections on both sides
 *  (each process has a limit of its own, and the daemon needs the more);
 *  otherwise says why the case is skipped. */
bool descriptors_for(const char *what, long conns) {
    long need = conns * DAEMON_FDS_PER_CONN + FD_RESERVE;
    long have = raise_descriptors(need);
    if (have >= need) return true;
    printf(
        "%s: SKIPPED: %ld connections need %ld descriptors, and the limit is %ld "
        "(the hard limit could not be raised)\n",
        what, conns, need, have);
    fflush(stdout);
    return false;
}

/** Follows the daemon's log and counts lines that hold a text. */
struct log_counter {
    std::string path;
    std::string needle;
    long offset = 0;
    long count = 0;
    std::string rest;

    long poll() {
        std::ifstream f(path, std::ios::binary);
        f.seekg(offset);
        std::string chunk((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        offset += static_cast<long>(chunk.size());
        rest += chunk;
        size_t at = 0;
        for (size_t nl; (nl = rest.find('\n', at)) != std::string::npos; at = nl + 1) {
            if (rest.substr(at, nl - at).find(needle) != std::string::npos) count++;
        }
        rest.erase(0, at);
        return count;
    }
};

double percentile(std::vector<uint32_t> &v, double p) {
    if (v.empty()) return 0;
    size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k];
}

std::string stamp_hex(uint64_t stamp) {
    char hex[STAMP_DIGITS + 1];
    snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(stamp));
    return std::string(hex, STAMP_DIGITS);
}

// ---------------------------------------------------------------------------
// Users.

/** One user's socket and the unread rest of its stream. */
struct Listener {
    int fd = -1;
    std::string buf;
    long got = 0;
    std::string out;                     // named case: bytes not yet written
    std::unique_ptr<qb::TlsClient> tls;  // the session of a user of the TLS port
    std::unique_ptr<qbt::WsClient> ws;   // the WebSocket of a user of the web port;
                                         // it owns fd
};

/** TLS for the users of a case: a CA and a server certificate made for the
 *  run in a directory of their own, and a TLS user port for the daemon. */
struct tls_setup {
    std::string dir;
    std::unique_ptr<qbt::test_ca> ca;
    qbt::cert_files server;
    int port = -1;
    qb::TlsConfig client;

    bool make() {
        char tmpl[] = "/tmp/quelbybenchtls.XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir = tmpl;
        ca = std::make_unique<qbt::test_ca>(dir, "ca");
        server = ca->issue("server", "localhost", QBT_SERVER_SAN);
        port = free_port();
        client.enabled = true;
        client.cafile = ca->cert_path();
        return port > 0;
    }
    std::string conf() const {
        return "tlsuserport " + std::to_string(port) + "\ntlscertfile " + server.cert +
               "\ntlskeyfile " + server.key + "\n";
    }
    ~tls_setup() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

/** Reads what has arrived for l and appends it to l.buf: bytes read, 0 when
 *  the peer closed, -1 with errno (EAGAIN: nothing yet). Under TLS every
 *  byte the session holds is taken, since the socket no longer shows it. */
ssize_t user_read(Listener &l, std::vector<char> &chunk) {
    if (l.ws) {
        // Every message is one delivery frame: the frame cutter below takes
        // them as from a user port.
        std::vector<std::string> msgs;
        bool alive = l.ws->poll_messages(msgs, 0);
        ssize_t total = 0;
        for (const std::string &m : msgs) {
            l.buf += m;
            total += static_cast<ssize_t>(m.size());
        }
        if (total > 0) return total;
        if (!alive) return 0;
        errno = EAGAIN;
        return -1;
    }
    if (!l.tls) {
        ssize_t r = recv(l.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (r > 0) l.buf.append(chunk.data(), static_cast<size_t>(r));
        return r;
    }
    ssize_t total = 0;
    for (;;) {
        int events = 0;
        std::string err;
        int r = l.tls->read(chunk.data(), chunk.size(), &events, &err);
        if (r > 0) {
            l.buf.append(chunk.data(), static_cast<size_t>(r));
            total += r;
            continue;
        }
        if (total > 0) return total;
        if (r == 0) {
            errno = EAGAIN;
            return -1;
        }
        if (err.empty()) return 0;
        errno = EPROTO;
        return -1;
    }
}

/** Cuts the delivery frames out of l's buffer, counting them and recording
 *  their latencies in microseconds. */
void take_frames(Listener &l, std::vector<uint32_t> &lat, uint64_t now) {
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
            lat.push_back(static_cast<uint32_t>((now - sent) / 1000));
        }
        l.got++;
        at += total;
    }
    l.buf.erase(0, at);
}

/** A started daemon with n users connected and named u0 ... u<n-1>. */
struct populated {
    daemon_run d;
    std::vector<Listener> users;
    long rss_base_kb = -1;
    bool ok = false;
};

/** Starts the daemon and connects n named users (each names itself with an
 *  empty text to a name nobody holds); true once the daemon logged them all.
 *  With tls, users from first_tls on connect to its TLS user port. */
bool populate(populated &p, const std::string &daemon_path, int n, const tls_setup *tls = nullptr,
              int first_tls = 0, bool web = false) {
    int webport = -1;
    // A port found free may be taken by another program before the daemon
    // binds it: then it is tried again with other ports.
    bool started = false;
    for (int attempt = 0; attempt < START_ATTEMPTS && !started; attempt++) {
        if (attempt > 0) {
            std::error_code ec;
            std::filesystem::remove_all(p.d.dir, ec);
        }
        if (web) webport = free_port();
        started = p.d.start(daemon_path, "bench", "bench",
                            "maxsendqueue " + std::to_string(BENCH_MAXSENDQUEUE) + "\n" +
                                (tls ? tls->conf() : "") +
                                (web ? "webport " + std::to_string(webport) + "\n" : ""));
    }
    if (!started) {
        fprintf(stderr, "cannot start %s\n%s", daemon_path.c_str(), p.d.log().c_str());
        return false;
    }
    sleep_ms(SETTLE_MS / 4);
    p.rss_base_kb = rss_kb(p.d.pid);
    log_counter named;
    named.path = p.d.dir + "/quelbysrvd.log";
    named.needle = "INFO: User information discovered: ";
    p.users.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        std::string err;
        if (webport > 0 && i >= first_tls) {
            // A browser: the upgrade on the web port, then frames in messages.
            Listener &l = p.users[static_cast<size_t>(i)];
            l.ws = std::make_unique<qbt::WsClient>();
            if (!l.ws->open(webport, "http://127.0.0.1:" + std::to_string(webport), &err) ||
                !l.ws->send_binary(qb::user_frame("u" + std::to_string(i), "-", ""))) {
                fprintf(stderr, "user %d over the web port: %s\n", i, err.c_str());
                return false;
            }
            l.fd = l.ws->fd();
            continue;
        }
        bool over_tls = tls && i >= first_tls;
        int fd = qb::connect_tcp("127.0.0.1", over_tls ? tls->port : p.d.userport, &err);
        if (fd == -1) {
            fprintf(stderr, "user %d: %s\n", i, err.c_str());
            return false;
        }
        Listener &l = p.users[static_cast<size_t>(i)];
        l.fd = fd;
        std::string hello = qb::user_frame("u" + std::to_string(i), "-", "");
        if (!over_tls) {
            qb::send_all(fd, hello);
            continue;
        }
        l.tls = std::make_unique<qb::TlsClient>();
        int events = 0;
        if (!qb::tls_connect(*l.tls, fd, tls->client, "localhost", CONNECT_SECONDS * 1000, &err) ||
            l.tls->write(hello.data(), hello.size(), &events, &err) !=
                static_cast<int>(hello.size())) {
            fprintf(stderr, "user %d over TLS: %s\n", i, err.c_str());
            return false;
        }
    }
    uint64_t until = now_ns() + CONNECT_SECONDS * 1000000000ull;
    while (named.poll() < n) {
        if (now_ns() > until || !p.d.alive()) {
            fprintf(stderr, "only %ld of %d users named themselves\n", named.count, n);
            return false;
        }
        sleep_ms(10);
    }
    sleep_ms(SETTLE_MS);
    p.ok = true;
    return true;
}

void close_users(populated &p) {
    for (Listener &l : p.users) {
        if (l.ws) {
            l.ws.reset();
        } else if (l.fd != -1) {
            close(l.fd);
        }
    }
    if (p.d.log().find("WARN: send queue") != std::string::npos)
        fprintf(stderr, "the daemon cut off users: raise maxsendqueue\n");
    p.d.stop();
}

/** Receiving threads over a set of users: each thread owns a share, reads
 *  what arrives and records latencies, until every user has `target` frames
 *  or stop is set. */
struct receivers {
    std::vector<std::thread> threads;
    std::vector<std::vector<uint32_t>> lat;
    std::atomic<long> total{0};
    std::atomic<bool> stop{false};

    void start(std::vector<Listener> &users, size_t first, long target) {
        size_t R = users.size() - first;
        int T = static_cast<int>(std::min<size_t>(MAX_RECEIVERS, R));
        lat.resize(static_cast<size_t>(T));
        for (int t = 0; t < T; t++) {
            threads.emplace_back([this, &users, first, R, T, t, target] {
                int ep = epoll_create1(EPOLL_CLOEXEC);
                std::vector<Listener *> mine;
                for (size_t i = first + static_cast<size_t>(t); i < first + R;
                     i += static_cast<size_t>(T))
                    mine.push_back(&users[i]);
                for (Listener *l : mine) {
                    struct epoll_event ev = {};
                    ev.events = EPOLLIN;
                    ev.data.ptr = l;
                    epoll_ctl(ep, EPOLL_CTL_ADD, l->fd, &ev);
                }
                std::vector<uint32_t> &my_lat = lat[static_cast<size_t>(t)];
                std::vector<char> chunk(READ_CHUNK);
                size_t done = 0;
                struct epoll_event evs[64];
                while (done < mine.size() && !stop) {
                    int n = epoll_wait(ep, evs, 64, 100);
                    for (int i = 0; i < n; i++) {
                        Listener *l = static_cast<Listener *>(evs[i].data.ptr);
                        ssize_t r = user_read(*l, chunk);
                        if (r <= 0) {
                            if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                                epoll_ctl(ep, EPOLL_CTL_DEL, l->fd, nullptr);
                                done++;
                            }
                            continue;
                        }
                        long before = l->got;
                        take_frames(*l, my_lat, now_ns());
                        total += l->got - before;
                        if (before < target && l->got >= target) done++;
                    }
                }
                close(ep);
            });
        }
    }

    /** Waits until `want` frames arrived in all; false on a stall. */
    bool wait_for(long want) {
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
    }

    std::vector<uint32_t> finish() {
        stop = true;
        for (std::thread &t : threads) t.join();
        std::vector<uint32_t> all;
        for (auto &v : lat) all.insert(all.end(), v.begin(), v.end());
        return all;
    }
};

/** The texts of the broadcast cases: the stamp, then padding to S bytes. */
std::string stamped_broadcast(uint64_t stamp, size_t S) {
    size_t pad = S > STAMP_DIGITS ? S - STAMP_DIGITS : 0;
    return qb::user_frame("u0", "*", stamp_hex(stamp) + std::string(pad, 'x'));
}

// ---------------------------------------------------------------------------
// The cases.

struct options {
    std::string daemon;
    long messages = 0;
    size_t size = 64;
};

/** Flat out: user u0 broadcasts M texts as fast as the daemon takes them, to
 *  R listeners. The sender's own copies are read and dropped. With tls the
 *  listeners are on the TLS user port; *rate gets the deliveries a second. */
bool case_flat(const options &o, int R, const tls_setup *tls = nullptr, double *rate = nullptr,
               bool web = false) {
    std::string what =
        "flat R=" + std::to_string(R) + (tls ? " over TLS" : "") + (web ? " over WebSocket" : "");
    if (!descriptors_for(what.c_str(), R + 1)) return true;
    long M =
        o.messages > 0 ? o.messages : std::clamp(TARGET_DELIVERIES / R, MIN_MESSAGES, MAX_MESSAGES);
    populated p;
    if (!populate(p, o.daemon, R + 1, tls, 1, web)) {
        close_users(p);
        return false;
    }
    int sender = p.users[0].fd;
    receivers rx;
    rx.start(p.users, 1, M);
    std::atomic<bool> own_stop{false};
    std::thread own([&] {
        std::vector<char> chunk(READ_CHUNK);
        while (!own_stop) {
            struct pollfd pf = {sender, POLLIN, 0};
            if (poll(&pf, 1, 100) > 0 && recv(sender, chunk.data(), chunk.size(), 0) <= 0) break;
        }
    });
    double cpu0 = cpu_seconds(p.d.pid);
    uint64_t start = now_ns();
    for (long sent = 0; sent < M;) {
        std::string batch;
        const std::string frame = stamped_broadcast(now_ns(), o.size);
        for (int i = 0; i < SEND_BATCH && sent < M; i++, sent++) batch += frame;
        if (!qb::send_all(sender, batch)) {
            fprintf(stderr, "send failed: %s\n", strerror(errno));
            break;
        }
    }
    uint64_t sent_end = now_ns();
    bool complete = rx.wait_for(static_cast<long>(R) * M);
    uint64_t end = now_ns();
    double cpu1 = cpu_seconds(p.d.pid);
    std::vector<uint32_t> lat = rx.finish();
    own_stop = true;
    own.join();
    long deliveries = std::min<long>(rx.total, static_cast<long>(R) * M);
    double seconds = static_cast<double>(end - start) / 1e9;
    close_users(p);
    printf("%s M=%ld S=%zu: %ld deliveries in %.3f s (sender done after %.3f s)%s\n", what.c_str(),
           M, o.size, deliveries, seconds, static_cast<double>(sent_end - start) / 1e9,
           complete ? "" : " INCOMPLETE");
    printf("  %.2f million deliveries per second\n",
           static_cast<double>(deliveries) / seconds / 1e6);
    if (rate) *rate = static_cast<double>(deliveries) / seconds;
    printf("  latency: p50 %.0f us, p99 %.0f us, max %.0f us\n", percentile(lat, 0.50),
           percentile(lat, 0.99), percentile(lat, 1.0));
    printf("  daemon CPU: %.2f s, %.3f us per delivery\n", cpu1 - cpu0,
           (cpu1 - cpu0) * 1e6 / static_cast<double>(std::max(deliveries, 1L)));
    fflush(stdout);
    return complete;
}

/** Paced: u0 broadcasts PACED_RATE texts a second for PACED_SECONDS to
 *  PACED_LISTENERS listeners, each stamped as it leaves. */
bool case_paced(const options &o) {
    const int R = PACED_LISTENERS;
    const long M = static_cast<long>(PACED_RATE) * PACED_SECONDS;
    const char *what = "paced";
    if (!descriptors_for(what, R + 1)) return true;
    populated p;
    if (!populate(p, o.daemon, R + 1)) {
        close_users(p);
        return false;
    }
    int sender = p.users[0].fd;
    receivers rx;
    rx.start(p.users, 1, M);
    std::atomic<bool> own_stop{false};
    std::thread own([&] {
        std::vector<char> chunk(READ_CHUNK);
        while (!own_stop) {
            struct pollfd pf = {sender, POLLIN, 0};
            if (poll(&pf, 1, 100) > 0 && recv(sender, chunk.data(), chunk.size(), 0) <= 0) break;
        }
    });
    const uint64_t interval_ns = 1000000000ull / PACED_RATE;
    double cpu0 = cpu_seconds(p.d.pid);
    uint64_t start = now_ns();
    for (long i = 0; i < M; i++) {
        uint64_t due = start + static_cast<uint64_t>(i) * interval_ns;
        while (now_ns() < due) std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (!qb::send_all(sender, stamped_broadcast(now_ns(), o.size))) break;
    }
    bool complete = rx.wait_for(static_cast<long>(R) * M);
    uint64_t end = now_ns();
    double cpu1 = cpu_seconds(p.d.pid);
    std::vector<uint32_t> lat = rx.finish();
    own_stop = true;
    own.join();
    long deliveries = std::min<long>(rx.total, static_cast<long>(R) * M);
    close_users(p);
    printf("paced: %d listeners, %d broadcasts a second for %d s: %ld deliveries in %.3f s%s\n", R,
           PACED_RATE, PACED_SECONDS, deliveries, static_cast<double>(end - start) / 1e9,
           complete ? "" : " INCOMPLETE");
    printf("  latency: p50 %.0f us, p99 %.0f us, max %.0f us\n", percentile(lat, 0.50),
           percentile(lat, 0.99), percentile(lat, 1.0));
    printf("  daemon CPU: %.3f s, %.2f us per delivery\n", cpu1 - cpu0,
           (cpu1 - cpu0) * 1e6 / static_cast<double>(std::max(deliveries, 1L)));
    fflush(stdout);
    return complete;
}

/** Idle: N connected, named users that send nothing; with tls, all of them
 *  on the TLS user port. */
bool case_idle(const options &o, int N, const tls_setup *tls = nullptr, bool web = false) {
    std::string what =
        "idle N=" + std::to_string(N) + (tls ? " over TLS" : "") + (web ? " over WebSocket" : "");
    if (!descriptors_for(what.c_str(), N)) return true;
    populated p;
    if (!populate(p, o.daemon, N, tls, 0, web)) {
        close_users(p);
        return false;
    }
    long rss = rss_kb(p.d.pid);
    int fds = fd_count(p.d.pid);
    double cpu0 = cpu_seconds(p.d.pid);
    uint64_t start = now_ns();
    sleep_ms(IDLE_SECONDS * 1000);
    double cpu1 = cpu_seconds(p.d.pid);
    double seconds = static_cast<double>(now_ns() - start) / 1e9;
    bool alive = p.d.alive();
    close_users(p);
    printf("%s: daemon CPU %.2f s in %.1f s with %d idle users\n", what.c_str(), cpu1 - cpu0,
           seconds, N);
    printf("  resident memory: %ld kB started, %ld kB with %d idle users: %.2f kB each\n",
           p.rss_base_kb, rss, N,
           static_cast<double>(rss - p.rss_base_kb) / static_cast<double>(N));
    printf("  daemon descriptors: %d open\n", fds);
    fflush(stdout);
    return alive;
}

/** Named: N users; every user sends texts to random other users by name, as
 *  fast as the daemon takes them, for NAMED_SECONDS, with at most
 *  NAMED_WINDOW texts in flight. */
bool case_named(const options &o, int N) {
    std::string what = "named N=" + std::to_string(N);
    if (N < 2) return true;
    if (!descriptors_for(what.c_str(), N)) return true;
    populated p;
    if (!populate(p, o.daemon, N)) {
        close_users(p);
        return false;
    }
    std::vector<std::string> names(static_cast<size_t>(N));
    for (int i = 0; i < N; i++) names[static_cast<size_t>(i)] = "u" + std::to_string(i);
    for (Listener &l : p.users) fcntl(l.fd, F_SETFL, fcntl(l.fd, F_GETFL) | O_NONBLOCK);
    const size_t pad = o.size > STAMP_DIGITS ? o.size - STAMP_DIGITS : 0;
    std::atomic<long> sent{0}, received{0};
    std::atomic<bool> sending{true}, stop{false};
    int T = std::min(MAX_RECEIVERS, N);
    std::vector<std::vector<uint32_t>> lat(static_cast<size_t>(T));
    std::vector<std::thread> threads;
    double cpu0 = cpu_seconds(p.d.pid);
    uint64_t start = now_ns();
    for (int t = 0; t < T; t++) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
            std::uniform_int_distribution<int> pick(0, N - 2);
            int ep = epoll_create1(EPOLL_CLOEXEC);
            std::vector<int> mine;
            for (int i = t; i < N; i += T) {
                mine.push_back(i);
                struct epoll_event ev = {};
                ev.events = EPOLLIN;
                ev.data.u32 = static_cast<uint32_t>(i);
                epoll_ctl(ep, EPOLL_CTL_ADD, p.users[static_cast<size_t>(i)].fd, &ev);
            }
            std::vector<uint32_t> &my_lat = lat[static_cast<size_t>(t)];
            std::vector<char> chunk(READ_CHUNK);
            struct epoll_event evs[64];
            size_t cursor = 0;
            while (!stop) {
                int n = epoll_wait(ep, evs, 64, sending ? 0 : 10);
                for (int i = 0; i < n; i++) {
                    Listener &l = p.users[evs[i].data.u32];
                    ssize_t r = recv(l.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
                    if (r <= 0) continue;
                    long before = l.got;
                    l.buf.append(chunk.data(), static_cast<size_t>(r));
                    take_frames(l, my_lat, now_ns());
                    received += l.got - before;
                }
                // One round: a batch from each of the next users, while the
                // window has room; a user's unwritten rest goes first.
                for (int k = 0; k < NAMED_ROUND_USERS && k < static_cast<int>(mine.size()); k++) {
                    int i = mine[cursor];
                    cursor = (cursor + 1) % mine.size();
                    Listener &l = p.users[static_cast<size_t>(i)];
                    if (l.out.empty()) {
                        if (!sending || sent - received >= NAMED_WINDOW) break;
                        std::string text = stamp_hex(now_ns()) + std::string(pad, 'x');
                        for (int b = 0; b < NAMED_BATCH; b++) {
                            int to = pick(rng);
                            if (to >= i) to++;  // never itself
                            l.out += qb::user_frame(names[static_cast<size_t>(i)],
                                                    names[static_cast<size_t>(to)], text);
                        }
                        sent += NAMED_BATCH;
                    }
                    ssize_t w = send(l.fd, l.out.data(), l.out.size(), MSG_NOSIGNAL);
                    if (w > 0) l.out.erase(0, static_cast<size_t>(w));
                }
            }
            close(ep);
        });
    }
    sleep_ms(NAMED_SECONDS * 1000);
    sending = false;
    // Every text sent is in flight until its delivery arrives.
    bool complete = true;
    long last = -1;
    uint64_t last_change = now_ns();
    while (received < sent) {
        long r = received;
        if (r != last) {
            last = r;
            last_change = now_ns();
        } else if (now_ns() - last_change > STALL_SECONDS * 1000000000ull) {
            fprintf(stderr, "named: stalled at %ld of %ld deliveries\n", r, sent.load());
            complete = false;
            break;
        }
        sleep_ms(1);
    }
    uint64_t end = now_ns();
    double cpu1 = cpu_seconds(p.d.pid);
    stop = true;
    for (std::thread &th : threads) th.join();
    std::vector<uint32_t> all;
    for (auto &v : lat) all.insert(all.end(), v.begin(), v.end());
    long deliveries = received;
    double seconds = static_cast<double>(end - start) / 1e9;
    close_users(p);
    printf("%s: %ld named deliveries in %.3f s%s\n", what.c_str(), deliveries, seconds,
           complete ? "" : " INCOMPLETE");
    printf("  %.3f million named deliveries per second\n",
           static_cast<double>(deliveries) / seconds / 1e6);
    printf("  latency: p50 %.0f us, p99 %.0f us, max %.0f us\n", percentile(all, 0.50),
           percentile(all, 0.99), percentile(all, 1.0));
    printf("  daemon CPU: %.2f s, %.3f us per delivery\n", cpu1 - cpu0,
           (cpu1 - cpu0) * 1e6 / static_cast<double>(std::max(deliveries, 1L)));
    fflush(stdout);
    return complete;
}

/** TLS beside plain: flat at each R, then idle, each plain first. */
bool case_tls(const options &o, const std::vector<int> &rs) {
    tls_setup tls;
    if (!tls.make()) {
        fprintf(stderr, "tls: cannot make the certificates\n");
        return false;
    }
    bool ok = true;
    for (int R : rs.empty() ? DEFAULT_TLS_R : rs) {
        // Plain and TLS in turn, several times: on a shared machine one pair
        // alone says little, the median of the pairs more.
        std::vector<double> shares;
        for (int round = 0; round < TLS_ROUNDS; round++) {
            double plain = 0, over_tls = 0;
            ok = case_flat(o, R, nullptr, &plain) && ok;
            ok = case_flat(o, R, &tls, &over_tls) && ok;
            if (plain > 0 && over_tls > 0) shares.push_back(100 * over_tls / plain);
        }
        std::sort(shares.begin(), shares.end());
        std::string each;
        for (double sh : shares) each += " " + std::to_string(static_cast<int>(sh + 0.5)) + " %";
        if (!shares.empty())
            printf("tls R=%d: TLS delivers %.0f %% of the plain rate (median of%s)\n", R,
                   shares[shares.size() / 2], each.c_str());
    }
    ok = case_idle(o, TLS_IDLE_N) && ok;
    ok = case_idle(o, TLS_IDLE_N, &tls) && ok;
    fflush(stdout);
    return ok;
}

/** WebSocket listeners beside plain ones: flat at each R, then idle, each
 *  plain first. */
bool case_web(const options &o, const std::vector<int> &rs) {
    bool ok = true;
    for (int R : rs.empty() ? DEFAULT_WEB_R : rs) {
        // Pairs in turn, and their median, as for TLS.
        std::vector<double> shares;
        for (int round = 0; round < TLS_ROUNDS; round++) {
            double plain = 0, over_web = 0;
            ok = case_flat(o, R, nullptr, &plain) && ok;
            ok = case_flat(o, R, nullptr, &over_web, true) && ok;
            if (plain > 0 && over_web > 0) shares.push_back(100 * over_web / plain);
        }
        std::sort(shares.begin(), shares.end());
        std::string each;
        for (double sh : shares) each += " " + std::to_string(static_cast<int>(sh + 0.5)) + " %";
        if (!shares.empty())
            printf("web R=%d: WebSocket delivers %.0f %% of the plain rate (median of%s)\n", R,
                   shares[shares.size() / 2], each.c_str());
    }
    ok = case_idle(o, WEB_IDLE_N) && ok;
    ok = case_idle(o, WEB_IDLE_N, nullptr, true) && ok;
    fflush(stdout);
    return ok;
}

/** The cases by name, in the order a full run takes them. */
struct bench_case {
    const char *name;
    std::function<bool(const options &, const std::vector<int> &)> run;
};

bool each(const std::vector<int> &ns, const std::vector<int> &defaults,
          const std::function<bool(int)> &one) {
    bool ok = true;
    for (int n : ns.empty() ? defaults : ns) ok = one(n) && ok;
    return ok;
}

const bench_case CASES[] = {
    {"flat",
     [](const options &o, const std::vector<int> &ns) {
         return each(ns, DEFAULT_FLAT_R, [&](int R) { return case_flat(o, R); });
     }},
    {"paced", [](const options &o, const std::vector<int> &) { return case_paced(o); }},
    {"idle",
     [](const options &o, const std::vector<int> &ns) {
         return each(ns, DEFAULT_IDLE_N, [&](int N) { return case_idle(o, N); });
     }},
    {"named",
     [](const options &o, const std::vector<int> &ns) {
         return each(ns, DEFAULT_NAMED_N, [&](int N) { return case_named(o, N); });
     }},
    {"tls", case_tls},
    {"web", case_web},
};

}  // namespace

int main(int argc, char **argv) {
    options o;
    o.daemon = default_daemon();
    std::vector<std::string> chosen;
    std::vector<int> ns;
    bool plain_env = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--daemon" && i + 1 < argc) {
            o.daemon = argv[++i];
        } else if (a == "--messages" && i + 1 < argc) {
            o.messages = std::atol(argv[++i]);
        } else if (a == "--size" && i + 1 < argc) {
            o.size = static_cast<size_t>(std::atol(argv[++i]));
        } else if (a == "--plain-env") {
            plain_env = true;
        } else if (a == "--case" && i + 1 < argc) {
            chosen.push_back(argv[++i]);
        } else if (std::atoi(a.c_str()) > 0) {
            ns.push_back(std::atoi(a.c_str()));
        } else {
            fprintf(stderr,
                    "usage: %s [--daemon PATH] [--messages M] [--size S] [--plain-env] [--case "
                    "NAME]... "
                    "[R ...]\ncases:",
                    argv[0]);
            for (const bench_case &c : CASES) fprintf(stderr, " %s", c.name);
            fprintf(stderr, "\n");
            return 2;
        }
    }
    for (const std::string &c : chosen) {
        if (std::none_of(std::begin(CASES), std::end(CASES),
                         [&](const bench_case &k) { return c == k.name; })) {
            fprintf(stderr, "unknown case %s\n", c.c_str());
            return 2;
        }
    }
    o.daemon = std::filesystem::absolute(o.daemon).string();  // it runs in a directory of its own
    if (o.size < STAMP_DIGITS) o.size = STAMP_DIGITS;
    if (plain_env) {
        unsetenv("GLIBC_TUNABLES");
    } else {
        setenv("GLIBC_TUNABLES", UNIT_TUNABLES, 1);
    }
    printf("daemon environment: GLIBC_TUNABLES=%s\n", plain_env ? "(none)" : UNIT_TUNABLES);
    fflush(stdout);
    // The detached daemon becomes this process's child, to be reaped here.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    signal(SIGPIPE, SIG_IGN);

    int status = 0;
    for (const bench_case &c : CASES) {
        if (!chosen.empty() &&
            std::find(chosen.begin(), chosen.end(), std::string(c.name)) == chosen.end())
            continue;
        // R or N given on the command line apply to the cases that take one.
        if (!c.run(o, ns)) status = 1;
    }
    return status;
}
