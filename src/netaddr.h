// netaddr.h: addresses of either family as the daemon binds, logs and lists
// them. An IPv4 peer that reaches an IPv6 socket arrives as an IPv4-mapped
// IPv6 address (::ffff:a.b.c.d); it is shown as the IPv4 address it is, by
// the same rule as the ban list uses to compare it (ban_addr_from_sockaddr).
//
// Result contract: netaddr_listen_sockaddr returns 1 for an address and 0
// for text that is not one; the formatters cannot fail.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

/** The address of a socket address, without its port: the dotted quad, or
 *  the canonical IPv6 text (shortest form, lower case). */
std::string netaddr_host_text(const struct sockaddr *sa);

/** A peer as log lines show it: a.b.c.d:port or [v6]:port. */
std::string netaddr_peer_text(const struct sockaddr *sa);

/** Fills a socket address to bind for a listen address and a port (its low
 *  16 bits, as ports have always been taken). The text is an IPv4 address,
 *  an IPv6 address, or "::" for both families; *dual tells that the socket
 *  must take IPv4 peers too (only "::"). */
int netaddr_listen_sockaddr(const char *text, int port, struct sockaddr_storage *out,
                            socklen_t *len, bool *dual);
