// ctl_link.cpp: quelbyctl link, which joins two daemons. A daemon never
// connects out, so the link logs in to the server port of each and passes
// every relayed message (a FORWARD server frame) that one side sends on to
// the other, whole and in order. Each receiving daemon treats the link as one
// of its peers: it checks the origin's clock, delivers to its users and
// relays to its other peers.
//
// One thread serves both sides with non-blocking sockets. What one side sends
// is cut into frames in place and written to the other in batches; what the
// other side cannot take at once waits in a bounded output buffer, and while
// that buffer is full the link stops reading the sending side, so the
// sender's kernel buffers and then its daemon's queue fill: the back-pressure
// reaches the daemon instead of piling up here. Nothing is passed to a side
// before the daemon there has confirmed the login, and a side that makes no
// progress for the timeout is closed and connected again after a pause that
// grows with every failure, picked at random below a ceiling (full jitter),
// so that links that lost the same daemon do not come back in step.
#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>

#include "ctl.h"

namespace ctl {
namespace {

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

/** First ceiling of the reconnection pause, in milliseconds: a restarting
 *  daemon usually listens again within this. */
constexpr int LINK_RETRY_MIN_MS = 200;
/** Highest ceiling of the reconnection pause, in milliseconds: a daemon that
 *  comes back is found again within this. */
constexpr int LINK_RETRY_MAX_MS = 10000;
/** How long a side may make no progress (a connect, a login confirmation,
 *  queued bytes that do not move, a probe without answer), in milliseconds,
 *  before it is closed and connected again. */
constexpr int LINK_TIMEOUT_MS = 10000;
/** Silence from a side, as a fraction (1/N) of the timeout, after which the
 *  link asks it for its user list: the answer shows that the daemon still
 *  works even when no user sends anything. */
constexpr int LINK_PROBE_DIVISOR = 3;
/** Bytes read from a side in one call. */
constexpr size_t LINK_RECV_CHUNK = 256 * 1024;
/** Reads from one side per turn while it has more: enough to fill a batch,
 *  few enough that the other side and the signals are seen in time. */
constexpr int LINK_READS_PER_TURN = 8;
/** Bound of the bytes waiting to be written to one side; while it is
 *  reached the other side is not read. */
constexpr size_t LINK_OUT_MAX = 1024 * 1024;
/** Largest frame the link takes from a daemon, in bytes: far above any
 *  relayed message, and room for the user list of a very busy daemon. */
constexpr size_t LINK_FRAME_MAX = 16 * 1024 * 1024;
/** Frames handed to one writev call: the most the kernel takes. */
constexpr int LINK_IOV_MAX = IOV_MAX;
/** TCP keep-alive on both sides: seconds of silence before the first probe,
 *  seconds between probes, and unanswered probes before the kernel gives the
 *  connection up, for a peer whose host vanished without a word. */
constexpr int LINK_KEEPIDLE_S = 10;
constexpr int LINK_KEEPINTVL_S = 5;
constexpr int LINK_KEEPCNT = 3;
/** Repeated reports (dropped messages, a held side) at most this often, in
 *  milliseconds. */
constexpr int LINK_REPORT_MS = 10000;
/** Longest line of a --config file, in bytes. */
constexpr size_t LINK_CONFIG_LINE_MAX = 4096;
/** Longest list of peer words kept of a daemon, in bytes: far more than
 *  every word's name. */
constexpr size_t LINK_WORDS_MAX = 1024;
/** How much later than it asked a wait may return before the link counts
 *  the difference as its own stall, not the daemons' silence: far above
 *  any scheduling delay of a running process. */
constexpr int LINK_STALL_MS = 1000;

/** The payload of the user list query that offers the peer words: a daemon
 *  that speaks them answers with its WORDS first, any other ignores it. */
const char LINK_WORDS_OFFER[] = "WORDS";
/** How a daemon's LOGIN answer that refuses the link begins. */
const char LINK_REFUSED[] = "refused: ";

const char LINK_HELP[] =
    "usage: quelbyctl link [tls://]HOST:PORT [tls://]HOST:PORT --name NAME [options]\n"
    "       quelbyctl link --config FILE [options]\n"
    "\n"
    "Join two daemons: log in to the server port of each as NAME and pass every\n"
    "relayed message from one to the other, unchanged and in order. Nothing is\n"
    "passed to a daemon before it has confirmed the login. When one daemon takes\n"
    "its messages slower than the other sends them, the link stops reading the\n"
    "sender until there is room again. When a side goes away, or makes no\n"
    "progress for the timeout, the link connects it again after a random pause\n"
    "below a ceiling that doubles after each failed attempt; messages from the\n"
    "other side meanwhile are dropped. What the link does is logged on standard\n"
    "error. It runs until it gets TERM or INT.\n"
    "\n"
    "The link refuses to run (status 2) when both addresses reach daemons of\n"
    "the same name, or when NAME is the name of either daemon.\n"
    "Links may form any shape: each daemon drops a copy of a message that\n"
    "comes again by another road (see meshwindow in quelbysrv.conf(5)), so a\n"
    "redundant link keeps the mesh whole while one daemon or link is down.\n"
    "\n"
    "  --name NAME          name given in both logins (required)\n"
    "  --password-file F    read the password from F (else QUELBY_PASSWORD);\n"
    "                       both daemons must share it\n"
    "  --config FILE        read the addresses and options from FILE: lines of\n"
    "                       'daemon HOST:PORT' (twice), 'name NAME',\n"
    "                       'password-file F', 'retry-min MS', 'retry-max MS',\n"
    "                       'timeout MS'; '#' begins a comment line. The command\n"
    "                       line wins over the file.\n"
    "  --cafile F, --cert F, --key F, --insecure\n"
    "                       TLS settings of every tls:// side (see below)\n"
    "  --retry-min MS       first ceiling of the reconnection pause (default 200)\n"
    "  --retry-max MS       highest ceiling of the pause (default 10000)\n"
    "  --timeout MS         how long a side may make no progress (default 10000)\n"
    "\n"
    "A side written tls://HOST:PORT is reached over TLS (the daemon's\n"
    "tlsserverport): its certificate must be signed by a CA of --cafile (else of\n"
    "the system's trust store) and name HOST. Settings for one side alone follow\n"
    "its address: tls://HOST:PORT?cafile=F&cert=F&key=F&insecure.\n";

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

/** Keep-alive and no delay on a connected socket: the link batches its
 *  writes itself, and a silent dead host is found by the kernel. */
void tune_socket(int fd) {
    int on = 1, idle = LINK_KEEPIDLE_S, intvl = LINK_KEEPINTVL_S, cnt = LINK_KEEPCNT;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

/** The first address of host: an IPv4 one when it has one (a daemon that
 *  listens on IPv4 only is reached by name as before), else an IPv6 one.
 *  Null with err filled when there is none; the caller frees the result. */
struct addrinfo *resolve(const std::string &host, int port, std::string &err) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    struct addrinfo *res = nullptr;
    std::string service = std::to_string(port);
    int g = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (g != 0 || !res) {
        if (res) freeaddrinfo(res);
        res = nullptr;
        hints.ai_family = AF_INET6;
        g = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    }
    if (g != 0 || !res) {
        err = std::string("cannot resolve ") + host + ": " + gai_strerror(g);
        if (res) freeaddrinfo(res);
        return nullptr;
    }
    return res;
}

/** Starts a non-blocking connect; the descriptor, or -1 with err filled. */
int connect_start(const std::string &host, int port, std::string &err) {
    struct addrinfo *res = resolve(host, port, err);
    if (!res) return -1;
    int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd == -1) {
        err = "socket: " + qb::error_text(errno);
        freeaddrinfo(res);
        return -1;
    }
    tune_socket(fd);
    int r = connect(fd, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    if (r != 0 && errno != EINPROGRESS) {
        err = "cannot connect: " + qb::error_text(errno);
        close(fd);
        return -1;
    }
    return fd;
}

/** Bytes waiting to be written to one side, in order. */
struct OutBuf {
    std::string data;
    size_t off = 0;  // first byte not written yet

    size_t pending() const { return data.size() - off; }
    void append(const char *p, size_t n) {
        if (off == data.size()) {
            data.clear();
            off = 0;
        }
        data.append(p, n);
    }
    void consume(size_t n) {
        off += n;
        if (off == data.size()) {
            data.clear();
            off = 0;
        } else if (off >= data.size() - off) {
            // Moved once the written part is the bigger one, so every byte
            // is moved at most about once.
            data.erase(0, off);
            off = 0;
        }
    }
    void clear() {
        data.clear();
        off = 0;
    }
};

enum side_state { SIDE_DOWN, SIDE_CONNECTING, SIDE_HANDSHAKE, SIDE_LOGIN, SIDE_UP };

/** One of the two daemons. */
struct Side {
    std::string host;
    int port = 0;
    std::string where;            // HOST:PORT for the log
    qb::TlsConfig tls;            // TLS towards this daemon (a tls:// address)
    qb::Conn conn;                // open while not SIDE_DOWN
    short tls_wait = 0;           // under TLS: the event the handshake, or a read or
                                  // write that could not go on, waits for
    bool tls_read_waits = false;  // that wait is a read's (else a write's)
    qb::FrameReader in;           // what the side sent, cut into frames in place
    OutBuf out;                   // what waits to be written to the side
    side_state state = SIDE_DOWN;
    std::string name;                // the daemon's name, from its last confirmed login
    steady::time_point next_try;     // when a SIDE_DOWN side is tried again
    steady::time_point deadline;     // when a connect or a login gives up
    steady::time_point heard;        // last bytes received from the side
    steady::time_point moved;        // last bytes written, or output queued
    bool probing = false;            // a probe waits for its answer
    bool words_known = false;        // the daemon answered the offer of peer words
    std::string words;               // the peer words it speaks, blank-separated
    std::string words_time;          // the stamp of its answer: its clock then
    bool told_far = false;           // it was told of a daemon behind the link
    int failures = 0;                // failed attempts since the last login
    int refusals = 0;                // logins refused in a row after their confirmation
    long relayed = 0;                // frames passed on from this side
    long dropped = 0;                // frames from this side dropped in all
    long dropped_reported = 0;       // of those, already reported
    steady::time_point drop_report;  // when drops may be reported again
    steady::time_point hold_report;  // when a hold may be reported again
};

/** The fields of a server frame that the link looks at. */
struct frame_head {
    const char *server;
    size_t server_len;
    const char *time;
    size_t time_len;
    const char *cmd;
    size_t cmd_len;
    const char *payload;
    size_t payload_len;
};

/** Finds SERVER and CMD in a whole frame; false for a frame whose fields do
 *  not end inside it. */
bool parse_head(const char *f, size_t n, frame_head &h) {
    const char *end = f + n;
    const char *p = static_cast<const char *>(memchr(f, '\0', n));
    if (!p) return false;
    const char *fields[3];
    size_t lens[3];
    p++;
    for (int k = 0; k < 3; k++) {
        const char *nul = static_cast<const char *>(memchr(p, '\0', static_cast<size_t>(end - p)));
        if (!nul) return false;
        fields[k] = p;
        lens[k] = static_cast<size_t>(nul - p);
        p = nul + 1;
    }
    h.server = fields[0];
    h.server_len = lens[0];
    h.time = fields[1];
    h.time_len = lens[1];
    h.cmd = fields[2];
    h.cmd_len = lens[2];
    h.payload = p;
    h.payload_len = static_cast<size_t>(end - p);
    return true;
}

bool word_is(const char *p, size_t n, const char *word) {
    return n == strlen(word) && memcmp(p, word, n) == 0;
}

/** The peer words of a WORDS payload as the link keeps them: lower-case
 *  names of letters, digits and '-', one blank apart; anything else is
 *  dropped, so that no daemon can make the link pass a word it did not
 *  name. */
std::string clean_words(const char *p, size_t n) {
    std::string out;
    n = std::min(n, LINK_WORDS_MAX);
    size_t at = 0;
    while (at < n) {
        size_t end = at;
        bool ok = true;
        for (; end < n && p[end] != ' '; end++) {
            char c = p[end];
            ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
        }
        if (ok && end > at) out += (out.empty() ? "" : " ") + std::string(p + at, end - at);
        at = end + 1;
    }
    return out;
}

/** The TIME field of a frame when it is a 17-digit stamp, else empty. */
std::string stamp_of(const frame_head &h) {
    if (h.time_len != 17) return "";
    for (size_t k = 0; k < h.time_len; k++)
        if (h.time[k] < '0' || h.time[k] > '9') return "";
    return std::string(h.time, h.time_len);
}

/** True when the word of a frame (capitals) is the wire word of one of the
 *  peer words in `words` (its name in capitals). */
bool speaks(const std::string &words, const char *cmd, size_t n) {
    if (n == 0) return false;
    std::string lower(cmd, n);
    for (char &c : lower) {
        if (c < 'A' || c > 'Z') return false;
        c = static_cast<char>(c - 'A' + 'a');
    }
    size_t at = 0;
    while (at < words.size()) {
        size_t end = words.find(' ', at);
        if (end == std::string::npos) end = words.size();
        if (words.compare(at, end - at, lower) == 0) return true;
        at = end + 1;
    }
    return false;
}

class Link {
  public:
    Link(std::string name, std::string password, int retry_min, int retry_max, int timeout)
        : name_(std::move(name)),
          password_(std::move(password)),
          retry_min_(retry_min),
          retry_max_(retry_max),
          timeout_(timeout),
          rng_(std::random_device{}()) {}

    Side side[2];

    int run() {
        for (Side &s : side) s.next_try = steady::now();
        for (;;) {
            for (int i = 0; i < 2 && result_ < 0; i++) {
                attend(i);
                // Frames held for a side that is gone meanwhile are dropped
                // now, not passed to its next connection long after.
                Side &s = side[i];
                if ((s.state == SIDE_UP || s.state == SIDE_LOGIN) && s.in.pending() &&
                    side[1 - i].state != SIDE_UP)
                    pump(i);
            }
            if (result_ >= 0) return result_;
            struct pollfd p[3];
            int idx[3];
            int n = 0;
            bool due_now = false;
            p[n] = {stop_pipe[0], POLLIN, 0};
            idx[n++] = -1;
            for (int i = 0; i < 2; i++) {
                Side &s = side[i];
                if (s.state == SIDE_DOWN) continue;
                short ev = 0;
                if (s.state == SIDE_CONNECTING) {
                    ev = POLLOUT;
                } else if (s.state == SIDE_HANDSHAKE) {
                    ev = s.tls_wait;
                } else {
                    if (may_read(i)) ev |= POLLIN;
                    if (s.out.pending()) ev |= POLLOUT;
                    // A TLS read that must write first waits for room; a
                    // write that must read first waits for input only.
                    if (s.tls_wait == POLLOUT && s.tls_read_waits) ev |= POLLOUT;
                    if (s.tls_wait == POLLIN && !s.tls_read_waits) ev = (ev & ~POLLOUT) | POLLIN;
                    // Bytes a session has decrypted already: no need to wait.
                    if (s.conn.pending() && may_read(i)) due_now = true;
                }
                p[n] = {s.conn.fd(), ev, 0};
                idx[n++] = i;
            }
            const int asked_ms = due_now ? 0 : wait_ms();
            const auto asked_at = steady::now();
            int pr = poll(p, static_cast<nfds_t>(n), asked_ms);
            forgive_stall(steady::now() - asked_at - milliseconds(asked_ms));
            if (pr < 0 && errno != EINTR) {
                linklog("poll failed: %s", qb::error_text(errno).c_str());
                return CTL_FAIL;
            }
            if (stop_signal) {
                linklog("stopping on signal %d; passed on %ld and %ld messages", stop_signal.load(),
                        side[0].relayed, side[1].relayed);
                return CTL_OK;
            }
            if (pr < 0) continue;
            for (int k = 1; k < n && result_ < 0; k++) {
                int i = idx[k];
                short got = p[k].revents;
                if (side[i].state >= SIDE_LOGIN && side[i].conn.pending()) got |= POLLIN;
                if (got) ready(i, p[k].events, got);
            }
            if (result_ >= 0) return result_;
        }
    }

  private:
    std::string name_, password_;
    int retry_min_, retry_max_, timeout_;
    std::mt19937_64 rng_;
    int result_ = -1;  // the exit status once the link must end

    /** Side i is read while what it sends can go somewhere: the other side
     *  has room, or is not up and its messages are dropped. A side that is
     *  logging in is always read: nothing of it is passed on before its
     *  answer, which must be seen. */
    bool may_read(int i) const {
        const Side &s = side[i], &o = side[1 - i];
        // What pump left behind is at most the rest of one read: a frame
        // cut short, or frames held for the other side.
        if (s.in.pending() > LINK_FRAME_MAX + LINK_RECV_CHUNK) return false;
        if (s.state == SIDE_LOGIN) return true;
        if (s.state != SIDE_UP) return false;
        return o.state != SIDE_UP || o.out.pending() < LINK_OUT_MAX;
    }

    /** Milliseconds until something is due: an attempt, a time limit or a
     *  probe. */
    int wait_ms() const {
        auto now = steady::now();
        auto due = now + milliseconds(retry_max_ + timeout_);
        for (const Side &s : side) {
            switch (s.state) {
                case SIDE_DOWN: due = std::min(due, s.next_try); break;
                case SIDE_CONNECTING:
                case SIDE_HANDSHAKE:
                case SIDE_LOGIN: due = std::min(due, s.deadline); break;
                case SIDE_UP:
                    due = std::min(
                        due, s.heard + milliseconds(s.probing ? timeout_
                                                              : timeout_ / LINK_PROBE_DIVISOR));
                    if (s.out.pending())
                        due = std::min(due, std::max(s.heard, s.moved) + milliseconds(timeout_));
                    break;
            }
        }
        long ms = std::chrono::duration_cast<milliseconds>(due - now).count();
        return static_cast<int>(std::max(0L, ms) + 1);
    }

    /** Connects a side that is due, gives up one that made no progress in
     *  time, and probes one that has been silent. */
    void attend(int i) {
        Side &s = side[i];
        auto now = steady::now();
        switch (s.state) {
            case SIDE_DOWN:
                if (now >= s.next_try) start_connect(i);
                return;
            case SIDE_CONNECTING:
                if (now >= s.deadline) lose(i, "no connection within " + ms_text(timeout_));
                return;
            case SIDE_HANDSHAKE:
                if (now >= s.deadline) lose(i, "no TLS handshake within " + ms_text(timeout_));
                return;
            case SIDE_LOGIN:
                if (now >= s.deadline) lose(i, "no login confirmation within " + ms_text(timeout_));
                return;
            case SIDE_UP:
                // While the link holds this side back (the other side is
                // full), its silence is the link's doing, not the daemon's.
                if (!may_read(i)) s.heard = now;
                // Frames written to it prove nothing: a stopped daemon's
                // kernel still takes them. Only its input, the answer to
                // the probe at the latest, shows it works.
                if (now - s.heard >= milliseconds(timeout_) ||
                    (s.out.pending() &&
                     now - std::max(s.heard, s.moved) >= milliseconds(timeout_))) {
                    lose(i, "no progress for " + ms_text(timeout_) +
                                (s.out.pending() ? " with " + std::to_string(s.out.pending()) +
                                                       " bytes waiting for it"
                                                 : std::string(" after a probe")));
                    return;
                }
                if (!s.probing && now - s.heard >= milliseconds(timeout_ / LINK_PROBE_DIVISOR)) {
                    // The daemon answers a user list query after everything it
                    // was sent before: the answer proves it still works.
                    s.probing = true;
                    queue(i, qb::server_frame(name_, qb::timestamp(), "CLIST", ""));
                }
                return;
        }
    }

    static std::string ms_text(int ms) { return std::to_string(ms) + " ms"; }

    /** Time the link itself did not run (stopped, or not scheduled on a
     *  loaded machine) says nothing of the daemons: when a wait returns
     *  that much later than it asked, every side's clocks move on by it, so
     *  that a side is judged only by what it did while the link watched. */
    void forgive_stall(steady::duration late) {
        if (late < milliseconds(LINK_STALL_MS)) return;
        for (Side &s : side) {
            s.heard += late;
            s.moved += late;
            s.deadline += late;
        }
    }

    void start_connect(int i) {
        Side &s = side[i];
        std::string err;
        int fd = connect_start(s.host, s.port, err);
        if (fd == -1) {
            retry(i, err);
            return;
        }
        s.conn = qb::Conn(fd);
        s.tls_wait = 0;
        s.tls_read_waits = false;
        s.in.clear();
        s.out.clear();
        s.probing = false;
        s.words_known = false;
        s.words.clear();
        s.words_time.clear();
        s.told_far = false;
        s.state = SIDE_CONNECTING;
        s.deadline = steady::now() + milliseconds(timeout_);
    }

    /** The connect finished: log in. The LOGIN has no answer and a refused
     *  one closes the connection: the answer to the CLIST behind it confirms
     *  the login. */
    void connected(int i) {
        Side &s = side[i];
        int soerr = 0;
        socklen_t len = sizeof soerr;
        if (getsockopt(s.conn.fd(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
        if (soerr != 0) {
            lose(i, "cannot connect: " + qb::error_text(soerr));
            return;
        }
        if (s.tls.enabled) {
            std::string err;
            if (!s.conn.begin_tls(s.tls, s.host, &err)) {
                lose(i, err);
                return;
            }
            s.state = SIDE_HANDSHAKE;
            s.deadline = steady::now() + milliseconds(timeout_);
            handshake(i);
            return;
        }
        log_in(i);
    }

    /** One step of side i's TLS handshake; logs in once it is done. */
    void handshake(int i) {
        Side &s = side[i];
        int events = 0;
        std::string err;
        int r = s.conn.tls()->handshake(&events, &err);
        if (r < 0) {
            lose(i, "TLS handshake failed: " + err);
            return;
        }
        if (r == 0) {
            s.tls_wait = static_cast<short>(events);
            return;
        }
        s.tls_wait = 0;
        linklog("%s: %s", s.where.c_str(), s.conn.tls()->describe().c_str());
        log_in(i);
    }

    /** Sends the login to side i, connected (and under TLS, its handshake
     *  done). */
    void log_in(int i) {
        Side &s = side[i];
        s.state = SIDE_LOGIN;
        auto now = steady::now();
        s.deadline = now + milliseconds(timeout_);
        s.heard = now;
        linklog("connected to %s, logging in as %s", s.where.c_str(), name_.c_str());
        queue(i, qb::server_frame(name_, qb::timestamp(), "LOGIN", password_) +
                     qb::server_frame(name_, qb::timestamp(), "CLIST", LINK_WORDS_OFFER));
    }

    /** Schedules the next attempt after a random pause below the current
     *  ceiling, which doubles with every failure up to the cap. */
    void retry(int i, const std::string &why) {
        Side &s = side[i];
        int shift = std::min(s.failures, 20);
        long ceiling = std::min<long>(retry_max_, static_cast<long>(retry_min_) << shift);
        s.failures++;
        std::uniform_int_distribution<long> pick(0, ceiling);
        long pause = pick(rng_);
        linklog("%s: %s; next attempt in %ld ms", s.where.c_str(), why.c_str(), pause);
        s.next_try = steady::now() + milliseconds(pause);
    }

    /** Closes a side and schedules its reconnection. A refusal after the
     *  login counts as a failure: the pause grows with each one in a row. */
    void lose(int i, const std::string &why, bool refused = false) {
        Side &s = side[i];
        bool was_up = s.state == SIDE_UP;
        s.refusals = refused ? s.refusals + 1 : 0;
        if (was_up) s.failures = s.refusals;
        if (s.out.pending())
            linklog("%s: dropped %zu bytes that waited for it", s.where.c_str(), s.out.pending());
        s.conn.close();
        s.in.clear();
        s.out.clear();
        s.probing = false;
        s.state = SIDE_DOWN;
        retry(i, why);
        if (was_up) tell_far(1 - i);
    }

    /** Ends the link with status and a reason. */
    void fail(int status, const std::string &why) {
        linklog("refusing to run: %s", why.c_str());
        result_ = status;
    }

    /** Appends bytes of the link's own to side i's output and writes what
     *  the socket takes. */
    void queue(int i, const std::string &bytes) {
        Side &s = side[i];
        if (!s.out.pending()) s.moved = steady::now();
        s.out.append(bytes.data(), bytes.size());
        flush(i);
    }

    /** Writes what side i's output holds, as far as the socket takes it. */
    void flush(int i) {
        Side &s = side[i];
        while (s.out.pending()) {
            if (s.conn.is_tls()) {
                // One record a call; after a wait the same bytes are offered
                // again, with perhaps more behind them.
                int events = 0;
                std::string err;
                int r = s.conn.tls()->write(s.out.data.data() + s.out.off, s.out.pending(), &events,
                                            &err);
                if (r == 0) {
                    s.tls_wait = static_cast<short>(events);
                    s.tls_read_waits = false;
                    return;
                }
                if (r < 0) {
                    lose(i, "cannot send: " + err);
                    return;
                }
                if (!s.tls_read_waits) s.tls_wait = 0;
                s.out.consume(static_cast<size_t>(r));
                s.moved = steady::now();
                continue;
            }
            ssize_t r = send(s.conn.fd(), s.out.data.data() + s.out.off, s.out.pending(),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (r <= 0) {
                lose(i, "cannot send: " + qb::error_text(errno));
                return;
            }
            s.out.consume(static_cast<size_t>(r));
            s.moved = steady::now();
        }
    }

    /** Handles what poll reported for side i. */
    void ready(int i, short asked, short got) {
        Side &s = side[i];
        if (s.state == SIDE_DOWN) return;  // lost while the other side was served
        if (s.state == SIDE_CONNECTING) {
            connected(i);
            return;
        }
        if (s.state == SIDE_HANDSHAKE) {
            handshake(i);
            return;
        }
        if (s.tls_wait == POLLOUT && s.tls_read_waits && (got & POLLOUT)) {
            take(i);
            if (s.state == SIDE_DOWN) return;
        }
        if (s.tls_wait == POLLIN && !s.tls_read_waits && (got & POLLIN)) {
            flush(i);
            if (s.state == SIDE_DOWN) return;
        }
        if (got & POLLOUT) {
            flush(i);
            if (s.state == SIDE_DOWN) return;
            // Room again: the frames the other side sent meanwhile go on.
            Side &o = side[1 - i];
            if (o.in.pending() && o.state != SIDE_DOWN) pump(1 - i);
        }
        if (s.state == SIDE_DOWN) return;
        if ((asked & POLLIN) && (got & (POLLIN | POLLHUP | POLLERR))) {
            take(i);
        } else if (got & (POLLHUP | POLLERR)) {
            // Not being read (the other side is full), and gone.
            lose(i, "connection closed");
        }
    }

    /** Reads from side i and passes on what it sent. */
    void take(int i) {
        Side &s = side[i];
        for (int k = 0; k < LINK_READS_PER_TURN && may_read(i); k++) {
            char *room = s.in.room(LINK_RECV_CHUNK);
            ssize_t n;
            if (s.conn.is_tls()) {
                int events = 0;
                std::string err;
                int r = s.conn.tls()->read(room, LINK_RECV_CHUNK, &events, &err);
                if (r == 0) {
                    s.tls_wait = static_cast<short>(events);
                    s.tls_read_waits = true;
                    return;
                }
                if (s.tls_read_waits) s.tls_wait = 0;
                if (r < 0 && !err.empty()) {
                    lose(i, "cannot read: " + err);
                    return;
                }
                n = r < 0 ? 0 : r;
            } else {
                n = recv(s.conn.fd(), room, LINK_RECV_CHUNK, MSG_DONTWAIT);
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) {
                std::string why = n == 0 ? std::string("connection closed") : qb::error_text(errno);
                if (s.state == SIDE_LOGIN)
                    why +=
                        " before the login was confirmed (wrong password, a daemon without "
                        "a server password, or a restart)";
                lose(i, why);
                return;
            }
            s.in.commit(static_cast<size_t>(n));
            s.heard = steady::now();
            pump(i);
            // A short plain read took all there was; a TLS read takes at
            // most one record, so it goes on until the session waits.
            if (s.state == SIDE_DOWN ||
                (!s.conn.is_tls() && static_cast<size_t>(n) < LINK_RECV_CHUNK))
                return;
        }
    }

    /** Frames of side i on their way to the other side, written with one
     *  writev straight from side i's input. */
    struct Batch {
        struct iovec iov[LINK_IOV_MAX];
        int n = 0;
        size_t bytes = 0;
    };

    void batch_add(Batch &b, const char *f, size_t n) {
        if (b.n > 0) {
            struct iovec &last = b.iov[b.n - 1];
            if (static_cast<const char *>(last.iov_base) + last.iov_len == f) {
                last.iov_len += n;  // frames that follow each other: one piece
                b.bytes += n;
                return;
            }
        }
        b.iov[b.n].iov_base = const_cast<char *>(f);
        b.iov[b.n].iov_len = n;
        b.n++;
        b.bytes += n;
    }

    /** Writes a batch to side o; what the socket does not take is copied to
     *  o's output, behind which everything else then queues. */
    void batch_flush(Batch &b, int o) {
        if (b.n == 0) return;
        Side &d = side[o];
        size_t written = 0;
        if (!d.out.pending()) d.moved = steady::now();
        // A TLS side encrypts from its output buffer, record by record.
        for (; !d.conn.is_tls();) {
            struct msghdr mh;
            memset(&mh, 0, sizeof mh);
            mh.msg_iov = b.iov;
            mh.msg_iovlen = static_cast<size_t>(b.n);
            ssize_t r = sendmsg(d.conn.fd(), &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                b.n = 0;
                b.bytes = 0;
                lose(o, "cannot send: " + qb::error_text(errno));
                return;
            }
            if (r > 0) {
                written = static_cast<size_t>(r);
                d.moved = steady::now();
            }
            break;
        }
        for (int k = 0; k < b.n; k++) {
            size_t len = b.iov[k].iov_len;
            if (written >= len) {
                written -= len;
                continue;
            }
            d.out.append(static_cast<const char *>(b.iov[k].iov_base) + written, len - written);
            written = 0;
        }
        b.n = 0;
        b.bytes = 0;
        if (d.conn.is_tls()) flush(o);
    }

    /** Cuts the frames that side i sent and passes the relayed messages on,
     *  as long as the other side has room. */
    void pump(int i) {
        Side &s = side[i];
        Side &o = side[1 - i];
        Batch b;
        while (s.state == SIDE_LOGIN || s.state == SIDE_UP) {
            if (s.state == SIDE_UP && o.state == SIDE_UP &&
                o.out.pending() + b.bytes >= LINK_OUT_MAX) {
                batch_flush(b, 1 - i);
                if (o.state == SIDE_UP && o.out.pending() >= LINK_OUT_MAX) {
                    report_hold(i);
                    return;
                }
                continue;
            }
            const char *f;
            size_t n;
            int r = s.in.next_view(&f, &n, LINK_FRAME_MAX);
            if (r == 0) break;
            frame_head h;
            if (r < 0 || !parse_head(f, n, h)) {
                batch_flush(b, 1 - i);
                lose(i, r < 0 ? "sent bytes that are no frame, or a frame above " +
                                    std::to_string(LINK_FRAME_MAX) + " bytes"
                              : std::string("sent a malformed server frame"));
                return;
            }
            if (word_is(h.cmd, h.cmd_len, "FORWARD")) {
                if (s.state != SIDE_UP || o.state != SIDE_UP) {
                    report_drop(i);
                    continue;
                }
                if (b.n == 0 && o.out.pending()) {
                    o.out.append(f, n);
                } else {
                    batch_add(b, f, n);
                    if (b.n == LINK_IOV_MAX) batch_flush(b, 1 - i);
                }
                s.relayed++;
                continue;
            }
            if (s.state == SIDE_UP && o.state == SIDE_UP && speaks(o.words, h.cmd, h.cmd_len)) {
                // A peer word the other daemon said it speaks: passed on
                // in order with the relayed messages.
                if (b.n == 0 && o.out.pending()) {
                    o.out.append(f, n);
                } else {
                    batch_add(b, f, n);
                    if (b.n == LINK_IOV_MAX) batch_flush(b, 1 - i);
                }
                continue;
            }
            // Anything else may change the state of either side: the batch
            // goes out first, while its bytes are still in place.
            batch_flush(b, 1 - i);
            control(i, h);
            if (result_ >= 0) return;
        }
        batch_flush(b, 1 - i);
    }

    /** A frame from side i that is no relayed message. */
    void control(int i, const frame_head &h) {
        Side &s = side[i];
        if (word_is(h.cmd, h.cmd_len, "LOGIN") && s.state == SIDE_LOGIN &&
            std::string(h.server, h.server_len) == name_) {
            // The daemon refuses a login under its own name, and answers it.
            fail(CTL_USAGE, s.where + " is the daemon '" + printable(name_) +
                                "', the name given to this link: choose another --name");
            return;
        }
        if (word_is(h.cmd, h.cmd_len, "LOGIN") && h.payload_len >= strlen(LINK_REFUSED) &&
            memcmp(h.payload, LINK_REFUSED, strlen(LINK_REFUSED)) == 0) {
            // A refusal with its reason (a second link between the same two
            // daemons): the daemon closes; the link tries again later, and
            // so stands by while the other link holds.
            lose(i,
                 "the daemon refused the link: " +
                     printable(std::string(h.payload + strlen(LINK_REFUSED),
                                           h.payload_len - strlen(LINK_REFUSED))),
                 true);
            return;
        }
        if (word_is(h.cmd, h.cmd_len, "WORDS") && s.state == SIDE_LOGIN) {
            // The answer to the offer, ahead of the user list: the daemon
            // speaks peer words, and these ones.
            s.words_known = true;
            s.words = clean_words(h.payload, h.payload_len);
            s.words_time = stamp_of(h);
            return;
        }
        if (!word_is(h.cmd, h.cmd_len, "CLIST")) {
            // A daemon sends a logged-in peer only relayed messages and the
            // answers to its queries.
            linklog("%s: ignored a %s frame", s.where.c_str(),
                    printable(std::string(h.cmd, h.cmd_len)).c_str());
            return;
        }
        s.probing = false;
        if (s.state != SIDE_LOGIN) return;
        s.name.assign(h.server, h.server_len);
        Side &o = side[1 - i];
        if (s.name == name_) {
            fail(CTL_USAGE, s.where + " is the daemon '" + printable(s.name) +
                                "', the name given to this link: choose another --name");
            return;
        }
        if (!o.name.empty() && o.name == s.name) {
            fail(CTL_USAGE, o.where + " and " + s.where + " reach daemons of one name, '" +
                                printable(s.name) +
                                "': a link from a daemon to itself would hand every message "
                                "back to it");
            return;
        }
        s.state = SIDE_UP;
        s.failures = 0;
        linklog("logged in to %s (%s)", s.where.c_str(), printable(s.name).c_str());
        tell_far(i);
        tell_far(1 - i);
    }

    /** Tells side d, when it speaks peer words, which daemon is behind the
     *  link now and which of the words that one speaks: the other daemon
     *  once both are up, else the link itself, speaking none. The daemon
     *  sends a word only to a peer that named it, so a word reaches only a
     *  daemon that speaks it. */
    void tell_far(int d) {
        Side &s = side[d];
        const Side &o = side[1 - d];
        if (s.state != SIDE_UP || !s.words_known) return;
        if (o.state == SIDE_UP) {
            s.told_far = true;
            // With the other daemon's own stamp, when it answered the offer:
            // a daemon that restarted below its old stamps is taken at once.
            queue(d, qb::server_frame(o.name, o.words_time.empty() ? qb::timestamp() : o.words_time,
                                      "WORDS", o.words));
        } else if (s.told_far) {
            s.told_far = false;
            queue(d, qb::server_frame(name_, qb::timestamp(), "WORDS", ""));
        }
    }

    /** Counts a message from side i that cannot go on: one of the sides is
     *  not logged in. Reported at the first drop and then at most every
     *  LINK_REPORT_MS. */
    void report_drop(int i) {
        Side &s = side[i];
        s.dropped++;
        auto now = steady::now();
        if (s.dropped_reported != 0 && now < s.drop_report) return;
        const Side &down = s.state != SIDE_UP ? s : side[1 - i];
        linklog("%s is down: dropped %ld message(s) from %s", down.where.c_str(),
                s.dropped - s.dropped_reported, s.where.c_str());
        s.dropped_reported = s.dropped;
        s.drop_report = now + milliseconds(LINK_REPORT_MS);
    }

    /** Side i is not read because the other side's output is full. */
    void report_hold(int i) {
        Side &s = side[i];
        auto now = steady::now();
        if (now < s.hold_report) return;
        linklog(
            "%s takes messages slower than %s sends them: %zu bytes wait, reading from %s "
            "paused",
            side[1 - i].where.c_str(), s.where.c_str(), side[1 - i].out.pending(), s.where.c_str());
        s.hold_report = now + milliseconds(LINK_REPORT_MS);
    }
};

/** The address a host name resolves to (as connect_start picks it), for
 *  the same-daemon check. */
std::string resolved(const std::string &host) {
    std::string err;
    struct addrinfo *res = resolve(host, 1, err);
    if (!res) return "";
    char text[INET6_ADDRSTRLEN] = "";
    if (res->ai_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<struct sockaddr_in6 *>(res->ai_addr)->sin6_addr, text,
                  sizeof text);
    else
        inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_addr, text,
                  sizeof text);
    freeaddrinfo(res);
    return text;
}

/** Options a --config file may give, by the same names as on the command
 *  line. */
const char *const CONFIG_KEYS[] = {"name",    "password-file", "retry-min", "retry-max",
                                   "timeout", "cafile",        "cert",      "key"};

/** Reads a link's configuration file into a, where the command line left
 *  a value open; false after printing the reason. */
bool read_config(const std::string &path, Args &a) {
    std::ifstream f(path);
    if (!f) {
        errorf("cannot read %s: %s", path.c_str(), qb::error_text(errno).c_str());
        return false;
    }
    std::vector<std::string> daemons;
    std::string line;
    for (int number = 1; std::getline(f, line); number++) {
        if (line.size() > LINK_CONFIG_LINE_MAX) {
            errorf("%s:%d: line longer than %zu bytes", path.c_str(), number, LINK_CONFIG_LINE_MAX);
            return false;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t kb = line.find_first_not_of(" \t");
        if (kb == std::string::npos || line[kb] == '#') continue;
        size_t ke = line.find_first_of(" \t", kb);
        std::string key = line.substr(kb, ke == std::string::npos ? std::string::npos : ke - kb);
        size_t vb = ke == std::string::npos ? std::string::npos : line.find_first_not_of(" \t", ke);
        if (vb == std::string::npos) {
            errorf("%s:%d: '%s' needs a value", path.c_str(), number, key.c_str());
            return false;
        }
        size_t ve = line.find_last_not_of(" \t");
        std::string value = line.substr(vb, ve + 1 - vb);
        if (key == "daemon") {
            daemons.push_back(value);
            continue;
        }
        if (std::find_if(std::begin(CONFIG_KEYS), std::end(CONFIG_KEYS),
                         [&](const char *k) { return key == k; }) == std::end(CONFIG_KEYS)) {
            errorf("%s:%d: unknown keyword '%s'", path.c_str(), number, key.c_str());
            return false;
        }
        if (!a.has(key)) a.values[key] = value;
    }
    if (a.pos.empty()) a.pos = daemons;
    return true;
}

/** Splits a side's address: an optional tls:// in front, HOST:PORT, and
 *  after '?' the TLS settings of that side alone, '&' between them; the
 *  command line's --cafile, --cert, --key and --insecure are the defaults.
 *  False after printing the reason. */
bool side_address(const Args &a, const std::string &text, std::string &address,
                  qb::TlsConfig &tls) {
    static const std::string scheme = "tls://";
    tls = qb::TlsConfig();
    address = text;
    if (text.rfind(scheme, 0) != 0) {
        if (text.find('?') != std::string::npos) {
            errorf("'%s': settings after '?' are for a tls:// address", text.c_str());
            return false;
        }
        return true;
    }
    tls.enabled = true;
    tls.cafile = a.get("cafile");
    tls.certfile = a.get("cert");
    tls.keyfile = a.get("key");
    tls.insecure = a.flag("insecure");
    address = text.substr(scheme.size());
    size_t q = address.find('?');
    if (q != std::string::npos) {
        std::string params = address.substr(q + 1);
        address.erase(q);
        size_t at = 0;
        while (at <= params.size()) {
            size_t amp = params.find('&', at);
            std::string p =
                params.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
            at = amp == std::string::npos ? params.size() + 1 : amp + 1;
            size_t eq = p.find('=');
            std::string key = p.substr(0, eq),
                        value = eq == std::string::npos ? "" : p.substr(eq + 1);
            if (key == "insecure" && eq == std::string::npos) {
                tls.insecure = true;
            } else if (key == "cafile" && !value.empty()) {
                tls.cafile = value;
            } else if (key == "cert" && !value.empty()) {
                tls.certfile = value;
            } else if (key == "key" && !value.empty()) {
                tls.keyfile = value;
            } else {
                errorf("'%s': unknown TLS setting '%s' (cafile=F, cert=F, key=F, insecure)",
                       text.c_str(), p.c_str());
                return false;
            }
        }
    }
    if (tls.certfile.empty() != tls.keyfile.empty()) {
        errorf("'%s': a client certificate needs both cert and key", text.c_str());
        return false;
    }
    if (tls.insecure)
        linklog(
            "warning: %s: the daemon's certificate is not checked, so anybody on the way "
            "can read and change this side, the password included",
            text.c_str());
    return true;
}

}  // namespace

int cmd_link(int argc, char **argv) {
    Args a;
    if (!parse_args(argc, argv, 2,
                    {{"name", "password-file", "retry-min", "retry-max", "timeout", "config",
                      "cafile", "cert", "key"},
                     {"insecure"}},
                    a))
        return CTL_USAGE;
    if (a.help) {
        write_fd(STDOUT_FILENO, LINK_HELP);
        return CTL_OK;
    }
    if (a.has("config") && !read_config(a.get("config"), a)) return CTL_USAGE;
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
        !ms_arg(a, "timeout", LINK_TIMEOUT_MS, timeout))
        return CTL_USAGE;
    if (retry_max < retry_min) {
        errorf("--retry-max must not be below --retry-min");
        return CTL_USAGE;
    }
    if (timeout < LINK_PROBE_DIVISOR) {
        errorf("--timeout must be at least %d ms", LINK_PROBE_DIVISOR);
        return CTL_USAGE;
    }
    std::string password;
    if (!get_password(a, password)) return CTL_USAGE;

    Link link(a.get("name"), password, retry_min, retry_max, timeout);
    for (int i = 0; i < 2; i++) {
        Side &s = link.side[i];
        std::string address;
        if (!side_address(a, a.pos[i], address, s.tls)) return CTL_USAGE;
        if (!host_port(address, s.host, s.port)) return CTL_USAGE;
        s.where = (s.tls.enabled ? "tls://" : "") + address;
        if (resolved(s.host).empty()) {
            errorf("cannot resolve host '%s'", s.host.c_str());
            return CTL_FAIL;
        }
    }
    // Both sides on one daemon would hand every message back to where it
    // came from. Other addresses of one daemon are found by its name once
    // both logins are confirmed.
    if (link.side[0].port == link.side[1].port &&
        resolved(link.side[0].host) == resolved(link.side[1].host)) {
        errorf("both addresses name the same daemon");
        return CTL_USAGE;
    }

    if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        errorf("pipe: %s", qb::error_text(errno).c_str());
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
