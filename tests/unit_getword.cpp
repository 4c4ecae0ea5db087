// The configuration word reader: what each call returns for a given file
// text, its read failure and its warning for a word that is too long.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "quelbyserv.h"
#include "unit_stream.h"

namespace {

/** Fills the word buffer before each call, so that the bytes getword wrote
 *  can be told apart; no case uses this byte. */
constexpr char UNWRITTEN = '\x01';
/** Calls made on one text at most; every case ends well before. */
constexpr int MAX_CALLS = 32;

/** One call's outcome: result, stored word (with its NUL bytes), flag. */
struct step {
    // The value getword returned: 1 for a word, 0 at the end of the text, -1 for a read failure.
    int result;
    // Empty both for an empty quoted word and for a clean end, so only the result tells the two
    // apart.
    std::string word;
    int newline;
    // Lets a whole vector of steps be compared in one EXPECT_EQ, flags and final step included.
    bool operator==(const step &) const = default;
};

// googletest prints the steps of a failed comparison through this operator and finds it by
// argument-dependent lookup, so it has to stay in the namespace of step.
std::ostream &operator<<(std::ostream &os, const step &s) {
    os << "{" << s.result << ", \"";
    // The unsigned type matters for bytes above 127: as a negative char, 0xe9 would be widened to
    // ffffffe9 by the format below and cut off by the small buffer.
    for (unsigned char c : s.word) {
        if (c < 32 || c > 126) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            os << hex;
        } else {
            os << c;
        }
    }
    return os << "\", " << s.newline << "}";
}

/** One call. For result 1 the word is what lies before its terminating
 *  NUL, the last NUL in the buffer; for result 0 the buffer must be left
 *  alone, and "<written>" shows that it was not. */
step read_step(FILE *f, const char *filename = "test.conf") {
    // The 16 spare bytes are searched too, so a word stored slightly too long shows up as a longer
    // word in the comparison.
    char word[GETWORD_MAX + 16];
    memset(word, UNWRITTEN, sizeof word);
    // No case expects -1, so a call that fails to set the flag cannot pass as 0.
    int newline = -1;
    int r = getword(f, word, &newline, filename);
    std::string text;
    if (r == 1) {
        // Searching from the back keeps NUL bytes that belong to the word. For the escape \0x the
        // buffer starts 00 78 00 01, the last NUL is at index 2 and the word is the two bytes 00
        // 78; strlen would give 0. This relies on the filler byte not being NUL.
        const char *end = static_cast<const char *>(memrchr(word, '\0', sizeof word));
        text = end ? std::string(word, end - word) : "<no NUL>";
    } else if (r == 0) {
        for (char c : word) {
            if (c != UNWRITTEN) text = "<written>";
        }
    }
    // After a failure (-1) the text stays empty whatever the buffer holds, so what getword left
    // there is not checked.
    return {r, text, newline};
}

/** Every call on text up to and including the first that is not 1. */
std::vector<step> read_all(const std::string &text) {
    FILE *f = unit_stream::open_text(text);
    std::vector<step> steps;
    // An empty vector matches no case, since every expectation ends with at least one step, so a
    // stream that did not open fails the test.
    if (!f) return steps;
    for (int i = 0; i < MAX_CALLS; i++) {
        // Stored before the result is tested, so the closing step and its newline flag are
        // compared as well.
        steps.push_back(read_step(f));
        if (steps.back().result != 1) break;
    }
    fclose(f);
    return steps;
}

struct word_case {
    const char *what;
    std::string text;
    std::vector<step> expect;
};

// The flag tells of a line break skipped before the word or the end, not after it: "port\n" gives
// port with 0, then the end with 1.
TEST(GetWord, WordsAndNewlineFlags) {
    using namespace std::string_literals;
    // Octal escapes take at most three digits and hexadecimal ones at most two: \1014 is byte 65
    // (A) followed by 4, and \x414 likewise. \777 is 511, of which the low eight bits, 255,
    // remain. Expected words with a NUL inside need the s suffix, or the literal would end at that
    // NUL.
    const word_case cases[] = {
        {"empty file", "", {{0, "", 0}}},
        {"word on the first line", "port", {{1, "port", 0}, {0, "", 0}}},
        {"empty line before", "\nport\n", {{1, "port", 1}, {0, "", 1}}},
        {"comment line before", "# note\nport", {{1, "port", 1}, {0, "", 0}}},
        {"leading blanks are no line break", "  \t port", {{1, "port", 0}, {0, "", 0}}},
        {"all white space kinds",
         "a\tb\r\v\fc\nd",
         {{1, "a", 0}, {1, "b", 0}, {1, "c", 0}, {1, "d", 1}, {0, "", 0}}},
        {"semicolon inside a word", "abc;def", {{1, "abc;def", 0}, {0, "", 0}}},
        {"semicolon after a blank starts a comment",
         "abc ;def x\ny",
         {{1, "abc", 0}, {1, "y", 1}, {0, "", 0}}},
        {"hash sign ends a word and starts a comment",
         "abc#def\ny",
         {{1, "abc", 0}, {1, "y", 1}, {0, "", 0}}},
        {"double quotes keep blanks, hash, semicolon",
         "\"a b#d;e\"",
         {{1, "a b#d;e", 0}, {0, "", 0}}},
        {"single quotes, then an unquoted word with a quote",
         "'it's'",
         {{1, "it", 0}, {1, "s'", 0}, {0, "", 0}}},
        {"other quote inside quotes", "\"it's\"", {{1, "it's", 0}, {0, "", 0}}},
        {"quote inside an unquoted word", "ab\"cd", {{1, "ab\"cd", 0}, {0, "", 0}}},
        {"newline inside quotes is no line break",
         "\"a\nb\" c",
         {{1, "a\nb", 0}, {1, "c", 0}, {0, "", 0}}},
        {"empty quoted word", "\"\"", {{1, "", 0}, {0, "", 0}}},
        {"lone quote at the end", "\"", {{0, "", 0}}},
        {"unterminated quote", "\"ab", {{1, "ab", 0}, {0, "", 0}}},
        {"escaped closing quote", "\"a\\\"b\"", {{1, "a\"b", 0}, {0, "", 0}}},
        {"continuation inside a word", "ab\\\ncd", {{1, "abcd", 0}, {0, "", 0}}},
        {"continuation between words", "x \\\n y", {{1, "x", 0}, {1, "y", 0}, {0, "", 0}}},
        {"continuation before the first word", "\\\nport", {{1, "port", 0}, {0, "", 0}}},
        {"comment ending in a backslash", "# note \\\nport", {{1, "port", 1}, {0, "", 0}}},
        {"quotes and escapes in a comment are ignored",
         "x ;\"a \\\" 'b\ny",
         {{1, "x", 0}, {1, "y", 1}, {0, "", 0}}},
        {"simple escapes", "\\a\\b\\f\\n\\r\\s\\t", {{1, "\a\b\f\n\r \t", 0}, {0, "", 0}}},
        {"blank escape in an unquoted word", "a\\sb", {{1, "a b", 0}, {0, "", 0}}},
        {"other escaped characters stand for themselves",
         "\\q\\\\\\#\\;\\ x",
         {{1, "q\\#; x", 0}, {0, "", 0}}},
        {"escaped quote starts an unquoted word",
         "\\\"ab c\"",
         {{1, "\"ab", 0}, {1, "c\"", 0}, {0, "", 0}}},
        {"escaped hash sign starts a word", "\\#a", {{1, "#a", 0}, {0, "", 0}}},
        {"octal escapes",
         "\\101 \\1014 \\777 \\8 \\0x",
         {{1, "A", 0}, {1, "A4", 0}, {1, "\xff", 0}, {1, "8", 0}, {1, "\0x"s, 0}, {0, "", 0}}},
        {"hexadecimal escapes",
         "\\x41 \\x4a \\x4A \\x414 \\x4g \\xz \\xff",
         {{1, "A", 0},
          {1, "J", 0},
          {1, "J", 0},
          {1, "A4", 0},
          {1, "\x04g", 0},
          {1, "\0z"s, 0},
          {1, "\xff", 0},
          {0, "", 0}}},
        {"escapes in a quoted word", "'\\x41\\s\\101'", {{1, "A A", 0}, {0, "", 0}}},
        {"backslash at the end is dropped", "ab\\", {{1, "ab", 0}, {0, "", 0}}},
        {"lone backslash at the end", "\\", {{0, "", 0}}},
        {"newline at the end counts for the end", "port\n", {{1, "port", 0}, {0, "", 1}}},
        {"bytes above 127 are ordinary", "\xe9t\xe9", {{1, "\xe9t\xe9", 0}, {0, "", 0}}},
    };
    // One capture spans the whole table, so a warning printed for any of these texts fails the
    // test.
    testing::internal::CaptureStderr();
    for (const word_case &c : cases) {
        EXPECT_EQ(read_all(c.text), c.expect) << c.what;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A failure discards the word being read: in "\nport 81" the first call returns port, the second
// has begun 81 when the stream fails and returns -1.
TEST(GetWord, ReadFailureReportsTheErrorEvenInsideAWord) {
    struct failure_case {
        std::string text;  // read before the failure
        int err;           // errno the stream leaves; 0 must become EIO
        std::vector<step> expect;
    };
    const failure_case cases[] = {
        {"", EBADMSG, {{-1, "", 0}}},
        {"\nport 81", EBADMSG, {{1, "port", 1}, {-1, "", 0}}},
        {"\"half a quoted", 0, {{-1, "", 0}}},
    };
    for (const failure_case &c : cases) {
        FILE *f = unit_stream::open_text(c.text, true, c.err);
        // Checked before the capture starts, because a failed ASSERT returns at once and would
        // leave stderr captured.
        ASSERT_NE(f, nullptr);
        std::vector<step> steps;
        testing::internal::CaptureStderr();
        // The name differs from read_step's default, so the message can only match if getword uses
        // its argument.
        for (size_t i = 0; i < c.expect.size(); i++) steps.push_back(read_step(f, "my.conf"));
        std::string err = testing::internal::GetCapturedStderr();
        fclose(f);
        EXPECT_EQ(steps, c.expect) << c.text;
        // The text must match in full, so the successful call before a failure may print nothing.
        EXPECT_EQ(err, "Error reading my.conf: " + errtext(c.err ? c.err : EIO)) << c.text;
    }
}

TEST(GetWord, LongWordIsCutWithAWarning) {
    const std::string digits = "0123456789";
    std::string exact;
    while (exact.size() < GETWORD_MAX - 1) exact += digits[exact.size() % 10];
    // One byte more than fits beside the terminating NUL. The X differs from the digits, so it
    // would be seen if it were stored or returned as a word of its own.
    const std::string longer = exact + "X";
    const std::string huge = std::string(5000, 'z');
    const std::string warning_exact = "";
    // The warning quotes the first 20 characters of the word.
    const std::string warning_long =
        "warning: word in file test.conf too long (01234567890123456789...)";
    const std::string warning_huge =
        "warning: word in file test.conf too long (zzzzzzzzzzzzzzzzzzzz...)";

    struct long_case {
        std::string text;
        std::vector<step> expect;
        std::string warning;
    };
    // The word after the long one proves that the excess was read and dropped, in the quoted case
    // together with the closing quote.
    const long_case cases[] = {
        {exact + " next", {{1, exact, 0}, {1, "next", 0}, {0, "", 0}}, warning_exact},
        {longer + " next", {{1, exact, 0}, {1, "next", 0}, {0, "", 0}}, warning_long},
        {"\"" + longer + "\"\nnext", {{1, exact, 0}, {1, "next", 1}, {0, "", 0}}, warning_long},
        {huge + "\nnext",
         {{1, huge.substr(0, GETWORD_MAX - 1), 0}, {1, "next", 1}, {0, "", 0}},
         warning_huge},
    };
    for (const long_case &c : cases) {
        // Captured anew for each text, so every case must give exactly its own warning, once.
        testing::internal::CaptureStderr();
        std::vector<step> steps = read_all(c.text);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning) << c.text.substr(0, 30);
        EXPECT_EQ(steps, c.expect) << c.text.substr(0, 30);
    }
}

}  // namespace
