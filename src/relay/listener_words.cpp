// listener_words.cpp: the words of this daemon's own between daemons. A
// peer that offers the mechanism learns which of them this daemon speaks,
// says which it speaks itself, and is sent only those; a peer that says
// nothing is sent exactly what every daemon sends. The bytes are written
// down in doc/peer-words.md.
#include <atomic>
#include <cstring>
#include <string>

#include "relay.h"

namespace {

/** One capability: its name in WORDS payloads (its word on the wire is the
 *  name in capitals), its bit, and whether this daemon speaks it. */
struct peer_word_def {
    const char *name;
    unsigned bit;
    int served;
};

const peer_word_def PEER_WORD_TABLE[] = {
    // PRUNE: the topology, so that relayed frames go along one tree per
    // origin (listener_prune.cpp).
    {"prune", PEER_WORD_PRUNE, 1},
    // CLOCK: a peer that refused this daemon's stamps as too far ahead
    // says by how much.
    {"clock", PEER_WORD_CLOCK, 1},
    // The users across the mesh, for users of the chat protocol who ask
    // who is here (listener_delivery.cpp).
    {"presence", PEER_WORD_PRESENCE, 1},
};

/** The bit of the name of n bytes, 0 for a name the table does not hold. */
unsigned bit_of(const unsigned char *name, size_t n) {
    for (const peer_word_def &d : PEER_WORD_TABLE)
        if (strlen(d.name) == n && memcmp(d.name, name, n) == 0) return d.bit;
    return 0;
}

/** Capabilities taken out of those served (peer_words_withhold). */
std::atomic<unsigned> withheld{0};

}  // namespace

void peer_words_withhold(unsigned mask) { withheld.fetch_or(mask, std::memory_order_relaxed); }

const char PEER_WORDS_OFFER[] = "WORDS";

unsigned peer_words_parse(const unsigned char *payload, int n) {
    size_t len = n < 0 ? 0 : static_cast<size_t>(n);
    if (len > static_cast<size_t>(PEER_WORDS_MAX)) len = PEER_WORDS_MAX;
    unsigned mask = 0;
    size_t at = 0;
    while (at < len) {
        while (at < len && payload[at] == ' ') at++;
        size_t end = at;
        while (end < len && payload[end] != ' ') end++;
        if (end > at) mask |= bit_of(payload + at, end - at);
        at = end;
    }
    return mask;
}

std::string peer_words_text(unsigned mask) {
    std::string out;
    for (const peer_word_def &d : PEER_WORD_TABLE) {
        if (!(mask & d.bit)) continue;
        if (!out.empty()) out += ' ';
        out += d.name;
    }
    return out;
}

unsigned peer_words_served() {
    unsigned mask = 0;
    for (const peer_word_def &d : PEER_WORD_TABLE)
        if (d.served) mask |= d.bit;
    return mask & ~withheld.load(std::memory_order_relaxed);
}

int peer_words_offered(const unsigned char *payload, int n) {
    size_t want = strlen(PEER_WORDS_OFFER);
    return n >= 0 && static_cast<size_t>(n) == want && memcmp(payload, PEER_WORDS_OFFER, want) == 0;
}
