// Addresses as the daemon parses, shows and compares them: IPv4 lines keep
// their exact meaning, IPv6 texts of one address are one address, and an
// IPv4 peer on an IPv6 socket is its IPv4 address.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <unordered_set>

#include "netaddr.h"

TEST(Netaddr, ParsesAndGivesTheCanonicalText) {
    struct Case {
        const char *text;
        const char *canonical;  // null: not an address
    };
    const Case cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"255.255.255.255", "255.255.255.255"},
        {"0.0.0.0", "0.0.0.0"},
        // The forms the dotted-quad rule never matched stay unmatched.
        {"010.000.000.001", nullptr},
        {"192.0.2", nullptr},
        {"192.0.2.256", nullptr},
        {" 192.0.2.7", nullptr},
        {"192.0.2.7 ", nullptr},
        {"192.0.2.7\r", nullptr},
        {"", nullptr},
        {"host.example", nullptr},
        {"2001:db8::1", "2001:db8::1"},
        {"2001:0db8:0:0::1", "2001:db8::1"},
        {"2001:DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"::1", "::1"},
        {"::", "::"},
        {"fe80:0:0:0:1:0:0:0", "fe80::1:0:0:0"},  // the first of two equal runs
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"::ffff:c000:207", "192.0.2.7"},
        {"2001:db8::1::2", nullptr},
        {"[2001:db8::1]", nullptr},
        {"2001:db8::g", nullptr},
    };
    for (const Case &c : cases) {
        netaddr a;
        int ok = netaddr_parse(c.text, &a);
        EXPECT_EQ(ok, c.canonical ? 1 : 0) << c.text;
        if (ok && c.canonical) {
            EXPECT_EQ(netaddr_text(a), c.canonical) << c.text;
        }
    }
}

TEST(Netaddr, TextsOfOneAddressAreEqualAndHashAlike) {
    std::unordered_set<netaddr, netaddr_hasher, netaddr_equals> set;
    netaddr a, b, c, d;
    ASSERT_TRUE(netaddr_parse("2001:db8::1", &a));
    ASSERT_TRUE(netaddr_parse("2001:0db8:0:0::1", &b));
    ASSERT_TRUE(netaddr_parse("192.0.2.7", &c));
    ASSERT_TRUE(netaddr_parse("::ffff:192.0.2.7", &d));
    set.insert(a);
    set.insert(c);
    EXPECT_TRUE(set.count(b));
    EXPECT_TRUE(set.count(d));
    netaddr e;
    ASSERT_TRUE(netaddr_parse("2001:db8::2", &e));
    EXPECT_FALSE(set.count(e));
    netaddr f;
    ASSERT_TRUE(netaddr_parse("::c000:207", &f));  // not mapped: an IPv6 address
    EXPECT_FALSE(set.count(f));
}

TEST(Netaddr, PeersShowAsAddressAndPort) {
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    auto *s4 = reinterpret_cast<struct sockaddr_in *>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(40122);
    inet_pton(AF_INET, "192.0.2.7", &s4->sin_addr);
    EXPECT_EQ(netaddr_peer_text(&ss), "192.0.2.7:40122");

    memset(&ss, 0, sizeof ss);
    auto *s6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(6666);
    inet_pton(AF_INET6, "2001:0db8::0:1", &s6->sin6_addr);
    EXPECT_EQ(netaddr_peer_text(&ss), "[2001:db8::1]:6666");
    // An IPv4 peer on a socket bound to "::".
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &s6->sin6_addr);
    EXPECT_EQ(netaddr_peer_text(&ss), "127.0.0.1:6666");
    netaddr a;
    int port = 0;
    netaddr_from_sockaddr(reinterpret_cast<struct sockaddr *>(&ss), &a, &port);
    EXPECT_EQ(a.family, AF_INET);
    EXPECT_EQ(port, 6666);
}

TEST(Netaddr, ListenAddresses) {
    struct Case {
        const char *text;
        int family;  // 0: refused
        bool dual;
    };
    const Case cases[] = {
        {"0.0.0.0", AF_INET, false},     {"127.0.0.1", AF_INET, false},
        {"::", AF_INET6, true},          {"::1", AF_INET6, false},
        {"2001:db8::1", AF_INET6, false}, {"localhost", 0, false},
        {"", 0, false},                  {"127.0.0.1:6666", 0, false},
    };
    for (const Case &c : cases) {
        struct sockaddr_storage ss;
        socklen_t len = 0;
        bool dual = true;
        int ok = netaddr_listen_sockaddr(c.text, 70000, &ss, &len, &dual);
        EXPECT_EQ(ok, c.family ? 1 : 0) << c.text;
        if (!ok) continue;
        EXPECT_EQ(ss.ss_family, c.family) << c.text;
        EXPECT_EQ(dual, c.dual) << c.text;
        EXPECT_EQ(len, c.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        // The low 16 bits of the port, as the daemon always bound them.
        netaddr a;
        int port;
        netaddr_from_sockaddr(reinterpret_cast<struct sockaddr *>(&ss), &a, &port);
        EXPECT_EQ(port, 70000 & 0xffff) << c.text;
    }
}
