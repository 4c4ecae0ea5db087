// it_hostile_lengths.cpp: frame lengths over TCP. A header whose length
// text gives no usable frame size, a header without one and a frame beyond
// the largest size are refused with a log line that shows what was wrong,
// the connection is closed, and the daemon goes on relaying; the largest
// frame passes, from a user and across a link.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "it_hostile.h"
#include "it_lines.h"

namespace {

using namespace std::string_literals;

/** Bytes of the header the daemon judges a length text by. */
constexpr size_t JUDGED_HEADER = 12;
/** The largest frame the test daemon takes, in bytes. */
constexpr size_t LARGEST_FRAME = 8192;

/** A header of text, its NUL and padding up to the judged 12 bytes. */
std::string header(const std::string &text) {
    std::string h = text;
    h += '\0';
    while (h.size() < JUDGED_HEADER) h += 'x';
    return h;
}

/** A user frame from `from` to `to` of exactly total bytes (total >= 16). */
std::string frame_of(const std::string &from, const std::string &to, size_t total) {
    for (size_t digits = 1; digits < 10; digits++) {
        size_t body = total - digits - 1;
        size_t fixed = from.size() + to.size() + 10;  // FORWARD and three NULs
        if (std::to_string(body).size() != digits || body < fixed) continue;
        return qb::user_frame(from, to, std::string(body - fixed, 't'));
    }
    return {};
}

TEST(HostileLengths, BadLengthsCloseTheConnectionWithTheirLine) {
    qbt::Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start());
    const char *UNIDENTIFIED = "INFO: Close unidentified connection (reason: no reason)";
    const char *HEADLESS =
        "INFO: Close unidentified connection (reason: no message length in header)";
    struct Case {
        const char *what;
        std::string bytes;
        std::string line;    // logged before the close, or empty
        std::string close;   // the close line
        bool named = false;  // sent by user "a" after its largest frame passed
    };
    auto unusable = [](const std::string &text) {
        return "ERROR: Unusable message length in header: '" + text + "'. Discarding";
    };
    const std::vector<Case> cases = {
        {"no NUL in twelve bytes", "abcdefghijkl", "", HEADLESS},
        {"twelve digits, no NUL", "123456789012", "", HEADLESS},
        {"negative, in a frame", "-40\0b\0FORWARD\0b\0"s, unusable("-40"), UNIDENTIFIED},
        {"negative", header("-1"), unusable("-1"), UNIDENTIFIED},
        {"the most negative int", header("-2147483648"), unusable("-2147483648"), UNIDENTIFIED},
        {"beyond an int", header("99999999999"), unusable("99999999999"), UNIDENTIFIED},
        {"beyond an int, unpadded", "99999999999\0"s, unusable("99999999999"), UNIDENTIFIED},
        // A size whose total (text, NUL and body) no longer fits an int.
        {"the largest int", header("2147483647"), unusable("2147483647"), UNIDENTIFIED},
        {"one below the largest int", header("2147483646"), unusable("2147483646"), UNIDENTIFIED},
        {"beyond the largest frame", header("8190"),
         "ERROR: The message is very big: 8195 bytes. Discarding", UNIDENTIFIED},
        {"one byte beyond the largest frame, named", frame_of("a", "a", LARGEST_FRAME + 1),
         "ERROR: The message is very big: 8193 bytes. Discarding",
         "INFO: Close connection for a (reason: no reason)", true},
    };
    int unidentified = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int before = static_cast<int>(qbt::log_lines(d).size());
        qb::Conn u = d.user_conn();
        ASSERT_TRUE(u.ok());
        if (c.named) {
            // A frame of exactly the largest size is taken: its sender gets
            // it back.
            std::string f = frame_of("a", "a", LARGEST_FRAME);
            ASSERT_EQ(f.size(), LARGEST_FRAME);
            u.send(f);
            EXPECT_EQ(qbr::next_frame(u),
                      qb::delivery_frame(f.substr(f.find("a\0FORWARD\0a\0"s) + 12)));
        }
        u.send(c.bytes);
        EXPECT_TRUE(u.wait_closed(qbr::WAIT_MS));
        int closed = qbt::wait_line(d, c.close, qbr::WAIT_MS, before);
        EXPECT_NE(closed, -1) << d.log();
        if (!c.line.empty()) {
            int at = qbt::line_at(d, c.line, before);
            EXPECT_NE(at, -1) << d.log();
            EXPECT_LT(at, closed);
        }
        unidentified += c.close == UNIDENTIFIED;
    }
    EXPECT_EQ(qbt::line_count(d, UNIDENTIFIED), unidentified);
    EXPECT_TRUE(qbh::relays(d));
    EXPECT_EQ(d.stop(), 0);
}

/** A user frame from `from` to "*" of exactly total bytes. */
std::string broadcast_of(const std::string &from, size_t total) {
    return frame_of(from, "*", total);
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
    // The link stays open: the next frame below crosses it.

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
