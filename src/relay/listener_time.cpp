// listener_time.cpp: the origin clock table. For every origin daemon named
// in the SERVER field of a LOGIN or FORWARD frame it keeps the latest time
// stamp accepted from that origin; a frame older than that is refused, so a
// message that went round the mesh by a slower road is not delivered twice.
//
// The entries are the items of timelist, most recently seen first, and an
// index by name finds one in constant expected time. Any logged-in peer can
// name made-up origins, so the table holds at most OPT_MAXORIGINS entries
// and forgets the least recently seen one to make room.
//
// Beside its latest stamp each entry keeps a memory of the frames it
// accepted lately (their stamps and a keyed hash of each whole frame, which
// every daemon passes on byte for byte, so a copy is the same on every
// road). With links that form cycles a frame reaches a daemon by several
// roads: the first copy is taken, every later one is found in the memory and
// dropped. Frames older than the latest by more than meshwindow ms are
// dropped unseen, so the memory needs to hold only that window; it is
// bounded per origin and over all origins, the oldest going first.
#include <endian.h>
#include <sys/random.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "relay.h"
#include "stats.h"

namespace {

/** The index of timelist's entries, guarded by timelist's mutex and
 *  emptied together with the entries by time_release_all. */
struct origin_index {
    CLIST *list = nullptr;  // the list whose entries it indexes
    std::unordered_map<std::string_view, SERVERTIME *> by_name;  // keys are
                                                                 // the entries' names
    SERVERTIME *tail = nullptr;                                  // the least recently seen entry
    long evicted = 0;                                            // entries forgotten for room
    log_gate evict_gate;                                         // the eviction line, once a minute

    // The duplicate memory over every origin.
    std::set<std::pair<uint64_t, SERVERTIME *>> fronts;  // each origin's
                                                         // oldest remembered frame, oldest first
    size_t seen_total = 0;                               // frames remembered over every origin
    uint64_t seen_seq = 0;                               // the last acceptance number given
    long seen_evicted = 0;                               // frames forgotten for room in this cycle
    log_gate seen_gate;  // the memory's eviction line, once a minute
};
origin_index origins;

/** How often the duplicate memory's evictions are logged, at most, in ms. */
constexpr long long SEEN_EVICT_LOG_INTERVAL_MS = 60000;

// ---------------------------------------------------------------------------
// The frame hash: SipHash-1-3 (one round per word, three at the end) under a
// key drawn at start. A peer that cannot know the key cannot make two frames
// of one stamp collide, which would drop the second one as a duplicate; the
// shorter variant keeps that for a hash table's keys at about half the cost
// of every frame, which the daemon hashes on each arrival.

/** Rounds after the last word. */
constexpr int SIP_FINAL_ROUNDS = 3;

struct hash_key {
    uint64_t k0 = 0, k1 = 0;
    hash_key() {
        unsigned char b[16] = {};
        size_t got = 0;
        while (got < sizeof b) {
            ssize_t n = getrandom(b + got, sizeof b - got, 0);
            if (n <= 0) break;  // no entropy source: the key stays fixed
            got += static_cast<size_t>(n);
        }
        memcpy(&k0, b, 8);
        memcpy(&k1, b + 8, 8);
    }
};

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct sip_state {
    uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void take(uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

}  // namespace

uint64_t mesh_frame_hash(const unsigned char *data, size_t len) {
    static const hash_key key;
    sip_state s = {key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull,
                   key.k0 ^ 0x6c7967656e657261ull, key.k1 ^ 0x7465646279746573ull};
    size_t whole = len - len % 8;
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t m;
        memcpy(&m, data + i, sizeof m);
        s.take(le64toh(m));  // the words are little-endian on every host
    }
    uint64_t last = static_cast<uint64_t>(len & 0xff) << 56;
    for (size_t j = 0; j < len % 8; j++) last |= static_cast<uint64_t>(data[whole + j]) << (8 * j);
    s.take(last);
    s.v2 ^= 0xff;
    for (int i = 0; i < SIP_FINAL_ROUNDS; i++) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// ---------------------------------------------------------------------------
// The memory of one origin: the frames it accepted, oldest first, in a ring,
// and their hashes in an open-addressed table beside it, so that taking a
// frame, finding a copy and forgetting the oldest allocate nothing once the
// memory has grown to the origin's rate.

/** Frames a new memory has room for; it doubles as it fills. */
constexpr size_t SEEN_FIRST_ROOM = 4;

struct seen_memory {
    struct frame {
        uint64_t seq;        // acceptance order over every origin
        long long stamp_ms;  // the frame's stamp, ms since the epoch
        uint64_t hash;       // keyed hash of the whole frame, never 0
    };
    std::vector<frame> ring;      // room a power of two; count frames from head
    size_t head = 0, count = 0;   // the oldest frame and how many there are
    std::vector<uint64_t> slots;  // the hashes, twice the ring's room; 0 is free
    uint64_t front_key = 0;       // this origin's key among the fronts: never
                                  // above the oldest frame's seq

    const frame &front() const { return ring[head]; }
    size_t slot_mask() const { return slots.size() - 1; }

    bool contains(uint64_t hash) const {
        for (size_t i = hash & slot_mask();; i = (i + 1) & slot_mask()) {
            if (slots[i] == hash) return true;
            if (slots[i] == 0) return false;
        }
    }
    void slot_insert(uint64_t hash) {
        size_t i = hash & slot_mask();
        while (slots[i] != 0) i = (i + 1) & slot_mask();
        slots[i] = hash;
    }
    /** Takes hash out of the table, moving back the later ones of its run
     *  that may fill the gap, so every search still ends at a free slot. */
    void slot_erase(uint64_t hash) {
        size_t i = hash & slot_mask();
        while (slots[i] != hash) {
            if (slots[i] == 0) return;
            i = (i + 1) & slot_mask();
        }
        for (size_t j = (i + 1) & slot_mask(); slots[j] != 0; j = (j + 1) & slot_mask()) {
            size_t home = slots[j] & slot_mask();
            // It stays when its home lies cyclically within (i, j].
            bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
            if (stays) continue;
            slots[i] = slots[j];
            i = j;
        }
        slots[i] = 0;
    }
    void grow() {
        size_t room = ring.empty() ? SEEN_FIRST_ROOM : ring.size() * 2;
        std::vector<frame> bigger(room);
        for (size_t k = 0; k < count; k++) bigger[k] = ring[(head + k) & (ring.size() - 1)];
        ring.swap(bigger);
        head = 0;
        slots.assign(room * 2, 0);
        for (size_t k = 0; k < count; k++) slot_insert(ring[k].hash);
    }
    void push_back(const frame &f) {
        if (count == ring.size()) grow();
        ring[(head + count) & (ring.size() - 1)] = f;
        count++;
        slot_insert(f.hash);
    }
    void pop_front() {
        slot_erase(ring[head].hash);
        head = (head + 1) & (ring.size() - 1);
        count--;
    }
};

void seen_memory_free::operator()(seen_memory *m) const { delete m; }

namespace {

/** The hash as the memory keeps it: 0 marks a free slot. */
uint64_t seen_key(uint64_t hash) { return hash ? hash : 1; }

// Which origin holds the oldest frame over every origin is kept in
// origins.fronts under each origin's front_key. Forgetting an origin's
// oldest frame leaves its key as it was (below its new oldest), so the
// common step costs no tree operation; the bound over every origin puts a
// key right when it meets one that is behind. Under timelist's mutex.

/** Forgets the oldest frame an origin remembers, and the whole memory with
 *  its last frame. */
void seen_pop_front(SERVERTIME *st) {
    st->seen->pop_front();
    origins.seen_total--;
    if (st->seen->count == 0) {
        origins.fronts.erase({st->seen->front_key, st});
        st->seen.reset();
    }
}

/** Forgets everything an origin remembers (it leaves the table). */
void seen_forget(SERVERTIME *st) {
    if (!st->seen) return;
    origins.fronts.erase({st->seen->front_key, st});
    origins.seen_total -= st->seen->count;
    st->seen.reset();
}

/** Forgets the oldest frame over every origin; 0 when none is held. */
int seen_pop_oldest() {
    while (!origins.fronts.empty()) {
        auto it = origins.fronts.begin();
        SERVERTIME *st = it->second;
        uint64_t oldest = st->seen->front().seq;
        if (it->first == oldest) {
            seen_pop_front(st);
            return 1;
        }
        // Its key fell behind: every other key is at or below its origin's
        // oldest, so once this one is right the smallest key is the answer.
        origins.fronts.erase(it);
        origins.fronts.emplace(oldest, st);
        st->seen->front_key = oldest;
    }
    return 0;
}

/** Remembers a frame; 0 without memory for it. */
int seen_push(SERVERTIME *st, long long stamp_ms, uint64_t hash) {
    uint64_t seq = ++origins.seen_seq;
    if (!st->seen) {
        st->seen.reset(new (std::nothrow) seen_memory);
        if (!st->seen) return 0;
        origins.fronts.emplace(seq, st);
        st->seen->front_key = seq;
    }
    st->seen->push_back({seq, stamp_ms, seen_key(hash)});
    origins.seen_total++;
    return 1;
}

/** The first second that a four-digit year cannot stamp (year 10000). */
constexpr long long STAMP_SECONDS_END = 253402300800LL;

SERVERTIME *entry_of(CLISTITEM *item) { return static_cast<SERVERTIME *>(item); }

void unlink_entry(SERVERTIME *st) {
    SERVERTIME *after = entry_of(st->next);
    if (st->prev) {
        st->prev->next = st->next;
    } else {
        timelist->head = st->next;
    }
    if (after) {
        after->prev = st->prev;
    } else {
        origins.tail = st->prev;
    }
    st->next = nullptr;
    st->prev = nullptr;
}

void push_front(SERVERTIME *st) {
    SERVERTIME *first = entry_of(timelist->head);
    st->prev = nullptr;
    st->next = first;
    if (first) {
        first->prev = st;
    } else {
        origins.tail = st;
    }
    timelist->head = st;
}

/** Makes the index cover timelist: a list it has not seen is indexed from
 *  its items (a new cycle starts with an empty one). Under the mutex. */
void index_attach() {
    if (origins.list == timelist) return;
    origins.by_name.clear();
    origins.tail = nullptr;
    origins.evicted = 0;
    origins.evict_gate = log_gate();
    origins.fronts.clear();
    origins.seen_total = 0;
    origins.seen_evicted = 0;
    origins.seen_gate = log_gate();
    origins.list = timelist;
    SERVERTIME *prev = nullptr;
    for (CLISTITEM *cur = timelist->head; cur; cur = cur->next) {
        SERVERTIME *st = entry_of(cur);
        st->prev = prev;
        origins.by_name.emplace(std::string_view(st->identifier), st);
        if (st->seen) {
            origins.fronts.emplace(st->seen->front_key, st);
            origins.seen_total += st->seen->count;
        }
        prev = st;
    }
    origins.tail = prev;
}

/** The entry of server, now the most recently seen; null if none. */
SERVERTIME *find_entry(const char *server) {
    auto it = origins.by_name.find(std::string_view(server));
    if (it == origins.by_name.end()) return nullptr;
    SERVERTIME *st = it->second;
    if (timelist->head != st) {
        unlink_entry(st);
        push_front(st);
    }
    return st;
}

/** Adds an entry for server holding time, forgetting the least recently
 *  seen one when the table is full; null without memory. */
SERVERTIME *add_entry(const char *server, const char *time) {
    SERVERTIME *st = time_create(server, time);
    if (!st) return nullptr;
    size_t room = OPT_MAXORIGINS > 0 ? static_cast<size_t>(OPT_MAXORIGINS) : 1;
    while (origins.by_name.size() >= room && origins.tail) {
        SERVERTIME *old = origins.tail;
        unlink_entry(old);
        origins.by_name.erase(std::string_view(old->identifier));
        origins.evicted++;
        long held = 0;
        long long since = 0;
        if (log_gate_pass(&origins.evict_gate, monotonic_ms(), ORIGIN_EVICT_LOG_INTERVAL_MS, &held,
                          &since)) {
            print2log(
                "WARN: Origin table full at maxorigins %zu: forgot the least recently seen "
                "origin '%s' (%ld forgotten in this cycle)%s",
                room, log_escape(old->identifier).c_str(), origins.evicted,
                log_gate_note(held, since).c_str());
        }
        seen_forget(old);
        time_clean(old);
    }
    push_front(st);
    origins.by_name.emplace(std::string_view(st->identifier), st);
    return st;
}

/** Compares the offered stamp time with the entry's latest and keeps the
 *  newer: negative when time is older, zero when equal, positive when newer.
 *  Fixed-width stamps, most significant digit first: string order is time
 *  order, and the clock never goes back. */
int store_if_newer(SERVERTIME *st, const char *time) {
    pthread_mutex_lock(&st->time_mutex);
    int order = strcmp(time, st->time);
    if (order > 0) {
        size_t n = strnlen(time, TIME_FIELD_MAX);
        memcpy(st->time, time, n);
        st->time[n] = '\0';
        st->time_ms = stamp_to_ms(st->time);
    }
    pthread_mutex_unlock(&st->time_mutex);
    return order;
}

}  // namespace

const char STAMP_MALFORMED[] = "not 17 digits";
const char STAMP_AHEAD[] = "ahead of this daemon's clock by more than maxclockskew";

SERVERTIME *time_create(const char *server, const char *time) {
    SERVERTIME *st = new (std::nothrow) SERVERTIME;
    char *name = st ? strdup(server) : nullptr;
    if (!name) {
        delete st;
        print2log("ERROR: Can't allocate memory for servertime entry");
        return nullptr;
    }
    st->next = nullptr;
    st->prev = nullptr;
    st->identifier = name;
    st->too_old = 0;
    pthread_mutex_init(&st->time_mutex, nullptr);
    // The processor refuses longer TIME fields; cut anything else that would
    // not fit rather than write past the entry.
    size_t n = strnlen(time, TIME_FIELD_MAX);
    memcpy(st->time, time, n);
    st->time[n] = '\0';
    st->time_ms = stamp_to_ms(st->time);
    return st;
}

void time_clean(SERVERTIME *st) {
    pthread_mutex_destroy(&st->time_mutex);
    free(st->identifier);
    delete st;
}

int check_and_update_servertime(const char *server, const char *time) {
    // The search and the insertion of a new origin are one hold of the list
    // mutex, so two frames from a new origin arriving together still give it
    // exactly one clock.
    clist_lock lock(timelist);
    index_attach();
    if (SERVERTIME *st = find_entry(server)) {
        if (store_if_newer(st, time) >= 0) return 1;
        st->too_old++;
        return 0;
    }
    // A first stamp is always accepted; without memory the next frame from
    // this origin tries again.
    add_entry(server, time);
    return 1;
}

int time_refusal_gate(const char *server, long *heldp, long long *sincep) {
    clist_lock lock(timelist);
    index_attach();
    SERVERTIME *st = find_entry(server);
    // An origin first seen with a refused stamp gets an entry without one,
    // so that its next refusals are counted rather than logged.
    if (!st) st = add_entry(server, "");
    if (!st) {
        *heldp = 0;
        *sincep = 0;
        return 1;
    }
    return log_gate_pass(&st->refused, monotonic_ms(), STAMP_LOG_INTERVAL_MS, heldp, sincep);
}

long time_evictions() {
    clist_lock lock(timelist);
    index_attach();
    return origins.evicted;
}

const char *stamp_refusal(const char *time, long long now_ms) {
    size_t n = strnlen(time, TIMESTAMP_LEN + 1);
    if (n != TIMESTAMP_LEN) return STAMP_MALFORMED;
    for (size_t i = 0; i < n; i++) {
        if (time[i] < '0' || time[i] > '9') return STAMP_MALFORMED;
    }
    long long skew = OPT_MAXCLOCKSKEW > 0 ? OPT_MAXCLOCKSKEW : 0;
    long long limit_ms = now_ms + skew * MS_PER_SECOND;
    // Beyond the last four-digit year every stamp is earlier.
    if (limit_ms / MS_PER_SECOND >= STAMP_SECONDS_END) return nullptr;
    // A busy link brings many frames in one millisecond: the limit is
    // written out once per millisecond and thread.
    thread_local long long limit_for = -1;
    thread_local char limit[TIMESTAMP_LEN + 1];
    if (limit_ms != limit_for) {
        format_timestamp(limit, static_cast<time_t>(limit_ms / MS_PER_SECOND),
                         static_cast<long>(limit_ms % MS_PER_SECOND * USEC_PER_MS));
        limit_for = limit_ms;
    }
    if (strcmp(time, limit) > 0) return STAMP_AHEAD;
    return nullptr;
}

void time_release_all(CLIST *list) {
    while (list->head) {
        SERVERTIME *st = static_cast<SERVERTIME *>(list->head);
        list->head = st->next;
        time_clean(st);
    }
    if (origins.list == list) {
        origins.by_name.clear();
        origins.tail = nullptr;
        origins.list = nullptr;
        origins.fronts.clear();
        origins.seen_total = 0;
    }
}

long long stamp_to_ms(const char *time) {
    if (strnlen(time, TIMESTAMP_LEN + 1) != TIMESTAMP_LEN) return -1;
    long long v[7] = {};
    static const int widths[7] = {4, 2, 2, 2, 2, 2, 3};
    const char *p = time;
    for (int i = 0; i < 7; i++) {
        for (int j = 0; j < widths[i]; j++, p++) {
            if (*p < '0' || *p > '9') return -1;
            v[i] = v[i] * 10 + (*p - '0');
        }
    }
    // Days from the civil date (a proleptic Gregorian calendar; a month or
    // day out of range still orders near its neighbours).
    long long y = v[0] - (v[1] <= 2 ? 1 : 0);
    long long era = y / 400;  // years are never negative here
    long long yoe = y - era * 400;
    long long m = v[1];
    long long doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + v[2] - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    long long days = era * 146097 + doe - 719468;
    return ((days * 24 + v[3]) * 60 + v[4]) * 60 * MS_PER_SECOND + v[5] * MS_PER_SECOND + v[6];
}

mesh_verdict mesh_accept(const char *server, const char *time, const unsigned char *frame,
                         size_t len) {
    if (OPT_MESHWINDOW <= 0)
        return check_and_update_servertime(server, time) ? MESH_ACCEPTED : MESH_TOO_OLD;
    const long long window = OPT_MESHWINDOW;
    const long long stamp = stamp_to_ms(time);
    const uint64_t hash = mesh_frame_hash(frame, len);
    long evicted = 0;
    {
        clist_lock lock(timelist);
        index_attach();
        SERVERTIME *st = find_entry(server);
        long long newest = stamp;  // the origin's latest stamp once this frame is taken
        if (!st) {
            // A first frame is always accepted; without memory for its entry
            // it is taken unremembered.
            st = add_entry(server, time);
            if (!st) return MESH_ACCEPTED;
        } else {
            long long latest = st->time_ms;
            // A slower road, or an origin whose clock stepped back, brings
            // frames older than the latest: taken while inside the window,
            // which the memory covers. Judged first, so that what the memory
            // still holds of older frames makes no difference.
            if (latest >= 0 && stamp >= 0 && latest - stamp > window) {
                st->too_old++;
                return MESH_TOO_OLD;
            }
            if (st->seen && st->seen->contains(seen_key(hash))) return MESH_DUPLICATE;
            if (store_if_newer(st, time) <= 0) newest = latest;
        }
        // What fell out of the window is dropped as too old from now on.
        long long floor = newest - window;
        while (st->seen && st->seen->front().stamp_ms < floor) seen_pop_front(st);
        const size_t per_origin = static_cast<size_t>(std::max(1, OPT_MESHMEMORY));
        const size_t total = static_cast<size_t>(std::max(1, OPT_MESHMEMORYTOTAL));
        while (st->seen && st->seen->count >= per_origin) {
            seen_pop_front(st);
            evicted++;
        }
        while (origins.seen_total >= total && seen_pop_oldest()) evicted++;
        // Without memory for it the frame is taken unremembered.
        seen_push(st, stamp, hash);
        if (evicted) {
            origins.seen_evicted += evicted;
            long held = 0;
            long long since = 0;
            if (log_gate_pass(&origins.seen_gate, monotonic_ms(), SEEN_EVICT_LOG_INTERVAL_MS, &held,
                              &since)) {
                print2log(
                    "WARN: Duplicate memory full (meshmemory %zu, meshmemorytotal %zu): "
                    "forgot frames still inside meshwindow, a copy of which would pass "
                    "again (%ld forgotten in this cycle)%s",
                    per_origin, total, origins.seen_evicted, log_gate_note(held, since).c_str());
            }
        }
    }
    if (evicted) stats_add(STATS_MESH_MEMORY_EVICTED, static_cast<uint64_t>(evicted));
    return MESH_ACCEPTED;
}

int time_login_reset(const char *server, const char *time) {
    long long stamp = stamp_to_ms(time);
    clist_lock lock(timelist);
    index_attach();
    SERVERTIME *st = find_entry(server);
    if (!st) {
        add_entry(server, time);
        return 0;
    }
    pthread_mutex_lock(&st->time_mutex);
    long long latest = st->time_ms;
    long long window = OPT_MESHWINDOW > 0 ? OPT_MESHWINDOW : 0;
    int reset = latest >= 0 && stamp >= 0 && latest - stamp > window;
    if (reset || strcmp(time, st->time) > 0) {
        // The memory stays: copies of what the origin sent before are
        // still found in it.
        size_t n = strnlen(time, TIME_FIELD_MAX);
        memcpy(st->time, time, n);
        st->time[n] = '\0';
        st->time_ms = stamp;
    }
    pthread_mutex_unlock(&st->time_mutex);
    return reset;
}

std::string time_too_old_text() {
    std::vector<std::pair<uint64_t, std::string>> all;
    {
        clist_lock lock(timelist);
        index_attach();
        for (CLISTITEM *cur = timelist->head; cur; cur = cur->next) {
            SERVERTIME *st = entry_of(cur);
            if (st->too_old) all.emplace_back(st->too_old, st->identifier);
        }
    }
    std::sort(all.begin(), all.end(),
              [](const auto &a, const auto &b) { return a.first > b.first; });
    if (all.size() > TOO_OLD_ORIGINS_SHOWN) all.resize(TOO_OLD_ORIGINS_SHOWN);
    std::string out;
    for (const auto &[n, name] : all) {
        // One "name value" line per origin: its name as the log shows it,
        // with its blanks written as escapes too, in the line's name.
        std::string field;
        for (char c : log_escape(name.c_str())) {
            if (c == ' ')
                field += "\\x20";
            else
                field += c;
        }
        out += TOO_OLD_LINE_PREFIX + field + " " + std::to_string(n) + "\n";
    }
    return out;
}

size_t mesh_memory_size() {
    clist_lock lock(timelist);
    index_attach();
    return origins.seen_total;
}
