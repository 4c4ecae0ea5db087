// Addresses as the daemon shows them and binds them: a.b.c.d:port or
// [v6]:port, an IPv4 peer on an IPv6 socket as its IPv4 address, and listen
// addresses of either family with "::" for both.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "netaddr.h"

namespace {

struct sockaddr_storage v4(const char *text, int port) {
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    auto *s4 = reinterpret_cast<struct sockaddr_in *>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(inet_pton(AF_INET, text, &s4->sin_addr), 1) << text;
    return ss;
}

struct sockaddr_storage v6(const char *text, int port) {
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    auto *s6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(inet_pton(AF_INET6, text, &s6->sin6_addr), 1) << text;
    return ss;
}

const struct sockaddr *sa(const struct sockaddr_storage &ss) {
    return reinterpret_cast<const struct sockaddr *>(&ss);
}

}  // namespace

TEST(Netaddr, PeersShowAsAddressAndPort) {
    struct Case {
        struct sockaddr_storage addr;
        const char *peer, *host;
    };
    const Case cases[] = {
        {v4("192.0.2.7", 40122), "192.0.2.7:40122", "192.0.2.7"},
        {v6("2001:0db8::0:1", 6666), "[2001:db8::1]:6666", "2001:db8::1"},
        {v6("::1", 1), "[::1]:1", "::1"},
        // An IPv4 peer on a socket bound to "::".
        {v6("::ffff:127.0.0.1", 6666), "127.0.0.1:6666", "127.0.0.1"},
        // Not mapped: an IPv6 address that merely ends in four bytes.
        {v6("::c000:207", 7), "[::192.0.2.7]:7", "::192.0.2.7"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(netaddr_peer_text(sa(c.addr)), c.peer);
        EXPECT_EQ(netaddr_host_text(sa(c.addr)), c.host);
    }
}

TEST(Netaddr, ListenAddresses) {
    struct Case {
        const char *text;
        int family;  // 0: refused
        bool dual;
    };
    const Case cases[] = {
        {"0.0.0.0", AF_INET, false},
        {"127.0.0.1", AF_INET, false},
        {"::", AF_INET6, true},
        {"::1", AF_INET6, false},
        {"2001:db8::1", AF_INET6, false},
        {"localhost", 0, false},
        {"", 0, false},
        {"127.0.0.1:6666", 0, false},
        {"[::1]", 0, false},
        {"010.0.0.1", 0, false},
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
        std::string peer = netaddr_peer_text(sa(ss));
        EXPECT_EQ(peer.substr(peer.rfind(':') + 1), std::to_string(70000 & 0xffff)) << c.text;
    }
}
