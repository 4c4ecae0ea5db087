// main_memory.cpp: how the daemon's memory comes back. Connection threads
// allocate from a few shared heaps of the C library, whose free space stays
// resident until it is trimmed: after a burst of connections (a flood of
// silent TLS handshakes, a crowd that leaves) the daemon would otherwise
// stay at its peak for good. The accepting thread trims once many
// connections have closed and the closing has paused.
#include <malloc.h>

#include <atomic>

#include "daemon.h"

namespace {

/** Connections closed since the last trim. */
std::atomic<long> closed_since_trim{0};
/** Monotonic ms of the last close. */
std::atomic<long long> last_close_ms{0};
/** Monotonic ms of the last trim; the main thread's alone. */
long long last_trim_ms = 0;

}  // namespace

void memory_init() { mallopt(M_ARENA_MAX, MEMORY_ARENAS); }

void memory_connection_closed() {
    last_close_ms.store(monotonic_ms(), std::memory_order_relaxed);
    // The main thread may sleep without a time limit: it is woken once, as
    // the count reaches the mark, to plan the trim.
    if (closed_since_trim.fetch_add(1, std::memory_order_relaxed) + 1 == MEMORY_TRIM_CLOSES)
        main_wake();
}

long memory_trim_due() {
    long closed = closed_since_trim.load(std::memory_order_relaxed);
    if (closed < MEMORY_TRIM_CLOSES) return -1;
    long long now = monotonic_ms();
    long long due = last_close_ms.load(std::memory_order_relaxed) + MEMORY_TRIM_QUIET_MS;
    // Connections that keep closing must not put the trim off for ever.
    if (due > last_trim_ms + MEMORY_TRIM_LONGEST_MS && now >= last_trim_ms + MEMORY_TRIM_LONGEST_MS)
        due = now;
    if (now < due) return static_cast<long>(due - now);
    closed_since_trim.fetch_sub(closed, std::memory_order_relaxed);
    malloc_trim(0);
    last_trim_ms = now;
    return -1;
}
