// The log file: the layout of a line, append mode, silence while no log is
// open, and whole lines from many threads writing at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "quelbyserv.h"

namespace {

/** Characters of the ctime text at the start of every line. */
constexpr size_t TIME_TEXT_LENGTH = 24;

/** The ctime layout: weekday, month, day padded with a blank, time, year. */
const char *const TIME_PATTERN =
    "(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    "( [1-9]|[12][0-9]|3[01]) ([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9] [0-9]{4}";

std::string read_file(const std::string &path) {
    std::string text;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

void write_file(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

std::string ctime_text(time_t t) {
    char buf[26];
    if (!ctime_r(&t, buf)) return "";
    return std::string(buf, TIME_TEXT_LENGTH);
}

std::string tag() { return " QuelbySrv[" + std::to_string(getpid()) + "]: "; }

/** A log path in a directory of its own; the log is closed afterwards. */
class Log : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qb-log-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/quelbysrvd.log";
        use_path(path);
    }
    void TearDown() override {
        close_log();
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    static void use_path(const std::string &p) {
        snprintf(OPT_LOGFILE, sizeof OPT_LOGFILE, "%s", p.c_str());
    }
    std::string dir, path;
};

TEST_F(Log, LineHoldsLocalTimePidAndMessage) {
    ASSERT_EQ(open_log(), 1);
    time_t before = time(nullptr);
    print2log("INFO: hello %d and %s", 42, "two\nlines");
    time_t after = time(nullptr);
    std::string text = read_file(path);  // flushed: no close needed

    const std::regex line(std::string(TIME_PATTERN) + " QuelbySrv\\[" +
                          std::to_string(getpid()) + "\\]: INFO: hello 42 and two\nlines\n");
    EXPECT_TRUE(std::regex_match(text, line)) << text;

    // The time text is ctime's for a second while the call ran.
    bool matched = false;
    for (time_t t = before; t <= after && !matched; t++) {
        matched = text.compare(0, TIME_TEXT_LENGTH, ctime_text(t)) == 0;
    }
    EXPECT_TRUE(matched) << text;
}

TEST_F(Log, SeverityHelpersPrefixTheirWord) {
    ASSERT_EQ(open_log(), 1);
    log_error("e%d", 1);
    log_warn("w%s", "2");
    log_info("i");
    close_log();
    const std::regex lines("(" + std::string(TIME_PATTERN) + " QuelbySrv\\[[0-9]+\\]: " +
                           "(ERROR: e1|WARN: w2|INFO: i)\n){3}");
    std::string text = read_file(path);
    EXPECT_TRUE(std::regex_match(text, lines)) << text;
    EXPECT_NE(text.find(tag() + "ERROR: e1\n"), std::string::npos) << text;
    EXPECT_NE(text.find(tag() + "WARN: w2\n"), std::string::npos) << text;
    EXPECT_NE(text.find(tag() + "INFO: i\n"), std::string::npos) << text;
}

TEST_F(Log, AppendsToExistingContentAndToAnEmptiedFile) {
    write_file(path, "earlier line\n");
    ASSERT_EQ(open_log(), 1);
    print2log("INFO: first");
    std::string text = read_file(path);
    ASSERT_EQ(text.compare(0, 13, "earlier line\n"), 0) << text;
    EXPECT_EQ(text.substr(13 + TIME_TEXT_LENGTH), tag() + "INFO: first\n");

    // Another opener empties the file: the next line lands at its start.
    write_file(path, "");
    print2log("INFO: second");
    text = read_file(path);
    ASSERT_GE(text.size(), TIME_TEXT_LENGTH);
    EXPECT_TRUE(std::regex_match(text.substr(0, TIME_TEXT_LENGTH), std::regex(TIME_PATTERN)))
        << text;
    EXPECT_EQ(text.substr(TIME_TEXT_LENGTH), tag() + "INFO: second\n");
}

TEST_F(Log, NothingIsWrittenWhileNoLogIsOpen) {
    testing::internal::CaptureStderr();
    close_log();
    print2log("INFO: before open");
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    ASSERT_EQ(open_log(), 1);
    print2log("INFO: while open");
    close_log();
    print2log("INFO: after close");
    close_log();  // a second close is harmless
    print2log("INFO: after the second close");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::string text = read_file(path);
    ASSERT_GE(text.size(), TIME_TEXT_LENGTH);
    EXPECT_EQ(text.substr(TIME_TEXT_LENGTH), tag() + "INFO: while open\n");
}

TEST_F(Log, OpenFailureGoesToStandardError) {
    const std::string missing = dir + "/no-such-dir/quelbysrvd.log";
    use_path(missing);
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_log(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error opening log file\n: " + errtext(ENOENT) + "\n");
    print2log("INFO: lost");  // no log open: dropped without harm
    EXPECT_NE(access(missing.c_str(), F_OK), 0);
}

TEST_F(Log, ConcurrentWritersEachWriteWholeLines) {
    // Lines of up to a few thousand bytes span the stream's buffer, so a
    // line that was not written as one unit would show up torn.
    constexpr int WRITERS = 8;
    constexpr int LINES_EACH = 200;
    constexpr int PAD_MAX = 3000;
    auto pad = [](int w, int i) {
        return std::string((w * LINES_EACH + i) * 37 % PAD_MAX + 1, static_cast<char>('a' + w));
    };

    ASSERT_EQ(open_log(), 1);
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; w++) {
        writers.emplace_back([w, &pad] {
            for (int i = 0; i < LINES_EACH; i++) {
                print2log("INFO: writer %d line %d %s", w, i, pad(w, i).c_str());
            }
        });
    }
    for (std::thread &t : writers) t.join();
    close_log();

    const std::string text = read_file(path);
    const std::regex time_text(TIME_PATTERN);
    const std::string prefix = tag() + "INFO: writer ";
    std::vector<std::vector<int>> seen(WRITERS, std::vector<int>(LINES_EACH, 0));
    size_t start = 0;
    int lines = 0, bad = 0;
    while (start < text.size() && bad < 5) {
        size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "last line has no newline";
        std::string line = text.substr(start, end - start);
        start = end + 1;
        lines++;
        int w = -1, i = -1, used = 0;
        bool ok = line.size() > TIME_TEXT_LENGTH + prefix.size() &&
                  std::regex_match(line.substr(0, TIME_TEXT_LENGTH), time_text) &&
                  line.compare(TIME_TEXT_LENGTH, prefix.size(), prefix) == 0 &&
                  sscanf(line.c_str() + TIME_TEXT_LENGTH + prefix.size(), "%d line %d %n", &w,
                         &i, &used) == 2 &&
                  w >= 0 && w < WRITERS && i >= 0 && i < LINES_EACH &&
                  line.substr(TIME_TEXT_LENGTH + prefix.size() + used) == pad(w, i);
        if (!ok) {
            bad++;
            ADD_FAILURE() << "malformed line: " << line.substr(0, 80);
            continue;
        }
        seen[w][i]++;
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(lines, WRITERS * LINES_EACH);
    int lost_or_doubled = 0;
    for (int w = 0; w < WRITERS; w++) {
        for (int i = 0; i < LINES_EACH; i++) lost_or_doubled += seen[w][i] != 1;
    }
    EXPECT_EQ(lost_or_doubled, 0);
}

TEST(LogEscape, ControlBytesBecomeHexEscapes) {
    using namespace std::string_literals;
    const std::pair<std::string, std::string> cases[] = {
        {"plain text", "plain text"},
        {"a\nb\r\t", "a\\x0ab\\x0d\\x09"},
        {"\0\x1f\x7f"s, "\\x00\\x1f\\x7f"},
        {"\x80\xff ~", "\x80\xff ~"},
        {"", ""},
    };
    for (const auto &[in, out] : cases) {
        EXPECT_EQ(log_escape(in.data(), in.size()), out) << in;
    }
    EXPECT_EQ(log_escape("x\ny"), "x\\x0ay");
    EXPECT_EQ(log_escape(nullptr), "");
}

}  // namespace
