// netaddr.cpp: parsing, canonical text and comparison of IPv4 and IPv6
// addresses, and the socket address of a listen address.
#include "netaddr.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

/** Bytes of an IPv4-mapped IPv6 address before the IPv4 address. */
const unsigned char V4_MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

void set_v4(netaddr *out, const void *four) {
    memset(out, 0, sizeof *out);
    out->family = AF_INET;
    memcpy(out->bytes, four, 4);
}

void set_v6(netaddr *out, const struct in6_addr *a) {
    // A mapped address is an IPv4 peer on an IPv6 socket: one address, one
    // form, so that a ban or a count finds it either way.
    if (memcmp(a->s6_addr, V4_MAPPED_PREFIX, sizeof V4_MAPPED_PREFIX) == 0) {
        set_v4(out, a->s6_addr + sizeof V4_MAPPED_PREFIX);
        return;
    }
    memset(out, 0, sizeof *out);
    out->family = AF_INET6;
    memcpy(out->bytes, a->s6_addr, 16);
}

}  // namespace

int netaddr_parse(const char *text, netaddr *out) {
    struct in_addr a4;
    struct in6_addr a6;
    // inet_pton takes exactly the dotted quad for IPv4: no leading zeros, no
    // shortened forms, no blanks.
    if (inet_pton(AF_INET, text, &a4) == 1) {
        set_v4(out, &a4);
        return 1;
    }
    if (inet_pton(AF_INET6, text, &a6) == 1) {
        set_v6(out, &a6);
        return 1;
    }
    return 0;
}

std::string netaddr_text(const netaddr &a) {
    char buf[NETADDR_TEXT_SIZE];
    if (!inet_ntop(a.family == AF_INET6 ? AF_INET6 : AF_INET, a.bytes, buf, sizeof buf))
        return "0.0.0.0";
    return buf;
}

void netaddr_from_sockaddr(const struct sockaddr *sa, netaddr *out, int *port) {
    if (sa->sa_family == AF_INET6) {
        struct sockaddr_in6 s6;
        memcpy(&s6, sa, sizeof s6);
        set_v6(out, &s6.sin6_addr);
        if (port) *port = ntohs(s6.sin6_port);
        return;
    }
    struct sockaddr_in s4;
    memset(&s4, 0, sizeof s4);
    if (sa->sa_family == AF_INET) memcpy(&s4, sa, sizeof s4);
    set_v4(out, &s4.sin_addr);
    if (port) *port = ntohs(s4.sin_port);
}

std::string netaddr_peer_text(const netaddr &a, int port) {
    std::string p = ":" + std::to_string(port);
    return a.family == AF_INET6 ? "[" + netaddr_text(a) + "]" + p : netaddr_text(a) + p;
}

std::string netaddr_peer_text(const struct sockaddr_storage *ss) {
    netaddr a;
    int port;
    netaddr_from_sockaddr(reinterpret_cast<const struct sockaddr *>(ss), &a, &port);
    return netaddr_peer_text(a, port);
}

bool netaddr_equal(const netaddr &a, const netaddr &b) {
    return a.family == b.family &&
           memcmp(a.bytes, b.bytes, a.family == AF_INET6 ? 16 : 4) == 0;
}

size_t netaddr_hash(const netaddr &a) {
    // FNV-1a over the family and the address bytes.
    const uint64_t FNV_OFFSET = 14695981039346656037ull, FNV_PRIME = 1099511628211ull;
    uint64_t h = FNV_OFFSET ^ static_cast<uint64_t>(a.family);
    size_t n = a.family == AF_INET6 ? 16 : 4;
    for (size_t i = 0; i < n; i++) {
        h ^= a.bytes[i];
        h *= FNV_PRIME;
    }
    return static_cast<size_t>(h);
}

int netaddr_listen_sockaddr(const char *text, int port, struct sockaddr_storage *out,
                            socklen_t *len, bool *dual) {
    memset(out, 0, sizeof *out);
    *dual = false;
    uint16_t nport = htons(static_cast<uint16_t>(port & 0xffff));
    struct in_addr a4;
    struct in6_addr a6;
    if (inet_pton(AF_INET, text, &a4) == 1) {
        struct sockaddr_in *s4 = reinterpret_cast<struct sockaddr_in *>(out);
        s4->sin_family = AF_INET;
        s4->sin_addr = a4;
        s4->sin_port = nport;
        *len = sizeof *s4;
        return 1;
    }
    if (inet_pton(AF_INET6, text, &a6) == 1) {
        struct sockaddr_in6 *s6 = reinterpret_cast<struct sockaddr_in6 *>(out);
        s6->sin6_family = AF_INET6;
        s6->sin6_addr = a6;
        s6->sin6_port = nport;
        *len = sizeof *s6;
        *dual = IN6_IS_ADDR_UNSPECIFIED(&a6);
        return 1;
    }
    return 0;
}
