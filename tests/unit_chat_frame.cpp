// The frames of the chat protocol byte for byte: the MSG prefix, notices,
// the presence frames, and the split that takes a frame apart again, with
// the client side's reading of the same bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "qbclient.h"
#include "wire.h"

namespace {

using namespace std::string_literals;

const unsigned char *bytes_of(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

TEST(ChatFrame, LayoutsByteForByte) {
    std::string prefix;
    chat_msg_prefix(&prefix, "alice", "alpha", "*", 5);
    EXPECT_EQ(prefix + "hello", "23\0MSG\0alice\0alpha\0*\0hello"s);
    chat_msg_prefix(&prefix, "", "", "bob", 0);
    EXPECT_EQ(prefix, "10\0MSG\0\0\0bob\0"s);

    std::string_view one[] = {"alice"};
    EXPECT_EQ(chat_notice("inuse", one, 1), "19\0NOTICE\0inuse\0alice\0"s);
    std::string_view welcome[] = {"alice", "alpha", "8192"};
    EXPECT_EQ(chat_notice("welcome", welcome, 3), "32\0NOTICE\0welcome\0alice\0alpha\08192\0"s);
    std::string_view pair[] = {"alpha", "bob"};
    EXPECT_EQ(chat_frame(CHAT_JOIN, pair, 2, {}), "15\0JOIN\0alpha\0bob\0"s);
    EXPECT_EQ(chat_frame(CHAT_NAMES, nullptr, 0, {}), "6\0NAMES\0"s);
    // The client side writes the same bytes.
    EXPECT_EQ(qb::chat_msg_frame("alice", "alpha", "*", "hello"),
              "23\0MSG\0alice\0alpha\0*\0hello"s);
    EXPECT_EQ(qb::chat_notice_frame("inuse", {"alice"}), chat_notice("inuse", one, 1));
    EXPECT_EQ(qb::chat_fields_frame("JOIN", {"alpha", "bob"}), chat_frame(CHAT_JOIN, pair, 2, {}));
    EXPECT_EQ(qb::chat_hello("alice"), "21\0alice\0CHAT\0\0version 1"s);
    EXPECT_EQ(qb::chat_who("alice"), "16\0alice\0WHO\0\0names"s);
    // Even under an empty name both are longer than the header the daemon
    // waits for before it judges a frame (minheaderlength, 12 bytes).
    EXPECT_GE(qb::chat_hello("").size(), 12u);
    EXPECT_GE(qb::chat_who("").size(), 12u);
}

TEST(ChatFrame, SplitTakesWhatIsMadeAndRefusesTheRest) {
    struct Case {
        std::string frame;
        bool ok;
        std::string word;
        int count;
        std::string tail;
    };
    std::string names = "NAMES\0"s;
    for (int i = 0; i < 6; i++) names += "alpha\0u"s + std::to_string(i) + '\0';
    const Case cases[] = {
        {"23\0MSG\0alice\0alpha\0*\0hello"s, true, "MSG", 3, "hello"},
        {"17\0MSG\0a\0b\0c\0te\0xt\0\0"s, true, "MSG", 3, "te\0xt\0\0"s},  // NULs in a text
        {"10\0MSG\0\0\0bob\0"s, true, "MSG", 3, ""},
        {"19\0NOTICE\0inuse\0alice\0"s, true, "NOTICE", 2, ""},
        {"6\0NAMES\0"s, true, "NAMES", 0, ""},
        {std::to_string(names.size()) + '\0' + names, true, "NAMES", CHAT_FIELDS_MAX,
         "alpha\0u4\0alpha\0u5\0"s},
        {"8\0MSG\0a\0b\0"s, false, "", 0, ""},                    // a MSG short of its TO
        {"17\0NOTICE\0inuse\0alic"s, false, "", 0, ""},           // a field without its NUL
        {"22\0MSG\0alice\0alpha\0*\0hello"s, false, "", 0, ""},   // length one short
        {"24\0MSG\0alice\0alpha\0*\0hello"s, false, "", 0, ""},   // length one over
        {"+23\0MSG\0alice\0alpha\0*\0hello"s, false, "", 0, ""},  // not digits
        {"\0MSG\0"s, false, "", 0, ""},
        {"3\0MSG"s, false, "", 0, ""},  // no word NUL
        {"", false, "", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.frame);
        chat_view v;
        ASSERT_EQ(chat_split(bytes_of(c.frame), c.frame.size(), &v), c.ok ? 1 : 0);
        // The client reads exactly the frames the daemon's split takes.
        EXPECT_EQ(qb::parse_chat(c.frame).has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(v.word, c.word);
        EXPECT_EQ(v.count, c.count);
        EXPECT_EQ(std::string(v.tail), c.tail);
    }
    chat_view v;
    std::string msg = qb::chat_msg_frame("alice", "alpha", "bob", "hi");
    ASSERT_EQ(chat_split(bytes_of(msg), msg.size(), &v), 1);
    EXPECT_EQ(v.fields[0], "alice");
    EXPECT_EQ(v.fields[1], "alpha");
    EXPECT_EQ(v.fields[2], "bob");
    auto parsed = qb::parse_chat(msg);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->fields, (std::vector<std::string>{"alice", "alpha", "bob"}));
    EXPECT_EQ(parsed->text, "hi");
    // A plain delivery reads as FORWARD and its text.
    parsed = qb::parse_chat(qb::delivery_frame("plain"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->word, "FORWARD");
    EXPECT_EQ(parsed->text, "plain");
}

TEST(ChatFrame, TheDocumentShowsEveryWordWithExamplesOfTheRightLength) {
    std::ifstream in(QUELBY_SOURCE_DIR "/doc/user-protocol.md");
    ASSERT_TRUE(in) << "doc/user-protocol.md";
    std::stringstream all;
    all << in.rdbuf();
    const std::string doc = all.str();
    for (const char *word :
         {CHAT_WORD, CHAT_WHO, CHAT_MSG, CHAT_NOTICE, CHAT_NAMES, CHAT_JOIN, CHAT_LEAVE, "welcome",
          "inuse", "nobody", "toobig", "kicked", "restart", "stop"})
        EXPECT_NE(doc.find("`"s + word + "`"), std::string::npos) << word;
    // Every example frame (an indented line that opens with its length)
    // counts its own bytes; a daemon's frame is one the split takes.
    std::istringstream lines(doc);
    std::string line;
    int examples = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("    ", 0) != 0 || line.size() < 5 || line[4] < '0' || line[4] > '9')
            continue;
        std::string frame;
        for (size_t i = 4; i < line.size(); i++) {
            if (line.compare(i, 2, "\\0") == 0) {
                frame += '\0';
                i++;
            } else {
                frame += line[i];
            }
        }
        SCOPED_TRACE(line);
        size_t nul = frame.find('\0');
        ASSERT_NE(nul, std::string::npos);
        EXPECT_EQ(std::to_string(frame.size() - nul - 1), frame.substr(0, nul));
        std::string body = frame.substr(nul + 1);
        bool asks = body.find("\0CHAT\0"s) != std::string::npos ||
                    body.find("\0WHO\0"s) != std::string::npos;
        chat_view v;
        if (!asks) {
            EXPECT_EQ(chat_split(bytes_of(frame), frame.size(), &v), 1);
        }
        examples++;
    }
    EXPECT_GE(examples, 12);
}

}  // namespace
