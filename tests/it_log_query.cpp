// The LOG query as an administrative peer meets it: the last lines of the
// log file as it stands on disk, optionally only those that contain a text,
// and CLEAR, which empties the file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"
#include "it_lines.h"
#include "query_reply.h"

using namespace std::string_literals;
using qbq::ask;
using qbq::query;
using qbq::WAIT_MS;
using qbt::Daemon;

namespace {

void start(Daemon &d, const std::string &extra = "") {
    d.write_conf(d.default_conf(extra));
    ASSERT_TRUE(d.start()) << d.log();
}

/** The last n lines of text that contain filter, each with its line end. */
std::string last_lines(const std::string &text, size_t n, const std::string &filter = "") {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(at, end - at);
        if (line.find(filter) != std::string::npos) lines.push_back(line);
        at = end;
    }
    std::string out;
    for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); i++) out += lines[i];
    return out;
}

/** The newest lines of text that contain filter, at most n of them and at
 *  most bound bytes: the first matching line that does not fit ends them. */
std::string newest_within(const std::string &text, size_t n, size_t bound,
                          const std::string &filter = "") {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    std::string out;
    size_t taken = 0;
    for (size_t i = lines.size(); i-- > 0 && taken < n;) {
        if (lines[i].find(filter) == std::string::npos) continue;
        if (out.size() + lines[i].size() > bound) break;
        out.insert(0, lines[i]);
        taken++;
    }
    return out;
}

}  // namespace

TEST(LogQuery, ListsTheLastLinesOfTheFileOnDisk) {
    Daemon d;
    start(d);
    qb::Conn admin = d.login(qbq::ADMIN);
    ASSERT_EQ(ask(d, admin, "CLIST"), "");
    // The connection's opening lines are written a moment after its login.
    ASSERT_TRUE(d.wait_log("INFO: Server information discovered: " + qbq::ADMIN + "\n")) << d.log();
    // The daemon appends to its log, so the file written here is what a
    // listing reads, and no line of the daemon's comes in between.
    const std::string text =
        "l1 apple\nl2 banana\nl3 apple pie\nl4 cherry\nl5 Apple\nl6 pie\x01 crust\nl7 kiwi\n";
    qbt::write_file(d.log_path(), text);

    struct Case {
        const char *what;
        std::string payload;
        std::string listing;
    };
    const Case cases[] = {
        {"more than there are", "100", text},
        {"zero", "0", ""},
        {"the last two", "2", "l6 pie\x01 crust\nl7 kiwi\n"},
        {"blanks and a sign", " \t+2", "l6 pie\x01 crust\nl7 kiwi\n"},
        {"digits then text", "1xyz", "l7 kiwi\n"},
        {"a count larger than any number", "99999999999999999999999", text},
        {"negative", "-3", ""},
        {"no number", "abc", ""},
        {"empty payload", "", ""},
        {"CLEAR with a line end is no CLEAR", "CLEAR\n", ""},
        {"a last NUL is no filter", "2\0"s, "l6 pie\x01 crust\nl7 kiwi\n"},
        {"filter", "5\0apple"s, "l1 apple\nl3 apple pie\n"},
        {"filter, newest last", "1\0apple"s, "l3 apple pie\n"},
        {"filter counts case", "5\0Apple"s, "l5 Apple\n"},
        {"filter ends at its NUL", "5\0pie\0ignored"s, "l3 apple pie\nl6 pie\x01 crust\n"},
        {"filter with a control byte", "5\0\x01"s, "l6 pie\x01 crust\n"},
        {"empty filter selects every line", "3\0\0\0"s, "l5 Apple\nl6 pie\x01 crust\nl7 kiwi\n"},
        {"filter nobody has", "5\0plum"s, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ask(d, admin, "LOG", c.payload), c.listing);
    }
    EXPECT_EQ(qbt::read_file(d.log_path()), text) << "a query changed the log";

    // A last line that has no line end yet is listed as it stands.
    qbt::write_file(d.log_path(), text + "l8 half");
    EXPECT_EQ(ask(d, admin, "LOG", "2"), "l7 kiwi\nl8 half");
    EXPECT_EQ(ask(d, admin, "LOG", "3\0half"s), "l8 half");
    EXPECT_EQ(d.stop(), 0);
}

TEST(LogQuery, LargeLogIsListedWholeAcrossReadBlocks) {
    Daemon d;
    // A reply is asked for and sent whole: the send queue bound, far below
    // the listing's size here, does not cut off the asking connection.
    start(d, "maxsendqueue 65536\n");
    qb::Conn admin = d.login(qbq::ADMIN);
    ASSERT_EQ(ask(d, admin, "CLIST"), "");
    // The connection's opening lines are written a moment after its login.
    ASSERT_TRUE(d.wait_log("INFO: Server information discovered: " + qbq::ADMIN + "\n")) << d.log();
    // Lines of many lengths, one of them longer than a whole read block, so
    // that lines straddle the blocks in which the file is read backwards.
    std::string text;
    for (int i = 0; i < 6000; i++) {
        text += "line " + std::to_string(i) + std::string(static_cast<size_t>(i % 97), 'x');
        if (i % 50 == 0) text += " needle";
        text += "\n";
        if (i == 3000) text += std::string(200000, 'y') + " needle\n";
    }
    ASSERT_GT(text.size(), 4u * 65536);
    qbt::write_file(d.log_path(), text);

    struct Case {
        std::string payload;
        size_t n;
        std::string filter;
    };
    const Case cases[] = {
        {"3", 3, ""},
        {"3100", 3100, ""},
        {"100000", 100000, ""},
        {"63\0needle"s, 63, "needle"},
        {"1000\0needle"s, 1000, "needle"},
        {"2\0y needle"s, 2, "y needle"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payload);
        std::string want = last_lines(text, c.n, c.filter);
        ASSERT_FALSE(want.empty());
        EXPECT_TRUE(ask(d, admin, "LOG", c.payload) == want) << "listing differs";
    }
    EXPECT_EQ(d.stop(), 0);
}

TEST(LogQuery, ClearEmptiesTheLog) {
    Daemon d;
    start(d);
    qb::Conn admin = d.login(qbq::ADMIN);
    ASSERT_EQ(ask(d, admin, "CLIST"), "");
    // The connection's opening lines are written a moment after its login.
    ASSERT_TRUE(d.wait_log("INFO: Server information discovered: " + qbq::ADMIN + "\n")) << d.log();
    ASSERT_NE(d.log().find("Server started successfully"), std::string::npos);

    struct Case {
        const char *what;
        std::string payload;
    };
    const Case cases[] = {{"plain", "CLEAR"}, {"with a NUL and more", "CLEAR\0tail"s}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qbt::write_file(d.log_path(), "old line\n");
        admin.send(query("LOG", c.payload));
        // CLEAR does not reply: the next reply is the listing after it.
        EXPECT_EQ(ask(d, admin, "LOG", "100"), "");
        EXPECT_EQ(qbt::read_file(d.log_path()), "");
    }

    // The daemon's next lines start the emptied file, and a listing shows
    // only them.
    qb::Conn s = d.server_conn();
    ASSERT_TRUE(s.send(query("CLIST")));
    ASSERT_NE(qbt::wait_line(d, "WARN: non-login message from unidentified server"), -1) << d.log();
    std::string now = d.log();
    EXPECT_EQ(now.find("Server started successfully"), std::string::npos);
    EXPECT_EQ(ask(d, admin, "LOG", "100"), now);
    EXPECT_EQ(d.stop(), 0);
}

TEST(LogQuery, ReplyHoldsTheNewestMatchingLinesThatFitTheBound) {
    /** maxlogreply of the test daemon, in bytes. */
    constexpr size_t BOUND = 1000;
    /** The block in which the daemon reads its log backwards, in bytes. */
    constexpr size_t BLOCK = 65536;
    Daemon d;
    start(d, "maxlogreply " + std::to_string(BOUND) + "\n");
    qb::Conn admin = d.login(qbq::ADMIN);
    ASSERT_EQ(ask(d, admin, "CLIST"), "");
    // The connection's opening lines are written a moment after its login.
    ASSERT_TRUE(d.wait_log("INFO: Server information discovered: " + qbq::ADMIN + "\n")) << d.log();

    // Short lines, then a long line without the filter text, then a long
    // line whose filter text straddles two read blocks, then short lines.
    std::string shorts_old, shorts_new;
    for (int i = 0; i < 100; i++) shorts_old += "old " + std::to_string(i) + " tag\n";
    // Listed only if a listing wrongly went on past the long needle line.
    shorts_old += "old needle\n";
    for (int i = 0; i < 100; i++) shorts_new += "new " + std::to_string(i) + " tag\n";
    const std::string plain_long = std::string(3 * BLOCK, 'p') + " tag\n";
    std::string needle_long = std::string(3 * BLOCK, 'q') + "\n";
    std::string text = shorts_old + plain_long + needle_long + shorts_new;
    // The blocks are counted from the end of the file: put "needle" across
    // the second boundary, which lies inside needle_long.
    size_t boundary = text.size() - 2 * BLOCK;
    size_t long_at = shorts_old.size() + plain_long.size();
    ASSERT_GT(boundary, long_at + 3);
    ASSERT_LT(boundary, long_at + needle_long.size() - 4);
    text.replace(boundary - 3, 6, "needle");
    qbt::write_file(d.log_path(), text);

    struct Case {
        const char *what;
        std::string payload;
        std::string listing;
    };
    const Case cases[] = {
        {"the newest lines within the bound", "100000", newest_within(text, 100000, BOUND)},
        {"fewer lines asked for than fit", "3", last_lines(shorts_new, 3)},
        // The long needle line matches and cannot fit: it ends the listing,
        // and nothing older than it is listed.
        {"a matching line too long for the bound ends the listing", "100\0needle"s, ""},
        // The long plain line has no "old 9" and is passed over.
        {"filter over long lines", "100000\0old 9"s, last_lines(shorts_old, 11, "old 9")},
        {"newer lines, then two long lines passed over", "100000\0new 9"s,
         last_lines(shorts_new, 11, "new 9")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string got = ask(d, admin, "LOG", c.payload);
        EXPECT_LE(got.size(), BOUND);
        EXPECT_FALSE(c.listing.empty() && c.payload.find('\0') == std::string::npos);
        EXPECT_TRUE(got == c.listing) << got.size() << " bytes: " << got.substr(0, 80);
    }
    // The listing that stopped at the bound: one line more would not fit.
    std::string newest = newest_within(text, 100000, BOUND);
    EXPECT_GT(last_lines(text, std::count(newest.begin(), newest.end(), '\n') + 1).size(), BOUND);
    EXPECT_GT(newest.size(), BOUND / 2);
    // The same file behind a short needle line: that line is listed and the
    // long one still ends the listing.
    qbt::write_file(d.log_path(), text + "x needle\n");
    EXPECT_EQ(ask(d, admin, "LOG", "5\0needle"s), "x needle\n");
    EXPECT_EQ(d.stop(), 0);
}
