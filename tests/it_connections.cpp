// Connections as users meet them: framing limits and their close reasons,
// the close lines, prompt delivery of a burst, the send queue bound, and an
// accept that fails for want of descriptors.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "it_lines.h"

namespace {

using namespace std::string_literals;
using qbt::Daemon;
using qbt::line_at;
using qbt::wait_line;

/** A user frame to nobody of exactly total bytes (total >= 16). */
std::string frame_of(const std::string &from, const std::string &to, size_t total) {
    for (size_t digits = 1; digits < 10; digits++) {
        size_t body = total - digits - 1;
        size_t fixed = from.size() + to.size() + 10;  // FORWARD and three NULs
        if (std::to_string(body).size() != digits || body < fixed) continue;
        return qb::user_frame(from, to, std::string(body - fixed, 't'));
    }
    return {};
}

/** A user connection named by a first frame to nobody. */
qb::Conn named_user(const Daemon &d, const std::string &name) {
    qb::Conn c = d.user_conn();
    c.send(qb::user_frame(name, "-", ""));
    EXPECT_NE(wait_line(d, "INFO: User information discovered: " + name), -1) << d.log();
    return c;
}

TEST(Framing, LimitsAndReasonsOverTcp) {
    Daemon d;
    d.write_conf(qbt::conf_without_banlist(d));
    ASSERT_TRUE(d.start()) << d.log();

    // A frame of exactly the largest size is taken: its sender gets it back.
    {
        qb::Conn a = d.user_conn();
        std::string f = frame_of("a", "a", 8192);
        ASSERT_EQ(f.size(), 8192u);
        a.send(f);
        auto got = a.recv_frame(5000);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, qb::delivery_frame(f.substr(f.find("a\0FORWARD\0a\0"s) + 12)));

        // One byte more, and the named connection closes without a reason.
        a.send(frame_of("a", "a", 8193));
        EXPECT_TRUE(a.wait_closed(5000));
        EXPECT_NE(wait_line(d, "ERROR: The message is very big: 8193 bytes. Discarding"), -1);
        EXPECT_NE(wait_line(d, "INFO: Close connection for a (reason: no reason)"), -1);
    }
    struct Case {
        const char *what;
        std::string bytes;
        std::string line;  // logged before the close, or empty
        const char *close;
    };
    const std::vector<Case> cases = {
        {"no NUL in twelve bytes", "abcdefghijkl", "",
         "INFO: Close unidentified connection (reason: no message length in header)"},
        {"negative length", "-40\0b\0FORWARD\0b\0"s,
         "ERROR: Unusable message length in header: '-40'. Discarding",
         "INFO: Close unidentified connection (reason: no reason)"},
        {"length beyond an int", "99999999999\0"s,
         "ERROR: Unusable message length in header: '99999999999'. Discarding",
         "INFO: Close unidentified connection (reason: no reason)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int before = static_cast<int>(qbt::log_lines(d).size());
        qb::Conn u = d.user_conn();
        u.send(c.bytes);
        EXPECT_TRUE(u.wait_closed(5000));
        int closed = wait_line(d, c.close, 5000, before);
        EXPECT_NE(closed, -1) << d.log();
        if (!c.line.empty()) {
            int at = line_at(d, c.line, before);
            EXPECT_NE(at, -1) << d.log();
            EXPECT_LT(at, closed);
        }
    }
    EXPECT_EQ(d.stop(), 0);
}

TEST(Framing, FramesInPiecesAndTogetherArriveWholeAndInOrder) {
    Daemon d;
    d.write_conf(qbt::conf_without_banlist(d, "initialmsgbufsize 64\n"));
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn u = d.user_conn();
    // Texts of growing and shrinking size; NULs in a text are passed on.
    const std::vector<std::string> texts = {
        "one", std::string(100, 'b'), "with\0nul\0"s,        std::string(3000, 'c'),
        "",    std::string(50, 'e'),  std::string(5000, 'f')};
    std::string all;
    for (const std::string &t : texts) all += qb::user_frame("me", "me", t);
    // Everything in one write, then everything again one byte at a time.
    u.send(all);
    for (char ch : all) ASSERT_TRUE(u.send(std::string(1, ch)));
    for (int round = 0; round < 2; round++) {
        for (const std::string &t : texts) {
            auto got = u.recv_frame(5000);
            ASSERT_TRUE(got.has_value()) << round;
            EXPECT_EQ(*got, qb::delivery_frame(t));
        }
    }
    EXPECT_EQ(d.stop(), 0);
    EXPECT_NE(line_at(d, "INFO: Close connection for me (reason: need2exit)"), -1) << d.log();
}

TEST(Connections, CloseLinesCarryTheNameAndReason) {
    Daemon d;
    d.write_conf(qbt::conf_without_banlist(d));
    ASSERT_TRUE(d.start()) << d.log();
    {
        qb::Conn alice = named_user(d, "alice");
        alice.close();
        EXPECT_NE(wait_line(d, "INFO: Close connection for alice (reason: no data)"), -1);
    }
    // A restart closes every connection with its reason; so does a stop.
    qb::Conn bob = named_user(d, "bob");
    int port = 0;
    qb::Conn quiet = qbt::connect_from("127.0.0.1", d.userport, &port);
    // Admitted before the restart: a connection still pending is never served.
    ASSERT_NE(wait_line(d, qbt::admitted_line(1, "127.0.0.1", port)), -1);
    ASSERT_TRUE(d.signal(SIGHUP));
    EXPECT_TRUE(bob.wait_closed(5000));
    EXPECT_TRUE(quiet.wait_closed(5000));
    EXPECT_NE(wait_line(d, "INFO: Close connection for bob (reason: need2restart)"), -1);
    EXPECT_NE(wait_line(d, "INFO: Close unidentified connection (reason: need2restart)"), -1);
    ASSERT_NE(wait_line(d, QBT_RESTARTED_LINE), -1);
    qb::Conn carol = named_user(d, "carol");
    EXPECT_EQ(d.stop(), 0);
    EXPECT_TRUE(carol.wait_closed(5000));
    EXPECT_NE(line_at(d, "INFO: Close connection for carol (reason: need2exit)"), -1);
}

TEST(Delivery, BurstReachesAListenerPromptlyWholeAndInOrder) {
    Daemon d;
    d.write_conf(qbt::conf_without_banlist(d));
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn listener = named_user(d, "listener");
    qb::Conn sender = named_user(d, "sender");
    constexpr int BURST = 500;
    std::string burst;
    std::vector<std::string> texts;
    for (int i = 0; i < BURST; i++) {
        char t[65];
        snprintf(t, sizeof t, "%05d:%058d", i, i);  // 64 bytes
        texts.emplace_back(t, 64);
        burst += qb::user_frame("sender", "*", texts.back());
    }
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(sender.send(burst));
    int got = 0;
    // A bound for a slow machine; the time taken is printed.
    for (; got < BURST; got++) {
        auto f = listener.recv_frame(5000);
        if (!f) break;
        ASSERT_EQ(*f, qb::delivery_frame(texts[static_cast<size_t>(got)])) << got;
    }
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    printf("burst of %d broadcasts reached the listener in %.1f ms\n", got, ms);
    EXPECT_EQ(got, BURST);
    // The sender is among the recipients of its broadcasts.
    for (int i = 0; i < BURST; i++) {
        auto f = sender.recv_frame(5000);
        ASSERT_TRUE(f.has_value()) << i;
        ASSERT_EQ(*f, qb::delivery_frame(texts[static_cast<size_t>(i)]));
    }
    EXPECT_EQ(d.stop(), 0);
}

TEST(Delivery, QueueBoundClosesOnlyTheOverfullRecipient) {
    // The smallest bound the daemon takes: the largest frame and its prefix.
    const int maxmsg = 1000, bound = maxmsg + 165;
    Daemon d;
    d.write_conf(qbt::conf_without_banlist(
        d,
        "maxmsgsize " + std::to_string(maxmsg) + "\nmaxsendqueue " + std::to_string(bound) + "\n"));
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn slow = named_user(d, "slow");
    qb::Conn other = named_user(d, "other");
    qb::Conn sender = named_user(d, "sender");
    // Messages to a user that never reads: once the socket buffers are full
    // its queue passes the bound. Far more bytes than loopback buffers hold.
    const int most = 40000;
    bool closed = false;
    for (int i = 0; i < most && !closed; i++) {
        ASSERT_TRUE(sender.send(qb::user_frame("sender", "slow", std::string(900, 's'))));
        if (i % 200 == 199) closed = overflow_line_count(d, "slow", bound) > 0;
    }
    EXPECT_TRUE(slow.wait_closed(5000));
    EXPECT_TRUE(wait_overflow_line(d, "slow", bound)) << d.log();
    EXPECT_NE(wait_line(d, "INFO: Close connection for slow (reason: send queue overflow)"), -1);
    // The others go on as before.
    sender.send(qb::user_frame("sender", "other", std::string(900, 'o')));
    auto f = other.recv_frame(5000);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(*f, qb::delivery_frame(std::string(900, 'o')));
    EXPECT_EQ(overflow_line_count(d, "other", bound), 0);
    EXPECT_EQ(d.stop(), 0);
}

/** The descriptor limit for process pid that leaves exactly `room` numbers
 *  free below it: a new descriptor takes the lowest free number, and the
 *  limit bounds the numbers, not their count. 0 if the table cannot be read. */
rlim_t limit_leaving(pid_t pid, int room) {
    const std::set<int> used = qbt::proc_fd_numbers(pid);
    if (used.empty()) return 0;
    int n = 0;
    for (int free = 0;; n++) {
        bool taken = used.count(n) != 0;
        if (!taken && free == room) return n;
        if (!taken) free++;
    }
}

TEST(Admission, LackOfDescriptorsPassesWithoutSpinning) {
    Daemon d;
    d.write_conf(qbt::conf_without_banlist(d));
    ASSERT_TRUE(d.start()) << d.log();
    // Room for two more served connections.
    constexpr int ROOM = 2;
    rlim_t limit = limit_leaving(d.pid(), ROOM * qbt::DAEMON_DESCRIPTORS_PER_CONNECTION);
    ASSERT_GT(limit, 0u);
    struct rlimit rl = {limit, limit};
    ASSERT_EQ(prlimit(d.pid(), RLIMIT_NOFILE, &rl, nullptr), 0);

    std::vector<qb::Conn> served;
    for (int i = 0; i < ROOM; i++) served.push_back(named_user(d, "u" + std::to_string(i)));
    int port = 0;
    qb::Conn pending = qbt::connect_from("127.0.0.1", d.userport, &port);
    ASSERT_TRUE(pending.ok());
    const std::string failed = "ERROR: Can't accept client connection (1): Too many open files";
    ASSERT_NE(wait_line(d, failed), -1) << d.log();
    auto start = std::chrono::steady_clock::now();
    usleep(300 * 1000);
    EXPECT_TRUE(d.running());
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Retried after a pause, not in a busy loop (a loop logs thousands).
    int retries = qbt::line_count(d, failed);
    printf("%d accept failures logged in %.0f ms\n", retries, ms);
    EXPECT_LE(retries, static_cast<int>(ms / 50) + 5);

    // A served connection goes: the pending one is admitted and served.
    served.pop_back();
    ASSERT_NE(wait_line(d, qbt::admitted_line(1, "127.0.0.1", port)), -1) << d.log();
    pending.send(qb::user_frame("late", "late", "in"));
    auto f = pending.recv_frame(5000);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(*f, qb::delivery_frame("in"));
    EXPECT_EQ(d.stop(), 0);
}

TEST(Admission, TheBanCheckNeedsNoDescriptor) {
    Daemon d;
    d.write_conf(d.default_conf());
    qbt::write_file(d.ban_path(), "127.0.0.9\n");
    ASSERT_TRUE(d.start()) << d.log();
    // Two served connections, then one number left: the accept takes it, and
    // the check, made in memory, needs no other.
    constexpr int ROOM = 2;
    rlim_t limit = limit_leaving(d.pid(), ROOM * qbt::DAEMON_DESCRIPTORS_PER_CONNECTION + 1);
    ASSERT_GT(limit, 0u);
    struct rlimit rl = {limit, limit};
    ASSERT_EQ(prlimit(d.pid(), RLIMIT_NOFILE, &rl, nullptr), 0);
    std::vector<qb::Conn> served;
    for (int i = 0; i < ROOM; i++) served.push_back(named_user(d, "u" + std::to_string(i)));

    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        size_t from = d.log().size();
        qb::Conn banned = qbt::connect_from("127.0.0.9", d.userport);
        ASSERT_TRUE(banned.ok());
        EXPECT_TRUE(banned.wait_closed(5000));
        EXPECT_TRUE(d.wait_log("INFO: Address 127.0.0.9 is in banlist. Access Denied", 5000, from))
            << d.log();
    }
    EXPECT_EQ(qbt::read_file(d.ban_path()), "127.0.0.9\n");  // left as it was
    EXPECT_EQ(d.log_count("ERROR"), 0) << d.log();
    EXPECT_TRUE(d.running());

    // Once descriptors are free again, the next peer is served.
    served.pop_back();
    ASSERT_NE(wait_line(d, "INFO: Close connection for u1 (reason: no data)"), -1);
    qb::Conn later = d.user_conn();
    later.send(qb::user_frame("later", "later", "in"));
    auto f = later.recv_frame(5000);
    ASSERT_TRUE(f.has_value()) << d.log();
    EXPECT_EQ(*f, qb::delivery_frame("in"));
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace
