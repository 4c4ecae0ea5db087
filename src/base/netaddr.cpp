// netaddr.cpp: a peer's address as a key and as text, and the socket address
// of a listen address. Part of the configuration layer, which quelbyctl links
// alone: it depends on nothing of the daemon.
#include "netaddr.h"

#include <arpa/inet.h>

#include <algorithm>

#include <cstdlib>
#include <cstring>

namespace {

/** Longest line text that can be an entry: an IPv6 text with an IPv4 tail
 *  takes 45 characters, and a length 4 more. */
constexpr size_t BAN_ENTRY_TEXT_MAX = 64;
/** Bits an IPv4-mapped IPv6 address puts before the IPv4 address. */
constexpr int MAPPED_PREFIX_BITS = 96;

}  // namespace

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

int netaddr_family_bits(int family) { return family == AF_INET6 ? 128 : 32; }

ban_addr netaddr_mask(const ban_addr &a, int bits) {
    ban_addr m = a;
    int total = netaddr_family_bits(a.family);
    if (bits < 0) bits = 0;
    for (int i = 0; i < 16; i++) {
        int keep = std::min(8, std::max(0, std::min(bits, total) - 8 * i));
        m.bytes[static_cast<size_t>(i)] &= static_cast<uint8_t>(0xff00 >> keep);
    }
    return m;
}

ban_addr netaddr_group_key(const struct sockaddr *sa, int v6bits) {
    ban_addr a = netaddr_key(sa);
    return a.family == AF_INET6 ? netaddr_mask(a, v6bits) : a;
}

std::string netaddr_group_text(const ban_addr &key, int v6bits) {
    if (key.family != AF_INET6 || v6bits >= 128) return netaddr_key_text(key);
    return ban_entry_text(key, v6bits < 0 ? 0 : v6bits);
}

std::string ban_entry_text(const ban_addr &a, int bits) {
    std::string text = netaddr_key_text(a);
    if (bits < netaddr_family_bits(a.family)) text += "/" + std::to_string(bits);
    return text;
}

ban_line_kind ban_parse_line(const char *line, size_t len, ban_addr *out, int *bits) {
    auto trimmed = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    size_t b = 0, e = len;
    while (b < e && trimmed(line[b])) b++;
    while (e > b && trimmed(line[e - 1])) e--;
    if (b == e) return BAN_LINE_BLANK;
    // A NUL would end the text early for the conversion below.
    if (e - b > BAN_ENTRY_TEXT_MAX || memchr(line + b, '\0', e - b)) return BAN_LINE_OTHER;
    char text[BAN_ENTRY_TEXT_MAX + 1];
    memcpy(text, line + b, e - b);
    text[e - b] = '\0';
    int length = -1;  // the prefix length, -1 for an address
    if (char *slash = strchr(text, '/')) {
        // One to three decimal digits, without a sign or a leading zero.
        const char *d = slash + 1;
        size_t n = strlen(d);
        if (n == 0 || n > 3 || strspn(d, "0123456789") != n || (n > 1 && d[0] == '0'))
            return BAN_LINE_OTHER;
        length = atoi(d);
        *slash = '\0';
    }
    ban_addr a{};
    // inet_pton takes exactly four decimal numbers of 0 to 255 without
    // leading zeros for IPv4, and nothing else: no octal, hex or short forms.
    if (inet_pton(AF_INET, text, a.bytes.data()) == 1) {
        a.family = AF_INET;
        if (length > 32) return BAN_LINE_OTHER;
    } else if (inet_pton(AF_INET6, text, a.bytes.data()) == 1) {
        if (length > 128) return BAN_LINE_OTHER;
        struct sockaddr_in6 sin6 {};
        sin6.sin6_family = AF_INET6;
        memcpy(&sin6.sin6_addr, a.bytes.data(), 16);
        if (IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr) &&
            (length == -1 || length >= MAPPED_PREFIX_BITS)) {
            // Mapped addresses are IPv4 peers: held as the IPv4 entry.
            a = netaddr_key(reinterpret_cast<const struct sockaddr *>(&sin6));
            if (length != -1) length -= MAPPED_PREFIX_BITS;
        } else {
            a.family = AF_INET6;
            // The unspecified address is never a peer's.
            if (length == -1 && a.bytes == std::array<uint8_t, 16>{}) return BAN_LINE_OTHER;
        }
    } else {
        return BAN_LINE_OTHER;
    }
    int full = netaddr_family_bits(a.family);
    if (length == -1) length = full;
    *out = netaddr_mask(a, length);
    *bits = length;
    return BAN_LINE_ADDRESS;
}

int netaddr_parse_list(const char *text, std::vector<net_prefix> *out, std::string *bad) {
    out->clear();
    const std::string all = text;
    size_t at = 0;
    while (at <= all.size()) {
        size_t comma = all.find(',', at);
        if (comma == std::string::npos) comma = all.size();
        const std::string entry = all.substr(at, comma - at);
        net_prefix p{};
        switch (ban_parse_line(entry.data(), entry.size(), &p.net, &p.bits)) {
            case BAN_LINE_BLANK: break;
            case BAN_LINE_ADDRESS: out->push_back(p); break;
            case BAN_LINE_OTHER: {
                // Shown without the blanks around it; it is not blank.
                size_t b = entry.find_first_not_of(" \t\r");
                size_t e = entry.find_last_not_of(" \t\r");
                *bad = entry.substr(b, e - b + 1);
                return 0;
            }
        }
        at = comma + 1;
    }
    return 1;
}

int netaddr_in_list(const ban_addr &key, const std::vector<net_prefix> &list) {
    for (const net_prefix &p : list) {
        if (p.net.family != key.family) continue;
        if (netaddr_mask(key, p.bits).bytes == p.net.bytes) return 1;
    }
    return 0;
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
