// Connections as users meet them: frames in pieces and together, the close
// lines, prompt delivery of a burst and the send queue bound. (Bad lengths:
// it_hostile_lengths.cpp; an accept that fails for want of descriptors:
// it_hostile_descriptors.cpp.)
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "it_lines.h"

namespace {

using namespace std::string_literals;
using qbt::Daemon;
using qbt::line_at;
using qbt::wait_line;

/** A user connection named by a first frame to nobody. */
qb::Conn named_user(const Daemon &d, const std::string &name) {
    qb::Conn c = d.user_conn();
    c.send(qb::user_frame(name, "-", ""));
    EXPECT_NE(wait_line(d, "INFO: User information discovered: " + name), -1) << d.log();
    return c;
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

}  // namespace
