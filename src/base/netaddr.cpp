// netaddr.cpp: a peer's address as a key and as text, and the socket address
// of a listen address. Part of the configuration layer, which quelbyctl links
// alone: it depends on nothing of the daemon.
#include "netaddr.h"

#include <arpa/inet.h>

#include <cstring>

ban_addr netaddr_key(const struct sockaddr *sa) {
    ban_addr a{};
    if (sa->sa_family == AF_INET) {
        const auto *sin = reinterpret_cast<const struct sockaddr_in *>(sa);
        a.family = AF_INET;
        memcpy(a.bytes.data(), &sin->sin_addr, 4);
    } else if (sa->sa_family == AF_INET6) {
        const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(sa);
        // A mapped address is an IPv4 peer on an IPv6 socket: one address,
        // one form, however the socket reports it.
        if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
            a.family = AF_INET;
            memcpy(a.bytes.data(), reinterpret_cast<const uint8_t *>(&sin6->sin6_addr) + 12, 4);
        } else {
            a.family = AF_INET6;
            memcpy(a.bytes.data(), &sin6->sin6_addr, 16);
        }
    }
    return a;
}

size_t netaddr_key_hash::operator()(const ban_addr &a) const {
    // FNV-1a over the family and the bytes the family uses.
    uint64_t h = 0xcbf29ce484222325ull ^ static_cast<uint64_t>(a.family);
    size_t n = a.family == AF_INET6 ? a.bytes.size() : 4;
    for (size_t i = 0; i < n; i++) h = (h ^ a.bytes[i]) * 0x100000001b3ull;
    return static_cast<size_t>(h);
}

std::string netaddr_key_text(const ban_addr &a) {
    char text[INET6_ADDRSTRLEN];
    if (a.family != AF_INET && a.family != AF_INET6) return "0.0.0.0";
    if (!inet_ntop(a.family, a.bytes.data(), text, sizeof text)) return "?";
    return text;
}

std::string netaddr_host_text(const struct sockaddr *sa) {
    return netaddr_key_text(netaddr_key(sa));
}

std::string netaddr_peer_text(const struct sockaddr *sa) {
    int port = 0;
    if (sa->sa_family == AF_INET6) {
        port = ntohs(reinterpret_cast<const struct sockaddr_in6 *>(sa)->sin6_port);
    } else if (sa->sa_family == AF_INET) {
        port = ntohs(reinterpret_cast<const struct sockaddr_in *>(sa)->sin_port);
    }
    ban_addr a = netaddr_key(sa);
    std::string host = netaddr_key_text(a);
    return (a.family == AF_INET6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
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
