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
    for (const std::string text : {"-1", "-2147483648", "99999999999", "2147483647", "2147483646"}) {
        SCOPED_TRACE(text);
        qb::Conn c = d.user_conn();
        ASSERT_TRUE(c.ok());
        c.send(header(text));
        EXPECT_TRUE(c.wait_closed(qbr::WAIT_MS));
        EXPECT_NE(qbt::wait_line(d, "ERROR: Unusable message length in header: '" + text +
                                        "'. Discarding"),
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
    EXPECT_NE(qbt::wait_line(d, "INFO: Close unidentified connection (reason: no message length "
                                "in header)"),
              -1);
    EXPECT_TRUE(qbh::relays(d));
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace
