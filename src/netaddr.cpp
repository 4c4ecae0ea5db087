// netaddr.cpp: the text of a peer's address and port, and the socket address
// of a listen address.
#include "netaddr.h"

#include <arpa/inet.h>

#include <cstring>

#include "banlist.h"

std::string netaddr_host_text(const struct sockaddr *sa) {
    ban_addr a;
    if (!ban_addr_from_sockaddr(sa, &a)) return "0.0.0.0";
    return ban_addr_text(a);
}

std::string netaddr_peer_text(const struct sockaddr *sa) {
    ban_addr a;
    int port = 0;
    // The port is read by the family of sa itself, since a mapped IPv4 peer still has the
    // sockaddr_in6 layout; other families show port 0.
    if (sa->sa_family == AF_INET6) {
        port = ntohs(reinterpret_cast<const struct sockaddr_in6 *>(sa)->sin6_port);
    } else if (sa->sa_family == AF_INET) {
        port = ntohs(reinterpret_cast<const struct sockaddr_in *>(sa)->sin_port);
    }
    if (!ban_addr_from_sockaddr(sa, &a)) return "0.0.0.0:" + std::to_string(port);
    std::string host = ban_addr_text(a);
    return (a.family == AF_INET6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

int netaddr_listen_sockaddr(const char *text, int port, struct sockaddr_storage *out,
                            socklen_t *len, bool *dual) {
    memset(out, 0, sizeof *out);
    *dual = false;
    // The mask wraps out-of-range ports: 65537 becomes 1 and -1 becomes 65535.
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
    // On this path *out is zeroed and *dual false, but *len is left unset.
    return 0;
}
