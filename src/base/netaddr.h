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
#include <vector>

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

/** Bits of an address of the family: 32 or 128. */
int netaddr_family_bits(int family);
/** The network of a key: its first bits bits (at most the family's), the
 *  rest cleared. */
ban_addr netaddr_mask(const ban_addr &a, int bits);
/** The key by which the per-address limits, the lock-out and the log's
 *  limiter count a peer: an IPv6 peer by its first v6bits bits, since one
 *  holder of a network has every address in it; an IPv4 peer (mapped or
 *  not) by its whole address. */
ban_addr netaddr_group_key(const struct sockaddr *sa, int v6bits);
/** Such a key's text: the address, or net/bits for an IPv6 network of fewer
 *  than 128 bits. */
std::string netaddr_group_text(const ban_addr &key, int v6bits);

/** What one line of a list of addresses (the ban list) holds. */
enum ban_line_kind {
    BAN_LINE_BLANK,    // nothing but blanks: no entry
    BAN_LINE_ADDRESS,  // one address or one prefix
    BAN_LINE_OTHER     // anything else: kept in the file, bans nothing
};

/** Reads one line (len bytes, without its line feed). Blanks, tabs and
 *  carriage returns around the text are not part of it. An address is the
 *  dotted quad without leading zeros (a leading zero reads as octal to some
 *  tools, so "010.0.0.1" is refused rather than guessed at), or an IPv6
 *  address in its text form; a prefix is an address, a slash and a length
 *  in decimal (0 to 32, or to 128), as 192.0.2.0/24 or 2001:db8::/48; bits
 *  past the length are cleared. An IPv6 prefix of IPv4-mapped addresses
 *  (::ffff:a.b.c.d/96 and longer) is the IPv4 prefix it covers. *out and
 *  *bits (the family's full length for an address) are filled for
 *  BAN_LINE_ADDRESS. */
ban_line_kind ban_parse_line(const char *line, size_t len, ban_addr *out, int *bits);

/** One entry of a list of addresses and prefixes. */
struct net_prefix {
    ban_addr net;  // bits past the length cleared
    int bits;
};
/** Reads a list of addresses and prefixes, as ban_parse_line reads each,
 *  separated by commas; blank entries do not count. 1 when every entry is
 *  one; else 0, and *bad holds the first that is not. */
int netaddr_parse_list(const char *text, std::vector<net_prefix> *out, std::string *bad);
/** 1 when the key (an address) lies in one of the list's prefixes. */
int netaddr_in_list(const ban_addr &key, const std::vector<net_prefix> &list);

/** The text of an entry: the address, or network/length for a prefix
 *  shorter than the family's addresses. */
std::string ban_entry_text(const ban_addr &a, int bits);

/** Fills a socket address to bind for a listen address and a port (its low
 *  16 bits, as ports have always been taken). The text is an IPv4 address,
 *  an IPv6 address, or "::" for both families; *dual tells that the socket
 *  must take IPv4 peers too (only "::"). */
int netaddr_listen_sockaddr(const char *text, int port, struct sockaddr_storage *out,
                            socklen_t *len, bool *dual);
