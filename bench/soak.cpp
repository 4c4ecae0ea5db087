// soak.cpp: a bounded soak of the daemon. It starts the daemon in a
// directory of its own, connects a few hundred users and one administrative
// peer, and lets them work for a while (two minutes by default):
//   - steady users stay connected and send to each other by name and, now
//     and then, to everybody;
//   - reconnecting users send a few messages to steady users, close and come
//     back;
//   - kicked users only name themselves and wait to be kicked;
//   - the administrative peer sends CLIST, KICK and LOG.
// Every message carries its sender, a sequence number and a body derived from
// both, so every delivery is checked byte for byte and in order. Deliveries
// are expected only where they are certain: at steady users. The program
// prints what was sent, expected and received, what was lost or garbled, and
// the daemon's resident memory and open descriptors at the start and at the
// end; it exits non-zero on any loss, garbling or death of the daemon.
//
//   soak [--seconds N] [--users N] [--daemon PATH]
//
// PATH is a daemon binary that reads quelbysrv.conf from its working
// directory (the test build's tests/quelbysrvd-test by default).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qbclient.h"
#include "runner.h"

namespace {

using steady = std::chrono::steady_clock;

/** Default length of the traffic phase, in seconds. */
constexpr int DEFAULT_SECONDS = 120;
/** Default number of users of all kinds. */
constexpr int DEFAULT_USERS = 300;
/** One user in this many reconnects, one in KICKED_SHARE is kicked. */
constexpr int RECONNECT_SHARE = 10;
constexpr int KICKED_SHARE = 20;
/** Pause between two sends of one steady user, in milliseconds. */
constexpr int SEND_INTERVAL_MS = 100;
/** One send in this many goes to everybody. */
constexpr int BROADCAST_ONE_IN = 50;
/** Longest message body, in bytes. */
constexpr int MAX_BODY = 1500;
/** Deliveries that may be on their way at once, per steady user: keeps every
 *  queue far below the daemon's send queue bound in slow builds too. */
constexpr long INFLIGHT_PER_USER = 4;
/** Pause between two rounds of the administrative peer, in milliseconds. */
constexpr int ADMIN_INTERVAL_MS = 250;
/** How long a wait for the daemon, a drain or a close may take, in ms. */
constexpr int WAIT_MS = 20000;
/** One receive call's buffer, in bytes. */
constexpr size_t RECV_CHUNK = 65536;
/** The daemon's name and password in the soak. */
const char SERVERNAME[] = "soak";
const char PASSWORD[] = "soakpw";
/** A name no user holds. */
const char NOBODY[] = "nobody-here";

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

long ms_since(steady::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t).count();
}

// ---------------------------------------------------------------------------
// Counters shared by all threads.

struct counters {
    std::atomic<long> sent{0};              // user messages sent
    std::atomic<long> expected{0};          // deliveries expected at steady users
    std::atomic<long> received{0};          // deliveries received there, intact
    std::atomic<long> garbled{0};           // wrong bytes, order, doubles or streams
    std::atomic<long> queries{0};           // CLIST and LOG queries sent
    std::atomic<long> replies{0};           // their replies received
    std::atomic<long> kicks{0};             // kicked users that saw their close
    std::atomic<long> reconnects{0};        // connections made again
    std::atomic<long> unexpected_close{0};  // steady users or the admin closed
};

counters stats;
std::atomic<bool> traffic_over{false};  // senders stop
std::atomic<bool> all_done{false};      // readers close and end
std::atomic<int> steady_named{0};       // steady users whose name is known
int steady_count = 0;                   // set before the threads start

/** Per steady user: deliveries expected and received. */
struct mailbox {
    std::atomic<long> expected{0};
    std::atomic<long> received{0};
};
std::unique_ptr<mailbox[]> mailboxes;

std::string steady_name(int i) {
    char b[32];
    snprintf(b, sizeof b, "s-%04d", i);
    return b;
}
std::string reconnect_name(int i) {
    char b[32];
    snprintf(b, sizeof b, "c-%04d", i);
    return b;
}
std::string kicked_name(int i) {
    // Fixed width: a KICK matches by prefix, and no such name is the
    // beginning of another.
    char b[32];
    snprintf(b, sizeof b, "victim-%04d", i);
    return b;
}

// ---------------------------------------------------------------------------
// Message texts: "m <sender> <seq> <length>|" and a body made from them.

std::string body_of(int sender, long seq, int len) {
    std::string b(static_cast<size_t>(len), '\0');
    for (int i = 0; i < len; i++)
        b[static_cast<size_t>(i)] = static_cast<char>((sender * 31 + seq * 7 + i * 13) & 0xff);
    return b;
}

std::string message_text(int sender, long seq, int len) {
    return "m " + std::to_string(sender) + " " + std::to_string(seq) + " " + std::to_string(len) +
           "|" + body_of(sender, seq, len);
}

/** Checks a delivery frame; fills sender and seq when it is intact. */
bool decode_delivery(const std::string &frame, int *sender, long *seq) {
    static const std::string word("FORWARD\0", 8);
    std::string body = qb::frame_body(frame);
    if (body.compare(0, word.size(), word) != 0) return false;
    std::string text = body.substr(word.size());
    int s, len;
    long q;
    int used = 0;
    size_t bar = text.find('|');
    if (bar == std::string::npos || bar > 64) return false;
    std::string head = text.substr(0, bar);
    if (sscanf(head.c_str(), "m %d %ld %d%n", &s, &q, &len, &used) != 3 ||
        used != static_cast<int>(head.size()) || len < 0 || len > MAX_BODY)
        return false;
    if (text.size() != bar + 1 + static_cast<size_t>(len)) return false;
    if (text.compare(bar + 1, std::string::npos, body_of(s, q, len)) != 0) return false;
    *sender = s;
    *seq = q;
    return true;
}

// ---------------------------------------------------------------------------
// One connection with a frame reader.

class peer_link {
  public:
    explicit peer_link(int port) : port_(port) {}
    ~peer_link() { drop(); }
    peer_link(const peer_link &) = delete;
    peer_link &operator=(const peer_link &) = delete;

    bool connect_now() {
        drop();
        fd_ = qb::connect_tcp("127.0.0.1", port_, nullptr);
        reader_ = qb::FrameReader();
        return fd_ != -1;
    }
    bool ok() const { return fd_ != -1; }
    int fd() const { return fd_; }
    bool send(const std::string &data) { return fd_ != -1 && qb::send_all(fd_, data); }
    void drop() {
        if (fd_ != -1) close(fd_);
        fd_ = -1;
    }
    /** Half-closes, then reads until the daemon closes too, so that every
     *  frame sent was handled before the connection ends. */
    template <class F>
    void finish(F &&on_frame) {
        if (fd_ == -1) return;
        shutdown(fd_, SHUT_WR);
        auto start = steady::now();
        while (ms_since(start) < WAIT_MS && pump(100, on_frame) >= 0) {
        }
        drop();
    }
    /** Waits up to timeout_ms for input and hands every whole frame to
     *  on_frame. Returns 1 after input, 0 on a timeout, -1 once closed. */
    template <class F>
    int pump(int timeout_ms, F &&on_frame) {
        if (fd_ == -1) return -1;
        struct pollfd p = {fd_, POLLIN, 0};
        int r = poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) return 0;
        if (r <= 0) return r < 0 ? -1 : 0;
        char buf[RECV_CHUNK];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) return 0;
            drop();
            return -1;
        }
        reader_.feed(buf, static_cast<size_t>(n));
        std::string frame;
        int got;
        while ((got = reader_.next(frame)) == 1) on_frame(frame);
        if (got == -1) {
            stats.garbled++;
            drop();
            return -1;
        }
        return 1;
    }

  private:
    int port_;
    int fd_ = -1;
    qb::FrameReader reader_;
};

// ---------------------------------------------------------------------------
// The users.

/** What a user checks on every delivery: intact bytes, and sequence numbers
 *  that rise per sender. Counts it for steady users. */
class inbox {
  public:
    inbox(int senders, mailbox *box) : last_(static_cast<size_t>(senders), -1), box_(box) {}
    void operator()(const std::string &frame) {
        int sender;
        long seq;
        if (!decode_delivery(frame, &sender, &seq) || sender < 0 ||
            sender >= static_cast<int>(last_.size()) || seq <= last_[static_cast<size_t>(sender)]) {
            stats.garbled++;
            return;
        }
        last_[static_cast<size_t>(sender)] = seq;
        if (box_) {
            box_->received++;
            stats.received++;
        }
    }

  private:
    std::vector<long> last_;  // highest sequence number seen per sender
    mailbox *box_;            // null for users whose deliveries are not counted
};

/** Room for more deliveries on their way. */
bool inflight_room(long more) {
    return stats.expected - stats.received + more <= INFLIGHT_PER_USER * steady_count;
}

/** Sends one message from sender with the next sequence number: to the
 *  steady user `to`, or to everybody when to is -1. */
bool send_message(peer_link &l, const std::string &from, int sender, long *seq, int to,
                  std::mt19937 &rng) {
    int len = static_cast<int>(rng() % static_cast<unsigned>(MAX_BODY + 1));
    std::string text = message_text(sender, ++*seq, len);
    if (to == -1) {
        for (int j = 0; j < steady_count; j++) mailboxes[static_cast<size_t>(j)].expected++;
        stats.expected += steady_count;
    } else {
        mailboxes[static_cast<size_t>(to)].expected++;
        stats.expected++;
    }
    stats.sent++;
    return l.send(qb::user_frame(from, to == -1 ? "*" : steady_name(to), text));
}

void steady_user(int port, int id, int senders) {
    peer_link l(port);
    std::mt19937 rng(static_cast<unsigned>(id) * 7919u + 1u);
    inbox in(senders, &mailboxes[static_cast<size_t>(id)]);
    long seq = 0;
    std::string name = steady_name(id);
    if (!l.connect_now()) {
        stats.unexpected_close++;
        return;
    }
    // The first message goes to itself: once it is back, the name is known.
    send_message(l, name, id, &seq, id, rng);
    auto start = steady::now();
    while (mailboxes[static_cast<size_t>(id)].received == 0 && ms_since(start) < WAIT_MS)
        if (l.pump(100, in) < 0) break;
    steady_named++;
    while (steady_named < steady_count && ms_since(start) < WAIT_MS)
        if (l.pump(10, in) < 0) break;

    auto next = steady::now() + std::chrono::milliseconds(rng() % SEND_INTERVAL_MS);
    while (!all_done && l.ok()) {
        if (!traffic_over && steady::now() >= next) {
            next += std::chrono::milliseconds(SEND_INTERVAL_MS);
            bool all = rng() % BROADCAST_ONE_IN == 0;
            int to = all ? -1 : static_cast<int>(rng() % static_cast<unsigned>(steady_count));
            if (inflight_room(all ? steady_count : 1)) send_message(l, name, id, &seq, to, rng);
        }
        if (l.pump(10, in) < 0) break;
    }
    if (!l.ok() && !all_done) stats.unexpected_close++;
}

void reconnecting_user(int port, int id, int sender, int senders) {
    peer_link l(port);
    std::mt19937 rng(static_cast<unsigned>(sender) * 7919u + 3u);
    inbox in(senders, nullptr);
    long seq = 0;
    std::string name = reconnect_name(id);
    bool first = true;
    while (!traffic_over) {
        if (!l.connect_now()) {
            sleep_ms(50);
            continue;
        }
        if (!first) stats.reconnects++;
        first = false;
        int burst = 3 + static_cast<int>(rng() % 18);
        for (int k = 0; k < burst && !traffic_over && l.ok(); k++) {
            int to = static_cast<int>(rng() % static_cast<unsigned>(steady_count));
            if (inflight_room(1)) send_message(l, name, sender, &seq, to, rng);
            l.pump(static_cast<int>(rng() % SEND_INTERVAL_MS), in);
        }
        l.finish(in);
        sleep_ms(static_cast<int>(rng() % 200));
    }
}

void kicked_user(int port, int id, int senders) {
    peer_link l(port);
    inbox in(senders, nullptr);
    std::string name = kicked_name(id);
    bool first = true;
    while (!traffic_over) {
        if (!l.connect_now()) {
            sleep_ms(50);
            continue;
        }
        if (!first) stats.reconnects++;
        first = false;
        l.send(qb::user_frame(name, NOBODY, ""));
        while (!traffic_over && l.pump(50, in) >= 0) {
        }
        if (!l.ok()) stats.kicks++;
        l.drop();
        sleep_ms(100);
    }
}

void admin(int port, int kicked) {
    peer_link l(port);
    std::mt19937 rng(12345u);
    auto on_frame = [](const std::string &frame) {
        auto f = qb::split_body(qb::frame_body(frame), 4);
        if (!f || (*f)[0] != SERVERNAME) {
            stats.garbled++;
            return;
        }
        const std::string &cmd = (*f)[2];
        if (cmd == "CLIST" || cmd == "LOG") {
            stats.replies++;
        } else if (cmd != "FORWARD") {
            stats.garbled++;
        }
    };
    if (!l.connect_now()) {
        stats.unexpected_close++;
        return;
    }
    l.send(qb::server_frame("soakadmin", qb::timestamp(), "LOGIN", PASSWORD));
    auto next = steady::now();
    while (!all_done && l.ok()) {
        if (!traffic_over && steady::now() >= next) {
            next += std::chrono::milliseconds(ADMIN_INTERVAL_MS);
            l.send(qb::server_frame("soakadmin", qb::timestamp(), "CLIST", ""));
            if (kicked > 0) {
                std::string who =
                    kicked_name(static_cast<int>(rng() % static_cast<unsigned>(kicked)));
                l.send(qb::server_frame("soakadmin", qb::timestamp(), "KICK", who));
            }
            l.send(qb::server_frame("soakadmin", qb::timestamp(), "LOG", "5"));
            stats.queries += 2;
        }
        if (l.pump(10, on_frame) < 0) break;
    }
    if (!l.ok() && !all_done) stats.unexpected_close++;
}

// ---------------------------------------------------------------------------
// The daemon.

}  // namespace

int main(int argc, char **argv) {
    int seconds = DEFAULT_SECONDS, users = DEFAULT_USERS;
    std::string binary = qbt::default_daemon();
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = atoi(argv[++i]);
        } else if (a == "--users" && i + 1 < argc) {
            users = atoi(argv[++i]);
        } else if (a == "--daemon" && i + 1 < argc) {
            binary = argv[++i];
        } else {
            fprintf(stderr, "usage: %s [--seconds N] [--users N] [--daemon PATH]\n", argv[0]);
            return 2;
        }
    }
    if (seconds < 1 || users < KICKED_SHARE) {
        fprintf(stderr, "soak: at least 1 second and %d users\n", KICKED_SHARE);
        return 2;
    }
    // The daemon starts in a directory of its own.
    binary = std::filesystem::absolute(binary).string();
    signal(SIGPIPE, SIG_IGN);
    qbt::raise_fd_limit();

    const int reconnecting = users / RECONNECT_SHARE;
    const int kicked = users / KICKED_SHARE;
    steady_count = users - reconnecting - kicked;
    const int senders = steady_count + reconnecting;
    mailboxes = std::make_unique<mailbox[]>(static_cast<size_t>(steady_count));

    qbt::Daemon d;
    d.binary = binary;
    d.name = SERVERNAME;
    d.password = PASSWORD;
    d.write_conf(qbt::conf_without_banlist(d));
    if (!d.start(WAIT_MS)) {
        fprintf(stderr, "soak: cannot start the daemon %s\n%s", binary.c_str(),
                d.launch_err.c_str());
        return 1;
    }
    const int idle_fds = qbt::proc_fd_count(d.pid());
    printf("soak: daemon %d, %d users (%d steady, %d reconnecting, %d kicked), %d s\n", d.pid(),
           users, steady_count, reconnecting, kicked, seconds);
    fflush(stdout);

    std::vector<std::thread> threads;
    for (int i = 0; i < steady_count; i++)
        threads.emplace_back(steady_user, d.userport, i, senders);
    auto start = steady::now();
    while (steady_named < steady_count && ms_since(start) < WAIT_MS) sleep_ms(10);
    const long rss_start = qbt::proc_rss_kb(d.pid());
    const int fds_start = qbt::proc_fd_count(d.pid());
    printf("soak: start: resident %ld kB, descriptors %d (%d idle)\n", rss_start, fds_start,
           idle_fds);
    fflush(stdout);

    threads.emplace_back(admin, d.serverport, kicked);
    for (int i = 0; i < reconnecting; i++)
        threads.emplace_back(reconnecting_user, d.userport, i, steady_count + i, senders);
    for (int i = 0; i < kicked; i++) threads.emplace_back(kicked_user, d.userport, i, senders);

    start = steady::now();
    while (ms_since(start) < seconds * 1000L && d.running() && stats.unexpected_close == 0)
        sleep_ms(100);
    traffic_over = true;
    // Let everything on its way arrive; stop early only when nothing moves.
    long last = -1;
    auto quiet = steady::now();
    while (d.running() && (stats.received < stats.expected || stats.replies < stats.queries) &&
           ms_since(quiet) < WAIT_MS) {
        long now = stats.received + stats.replies;
        if (now != last) {
            last = now;
            quiet = steady::now();
        }
        sleep_ms(20);
    }
    const long rss_end = qbt::proc_rss_kb(d.pid());
    const int fds_end = qbt::proc_fd_count(d.pid());
    all_done = true;
    for (std::thread &t : threads) t.join();

    // Once every connection is closed the daemon holds what it held idle.
    int fds_after = qbt::proc_fd_count(d.pid());
    start = steady::now();
    while (fds_after != idle_fds && d.running() && ms_since(start) < WAIT_MS) {
        sleep_ms(20);
        fds_after = qbt::proc_fd_count(d.pid());
    }
    const long rss_after = qbt::proc_rss_kb(d.pid());
    const bool alive = d.running();

    long lost = 0;
    for (int j = 0; j < steady_count; j++) {
        long e = mailboxes[static_cast<size_t>(j)].expected,
             r = mailboxes[static_cast<size_t>(j)].received;
        if (r < e) lost += e - r;
        if (r > e) stats.garbled += r - e;
    }
    lost += stats.queries - stats.replies;
    printf(
        "soak: end: resident %ld kB, descriptors %d; after closing: resident %ld kB, "
        "descriptors %d (%d idle)\n",
        rss_end, fds_end, rss_after, fds_after, idle_fds);
    printf(
        "soak: sent %ld, expected %ld, received %ld, lost %ld, garbled %ld; queries %ld, "
        "replies %ld; kicks %ld, reconnects %ld, unexpected closes %ld\n",
        stats.sent.load(), stats.expected.load(), stats.received.load(), lost, stats.garbled.load(),
        stats.queries.load(), stats.replies.load(), stats.kicks.load(), stats.reconnects.load(),
        stats.unexpected_close.load());
    int status = alive ? d.stop(WAIT_MS) : d.wait_exit(0);
    bool ok =
        alive && status == 0 && lost == 0 && stats.garbled == 0 && stats.unexpected_close == 0;
    printf("soak: daemon %s, exit status %d: %s\n", alive ? "alive" : "dead", status,
           ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
