// netaddr.h: addresses of either family as the daemon binds, logs, lists,
// counts and bans them. An IPv4 peer that reaches an IPv6 socket arrives as
// an IPv4-mapped IPv6 address (::ffff:a.b.c.d); it is shown, counted and
// banned as the IPv4 address it is: netaddr_key is the one place of that
// rule, which the ban list uses too.
//
// Result contract: netaddr_listen_sockaddr returns 1 for an address and 0
// for text that is not one; the formatters cannot fail.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <string>

#include <array>
#include <cstdint>

/** One address as the ban list holds it. An IPv6 address that carries an
 *  IPv4 one (::ffff:a.b.c.d) is held as that IPv4 address, so that a peer
 *  matches however the listening socket reports it. */
struct ban_addr {
    int family;                     // AF_INET or AF_INET6
    std::array<uint8_t, 16> bytes;  // network order; AF_INET uses the first 4
};

/** The address of a socket address, without its port: the dotted quad, or
 *  the canonical IPv6 text (shortest form, lower case). */
std::string netaddr_host_text(const struct sockaddr *sa);

/** A peer as log lines show it: a.b.c.d:port or [v6]:port. */
std::string netaddr_peer_text(const struct sockaddr *sa);

/** A peer's address as the key of a per-address table: an IPv4-mapped
 *  address as its IPv4 address; family 0 for a socket address of another
 *  family. */
ban_addr netaddr_key(const struct sockaddr *sa);
/** Hash and equality of such keys, for unordered maps. */
struct netaddr_key_hash {
    size_t operator()(const ban_addr &a) const;
};
struct netaddr_key_equal {
    bool operator()(const ban_addr &a, const ban_addr &b) const {
        return a.family == b.family && a.bytes == b.bytes;
    }
};
/** The key's text: the dotted quad or the canonical IPv6 text. */
std::string netaddr_key_text(const ban_addr &a);

/** Fills a socket address to bind for a listen address and a port (its low
 *  16 bits, as ports have always been taken). The text is an IPv4 address,
 *  an IPv6 address, or "::" for both families; *dual tells that the socket
 *  must take IPv4 peers too (only "::"). */
int netaddr_listen_sockaddr(const char *text, int port, struct sockaddr_storage *out,
                            socklen_t *len, bool *dual);
