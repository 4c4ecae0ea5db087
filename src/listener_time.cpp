// listener_time.cpp: the origin clock table. For every origin daemon named
// in the SERVER field of a LOGIN or FORWARD frame it keeps the latest time
// stamp accepted from that origin; a frame older than that is refused, so a
// message that went round the mesh by a slower road is not delivered twice.
//
// The entries are the items of timelist, most recently seen first, and an
// index by name finds one in constant expected time. Any logged-in peer can
// name made-up origins, so the table holds at most OPT_MAXORIGINS entries
// and forgets the least recently seen one to make room.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>

#include "listener.h"

namespace {

/** The index of timelist's entries, guarded by timelist's mutex and
 *  emptied together with the entries by time_release_all. */
struct origin_index {
    CLIST *list = nullptr;  // the list whose entries it indexes
    std::unordered_map<std::string_view, SERVERTIME *> by_name;  // keys are
                                                                   // the entries' names
    SERVERTIME *tail = nullptr;  // the least recently seen entry
    long evicted = 0;            // entries forgotten for room
    log_gate evict_gate;         // the eviction line, once a minute
};
origin_index origins;

/** Milliseconds in a second. */
constexpr long long MS_PER_SECOND = 1000;
/** Microseconds in a millisecond. */
constexpr long long USEC_PER_MS = 1000;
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
    origins.list = timelist;
    SERVERTIME *prev = nullptr;
    for (CLISTITEM *cur = timelist->head; cur; cur = cur->next) {
        SERVERTIME *st = entry_of(cur);
        st->prev = prev;
        origins.by_name.emplace(std::string_view(st->identifier), st);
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
            print2log("WARN: Origin table full at maxorigins %zu: forgot the least recently seen "
                      "origin '%s' (%ld forgotten in this cycle)%s",
                      room, log_escape(old->identifier).c_str(), origins.evicted,
                      log_gate_note(held, since).c_str());
        }
        time_clean(old);
    }
    push_front(st);
    origins.by_name.emplace(std::string_view(st->identifier), st);
    return st;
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
    pthread_mutex_init(&st->time_mutex, nullptr);
    // The processor refuses longer TIME fields; cut anything else that would
    // not fit rather than write past the entry.
    size_t n = strnlen(time, TIME_FIELD_MAX);
    memcpy(st->time, time, n);
    st->time[n] = '\0';
    return st;
}

void time_clean(SERVERTIME *st) {
    pthread_mutex_destroy(&st->time_mutex);
    free(st->identifier);
    delete st;
}

int __checktime(void *item, void *cookie) {
    SERVERTIME *st = static_cast<SERVERTIME *>(static_cast<CLISTITEM *>(item));
    tag__CHECKTIME_COOKIE *cook = static_cast<tag__CHECKTIME_COOKIE *>(cookie);
    if (strcmp(st->identifier, cook->server) != 0) return 1;
    pthread_mutex_lock(&st->time_mutex);
    // Fixed-width stamps, most significant digit first: string order is
    // time order, and the clock never goes back.
    cook->result = strcmp(cook->time, st->time);
    if (cook->result > 0) {
        size_t n = strnlen(cook->time, TIME_FIELD_MAX);
        memcpy(st->time, cook->time, n);
        st->time[n] = '\0';
    }
    pthread_mutex_unlock(&st->time_mutex);
    return 0;
}

int check_and_update_servertime(const char *server, const char *time) {
    tag__CHECKTIME_COOKIE cook = {server, time, 0};
    // The search and the insertion of a new origin are one hold of the list
    // mutex, so two frames from a new origin arriving together still give it
    // exactly one clock.
    clist_lock lock(timelist);
    index_attach();
    if (SERVERTIME *st = find_entry(server)) {
        __checktime(st, &cook);
        return cook.result >= 0 ? 1 : 0;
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
    char limit[TIMESTAMP_LEN + 1];
    format_timestamp(limit, static_cast<time_t>(limit_ms / MS_PER_SECOND),
                     static_cast<long>(limit_ms % MS_PER_SECOND * USEC_PER_MS));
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
    }
}
