// it_hostile_lengths.cpp: headers whose length text gives no usable frame
// size are refused with a log line that shows the text, the connection is
// closed, and the daemon goes on relaying.
#include <gtest/gtest.h>

#include "it_hostile.h"
#include "it_lines.h"

namespace {

/** A header of text, its NUL and padding up to the judged 12 bytes. */
std::string header(const std::string &text) {
    std::string h = text;
    h += '\0';
    while (h.size() < 12) h += 'x';
    return h;
}

TEST(HostileLengths, UnusableLengthTextsCloseTheConnection) {
    qbt::Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start());
    // Negative, beyond an int, and a size whose total no longer fits one.
    for (const std::string text :
         {"-1", "-2147483648", "99999999999", "2147483647", "2147483646"}) {
        SCOPED_TRACE(text);
        qb::Conn c = d.user_conn();
        ASSERT_TRUE(c.ok());
        c.send(header(text));
        EXPECT_TRUE(c.wait_closed(qbr::WAIT_MS));
        EXPECT_NE(qbt::wait_line(
                      d, "ERROR: Unusable message length in header: '" + text + "'. Discarding"),
                  -1)
            << d.log();
    }
    EXPECT_EQ(qbt::line_count(d, "INFO: Close unidentified connection (reason: no reason)"), 5);
    EXPECT_TRUE(qbh::relays(d));
    EXPECT_EQ(d.stop(), 0);
}

TEST(HostileLengths, OversizedAndHeadlessFramesCloseTheConnection) {
    qbt::Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start());
    qb::Conn big = d.user_conn();
    big.send(header("8190"));
    EXPECT_TRUE(big.wait_closed(qbr::WAIT_MS));
    EXPECT_NE(qbt::wait_line(d, "ERROR: The message is very big: 8195 bytes. Discarding"), -1);
    qb::Conn headless = d.user_conn();
    headless.send("123456789012");
    EXPECT_TRUE(headless.wait_closed(qbr::WAIT_MS));
    EXPECT_NE(qbt::wait_line(d,
                             "INFO: Close unidentified connection (reason: no message length "
                             "in header)"),
              -1);
    EXPECT_TRUE(qbh::relays(d));
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace

namespace {

using namespace std::string_literals;

/** A user frame from `from` to "*" of exactly total bytes. */
std::string broadcast_of(const std::string &from, size_t total) {
    for (size_t digits = 1; digits < 10; digits++) {
        size_t body = total - digits - 1;
        size_t fixed = from.size() + 1 + 10;  // FORWARD, "*" and three NULs
        if (std::to_string(body).size() != digits || body < fixed) continue;
        return qb::user_frame(from, "*", std::string(body - fixed, 't'));
    }
    return {};
}

TEST(HostileLengths, TheLargestUserFramePassesALink) {
    // Two daemons with the same settings, joined by this test as the link.
    qbt::Daemon a, b;
    b.name = "beta";
    a.write_conf(a.default_conf());
    b.write_conf(b.default_conf());
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    qb::Conn sender = qbr::named_user(a, "sender");
    qb::Conn reader = qbr::named_user(b, "reader");
    qb::Conn to_a = qbr::peer(a, "link");
    qb::Conn to_b = qbr::peer(b, "link");

    const std::string frame = broadcast_of("sender", 8192);
    ASSERT_EQ(frame.size(), 8192u);
    ASSERT_TRUE(sender.send(frame));
    const std::string forwarded = qbr::next_frame(to_a);
    ASSERT_GT(forwarded.size(), 8192u);
    ASSERT_TRUE(to_b.send(forwarded));
    const std::string text = frame.substr(frame.find("\0*\0"s) + 3);
    EXPECT_EQ(qbr::next_frame(reader), qb::delivery_frame(text));
    EXPECT_FALSE(to_b.wait_closed(100));

    // The bound is the largest user frame behind the longest prefix (a
    // 127-byte origin name); one byte more closes the link.
    const std::string longest(127, 'o');
    const std::string inner = broadcast_of("x", 8192);
    const std::string at_bound = qb::server_frame(longest, qb::timestamp(), "FORWARD", inner);
    ASSERT_EQ(at_bound.size(), 8192u + 4 + 1 + 127 + 27);
    ASSERT_TRUE(to_b.send(at_bound));
    EXPECT_EQ(qbr::next_frame(reader), qb::delivery_frame(inner.substr(inner.find("\0*\0"s) + 3)));
    ASSERT_TRUE(to_b.send(qb::server_frame(longest, qb::timestamp(), "FORWARD", inner + "t")));
    EXPECT_TRUE(to_b.wait_closed(qbr::WAIT_MS));
    EXPECT_NE(qbt::wait_line(b, "ERROR: The message is very big: " +
                                    std::to_string(at_bound.size() + 1) + " bytes. Discarding"),
              -1)
        << b.log();
    EXPECT_EQ(a.stop(), 0);
    EXPECT_EQ(b.stop(), 0);
}

}  // namespace
