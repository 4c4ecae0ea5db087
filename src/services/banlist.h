// banlist.h: the pure pieces of the ban list module (banlist.cpp): a banned
// address, the reading of one line of the ban list file, and the set in
// which admission looks a peer up in constant time. The module's operations
// that the daemon calls (load, watch, check, edit) are in quelbyserv.h.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "netaddr.h"  // ban_addr

/** The address of a peer; 0 when its family is neither IPv4 nor IPv6. */
int ban_addr_from_sockaddr(const struct sockaddr *sa, ban_addr *out);

/** The address as text: the dotted quad, or the IPv6 text form. */
std::string ban_addr_text(const ban_addr &a);

/** Open-addressing hash table of IPv4 addresses in host order. The key 0
 *  (0.0.0.0) marks a free slot, so it is held in a flag of its own. */
struct ban_table4 {
    std::vector<uint32_t> slots;  // a power of two, never more than half full
    size_t count = 0;             // keys held, has_zero included
    bool has_zero = false;
};

/** The same for IPv6 addresses; the all-zero key (::) marks a free slot and
 *  is never a peer's address. */
struct ban_table6 {
    std::vector<std::array<uint8_t, 16>> slots;
    size_t count = 0;
};

/** The banned networks of one family and prefix length, each held as its
 *  address with the bits past the length cleared. */
struct ban_nets {
    int family;
    int bits;
    std::unordered_set<ban_addr, netaddr_key_hash, netaddr_key_equal> nets;
};

/** The banned addresses and prefixes of one load of the list. Built once,
 *  then only read: admission looks addresses up while holding no other
 *  lock, in one table per prefix length that the list uses. */
struct banset {
    ban_table4 v4;
    ban_table6 v6;
    std::vector<ban_nets> prefixes;
    size_t prefix_count = 0;
};

/** Makes room for n more addresses without growing during the adds. */
void banset_reserve(banset *set, size_t n);
/** Adds an address; 1 when it is new, 0 when it was held already. */
int banset_add(banset *set, const ban_addr &a);
/** Adds a prefix of bits bits (an address at the family's length); 1 when
 *  it is new, 0 when it was held already. */
int banset_add_prefix(banset *set, const ban_addr &a, int bits);
/** 1 when the address is held or lies in a prefix that is; expected time
 *  constant for each prefix length held. */
int banset_has(const banset *set, const ban_addr &a);
/** Addresses and prefixes held. */
size_t banset_size(const banset *set);

/** The result of reading a whole ban list text. */
struct ban_parsed {
    banset set;
    size_t lines = 0;              // lines that are not blank
    size_t others = 0;             // lines that are not addresses
    size_t first_other = 0;        // number (from 1) of the first of them
    std::string first_other_text;  // its text, trimmed
    uint64_t others_print = 0;     // fingerprint of all of them, to warn once
};

/** Reads every line of a ban list text into *out. */
void ban_parse_text(const char *text, size_t len, ban_parsed *out);
