// netaddr.h: IPv4 and IPv6 addresses as the daemon binds, logs, lists and
// bans them. An IPv4 peer that reaches an IPv6 socket arrives as an
// IPv4-mapped IPv6 address (::ffff:a.b.c.d); it is shown, compared and banned
// as the IPv4 address it is.
//
// Result contract: the parsers return 1 for an address and 0 for text that
// is not one; the formatters cannot fail.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <string>

/** One address in the form used for every comparison. */
struct netaddr {
    int family;               // AF_INET or AF_INET6
    unsigned char bytes[16];  // the address in network order; 4 used for AF_INET
};

/** Longest text netaddr_text gives, with its terminator. */
#define NETADDR_TEXT_SIZE INET6_ADDRSTRLEN
/** Longest text netaddr_peer_text gives: brackets, colon and a port of five
 *  digits around the address, and the terminator. */
#define NETADDR_PEER_TEXT_SIZE (INET6_ADDRSTRLEN + 8)

/** Reads an IPv4 address in dotted-quad form (four decimal numbers 0 to 255,
 *  no leading zeros) or an IPv6 address in any of its text forms; an
 *  IPv4-mapped IPv6 address is taken as IPv4. */
int netaddr_parse(const char *text, netaddr *out);

/** The canonical text: dotted quad for IPv4, the shortest form of RFC 5952
 *  for IPv6, so that two texts of one address give one text. */
std::string netaddr_text(const netaddr &a);

/** The address and port of a socket address of either family (port in host
 *  order). Unknown families give the IPv4 any address. */
void netaddr_from_sockaddr(const struct sockaddr *sa, netaddr *out, int *port);

/** A peer as log lines show it: a.b.c.d:port or [v6]:port. */
std::string netaddr_peer_text(const netaddr &a, int port);
/** The same, read from a socket address. */
std::string netaddr_peer_text(const struct sockaddr_storage *ss);

bool netaddr_equal(const netaddr &a, const netaddr &b);
/** A hash of the address, for sets of addresses. */
size_t netaddr_hash(const netaddr &a);

/** Fills a socket address to bind for the listen address text and the port
 *  (its low 16 bits). The text is an IPv4 address, an IPv6 address, or "::"
 *  for both families; *dual is set when the socket must take IPv4 peers too
 *  (only "::"). */
int netaddr_listen_sockaddr(const char *text, int port, struct sockaddr_storage *out,
                            socklen_t *len, bool *dual);

/** Hash and equality functors for std::unordered_set<netaddr>. */
struct netaddr_hasher {
    size_t operator()(const netaddr &a) const { return netaddr_hash(a); }
};
struct netaddr_equals {
    bool operator()(const netaddr &a, const netaddr &b) const { return netaddr_equal(a, b); }
};
