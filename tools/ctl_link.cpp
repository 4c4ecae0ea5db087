// ctl_link.cpp: quelbyctl link, which joins two daemons. A daemon never
// connects out, so the link logs in to the server port of each and passes
// every relayed message (a FORWARD server frame) that one side sends on to
// the other, whole and in order. Each receiving daemon treats the link as one
// of its peers: it checks the origin's clock, delivers to its users and
// relays to its other peers. When a side goes away the link reconnects it
// with a pause that doubles after each failed attempt.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstring>
#include <ctime>

#include "ctl.h"

namespace ctl {
namespace {

using steady = std::chrono::steady_clock;

/** First pause before a reconnection, in milliseconds: a restarting daemon
 *  usually listens again within this. */
constexpr int LINK_RETRY_MIN_MS = 200;
/** Longest pause between reconnection attempts, in milliseconds. */
constexpr int LINK_RETRY_MAX_MS = 30000;
/** How long a connect or a blocked send may take, in milliseconds, before
 *  the side counts as gone. */
constexpr int LINK_IO_TIMEOUT_MS = 10000;
/** Receive chunk in bytes. */
constexpr size_t LINK_RECV_CHUNK = 65536;

const char LINK_HELP[] =
    "usage: quelbyctl link HOST:PORT HOST:PORT --name NAME [options]\n"
    "\n"
    "Join two daemons: log in to the server port of each as NAME and pass every\n"
    "relayed message from one to the other, unchanged and in order. When a side\n"
    "goes away (a restart, a network failure) the link reconnects it, pausing\n"
    "longer after each failed attempt; messages from the other side meanwhile\n"
    "are dropped. What the link does is logged on standard error. It runs until\n"
    "it gets TERM or INT.\n"
    "\n"
    "The links of a mesh must form a tree: a message that comes back to a\n"
    "daemon around a cycle is accepted again and circles for ever.\n"
    "NAME should differ from the names of the daemons.\n"
    "\n"
    "  --name NAME          name given in both logins (required)\n"
    "  --password-file F    read the password from F (else QUELBY_PASSWORD);\n"
    "                       both daemons must share it\n"
    "  --retry-min MS       first reconnection pause (default 200)\n"
    "  --retry-max MS       longest reconnection pause (default 30000)\n"
    "  --timeout MS         how long a login may take to be confirmed (default 5000)\n";

std::atomic<int> stop_signal{0};
int stop_pipe[2] = {-1, -1};

void on_stop(int sig) {
    stop_signal = sig;
    int saved = errno;
    char b = 1;
    ssize_t r = write(stop_pipe[1], &b, 1);
    (void)r;
    errno = saved;
}

/** One stamped line on standard error. */
void linklog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void linklog(const char *fmt, ...) {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char when[32];
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    write_fd(STDERR_FILENO, std::string(when) + " quelbyctl link: " + msg + "\n");
}

/** Connects with a time limit; -1 with err filled on failure. */
int connect_timeout(const std::string &host, int port, int timeout_ms, std::string &err) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    int g = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (g != 0) {
        err = std::string("cannot resolve ") + host + ": " + gai_strerror(g);
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd == -1) {
        err = std::string("socket: ") + strerror(errno);
        freeaddrinfo(res);
        return -1;
    }
    int r = connect(fd, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    if (r != 0 && errno == EINPROGRESS) {
        struct pollfd p = {fd, POLLOUT, 0};
        int pr;
        do pr = poll(&p, 1, timeout_ms);
        while (pr < 0 && errno == EINTR);
        int soerr = 0;
        socklen_t len = sizeof soerr;
        if (pr == 0) {
            soerr = ETIMEDOUT;
        } else if (pr < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) {
            soerr = errno;
        }
        r = soerr == 0 ? 0 : -1;
        errno = soerr;
    }
    if (r != 0) {
        err = std::string("cannot connect: ") + strerror(errno);
        close(fd);
        return -1;
    }
    // From here on the socket blocks, with a limit on every send so that a
    // side that stops reading cannot hold the other side up for ever.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    struct timeval tv = {LINK_IO_TIMEOUT_MS / 1000, (LINK_IO_TIMEOUT_MS % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

enum side_state { SIDE_DOWN, SIDE_LOGIN, SIDE_UP };

/** One of the two daemons. */
struct Side {
    std::string host;
    int port = 0;
    std::string where;           // HOST:PORT for the log
    qb::Conn conn;               // open while not SIDE_DOWN
    qb::FrameReader reader;      // frames cut from what the side sent
    side_state state = SIDE_DOWN;
    steady::time_point next_try;  // when a SIDE_DOWN side is tried again
    steady::time_point login_deadline;  // when a SIDE_LOGIN side gives up
    int pause_ms = 0;            // pause before the next attempt
    long relayed = 0;            // frames passed on from this side
    long dropped = 0;            // frames from this side lost while the other was down
};

class Link {
public:
    Link(std::string name, std::string password, int retry_min, int retry_max, int timeout)
        : name_(std::move(name)), password_(std::move(password)), retry_min_(retry_min),
          retry_max_(retry_max), timeout_(timeout) {}

    Side side[2];

    int run() {
        for (Side &s : side) s.next_try = steady::now();
        for (;;) {
            for (int i = 0; i < 2; i++) attend(i);
            struct pollfd p[3];
            int idx[3];
            int n = 0;
            p[n] = {stop_pipe[0], POLLIN, 0};
            idx[n++] = -1;
            for (int i = 0; i < 2; i++)
                if (side[i].state != SIDE_DOWN) {
                    p[n] = {side[i].conn.fd(), POLLIN, 0};
                    idx[n++] = i;
                }
            int pr = poll(p, static_cast<nfds_t>(n), wait_ms());
            if (pr < 0 && errno != EINTR) {
                linklog("poll failed: %s", strerror(errno));
                return CTL_FAIL;
            }
            if (stop_signal) {
                linklog("stopping on signal %d; passed on %ld and %ld messages", stop_signal.load(),
                        side[0].relayed, side[1].relayed);
                return CTL_OK;
            }
            if (pr <= 0) continue;
            for (int k = 1; k < n; k++)
                if (p[k].revents && side[idx[k]].state != SIDE_DOWN) take(idx[k]);
        }
    }

private:
    std::string name_, password_;
    int retry_min_, retry_max_, timeout_;

    /** Milliseconds until something is due: an attempt or a login limit. */
    int wait_ms() const {
        auto now = steady::now();
        auto due = now + std::chrono::milliseconds(retry_max_);
        for (const Side &s : side) {
            if (s.state == SIDE_DOWN) due = std::min(due, s.next_try);
            if (s.state == SIDE_LOGIN) due = std::min(due, s.login_deadline);
        }
        long ms = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
        return static_cast<int>(std::max(0L, ms) + 1);
    }

    /** Connects a side that is due, or gives up a login that took too long. */
    void attend(int i) {
        Side &s = side[i];
        auto now = steady::now();
        if (s.state == SIDE_LOGIN && now >= s.login_deadline) {
            lose(i, "no login confirmation within " + std::to_string(timeout_) + " ms");
            return;
        }
        if (s.state != SIDE_DOWN || now < s.next_try) return;
        std::string err;
        int fd = connect_timeout(s.host, s.port, LINK_IO_TIMEOUT_MS, err);
        if (fd == -1) {
            retry(i, err);
            return;
        }
        s.conn = qb::Conn(fd);
        s.reader = qb::FrameReader();
        // The LOGIN has no answer and a refused one closes the connection:
        // the answer to the CLIST behind it confirms the login.
        std::string hello = qb::server_frame(name_, qb::timestamp(), "LOGIN", password_) +
                            qb::server_frame(name_, qb::timestamp(), "CLIST", "");
        if (!s.conn.send(hello)) {
            s.conn.close();
            retry(i, std::string("cannot send the login: ") + strerror(errno));
            return;
        }
        s.state = SIDE_LOGIN;
        s.login_deadline = now + std::chrono::milliseconds(timeout_);
        linklog("connected to %s, logging in as %s", s.where.c_str(), name_.c_str());
    }

    /** Schedules the next attempt after the current pause and doubles it. */
    void retry(int i, const std::string &why) {
        Side &s = side[i];
        if (s.pause_ms == 0) s.pause_ms = retry_min_;
        linklog("%s: %s; next attempt in %d ms", s.where.c_str(), why.c_str(), s.pause_ms);
        s.next_try = steady::now() + std::chrono::milliseconds(s.pause_ms);
        s.pause_ms = std::min(retry_max_, s.pause_ms * 2);
    }

    /** Closes a side and schedules its reconnection. */
    void lose(int i, const std::string &why) {
        Side &s = side[i];
        bool was_up = s.state == SIDE_UP;
        s.conn.close();
        s.state = SIDE_DOWN;
        if (was_up) s.pause_ms = retry_min_;
        retry(i, why);
    }

    /** Reads from side i and passes its relayed messages to the other. */
    void take(int i) {
        Side &s = side[i];
        char buf[LINK_RECV_CHUNK];
        ssize_t n = recv(s.conn.fd(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) return;
        if (n <= 0) {
            std::string why = n == 0 ? "connection closed" : std::string(strerror(errno));
            if (s.state == SIDE_LOGIN)
                why += " before the login was confirmed (wrong password, a daemon without "
                       "a server password, or a restart)";
            lose(i, why);
            return;
        }
        s.reader.feed(buf, static_cast<size_t>(n));
        std::string f;
        int r = 0;
        while (s.state != SIDE_DOWN && (r = s.reader.next(f)) == 1) frame(i, f);
        if (s.state != SIDE_DOWN && r == -1) lose(i, "sent bytes that are no frame");
    }

    void frame(int i, const std::string &f) {
        Side &s = side[i];
        Side &o = side[1 - i];
        std::optional<std::vector<std::string>> fields = qb::split_body(qb::frame_body(f), 4);
        if (!fields) {
            lose(i, "sent a malformed server frame");
            return;
        }
        const std::string &cmd = (*fields)[2];
        if (cmd == "CLIST" && s.state == SIDE_LOGIN) {
            s.state = SIDE_UP;
            s.pause_ms = 0;
            linklog("logged in to %s (%s)", s.where.c_str(), (*fields)[0].c_str());
            return;
        }
        // A daemon sends a logged-in peer only relayed messages and the
        // answers to its queries; only the messages travel on.
        if (cmd != "FORWARD") {
            linklog("%s: ignored a %s frame", s.where.c_str(), cmd.c_str());
            return;
        }
        if (o.state == SIDE_DOWN) {
            if (s.dropped++ == 0 || s.dropped % 100 == 0)
                linklog("%s is down: dropped %ld message(s) from %s", o.where.c_str(), s.dropped,
                        s.where.c_str());
            return;
        }
        if (!o.conn.send(f)) {
            lose(1 - i, std::string("cannot send: ") + strerror(errno));
            return;
        }
        s.relayed++;
    }
};

/** The IPv4 address a host name resolves to, for the same-daemon check. */
std::string resolved(const std::string &host) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return "";
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_addr, text,
              sizeof text);
    freeaddrinfo(res);
    return text;
}

}  // namespace

int cmd_link(int argc, char **argv) {
    Args a;
    if (!parse_args(argc, argv, 2,
                    {{"name", "password-file", "retry-min", "retry-max", "timeout"}, {}}, a))
        return CTL_USAGE;
    if (a.help) {
        write_fd(STDOUT_FILENO, LINK_HELP);
        return CTL_OK;
    }
    if (a.pos.size() != 2) {
        errorf("link needs two HOST:PORT addresses (try --help)");
        return CTL_USAGE;
    }
    if (!a.has("name") || a.get("name").empty()) {
        errorf("link needs --name NAME (try --help)");
        return CTL_USAGE;
    }
    int retry_min, retry_max, timeout;
    if (!ms_arg(a, "retry-min", LINK_RETRY_MIN_MS, retry_min) ||
        !ms_arg(a, "retry-max", LINK_RETRY_MAX_MS, retry_max) ||
        !ms_arg(a, "timeout", CTL_DEFAULT_TIMEOUT_MS, timeout))
        return CTL_USAGE;
    if (retry_max < retry_min) {
        errorf("--retry-max must not be below --retry-min");
        return CTL_USAGE;
    }
    std::string password;
    if (!get_password(a, password)) return CTL_USAGE;

    Link link(a.get("name"), password, retry_min, retry_max, timeout);
    for (int i = 0; i < 2; i++) {
        Side &s = link.side[i];
        if (!host_port(a.pos[i], s.host, s.port)) return CTL_USAGE;
        s.where = a.pos[i];
        if (resolved(s.host).empty()) {
            errorf("cannot resolve host '%s'", s.host.c_str());
            return CTL_FAIL;
        }
    }
    // Both sides on one daemon would hand every message back to where it
    // came from, and the daemon would take it again and again.
    if (link.side[0].port == link.side[1].port &&
        resolved(link.side[0].host) == resolved(link.side[1].host)) {
        errorf("both addresses name the same daemon");
        return CTL_USAGE;
    }

    if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        errorf("pipe: %s", strerror(errno));
        return CTL_FAIL;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    return link.run();
}

}  // namespace ctl
