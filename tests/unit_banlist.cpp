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

TEST(BanLine, EachLineIsABlankAnAddressAPrefixOrOtherText) {
    const struct {
        std::string line;
        ban_line_kind kind;
        const char *text;  // the entry as text, for addresses and prefixes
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
        {"192.0.2.0/24", BAN_LINE_ADDRESS, "192.0.2.0/24"},
        {"192.0.2.77/24", BAN_LINE_ADDRESS, "192.0.2.0/24"},  // the network's
        {"10.0.0.1/32", BAN_LINE_ADDRESS, "10.0.0.1"},
        {"0.0.0.0/0", BAN_LINE_ADDRESS, "0.0.0.0/0"},
        {"2001:db8:1::/48", BAN_LINE_ADDRESS, "2001:db8:1::/48"},
        {" 2001:db8:1:2:3::9/64\r", BAN_LINE_ADDRESS, "2001:db8:1:2::/64"},
        {"2001:db8::1/128", BAN_LINE_ADDRESS, "2001:db8::1"},
        {"::/0", BAN_LINE_ADDRESS, "::/0"},
        {"::ffff:192.0.2.0/120", BAN_LINE_ADDRESS, "192.0.2.0/24"},  // mapped: IPv4
        {"10.0.0.1/33", BAN_LINE_OTHER, ""},
        {"2001:db8::/129", BAN_LINE_OTHER, ""},
        {"10.0.0.0/08", BAN_LINE_OTHER, ""},
        {"10.0.0.0/+8", BAN_LINE_OTHER, ""},
        {"10.0.0.0/", BAN_LINE_OTHER, ""},
        {"10.0.0.0/8/8", BAN_LINE_OTHER, ""},
        {"10.0.0.0 /8", BAN_LINE_OTHER, ""},
        {"/8", BAN_LINE_OTHER, ""},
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
        // -1 is no prefix length, so bits that the parser left unset would not pass for a real one
        // below.
        int bits = -1;
        EXPECT_EQ(ban_parse_line(c.line.data(), c.line.size(), &a, &bits), c.kind);
        if (c.kind == BAN_LINE_ADDRESS) {
            EXPECT_EQ(ban_entry_text(a, bits), c.text);
        }
    }
}

// Parses text into an address for the set tests, IPv6 as well as IPv4. The prefix length is
// dropped, so callers that want a prefix pass its bits to banset_add_prefix themselves. A failed
// parse is reported but does not end the test.
ban_addr v4(const char *text) {
    ban_addr a{};
    int bits;
    EXPECT_EQ(ban_parse_line(text, strlen(text), &a, &bits), BAN_LINE_ADDRESS) << text;
    return a;
}

TEST(BanSet, PrefixesHoldEveryAddressInsideThemAndNoOther) {
    banset set;
    const struct {
        const char *prefix;
        int bits;
    } prefixes[] = {{"192.0.2.0", 24}, {"2001:db8:1::", 48}, {"2001:db8:77::", 64}};
    for (const auto &p : prefixes) EXPECT_EQ(banset_add_prefix(&set, v4(p.prefix), p.bits), 1);
    EXPECT_EQ(banset_add_prefix(&set, v4("192.0.2.9"), 24), 0) << "the same network";
    EXPECT_EQ(banset_add_prefix(&set, v4("10.0.0.1"), 32), 1);  // an address
    EXPECT_EQ(banset_size(&set), 4u);
    const struct {
        const char *addr;
        bool held;
    } cases[] = {
        {"192.0.2.0", true},         {"192.0.2.255", true},    {"192.0.3.0", false},
        {"192.0.1.255", false},      {"2001:db8:1::1", true},  {"2001:db8:1:ffff::9", true},
        {"2001:db8:2::1", false},    {"2001:db8:77::5", true}, {"2001:db8:77:0:ffff::1", true},
        {"2001:db8:77:1::1", false}, {"10.0.0.1", true},       {"10.0.0.2", false},
        {"::ffff:192.0.2.8", true},
    };
    for (const auto &c : cases) EXPECT_EQ(banset_has(&set, v4(c.addr)), c.held) << c.addr;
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
    EXPECT_EQ(banset_add(&set, v4("0.0.0.4")), 0) << "held twice";
    EXPECT_EQ(banset_add(&set, v4("2001:db8::7")), 1);
    EXPECT_EQ(banset_size(&set), static_cast<size_t>(N) + 1);
    // Misjudged lookups are counted and checked once, so a broken set reports one number instead
    // of up to 200000 failures.
    int wrong = 0;
    for (int i = 0; i < 2 * N; i++) {
        ban_addr a{};
        a.family = AF_INET;
        uint32_t n = htonl(static_cast<uint32_t>(i));
        memcpy(a.bytes.data(), &n, 4);
        // Even numbers must be found and odd ones must not; either mistake adds one.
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
    // A family without an IP address has nothing to look up, so the conversion must report
    // failure.
    sockaddr other{};
    other.sa_family = AF_UNIX;
    EXPECT_FALSE(ban_addr_from_sockaddr(&other, &a));
}

TEST(BanText, CountsAddressesAndNamesTheFirstOtherLine) {
    const std::string text = "10.0.0.1\n\nnot one\r\n10.0.0.1\n 10.0.0.2\r\n# note\n10.0.0.3";
    ban_parsed p;
    ban_parse_text(text.data(), text.size(), &p);
    EXPECT_EQ(banset_size(&p.set), 3u);
    // The text has seven lines; the blank second one is not counted here, yet it does count in the
    // line number of first_other, which starts at 1.
    EXPECT_EQ(p.lines, 6u);
    EXPECT_EQ(p.others, 2u);
    EXPECT_EQ(p.first_other, 3u);
    // The text is kept as it stands in the file, carriage return included.
    EXPECT_EQ(p.first_other_text, "not one\r");
    ban_parsed same, other;
    ban_parse_text(text.data(), text.size(), &same);
    // The addresses stay the same, so a different others_print can come only from the added line
    // of other text.
    const std::string changed = text + "\n# another";
    ban_parse_text(changed.data(), changed.size(), &other);
    EXPECT_EQ(same.others_print, p.others_print);
    EXPECT_NE(other.others_print, p.others_print);
}

}  // namespace
