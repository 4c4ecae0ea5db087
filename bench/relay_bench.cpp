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
//              flat out with at most --window texts of each sender in
//              flight: named deliveries per second, latency and daemon CPU
//              per delivery; then 100 users talking so among 8000 connected,
//              named users, the others silent, so that each recipient gets
//              as many texts as among 100 while the daemon holds 8000 names.
//              Each run also counts the daemon's context switches (from
//              /proc/PID/task/*/status) and, where perf can trace it, its
//              system calls and send calls; the runs end with their figures
//              side by side. --server-cpus and --gen-cpus pin the daemon and
//              the users' threads to processors of their own.
//              Each delivering case also prints the host's TCP segments per
//              delivery: a text that travels alone costs a segment.
//   tls        flat at R = 100 and 1000 with the listeners on the TLS user
//              port, each beside the same case in plain text, with the share
//              of the plain rate; and idle at 1000 users, plain and over TLS,
//              for the resident memory of an idle TLS connection. The sender
//              is a plain user in both, so the difference is the listeners'.
//   chat       the same beside plain with listeners that asked for the chat
//              protocol (deliveries that name their sender), at R = 100 and
//              1000, with the share of the plain rate.
//   presence   100 listeners of the chat protocol that asked who is here,
//              sent texts by name flat out by 8 users, beside the same while
//              8000 users connect and name themselves over 2 s (each a JOIN
//              to every listener), and beside that joining while nobody
//              asked: the rate during the joining, its share of the quiet
//              rate and its share of the rate without presence. Then the
//              same with one user broadcasting to them, while 8000 users
//              connect, name themselves and go at once (a JOIN and a LEAVE
//              each). Each run ends within a minute.
//   web        the same beside plain with the listeners on the web port, each
//              a WebSocket that receives every delivery as one binary
//              message: flat at R = 100 and 1000 with the share of the plain
//              rate, idle at 1000 for the resident memory of an idle
//              WebSocket connection, and paced beside plain, where most
//              listeners wait idle for each message.
//
//   transports idle at N = 1000 on every kind of user port: plain, WebSocket,
//              TLS, secure WebSocket, and TLS with the handshake unfinished
//              (the client's first flight sent, the daemon's answer never
//              read): resident memory per idle connection, and a few seconds
//              after they all closed.
//
//   relay_bench [--daemon PATH] [--messages M] [--size S] [--plain-env]
//               [--window W] [--server-cpus LIST] [--gen-cpus LIST]
//               [--case NAME]... [R ...]
//
// The daemon runs with the environment its systemd unit gives it (see
// UNIT_TUNABLES), or with none of it after --plain-env, as from a shell (it
// then starts itself again with the same setting).
// Without --case every case runs: flat at R = 100, 1000 and 8000 (or the R
// given), paced, idle at 1000 and 8000, transports, named at 100 and 8000
// and then 100 among 8000, tls, chat, presence, web. The program raises its
// own descriptor limit as far as it can, and skips a case, saying so, when
// the limit cannot hold it. The daemon must be a build that reads
// "quelbysrv.conf" from its working
// directory (the test copy of this build, tests/quelbysrvd-test, by default);
// it runs through the tests' runner.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sched.h>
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

#include "bench_common.h"
#include "qbclient.h"
#include "runner.h"
#include "tls_certs.h"
#include "ws_client.h"

namespace {

using namespace qbbench;

// ---------------------------------------------------------------------------
// Limits of the runs.

/** Fewest and most messages one flat run sends when M is not given. */
constexpr long MIN_MESSAGES = 2000;
constexpr long MAX_MESSAGES = 100000;
/** How long users may take to connect and name themselves, in seconds. */
constexpr int CONNECT_SECONDS = 120;
/** Pause after the last user named itself, so that every thread sits in its
 *  wait before anything is measured, in milliseconds. */
constexpr int SETTLE_MS = 1000;

/** The daemon's environment as its systemd unit sets it
 *  (dist/quelbysrvd.service.in): the C library's reserve of thread-local
 *  storage for late-loaded libraries goes, so an idle connection thread's
 *  stack fits one page; the allocator keeps no per-thread cache, and the
 *  cache of ended threads' stacks is small. --plain-env runs the daemon
 *  without it, and the daemon adds it itself. */
const char UNIT_TUNABLES[] =
    "glibc.rtld.optional_static_tls=0:glibc.rtld.nns=1:glibc.malloc.tcache_count=0:"
    "glibc.pthread.stack_cache_size=4194304";
/** How long the daemon may take to start or to stop, in milliseconds. */
constexpr int DAEMON_WAIT_MS = 20000;
/** Starts of the daemon tried before a case gives up. */
constexpr int START_ATTEMPTS = 5;
/** The paced case: listeners, broadcasts a second and seconds. */
constexpr int PACED_LISTENERS = 100;
constexpr int PACED_RATE = 100;
constexpr int PACED_SECONDS = 10;
/** The idle case: seconds over which the daemon's CPU is measured, and
 *  seconds after the users closed at which its memory is read again. */
constexpr int IDLE_SECONDS = 10;
constexpr int IDLE_RETURN_SECONDS = 3;
/** The daemon's handshake time limit while users leave theirs unfinished,
 *  in seconds: longer than connecting them and measuring takes. */
constexpr int UNFINISHED_HANDSHAKE_SECONDS = 600;
/** The named case: seconds of sending, frames one user writes in one call,
 *  users served per round of a sending thread, and the most texts of one
 *  sender in flight (sent and not yet received) unless --window says
 *  otherwise: a chat user waits for the others now and then. */
constexpr int NAMED_SECONDS = 3;
constexpr int NAMED_BATCH = 8;
constexpr int NAMED_ROUND_USERS = 64;
constexpr long NAMED_WINDOW = 32;
/** Decimal digits of the sender's index behind a named text's stamp. */
constexpr size_t NAMED_SENDER_DIGITS = 6;
/** How long perf may take to attach to the daemon's threads or to answer a
 *  command, in milliseconds. */
constexpr int TRACE_WAIT_MS = 60000;
/** The named case's last run: this many users talk among this many
 *  connected, named users. */
constexpr int NAMED_AMONG_TALKERS = 100;
constexpr int NAMED_AMONG_USERS = 8000;
/** A named case's thread waits this long for input once sending is over,
 *  in milliseconds. */
constexpr int NAMED_DRAIN_POLL_MS = 10;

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
/** Pairs of plain and TLS (or web) runs at each R. */
constexpr int BESIDE_ROUNDS = 3;
/** The presence case: listeners that hear of every user that comes, the
 *  users that join during one run and the span they join over ("within a
 *  few seconds"), the texts of a run to each listener (enough that it
 *  lasts longer than the joining), and the longest a run may take, in
 *  seconds, whatever the daemon does. */
constexpr int PRESENCE_LISTENERS = 100;
/** Users that send the presence case's texts, each on a thread of the
 *  daemon's: one alone would measure its one thread. */
constexpr int PRESENCE_SENDERS = 8;
constexpr int PRESENCE_JOINERS = 8000;
constexpr long PRESENCE_JOIN_MS = 2000;
constexpr long PRESENCE_MESSAGES = 100000;
/** Broadcasts of a run of the presence case, each to every listener. */
constexpr long PRESENCE_BROADCASTS = 120000;
constexpr uint64_t PRESENCE_RUN_LIMIT_S = 60;
/** The chat case: flat at these R with listeners that ask for senders. */
const std::vector<int> DEFAULT_CHAT_R = {100, 1000};
/** The web case: flat at these R, and idle at WEB_IDLE_N users. */
const std::vector<int> DEFAULT_WEB_R = {100, 1000};
constexpr int WEB_IDLE_N = 1000;
/** The transports case: idle at this N on every kind of user port. */
constexpr int TRANSPORTS_IDLE_N = 1000;

// ---------------------------------------------------------------------------
// Readers of the daemon's state.

/** True when the descriptor limit holds `conns` connections on both sides
 *  (each process has a limit of its own, and the daemon needs the more);
 *  otherwise says why the case is skipped. */
bool descriptors_for(const char *what, long conns) {
    long need = conns * DAEMON_FDS_PER_CONN + FD_RESERVE;
    long have = qbt::raise_fd_limit(need);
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

// ---------------------------------------------------------------------------
// Users.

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
        port = qbt::free_port();
        client.enabled = true;
        client.cafile = ca->cert_path();
        return port > 0;
    }
    /** The daemon's lines: the TLS user port, or with web the TLS web port. */
    std::string conf(bool web = false) const {
        return std::string(web ? "tlswebport " : "tlsuserport ") + std::to_string(port) +
               "\ntlscertfile " + server.cert + "\ntlskeyfile " + server.key + "\n";
    }
    ~tls_setup() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

/** The user ports a case's listeners use: plain, TLS (with the setup of
 *  its certificates), web, or web over TLS. With unfinished, a user of the
 *  TLS port sends its first handshake message and nothing more. */
struct via {
    const tls_setup *tls = nullptr;
    bool web = false;
    bool chat = false;  // they ask for the chat protocol, on the plain port
    bool unfinished = false;

    /** What the case's name says of them. */
    std::string label() const {
        if (tls && web) return " over secure WebSocket";
        if (tls && unfinished) return " with the TLS handshake unfinished";
        return tls ? " over TLS" : web ? " over WebSocket" : chat ? " with the chat protocol" : "";
    }
};

/** A started daemon with n users connected and named u0 ... u<n-1>. */
struct populated {
    std::unique_ptr<qbt::Daemon> d;
    std::vector<Listener> users;
    long rss_base_kb = -1;

    pid_t pid() const { return d ? d->pid() : -1; }
    /** The users from first on, for the receiving threads. */
    std::vector<Listener *> from(size_t first) {
        std::vector<Listener *> out;
        for (size_t i = first; i < users.size(); i++) out.push_back(&users[i]);
        return out;
    }
};

/** Starts the daemon and connects n named users (each names itself with an
 *  empty text to a name nobody holds); true once the daemon logged them all.
 *  Users from first_via on connect to the ports of v. */
bool populate(populated &p, const std::string &daemon_path, int n, via v = {}, int first_via = 0) {
    int webport = -1;
    // A port found free may be taken by another program before the daemon
    // binds it: then it is tried again with other ports.
    bool started = false;
    for (int attempt = 0; attempt < START_ATTEMPTS && !started; attempt++) {
        p.d = std::make_unique<qbt::Daemon>();
        p.d->binary = daemon_path;
        p.d->name = p.d->password = "bench";
        if (v.web) webport = qbt::free_port();
        p.d->write_conf(qbt::conf_without_banlist(
            *p.d, "maxsendqueue " + std::to_string(BENCH_MAXSENDQUEUE) + "\n" +
                      (v.tls ? v.tls->conf(v.web) : "") +
                      (v.unfinished ? "tlshandshaketimeout " +
                                          std::to_string(UNFINISHED_HANDSHAKE_SECONDS) + "\n"
                                    : "") +
                      (v.web && !v.tls ? "webport " + std::to_string(webport) + "\n" : "")));
        started = p.d->start(DAEMON_WAIT_MS);
    }
    if (!started) {
        fprintf(stderr, "cannot start %s\n%s%s", daemon_path.c_str(), p.d->launch_err.c_str(),
                p.d->log().c_str());
        return false;
    }
    sleep_ms(SETTLE_MS / 4);
    p.rss_base_kb = qbt::proc_rss_kb(p.pid());
    log_counter named;
    named.path = p.d->log_path();
    named.needle = "INFO: User information discovered: ";
    p.users.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        std::string err;
        Listener &l = p.users[static_cast<size_t>(i)];
        std::string hello = v.chat && i >= first_via
                                ? qb::chat_hello("u" + std::to_string(i))
                                : qb::user_frame("u" + std::to_string(i), "-", "");
        if (v.web && i >= first_via) {
            // A browser: the upgrade on the web port, then frames in messages.
            const int port = v.tls ? v.tls->port : webport;
            const std::string origin =
                std::string(v.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
            l.ws = std::make_unique<qbt::WsClient>();
            if (!l.ws->open(port, origin, &err, v.tls ? &v.tls->client : nullptr) ||
                !l.ws->send_binary(hello)) {
                fprintf(stderr, "user %d over the web port: %s\n", i, err.c_str());
                return false;
            }
            l.fd = l.ws->fd();
            continue;
        }
        bool over_tls = v.tls && i >= first_via;
        l.fd = qb::connect_tcp("127.0.0.1", over_tls ? v.tls->port : p.d->userport, &err);
        if (l.fd == -1) {
            fprintf(stderr, "user %d: %s\n", i, err.c_str());
            return false;
        }
        if (!over_tls) {
            qb::send_all(l.fd, hello);
            continue;
        }
        l.tls = std::make_unique<qb::TlsClient>();
        int events = 0;
        if (v.unfinished) {
            // The first flight goes out; the daemon's answer is never read.
            if (!l.tls->begin(l.fd, v.tls->client, "localhost", &err) ||
                l.tls->handshake(&events, &err) < 0) {
                fprintf(stderr, "user %d's handshake: %s\n", i, err.c_str());
                return false;
            }
            continue;
        }
        if (!qb::tls_connect(*l.tls, l.fd, v.tls->client, "localhost", CONNECT_SECONDS * 1000,
                             &err) ||
            l.tls->write(hello.data(), hello.size(), &events, &err) !=
                static_cast<int>(hello.size())) {
            fprintf(stderr, "user %d over TLS: %s\n", i, err.c_str());
            return false;
        }
    }
    uint64_t until = now_ns() + CONNECT_SECONDS * 1000000000ull;
    // Users that never finish their handshake never name themselves: each
    // has its thread once it is served, beside the main thread.
    const int named_n = v.unfinished ? first_via : n;
    const long threads_wanted = 1 + (n - first_via);
    while (named.poll() < named_n ||
           (v.unfinished && qbt::proc_status_kb(p.pid(), "Threads") < threads_wanted)) {
        if (now_ns() > until || !p.d->running()) {
            fprintf(stderr, "only %ld of %d users named themselves (%ld daemon threads)\n",
                    named.count, named_n, qbt::proc_status_kb(p.pid(), "Threads"));
            return false;
        }
        sleep_ms(10);
    }
    sleep_ms(SETTLE_MS);
    return true;
}

/** Closes the users' connections; the daemon goes on. */
void close_connections(populated &p) {
    for (Listener &l : p.users) {
        if (l.ws) {
            l.ws.reset();
        } else if (l.fd != -1) {
            close(l.fd);
        }
    }
    p.users.clear();
}

void close_users(populated &p) {
    close_connections(p);
    if (!p.d) return;
    if (p.d->log().find("WARN: send queue") != std::string::npos)
        fprintf(stderr, "the daemon cut off users: raise maxsendqueue\n");
    p.d->stop(DAEMON_WAIT_MS);
}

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
    long window = NAMED_WINDOW;    // named: texts of one sender in flight
    std::vector<int> server_cpus;  // named: the daemon's processors; empty: any
    std::vector<int> gen_cpus;     // named: the users' threads' processors
};

/** A list of processors such as "4,5" or "4-7"; empty when it is not one. */
std::vector<int> parse_cpus(const std::string &text) {
    std::vector<int> cpus;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        int first = -1, last = -1;
        char dash = 0;
        std::istringstream p(part);
        if (!(p >> first) || first < 0) return {};
        last = first;
        if (p >> dash && (dash != '-' || !(p >> last) || last < first)) return {};
        for (int c = first; c <= last; c++) cpus.push_back(c);
    }
    return cpus;
}

/** Pins thread (0: the calling one) or every thread of process pid to cpus;
 *  nothing for an empty list. */
void pin_task(pid_t tid, const std::vector<int> &cpus) {
    if (cpus.empty()) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    sched_setaffinity(tid, sizeof set, &set);
}

/** The threads of a process, as /proc lists them now. */
std::vector<pid_t> process_tasks(pid_t pid) {
    std::vector<pid_t> tids;
    std::error_code ec;
    for (const auto &e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        tids.push_back(static_cast<pid_t>(std::atol(e.path().filename().c_str())));
    return tids;
}

/** Context switches of every thread of pid so far (voluntary and not). */
long context_switches(pid_t pid) {
    long total = 0;
    for (pid_t tid : process_tasks(pid)) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) +
                        "/status");
        std::string line;
        while (std::getline(f, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::atol(line.c_str() + line.find(':') + 1);
        }
    }
    return total;
}

/** The syscw line of /proc/PID/io: write calls over every thread. */
long write_calls(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/io");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("syscw:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

/** The daemon's system calls over a span, counted by perf's tracepoints:
 *  perf attaches to every thread with its counters off, and a command
 *  turns them on at the span's start and off at its end. Where perf is
 *  missing or may not trace, nothing is counted. */
class syscall_trace {
  public:
    /** What is counted, in the order they are given up when the descriptor
     *  limit cannot hold a counter of each for every thread. */
    enum event { SENDMSG, CALLS, WAKEUPS, SENDTO, WRITE, WRITEV, EVENT_COUNT };
    static constexpr const char *EVENTS[EVENT_COUNT] = {
        "syscalls:sys_enter_sendmsg", "raw_syscalls:sys_enter",   "syscalls:sys_enter_tgkill",
        "syscalls:sys_enter_sendto",  "syscalls:sys_enter_write", "syscalls:sys_enter_writev"};
    /** Descriptors left to perf itself. */
    static constexpr long PERF_OWN_FDS = 256;

    /** Attaches to pid; false when perf cannot. */
    bool attach(pid_t pid) {
        struct rlimit most;
        if (getrlimit(RLIMIT_NOFILE, &most) != 0) return false;
        long threads = static_cast<long>(process_tasks(pid).size());
        long fit = (static_cast<long>(most.rlim_max) - PERF_OWN_FDS) / std::max(threads, 1L);
        counted_ = static_cast<int>(std::min<long>(EVENT_COUNT, fit));
        if (counted_ < 1) return false;
        char tmpl[] = "/tmp/quelbybenchperf.XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd == -1) return false;
        close(fd);
        out_ = tmpl;
        int ctl[2], ack[2];
        if (pipe(ctl) != 0) return false;
        if (pipe(ack) != 0) {
            close(ctl[0]);
            close(ctl[1]);
            return false;
        }
        std::string events;
        for (int i = 0; i < counted_; i++)
            events += std::string(events.empty() ? "" : ",") + EVENTS[i];
        std::string control = "fd:" + std::to_string(ctl[0]) + "," + std::to_string(ack[1]);
        std::string target = std::to_string(pid);
        perf_ = fork();
        if (perf_ == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            close(ctl[1]);
            close(ack[0]);
            // A counter per event and thread.
            most.rlim_cur = most.rlim_max;
            setrlimit(RLIMIT_NOFILE, &most);
            execlp("perf", "perf", "stat", "-x,", "-D", "-1", "--control", control.c_str(), "-e",
                   events.c_str(), "-p", target.c_str(), "-o", out_.c_str(), nullptr);
            _exit(127);
        }
        close(ctl[0]);
        close(ack[1]);
        ctl_ = ctl[1];
        ack_ = ack[0];
        return perf_ > 0;
    }
    /** Counters on (at the span's start) and off (at its end). */
    bool enable() { return command("enable\n"); }
    bool disable() { return command("disable\n"); }
    /** Stops perf; the counts of EVENTS, -1 for each not counted. */
    std::vector<long> finish() {
        std::vector<long> counts(EVENT_COUNT, -1);
        if (perf_ <= 0) return counts;
        kill(perf_, SIGINT);
        waitpid(perf_, nullptr, 0);
        perf_ = -1;
        std::ifstream f(out_);
        std::string line;
        while (std::getline(f, line)) {
            for (int i = 0; i < counted_; i++) {
                if (line.find(std::string(",") + EVENTS[i] + ",") == std::string::npos) continue;
                counts[i] = line.rfind("<not counted>", 0) == 0 ? 0 : std::atol(line.c_str());
            }
        }
        return counts;
    }
    ~syscall_trace() {
        finish();
        if (ctl_ != -1) close(ctl_);
        if (ack_ != -1) close(ack_);
        if (!out_.empty()) unlink(out_.c_str());
    }

  private:
    /** Sends a command and waits for perf's acknowledgement. */
    bool command(const char *what) {
        if (perf_ <= 0 || write(ctl_, what, strlen(what)) < 0) return false;
        struct pollfd p = {ack_, POLLIN, 0};
        char buf[16];
        if (poll(&p, 1, TRACE_WAIT_MS) <= 0 || read(ack_, buf, sizeof buf) <= 0) {
            kill(perf_, SIGKILL);
            waitpid(perf_, nullptr, 0);
            perf_ = -1;
            return false;
        }
        return true;
    }

    pid_t perf_ = -1;
    int ctl_ = -1, ack_ = -1;
    int counted_ = 0;  // EVENTS counted, from the first on
    std::string out_;
};

/** TCP segments this host has sent so far (OutSegs of /proc/net/snmp, in
 *  this network namespace), or -1 when it cannot be read. */
long tcp_segments_sent() {
    std::ifstream in("/proc/net/snmp");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("Tcp:", 0) != 0) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "OutSegs") return std::atol(value.c_str());
    }
    return -1;
}

/** The daemon's CPU time, the wall clock and the host's TCP segments over a
 *  measured span. */
struct span {
    pid_t pid;
    double cpu0;
    long segments0 = tcp_segments_sent();
    uint64_t start = now_ns();
    double cpu = 0, seconds = 0;
    long segments = -1;

    explicit span(pid_t p) : pid(p), cpu0(qbt::proc_cpu_seconds(p)) {}
    void end() {
        cpu = qbt::proc_cpu_seconds(pid) - cpu0;
        seconds = static_cast<double>(now_ns() - start) / 1e9;
        long s = tcp_segments_sent();
        if (s >= 0 && segments0 >= 0) segments = s - segments0;
    }
};

/** A broadcast case under way: the daemon with the sender u0 and R
 *  listeners, the threads that receive for them, and the drain of the
 *  sender's own copies. */
struct broadcast {
    populated p;
    receivers rx;
    std::unique_ptr<drain> own;
    int sender = -1;

    /** Starts the daemon and the users, the listeners on the ports of v;
     *  each listener is waited for until it has M frames. */
    bool start(const options &o, int R, long M, via v = {}) {
        if (!populate(p, o.daemon, R + 1, v, 1)) {
            close_users(p);
            return false;
        }
        sender = p.users[0].fd;
        rx.start(p.from(1), M);
        own = std::make_unique<drain>(sender);
        return true;
    }
    /** Stops the receivers and the drain, then closes the users and stops
     *  the daemon; the latencies recorded. */
    std::vector<uint32_t> finish() {
        std::vector<uint32_t> lat = rx.finish();
        own.reset();
        close_users(p);
        return lat;
    }
};

/** The lines every delivering case ends with: the latencies, and the
 *  daemon's CPU in the precision given. */
void print_latency_cpu(std::vector<uint32_t> &lat, const span &sp, long deliveries,
                       const char *cpu_format) {
    printf("  latency: p50 %.0f us, p99 %.0f us, max %.0f us\n", percentile(lat, 0.50),
           percentile(lat, 0.99), percentile(lat, 1.0));
    printf(cpu_format, sp.cpu, sp.cpu * 1e6 / static_cast<double>(std::max(deliveries, 1L)));
    // Every delivery that travels alone costs the daemon a segment of its
    // own: at low rates to each recipient that, not the daemon's own work,
    // is most of the cost.
    if (sp.segments >= 0)
        printf(
            "  TCP segments on the host: %.3f per delivery (both ways, acknowledgements "
            "too)\n",
            static_cast<double>(sp.segments) / static_cast<double>(std::max(deliveries, 1L)));
    fflush(stdout);
}

/** Flat out: user u0 broadcasts M texts as fast as the daemon takes them, to
 *  R listeners on the ports of v. The sender's own copies are read and
 *  dropped; *rate gets the deliveries a second. */
bool case_flat(const options &o, int R, via v = {}, double *rate = nullptr) {
    std::string what = "flat R=" + std::to_string(R) + v.label();
    if (!descriptors_for(what.c_str(), R + 1)) return true;
    long M =
        o.messages > 0 ? o.messages : std::clamp(TARGET_DELIVERIES / R, MIN_MESSAGES, MAX_MESSAGES);
    broadcast b;
    if (!b.start(o, R, M, v)) return false;
    const int sender = b.sender;
    span sp(b.p.pid());
    for (long sent = 0; sent < M;) {
        // Each text of a batch differs (by a nanosecond of its stamp): the
        // daemon spaces equal messages of one sender a millisecond apart,
        // and a run of equal texts would measure that, not the relay.
        std::string batch;
        const uint64_t stamp = now_ns();
        for (int i = 0; i < SEND_BATCH && sent < M; i++, sent++)
            batch += stamped_broadcast(stamp + static_cast<uint64_t>(i), o.size);
        if (!qb::send_all(sender, batch)) {
            fprintf(stderr, "send failed: %s\n", strerror(errno));
            break;
        }
    }
    uint64_t sent_end = now_ns();
    bool complete = b.rx.wait_for(static_cast<long>(R) * M);
    sp.end();
    long deliveries = std::min<long>(b.rx.total, static_cast<long>(R) * M);
    std::vector<uint32_t> lat = b.finish();
    printf("%s M=%ld S=%zu: %ld deliveries in %.3f s (sender done after %.3f s)%s\n", what.c_str(),
           M, o.size, deliveries, sp.seconds, static_cast<double>(sent_end - sp.start) / 1e9,
           complete ? "" : " INCOMPLETE");
    printf("  %.2f million deliveries per second\n",
           static_cast<double>(deliveries) / sp.seconds / 1e6);
    if (rate) *rate = static_cast<double>(deliveries) / sp.seconds;
    print_latency_cpu(lat, sp, deliveries, "  daemon CPU: %.2f s, %.3f us per delivery\n");
    return complete;
}

/** One run of the presence case: whether users join meanwhile, whether
 *  the listeners asked who is here, and whether the texts are broadcasts
 *  (from one sender; the joiners then go at once) or go by name. */
struct presence_run {
    bool joining, watching, broadcast;
};

/** The presence case's text from sender `from` to user `to`: the stamp,
 *  then padding to S bytes. */
std::string stamped_named(uint64_t stamp, int from, int to, size_t S) {
    size_t pad = S > STAMP_DIGITS ? S - STAMP_DIGITS : 0;
    return qb::user_frame("u" + std::to_string(from), "u" + std::to_string(to),
                          stamp_hex(stamp) + std::string(pad, 'x'));
}

/** Waits until the receivers have want frames, for at most until_ns (a
 *  monotonic time); false when the time ran out or they stalled. */
bool wait_until(receivers &rx, long want, uint64_t until_ns) {
    long last = -1;
    uint64_t last_change = now_ns();
    while (rx.total < want) {
        uint64_t now = now_ns();
        if (now > until_ns) return false;
        long t = rx.total;
        if (t != last) {
            last = t;
            last_change = now;
        } else if (now - last_change > STALL_SECONDS * 1000000000ull) {
            return false;
        }
        sleep_ms(1);
    }
    return true;
}

/** Presence: PRESENCE_SENDERS users send texts flat out to the
 *  PRESENCE_LISTENERS users of the chat protocol that asked who is here,
 *  each text to one of them by name in turn, so that the texts reach the
 *  users already there and nobody else; in one run of each pair
 *  PRESENCE_JOINERS users connect and name themselves meanwhile, spread
 *  over PRESENCE_JOIN_MS (each a JOIN to every listener). A broadcast would
 *  reach the joiners too and measure the cost of 80 times the recipients,
 *  not that of presence. *rate gets the listeners' deliveries a second
 *  while the users join (over the whole run when nobody joins). Each run
 *  is bounded by PRESENCE_RUN_LIMIT_S. */
bool case_presence_run(const options &o, presence_run run, double *rate) {
    const bool joining = run.joining, watching = run.watching, bcast = run.broadcast;
    const int R = PRESENCE_LISTENERS, S = bcast ? 1 : PRESENCE_SENDERS;
    std::string what = std::string("presence R=") + std::to_string(R) +
                       (bcast ? " broadcast" : " by name") +
                       (joining ? " while " + std::to_string(PRESENCE_JOINERS) +
                                      (bcast ? " users come and go" : " users join")
                                : " with nobody joining") +
                       (watching ? "" : ", nobody asked who is here");
    if (!descriptors_for(what.c_str(), S + R + PRESENCE_JOINERS)) return true;
    long M = o.messages > 0 ? o.messages : bcast ? PRESENCE_BROADCASTS : PRESENCE_MESSAGES;
    populated p;
    receivers rx;
    if (!populate(p, o.daemon, S + R, {nullptr, false, true}, S)) {
        close_users(p);
        return false;
    }
    for (int i = S; i < S + R && watching; i++)
        qb::send_all(p.users[static_cast<size_t>(i)].fd, qb::chat_who("u" + std::to_string(i)));
    sleep_ms(SETTLE_MS);
    rx.start(p.from(static_cast<size_t>(S)), M);
    const uint64_t until = now_ns() + PRESENCE_RUN_LIMIT_S * 1000000000ull;
    std::vector<int> joiners;
    size_t came = 0;
    std::unique_ptr<drain> own;
    if (bcast) own = std::make_unique<drain>(p.users[0].fd);
    std::atomic<long> window_start{-1}, window_end{-1};
    uint64_t join_start = 0, join_end = 0;
    std::vector<std::thread> threads;
    span sp(p.pid());
    if (joining) {
        threads.emplace_back([&] {
            join_start = now_ns();
            window_start = rx.total.load();
            for (int i = 0; i < PRESENCE_JOINERS && now_ns() < until; i++) {
                // Spread evenly: the i-th joins i/JOINERS of the way through.
                uint64_t due = join_start + static_cast<uint64_t>(i) * PRESENCE_JOIN_MS *
                                                1000000ull / PRESENCE_JOINERS;
                uint64_t now = now_ns();
                if (due > now) std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
                std::string err;
                int fd = qb::connect_tcp("127.0.0.1", p.d->userport, &err);
                if (fd == -1) break;
                qb::send_all(fd, qb::user_frame("j" + std::to_string(i), "-", ""));
                came++;
                // Among broadcasts a user that stayed would get them all:
                // it goes at once instead, a JOIN and a LEAVE.
                if (bcast) {
                    close(fd);
                } else {
                    joiners.push_back(fd);
                }
            }
            join_end = now_ns();
            window_end = rx.total.load();
        });
    }
    // Each sender its share of the R * M texts, to the listeners in turn.
    for (int k = 0; k < S; k++) {
        threads.emplace_back([&, k] {
            const int fd = p.users[static_cast<size_t>(k)].fd;
            const long mine = bcast ? M : static_cast<long>(R) * M / S;
            int to = k % R;
            for (long sent = 0; sent < mine && now_ns() < until;) {
                // Each text of a batch differs (by a nanosecond of its
                // stamp): the daemon spaces equal messages of one sender a
                // millisecond apart.
                std::string batch;
                const uint64_t stamp = now_ns();
                for (int i = 0; i < SEND_BATCH && sent < mine; i++, sent++) {
                    if (bcast) {
                        batch += stamped_broadcast(stamp + static_cast<uint64_t>(i), o.size);
                        continue;
                    }
                    batch += stamped_named(stamp + static_cast<uint64_t>(i), k, S + to, o.size);
                    to = (to + 1) % R;
                }
                if (!qb::send_all(fd, batch)) {
                    fprintf(stderr, "send failed: %s\n", strerror(errno));
                    break;
                }
            }
        });
    }
    const long want = bcast ? static_cast<long>(R) * M : static_cast<long>(R) * M / S * S;
    bool complete = wait_until(rx, want, until);
    const uint64_t done = now_ns();
    sp.end();
    for (std::thread &t : threads) t.join();
    long deliveries = std::min<long>(rx.total, want);
    std::vector<uint32_t> lat = rx.finish();
    own.reset();
    for (int fd : joiners) close(fd);
    close_users(p);
    printf("%s, %d senders, M=%ld S=%zu: %ld deliveries in %.3f s, %zu joined%s\n", what.c_str(), S,
           M, o.size, deliveries, sp.seconds, came, complete ? "" : " INCOMPLETE");
    printf("  %.2f million deliveries per second over the run\n",
           static_cast<double>(deliveries) / sp.seconds / 1e6);
    *rate = static_cast<double>(deliveries) / sp.seconds;
    if (joining && join_end > join_start && window_end >= window_start) {
        // The joining is measured on its own: the deliveries between the
        // first join and the last, or the end of the texts if that came
        // first.
        const bool outlasted = join_end > done;
        const uint64_t end = outlasted ? done : join_end;
        const long got = (outlasted ? deliveries : window_end.load()) - window_start;
        double seconds = static_cast<double>(end - join_start) / 1e9;
        *rate = static_cast<double>(got) / seconds;
        printf("  %.2f million deliveries per second while they joined (%.3f s%s)\n", *rate / 1e6,
               seconds, outlasted ? ", the texts ended first" : "");
    }
    print_latency_cpu(lat, sp, deliveries, "  daemon CPU: %.2f s, %.3f us per delivery\n");
    return complete;
}

/** Presence beside none, by name and by broadcast: rounds of three runs
 *  each (nobody joining; users joining; users joining while nobody asked
 *  who is here, so that no presence goes out), the joining run's share of
 *  the quiet rate, and its share of the rate with the same joining but no
 *  presence: the cost of the presence traffic itself, beside that of the
 *  connections coming. */
bool case_presence(const options &o) {
    bool ok = true;
    for (bool bcast : {false, true}) {
        const char *how = bcast ? "broadcast, users come and go" : "by name, users join";
        std::vector<double> shares, presence_shares;
        for (int round = 0; round < BESIDE_ROUNDS; round++) {
            double quiet = 0, busy = 0, unwatched = 0;
            ok = case_presence_run(o, {false, true, bcast}, &quiet) && ok;
            ok = case_presence_run(o, {true, true, bcast}, &busy) && ok;
            ok = case_presence_run(o, {true, false, bcast}, &unwatched) && ok;
            if (quiet > 0 && busy > 0) shares.push_back(100 * busy / quiet);
            if (unwatched > 0 && busy > 0) presence_shares.push_back(100 * busy / unwatched);
            printf(
                "presence %s, round %d: million deliveries per second: %.2f with nobody "
                "joining, %.2f while %d users join, %.2f while they join and nobody asked who "
                "is here\n",
                how, round + 1, quiet / 1e6, busy / 1e6, PRESENCE_JOINERS, unwatched / 1e6);
        }
        auto median = [](std::vector<double> &v, std::string *each) {
            std::sort(v.begin(), v.end());
            for (double sh : v) *each += " " + std::to_string(static_cast<int>(sh + 0.5)) + " %";
            return v[v.size() / 2];
        };
        std::string each, presence_each;
        if (!shares.empty()) {
            double m = median(shares, &each);
            printf(
                "presence R=%d %s: while %d users join, delivery runs at %.0f %% of its rate "
                "with nobody joining (median of%s)\n",
                PRESENCE_LISTENERS, how, PRESENCE_JOINERS, m, each.c_str());
        }
        if (!presence_shares.empty()) {
            double m = median(presence_shares, &presence_each);
            printf(
                "presence R=%d %s: with presence told, delivery runs at %.0f %% of its rate "
                "during the same joining without presence (median of%s)\n",
                PRESENCE_LISTENERS, how, m, presence_each.c_str());
        }
        fflush(stdout);
    }
    return ok;
}

/** Paced: u0 broadcasts PACED_RATE texts a second for PACED_SECONDS to
 *  PACED_LISTENERS listeners on the ports of v, each stamped as it leaves. */
bool case_paced(const options &o, int, via v = {}) {
    const int R = PACED_LISTENERS;
    const long M = static_cast<long>(PACED_RATE) * PACED_SECONDS;
    std::string what = "paced" + v.label();
    if (!descriptors_for(what.c_str(), R + 1)) return true;
    broadcast b;
    if (!b.start(o, R, M, v)) return false;
    const int sender = b.sender;
    const uint64_t interval_ns = 1000000000ull / PACED_RATE;
    span sp(b.p.pid());
    for (long i = 0; i < M; i++) {
        uint64_t due = sp.start + static_cast<uint64_t>(i) * interval_ns;
        while (now_ns() < due) std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (!qb::send_all(sender, stamped_broadcast(now_ns(), o.size))) break;
    }
    bool complete = b.rx.wait_for(static_cast<long>(R) * M);
    sp.end();
    long deliveries = std::min<long>(b.rx.total, static_cast<long>(R) * M);
    std::vector<uint32_t> lat = b.finish();
    printf("%s: %d listeners, %d broadcasts a second for %d s: %ld deliveries in %.3f s%s\n",
           what.c_str(), R, PACED_RATE, PACED_SECONDS, deliveries, sp.seconds,
           complete ? "" : " INCOMPLETE");
    print_latency_cpu(lat, sp, deliveries, "  daemon CPU: %.3f s, %.2f us per delivery\n");
    return complete;
}

/** Idle: N connected, named users that send nothing, on the ports of v. */
bool case_idle(const options &o, int N, via v = {}) {
    std::string what = "idle N=" + std::to_string(N) + v.label();
    if (!descriptors_for(what.c_str(), N)) return true;
    populated p;
    if (!populate(p, o.daemon, N, v, 0)) {
        close_users(p);
        return false;
    }
    long rss = qbt::proc_rss_kb(p.pid());
    int fds = qbt::proc_fd_count(p.pid());
    span sp(p.pid());
    sleep_ms(IDLE_SECONDS * 1000);
    sp.end();
    bool alive = p.d->running();
    // Whether the memory comes back once they are gone: the daemon's
    // resident memory a few seconds after the last of them closed.
    close_connections(p);
    sleep_ms(IDLE_RETURN_SECONDS * 1000);
    long after = qbt::proc_rss_kb(p.pid());
    close_users(p);
    printf("%s: daemon CPU %.2f s in %.1f s with %d idle users\n", what.c_str(), sp.cpu, sp.seconds,
           N);
    printf("  resident memory: %ld kB started, %ld kB with %d idle users: %.2f kB each\n",
           p.rss_base_kb, rss, N,
           static_cast<double>(rss - p.rss_base_kb) / static_cast<double>(N));
    printf("  resident memory %d s after they closed: %ld kB, %.1f times the start\n",
           IDLE_RETURN_SECONDS, after,
           static_cast<double>(after) / static_cast<double>(std::max(p.rss_base_kb, 1L)));
    printf("  daemon descriptors: %d open\n", fds);
    fflush(stdout);
    return alive;
}

/** The figures of one named run, for the table the named runs end with. */
struct named_result {
    std::string what;
    double rate = 0;    // deliveries a second
    double cpu_us = 0;  // daemon CPU per delivery
    double p50_ms = 0, p99_ms = 0;
    double sends = -1;     // send calls per delivery; -1: not traced
    double calls = -1;     // system calls per delivery; -1: not traced
    double wakeups = -1;   // wake-up signals per delivery; -1: not traced
    double switches = 0;   // context switches per delivery
    double segments = -1;  // TCP segments on the host per delivery
};
std::vector<named_result> named_results;

/** Cuts the delivery frames l holds, as take_frames does, and also reads
 *  the index of each text's sender, which follows its stamp. */
template <typename F>
void take_named_frames(Listener &l, uint64_t now, F &&on_delivery) {
    size_t at = 0;
    for (;;) {
        const char *nulp =
            static_cast<const char *>(memchr(l.buf.data() + at, '\0', l.buf.size() - at));
        if (!nulp) break;
        size_t nul = static_cast<size_t>(nulp - l.buf.data());
        size_t len = std::strtoul(l.buf.c_str() + at, nullptr, 10);
        size_t total = nul - at + 1 + len;
        if (l.buf.size() - at < total) break;
        const char *text = l.buf.data() + nul + 1 + FORWARD_PREFIX;
        if (len >= FORWARD_PREFIX + STAMP_DIGITS + NAMED_SENDER_DIGITS) {
            uint64_t sent = std::strtoull(std::string(text, STAMP_DIGITS).c_str(), nullptr, 16);
            long from = std::atol(std::string(text + STAMP_DIGITS, NAMED_SENDER_DIGITS).c_str());
            on_delivery(static_cast<uint32_t>((now - sent) / 1000), from);
        }
        l.got++;
        at += total;
    }
    l.buf.erase(0, at);
}

/** Named: N users; every user sends texts to random other users by name, as
 *  fast as the daemon takes them, for NAMED_SECONDS, with at most
 *  o.window texts of each in flight. With `among` above N, that many named
 *  users are connected, and all but the N talking ones stay silent: each
 *  recipient gets as many texts as with N alone, while the index holds
 *  them all. */
bool case_named(const options &o, int N, int among = 0) {
    std::string what = "named N=" + std::to_string(N);
    const int users = std::max(N, among);
    if (users > N) what += " among " + std::to_string(users);
    if (N < 2) return true;
    if (!descriptors_for(what.c_str(), users)) return true;
    populated p;
    if (!populate(p, o.daemon, users)) {
        close_users(p);
        return false;
    }
    // Every thread the daemon has, and every one it makes from now on, on
    // the processors given: a new thread inherits its maker's.
    for (pid_t tid : process_tasks(p.pid())) pin_task(tid, o.server_cpus);
    std::vector<std::string> names(static_cast<size_t>(N));
    for (int i = 0; i < N; i++) names[static_cast<size_t>(i)] = "u" + std::to_string(i);
    for (int i = 0; i < N; i++) {
        int fd = p.users[static_cast<size_t>(i)].fd;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    const size_t pad = o.size > STAMP_DIGITS + NAMED_SENDER_DIGITS
                           ? o.size - STAMP_DIGITS - NAMED_SENDER_DIGITS
                           : 0;
    std::atomic<long> sent{0}, received{0};
    // Per sender: texts sent (by its thread alone) and delivered.
    std::vector<long> sent_by(static_cast<size_t>(N), 0);
    std::vector<std::atomic<long>> delivered_by(static_cast<size_t>(N));
    std::atomic<bool> sending{true}, stop{false};
    int T = std::min(MAX_RECEIVERS, N);
    std::vector<std::vector<uint32_t>> lat(static_cast<size_t>(T));
    std::vector<std::thread> threads;
    syscall_trace trace;
    bool traced = trace.attach(p.pid()) && trace.enable();
    long switches0 = context_switches(p.pid());
    long writes0 = write_calls(p.pid());
    span sp(p.pid());
    for (int t = 0; t < T; t++) {
        threads.emplace_back([&, t] {
            pin_task(0, o.gen_cpus);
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
            struct epoll_event evs[EPOLL_BATCH];
            size_t cursor = 0;
            char from[NAMED_SENDER_DIGITS + 1];
            while (!stop) {
                int n = epoll_wait(ep, evs, EPOLL_BATCH, sending ? 0 : NAMED_DRAIN_POLL_MS);
                for (int i = 0; i < n; i++) {
                    Listener &l = p.users[evs[i].data.u32];
                    ssize_t r = recv(l.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
                    if (r <= 0) continue;
                    long before = l.got;
                    l.buf.append(chunk.data(), static_cast<size_t>(r));
                    take_named_frames(l, now_ns(), [&](uint32_t us, long sender) {
                        my_lat.push_back(us);
                        if (sender >= 0 && sender < N)
                            delivered_by[static_cast<size_t>(sender)].fetch_add(
                                1, std::memory_order_relaxed);
                    });
                    received += l.got - before;
                }
                // One round: a batch from each of the next users whose window
                // has room; a user's unwritten rest goes first.
                for (int k = 0; k < NAMED_ROUND_USERS && k < static_cast<int>(mine.size()); k++) {
                    int i = mine[cursor];
                    cursor = (cursor + 1) % mine.size();
                    Listener &l = p.users[static_cast<size_t>(i)];
                    if (l.out.empty()) {
                        long fly =
                            sent_by[static_cast<size_t>(i)] -
                            delivered_by[static_cast<size_t>(i)].load(std::memory_order_relaxed);
                        long room = std::min<long>(NAMED_BATCH, o.window - fly);
                        if (!sending || room <= 0) continue;
                        snprintf(from, sizeof from, "%0*d", static_cast<int>(NAMED_SENDER_DIGITS),
                                 i);
                        std::string text = stamp_hex(now_ns()) + from + std::string(pad, 'x');
                        for (long b = 0; b < room; b++) {
                            int to = pick(rng);
                            if (to >= i) to++;  // never itself
                            l.out += qb::user_frame(names[static_cast<size_t>(i)],
                                                    names[static_cast<size_t>(to)], text);
                        }
                        sent_by[static_cast<size_t>(i)] += room;
                        sent += room;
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
    bool complete = wait_count(received, sent, "named");
    sp.end();
    long switches = context_switches(p.pid()) - switches0;
    long writes = write_calls(p.pid()) - writes0;
    traced = trace.disable() && traced;
    std::vector<long> calls = trace.finish();
    stop = true;
    for (std::thread &th : threads) th.join();
    std::vector<uint32_t> all;
    for (auto &v : lat) all.insert(all.end(), v.begin(), v.end());
    long deliveries = received;
    close_users(p);
    double per = 1.0 / static_cast<double>(std::max(deliveries, 1L));
    printf("%s, window %ld: %ld named deliveries in %.3f s%s\n", what.c_str(), o.window, deliveries,
           sp.seconds, complete ? "" : " INCOMPLETE");
    printf("  %.3f million named deliveries per second\n",
           static_cast<double>(deliveries) / sp.seconds / 1e6);
    print_latency_cpu(all, sp, deliveries, "  daemon CPU: %.2f s, %.3f us per delivery\n");
    named_result res;
    res.what = what;
    res.rate = static_cast<double>(deliveries) / sp.seconds;
    res.cpu_us = sp.cpu * 1e6 * per;
    res.p50_ms = percentile(all, 0.50) / 1000;
    res.p99_ms = percentile(all, 0.99) / 1000;
    res.switches = static_cast<double>(switches) * per;
    if (sp.segments >= 0) res.segments = static_cast<double>(sp.segments) * per;
    printf("  context switches: %.3f per delivery; write calls (syscw): %.3f per delivery\n",
           res.switches, static_cast<double>(writes) * per);
    if (traced && calls[syscall_trace::SENDMSG] >= 0) {
        // The daemon sends with sendmsg; the other send calls are counted
        // too when the descriptors allow.
        long sends = 0;
        for (int e : {syscall_trace::SENDMSG, syscall_trace::SENDTO, syscall_trace::WRITE,
                      syscall_trace::WRITEV})
            sends += std::max(calls[static_cast<size_t>(e)], 0L);
        auto per_delivery = [&](int e) {
            long n = calls[static_cast<size_t>(e)];
            return n < 0 ? -1.0 : static_cast<double>(n) * per;
        };
        res.sends = static_cast<double>(sends) * per;
        res.calls = per_delivery(syscall_trace::CALLS);
        res.wakeups = per_delivery(syscall_trace::WAKEUPS);
        printf("  system calls: %.3f per delivery, of them %.3f sends and %.3f wake-ups\n",
               res.calls, res.sends, res.wakeups);
    } else {
        printf("  system calls: not counted (perf cannot trace the daemon here)\n");
    }
    fflush(stdout);
    named_results.push_back(res);
    return complete;
}

/** The named runs so far side by side, one column each. */
void print_named_table(const options &o) {
    if (named_results.empty()) return;
    auto cpus = [](const std::vector<int> &v) {
        std::string t;
        for (int c : v) t += (t.empty() ? "" : ",") + std::to_string(c);
        return t.empty() ? std::string("any") : t;
    };
    printf("named, side by side (window %ld per sender; daemon on processors %s, users on %s):\n",
           o.window, cpus(o.server_cpus).c_str(), cpus(o.gen_cpus).c_str());
    auto row = [](const char *name, auto value) {
        printf("  %-30s", name);
        for (const named_result &r : named_results) printf(" %20s", value(r).c_str());
        printf("\n");
    };
    auto fixed = [](double v, int digits) {
        if (v < 0) return std::string("-");
        char b[32];
        snprintf(b, sizeof b, "%.*f", digits, v);
        return std::string(b);
    };
    row("", [](const named_result &r) { return r.what; });
    row("deliveries/s", [&](const named_result &r) { return fixed(r.rate, 0); });
    row("daemon CPU us/delivery", [&](const named_result &r) { return fixed(r.cpu_us, 3); });
    row("latency p50 / p99 ms",
        [&](const named_result &r) { return fixed(r.p50_ms, 1) + " / " + fixed(r.p99_ms, 1); });
    row("send calls/delivery", [&](const named_result &r) { return fixed(r.sends, 3); });
    row("system calls/delivery", [&](const named_result &r) { return fixed(r.calls, 3); });
    row("wake-up signals/delivery", [&](const named_result &r) { return fixed(r.wakeups, 3); });
    row("context switches/delivery", [&](const named_result &r) { return fixed(r.switches, 3); });
    row("TCP segments/delivery", [&](const named_result &r) { return fixed(r.segments, 3); });
    fflush(stdout);
    named_results.clear();
}

/** The certificates and TLS port of the tls case, made on first use and
 *  kept for the run; null when they cannot be made. */
const tls_setup *bench_tls() {
    static tls_setup tls;
    static bool made = tls.make();
    if (!made) fprintf(stderr, "tls: cannot make the certificates\n");
    return made ? &tls : nullptr;
}

/** Listeners on other ports beside plain ones at R: flat on both in turn,
 *  several times (on a shared machine one pair alone says little, the
 *  median of the pairs more), and the other's share of the plain rate. */
bool flat_beside(const options &o, int R, via v, const char *kind, const char *how) {
    bool ok = true;
    std::vector<double> shares;
    for (int round = 0; round < BESIDE_ROUNDS; round++) {
        double plain = 0, other = 0;
        ok = case_flat(o, R, {}, &plain) && ok;
        ok = case_flat(o, R, v, &other) && ok;
        if (plain > 0 && other > 0) shares.push_back(100 * other / plain);
    }
    std::sort(shares.begin(), shares.end());
    std::string each;
    for (double sh : shares) each += " " + std::to_string(static_cast<int>(sh + 0.5)) + " %";
    if (!shares.empty())
        printf("%s R=%d: %s delivers %.0f %% of the plain rate (median of%s)\n", kind, R, how,
               shares[shares.size() / 2], each.c_str());
    fflush(stdout);
    return ok;
}

/** Idle at N on plain ports, then on the others. */
bool idle_beside(const options &o, int N, via v) {
    bool ok = case_idle(o, N);
    return case_idle(o, N, v) && ok;
}

/** The cases by name, in the order a full run takes them: each runs once
 *  for every R or N (those given on the command line, or its defaults; once
 *  with none when it takes none), then its closing step. */
struct bench_case {
    const char *name;
    std::vector<int> defaults;
    std::function<bool(const options &, int)> one;
    std::function<bool(const options &)> after;
};

const bench_case CASES[] = {
    {"flat", DEFAULT_FLAT_R, [](const options &o, int R) { return case_flat(o, R); }, nullptr},
    {"paced", {}, [](const options &o, int) { return case_paced(o, 0); }, nullptr},
    {"idle", DEFAULT_IDLE_N, [](const options &o, int N) { return case_idle(o, N); }, nullptr},
    {"transports",
     {TRANSPORTS_IDLE_N},
     [](const options &o, int N) {
         const tls_setup *tls = bench_tls();
         bool ok = case_idle(o, N);
         ok = case_idle(o, N, {nullptr, true}) && ok;
         if (!tls) return false;
         ok = case_idle(o, N, {tls, false}) && ok;
         ok = case_idle(o, N, {tls, true}) && ok;
         return case_idle(o, N, {.tls = tls, .unfinished = true}) && ok;
     },
     nullptr},
    {"named", DEFAULT_NAMED_N, [](const options &o, int N) { return case_named(o, N); },
     [](const options &o) {
         bool ok = case_named(o, NAMED_AMONG_TALKERS, NAMED_AMONG_USERS);
         print_named_table(o);
         return ok;
     }},
    {"tls", DEFAULT_TLS_R,
     [](const options &o, int R) {
         const tls_setup *tls = bench_tls();
         return tls && flat_beside(o, R, {tls, false}, "tls", "TLS");
     },
     [](const options &o) {
         const tls_setup *tls = bench_tls();
         return tls && idle_beside(o, TLS_IDLE_N, {tls, false});
     }},
    {"chat", DEFAULT_CHAT_R,
     [](const options &o, int R) {
         return flat_beside(o, R, {nullptr, false, true}, "chat", "the chat protocol");
     },
     nullptr},
    {"presence", {}, [](const options &o, int) { return case_presence(o); }, nullptr},
    {"web", DEFAULT_WEB_R,
     [](const options &o, int R) {
         return flat_beside(o, R, {nullptr, true}, "web", "WebSocket");
     },
     [](const options &o) {
         bool ok = idle_beside(o, WEB_IDLE_N, {nullptr, true});
         ok = case_paced(o, 0) && ok;
         return case_paced(o, 0, {nullptr, true}) && ok;
     }},
};

}  // namespace

int main(int argc, char **argv) {
    options o;
    o.daemon = qbt::default_daemon();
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
        } else if (a == "--window" && i + 1 < argc && std::atol(argv[i + 1]) > 0) {
            o.window = std::atol(argv[++i]);
        } else if ((a == "--server-cpus" || a == "--gen-cpus") && i + 1 < argc &&
                   !parse_cpus(argv[i + 1]).empty()) {
            (a == "--server-cpus" ? o.server_cpus : o.gen_cpus) = parse_cpus(argv[++i]);
        } else if (a == "--plain-env") {
            plain_env = true;
        } else if (a == "--case" && i + 1 < argc) {
            chosen.push_back(argv[++i]);
        } else if (std::atoi(a.c_str()) > 0) {
            ns.push_back(std::atoi(a.c_str()));
        } else {
            fprintf(stderr,
                    "usage: %s [--daemon PATH] [--messages M] [--size S] [--plain-env] "
                    "[--window W] [--server-cpus LIST] [--gen-cpus LIST] [--case NAME]... "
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
    signal(SIGPIPE, SIG_IGN);

    int status = 0;
    for (const bench_case &c : CASES) {
        if (!chosen.empty() &&
            std::find(chosen.begin(), chosen.end(), std::string(c.name)) == chosen.end())
            continue;
        // R or N given on the command line apply to the cases that take one.
        bool ok = true;
        if (c.defaults.empty()) {
            ok = c.one(o, 0);
        } else {
            for (int n : ns.empty() ? c.defaults : ns) ok = c.one(o, n) && ok;
        }
        if (c.after) ok = c.after(o) && ok;
        if (!ok) status = 1;
    }
    return status;
}
