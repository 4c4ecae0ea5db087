// The ban list's pure pieces: what a line of the file holds, and the set in
// which admission looks a peer up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "banlist.h"

namespace {

using namespace std::string_literals;

// Runs each row through the parser and compares the kind, and for addresses also the text they
// turn back into, which shows the form they are held in.
TEST(BanLine, EachLineIsABlankAnAddressOrOtherText) {
    const struct {
        std::string line;
        ban_line_kind kind;
        const char *text;  // the address as text, for addresses
    } cases[] = {
        {"", BAN_LINE_BLANK, ""},
        {" \t\r", BAN_LINE_BLANK, ""},
        {"10.0.0.1", BAN_LINE_ADDRESS, "10.0.0.1"},
        {"10.0.0.1\r", BAN_LINE_ADDRESS, "10.0.0.1"},
        {"  10.0.0.1 \t", BAN_LINE_ADDRESS, "10.0.0.1"},
        {"0.0.0.0", BAN_LINE_ADDRESS, "0.0.0.0"},
        {"255.255.255.255", BAN_LINE_ADDRESS, "255.255.255.255"},
        {"2001:db8::1", BAN_LINE_ADDRESS, "2001:db8::1"},
        {"::ffff:10.0.0.2", BAN_LINE_ADDRESS, "10.0.0.2"},  // held as IPv4
        {"010.0.0.1", BAN_LINE_OTHER, ""},                  // leading zero
        {"10.0.0", BAN_LINE_OTHER, ""},
        {"10.0.0.256", BAN_LINE_OTHER, ""},
        {"10.0.0.1/8", BAN_LINE_OTHER, ""},
        {"10.0.0.1 10.0.0.2", BAN_LINE_OTHER, ""},
        {"0x0a.0.0.1", BAN_LINE_OTHER, ""},
        {"host.example", BAN_LINE_OTHER, ""},
        {"::", BAN_LINE_OTHER, ""},  // never a peer
        {"10.0.0.1\0"s, BAN_LINE_OTHER, ""},
        {std::string(100, '1'), BAN_LINE_OTHER, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        ban_addr a{};
        // The length is passed separately, so the row ending in a NUL byte arrives as nine bytes;
        // measured with strlen it would look like a plain 10.0.0.1.
        EXPECT_EQ(ban_parse_line(c.line.data(), c.line.size(), &a), c.kind);
        if (c.kind == BAN_LINE_ADDRESS) {
            EXPECT_EQ(ban_addr_text(a), c.text);
        }
    }
}

// Parses text that must be an address; despite the name it takes IPv6 too. It uses EXPECT because
// googletest's ASSERT macros cannot be used in a function that returns a value.
ban_addr v4(const char *text) {
    ban_addr a{};
    EXPECT_EQ(ban_parse_line(text, strlen(text), &a), BAN_LINE_ADDRESS) << text;
    return a;
}

TEST(BanSet, HoldsWhatWasAddedAndNothingElse) {
    banset set;
    EXPECT_EQ(banset_size(&set), 0u);
    EXPECT_FALSE(banset_has(&set, v4("10.0.0.1")));
    // Enough addresses to grow the table many times, 0.0.0.0 and IPv6 too.
    constexpr int N = 100000;
    for (int i = 0; i < N; i++) {
        ban_addr a{};
        a.family = AF_INET;
        uint32_t n = htonl(static_cast<uint32_t>(i) * 2);  // even numbers only
        memcpy(a.bytes.data(), &n, 4);
        EXPECT_EQ(banset_add(&set, a), 1);
    }
    // Already added by the loop at i = 2, so the add returns 0 and the size below does not count
    // it.
    EXPECT_EQ(banset_add(&set, v4("0.0.0.4")), 0) << "held twice";
    EXPECT_EQ(banset_add(&set, v4("2001:db8::7")), 1);
    EXPECT_EQ(banset_size(&set), static_cast<size_t>(N) + 1);
    int wrong = 0;
    // Looks up every number from 0 to 199999: the even ones must be found, the odd ones not.
    // Mismatches are summed so that a broken set gives one failure rather than thousands.
    for (int i = 0; i < 2 * N; i++) {
        ban_addr a{};
        a.family = AF_INET;
        uint32_t n = htonl(static_cast<uint32_t>(i));
        memcpy(a.bytes.data(), &n, 4);
        wrong += banset_has(&set, a) != (i % 2 == 0);
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(banset_has(&set, v4("0.0.0.0")));
    EXPECT_TRUE(banset_has(&set, v4("2001:db8::7")));
    EXPECT_FALSE(banset_has(&set, v4("2001:db8::8")));
}

TEST(BanSet, PeersMatchHoweverTheSocketReportsThem) {
    banset set;
    banset_add(&set, v4("192.0.2.7"));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.7", &sin.sin_addr);
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:192.0.2.7", &mapped.sin6_addr);
    ban_addr a{}, b{};
    ASSERT_TRUE(ban_addr_from_sockaddr(reinterpret_cast<sockaddr *>(&sin), &a));
    ASSERT_TRUE(ban_addr_from_sockaddr(reinterpret_cast<sockaddr *>(&mapped), &b));
    EXPECT_TRUE(banset_has(&set, a));
    EXPECT_TRUE(banset_has(&set, b));
    // A family other than IPv4 and IPv6 has no address to look up, so the conversion reports
    // false.
    sockaddr other{};
    other.sa_family = AF_UNIX;
    EXPECT_FALSE(ban_addr_from_sockaddr(&other, &a));
}

TEST(BanText, CountsAddressesAndNamesTheFirstOtherLine) {
    const std::string text = "10.0.0.1\n\nnot one\r\n10.0.0.1\n 10.0.0.2\r\n# note\n10.0.0.3";
    ban_parsed p;
    ban_parse_text(text.data(), text.size(), &p);
    EXPECT_EQ(banset_size(&p.set), 3u);
    // Seven lines less the blank one.
    EXPECT_EQ(p.lines, 6u);
    EXPECT_EQ(p.others, 2u);
    EXPECT_EQ(p.first_other, 3u);
    EXPECT_EQ(p.first_other_text, "not one\r");
    ban_parsed same, other;
    ban_parse_text(text.data(), text.size(), &same);
    const std::string changed = text + "\n# another";
    ban_parse_text(changed.data(), changed.size(), &other);
    // Equal text gives an equal print, and one more line that is not an address changes it.
    EXPECT_EQ(same.others_print, p.others_print);
    EXPECT_NE(other.others_print, p.others_print);
}

}  // namespace
