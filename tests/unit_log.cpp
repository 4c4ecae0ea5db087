// The log file: the layout of a line, append mode, silence while no log is
// open, and whole lines from many threads writing at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "quelbyserv.h"

namespace {

/** Characters of the ctime text at the start of every line. */
constexpr size_t TIME_TEXT_LENGTH = 24;

/** The number in the two digits at text[i], or -1. */
int two_digits(const std::string &text, size_t i) {
    auto d = [&](size_t k) { return text[k] >= '0' && text[k] <= '9'; };
    return d(i) && d(i + 1) ? (text[i] - '0') * 10 + (text[i + 1] - '0') : -1;
}

/** True when text starts with a time in the ctime layout, "Www Mmm dd
 *  hh:mm:ss yyyy", a blank standing for the leading zero of the day. */
bool starts_with_time_text(const std::string &text) {
    if (text.size() < TIME_TEXT_LENGTH) return false;
    const std::string days = "SunMonTueWedThuFriSat";
    const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    auto listed = [&](const std::string &list, size_t at) {
        for (size_t i = 0; i < list.size(); i += 3) {
            if (text.compare(at, 3, list, i, 3) == 0) return true;
        }
        return false;
    };
    int day = text[8] == ' ' ? (text[9] >= '1' && text[9] <= '9' ? text[9] - '0' : -1)
                             : (text[8] == '0' ? -1 : two_digits(text, 8));
    int hour = two_digits(text, 11), minute = two_digits(text, 14), second = two_digits(text, 17);
    return listed(days, 0) && text[3] == ' ' && listed(months, 4) && text[7] == ' ' && day >= 1 &&
           day <= 31 && text[10] == ' ' && hour >= 0 && hour <= 23 && text[13] == ':' &&
           minute >= 0 && minute <= 59 && text[16] == ':' && second >= 0 && second <= 60 &&
           text[19] == ' ' && two_digits(text, 20) >= 0 && two_digits(text, 22) >= 0;
}

/** The lines of a log text without their time text; a line that does not
 *  start with one shows as "<no time> " and the line. */
std::vector<std::string> messages(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        out.push_back(starts_with_time_text(line) ? line.substr(TIME_TEXT_LENGTH)
                                                  : "<no time> " + line);
        if (end == std::string::npos) {
            out.back() += "<no newline>";
            break;
        }
        start = end + 1;
    }
    return out;
}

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

    // The newline inside the message is written as it is.
    EXPECT_TRUE(starts_with_time_text(text)) << text;
    ASSERT_GE(text.size(), TIME_TEXT_LENGTH);
    EXPECT_EQ(text.substr(TIME_TEXT_LENGTH), tag() + "INFO: hello 42 and two\nlines\n");

    // The time text is ctime's for a second while the call ran.
    bool matched = false;
    for (time_t t = before; t <= after && !matched; t++) {
        matched = text.compare(0, TIME_TEXT_LENGTH, ctime_text(t)) == 0;
    }
    EXPECT_TRUE(matched) << text;
}

TEST_F(Log, AppendsToExistingContentAndToAnEmptiedFile) {
    write_file(path, "earlier line\n");
    ASSERT_EQ(open_log(), 1);
    print2log("INFO: first");
    std::string text = read_file(path);
    ASSERT_EQ(text.compare(0, 13, "earlier line\n"), 0) << text;
    EXPECT_EQ(messages(text.substr(13)), std::vector<std::string>{tag() + "INFO: first"});

    // Another opener empties the file: the next line lands at its start.
    write_file(path, "");
    print2log("INFO: second");
    EXPECT_EQ(messages(read_file(path)), std::vector<std::string>{tag() + "INFO: second"});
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
    EXPECT_EQ(messages(read_file(path)), std::vector<std::string>{tag() + "INFO: while open"});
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

    const std::vector<std::string> lines = messages(read_file(path));
    const std::string prefix = tag() + "INFO: writer ";
    std::vector<std::vector<int>> seen(WRITERS, std::vector<int>(LINES_EACH, 0));
    int bad = 0;
    for (const std::string &line : lines) {
        int w = -1, i = -1, used = 0;
        bool ok = line.compare(0, prefix.size(), prefix) == 0 &&
                  sscanf(line.c_str() + prefix.size(), "%d line %d %n", &w, &i, &used) == 2 &&
                  w >= 0 && w < WRITERS && i >= 0 && i < LINES_EACH &&
                  line.substr(prefix.size() + used) == pad(w, i);
        if (!ok) {
            if (bad++ < 5) ADD_FAILURE() << "malformed line: " << line.substr(0, 80);
            continue;
        }
        seen[w][i]++;
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(lines.size(), static_cast<size_t>(WRITERS * LINES_EACH));
    int lost_or_doubled = 0;
    for (int w = 0; w < WRITERS; w++) {
        for (int i = 0; i < LINES_EACH; i++) lost_or_doubled += seen[w][i] != 1;
    }
    EXPECT_EQ(lost_or_doubled, 0);
}

/** Reads an escaped text back: "\\" is one backslash, "\xNN" one byte, and
 *  every other byte stands for itself. False when the text holds a backslash
 *  that starts neither form. */
bool unescape(const std::string &in, std::string *out) {
    auto hexval = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    out->clear();
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] != '\\') {
            *out += in[i];
        } else if (i + 1 < in.size() && in[i + 1] == '\\') {
            *out += '\\';
            i++;
        } else if (i + 3 < in.size() && in[i + 1] == 'x' && hexval(in[i + 2]) >= 0 &&
                   hexval(in[i + 3]) >= 0) {
            *out += static_cast<char>(hexval(in[i + 2]) * 16 + hexval(in[i + 3]));
            i += 3;
        } else {
            return false;
        }
    }
    return true;
}

TEST(LogEscape, EscapesControlsBackslashAndIllFormedUtf8) {
    using namespace std::string_literals;
    const struct {
        const char *what;
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text", "plain text", "plain text"},
        {"empty", "", ""},
        {"C0 controls", "a\nb\r\t", "a\\x0ab\\x0d\\x09"},
        {"NUL, unit separator, DEL", "\0\x1f\x7f"s, "\\x00\\x1f\\x7f"},
        {"backslash", "a\\b", "a\\\\b"},
        {"a typed escape is not a line feed", "\\x0a", "\\\\x0a"},
        {"a real line feed", "\n", "\\x0a"},
        {"two-byte UTF-8", "gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},
        {"three-byte UTF-8", "\xe2\x82\xac 5", "\xe2\x82\xac 5"},
        {"four-byte UTF-8", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"U+00A0, first after C1", "\xc2\xa0", "\xc2\xa0"},
        {"U+10FFFF, the last code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"UTF-8 C1 control U+0085", "\xc2\x85", "\\xc2\\x85"},
        {"UTF-8 C1 control U+009F", "\xc2\x9f", "\\xc2\\x9f"},
        {"U+0080", "\xc2\x80", "\\xc2\\x80"},
        {"line separator", "a\xe2\x80\xa8z", "a\\xe2\\x80\\xa8z"},
        {"paragraph separator", "\xe2\x80\xa9", "\\xe2\\x80\\xa9"},
        {"U+2027 passes", "\xe2\x80\xa7", "\xe2\x80\xa7"},
        {"left-to-right embedding U+202A", "\xe2\x80\xaa", "\\xe2\\x80\\xaa"},
        {"right-to-left override U+202E", "\xe2\x80\xae", "\\xe2\\x80\\xae"},
        {"U+202F passes", "\xe2\x80\xaf", "\xe2\x80\xaf"},
        {"isolate U+2066", "\xe2\x81\xa6", "\\xe2\\x81\\xa6"},
        {"pop isolate U+2069", "\xe2\x81\xa9", "\\xe2\\x81\\xa9"},
        {"U+2065 and U+206A pass", "\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x81\xa5\xe2\x81\xaa"},
        {"lone C1 byte", "\x85", "\\x85"},
        {"bytes that never start UTF-8", "\x80\xff ~", "\\x80\\xff ~"},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"overlong three-byte", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"cut sequence at the end", "ok\xe2\x82", "ok\\xe2\\x82"},
        {"cut sequence before ASCII", "\xe2\x82x", "\\xe2\\x82x"},
        {"bad third byte", "\xe2\x82\x41", "\\xe2\\x82A"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string got = log_escape(c.in.data(), c.in.size());
        EXPECT_EQ(got, c.out);
        // Every escaped text reads back as the bytes it came from.
        std::string back;
        EXPECT_TRUE(unescape(got, &back));
        EXPECT_EQ(back, c.in);
        EXPECT_LE(got.size(), 4 * c.in.size());
    }
    EXPECT_EQ(log_escape("x\ny"), "x\\x0ay");
    EXPECT_EQ(log_escape(nullptr), "");
}

}  // namespace

namespace {

TEST(LogGate, OneLineAnIntervalCountingTheRest) {
    // Each step: the clock reading, whether the line goes through, and the
    // note it then carries.
    struct Step {
        long long now_ms;
        int passes;
        const char *note;
    };
    const Step steps[] = {
        {5000, 1, ""},  // the first line goes through
        {5100, 0, ""},
        {5900, 0, ""},                             // held back within the second
        {6000, 1, " (2 more in the last 1 s)"},    // counts what it stands for
        {6001, 0, ""},                             // again held back
        {16000, 1, " (1 more in the last 10 s)"},  // a long quiet spell
        {17500, 1, ""},                            // nothing held back: no note
    };
    log_gate g;
    for (const Step &s : steps) {
        long held = -1;
        long long since = -1;
        int passes = log_gate_pass(&g, s.now_ms, 1000, &held, &since);
        EXPECT_EQ(passes, s.passes) << s.now_ms;
        if (passes) {
            EXPECT_EQ(log_gate_note(held, since), s.note) << s.now_ms;
        }
    }
}

}  // namespace

TEST(CountOf, OneTakesTheSingularEveryOtherCountThePlural) {
    const struct {
        size_t n;
        const char *text;
    } cases[] = {{0, "0 lines"}, {1, "1 line"}, {2, "2 lines"}, {1000000, "1000000 lines"}};
    for (const auto &c : cases) EXPECT_EQ(count_of(c.n, "line", "lines"), c.text);
    EXPECT_EQ(count_of(1, "address", "addresses"), "1 address");
}
