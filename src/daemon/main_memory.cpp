// main_memory.cpp: how the daemon's memory comes back. Connection threads
// allocate from a few shared heaps of the C library, whose free space stays
// resident until it is trimmed: after a burst of connections (a flood of
// silent TLS handshakes, a crowd that leaves) the daemon would otherwise
// stay at its peak for good. The accepting thread trims once many
// connections have closed and the closing has paused.
#include <malloc.h>

#include <algorithm>
#include <atomic>

#include "daemon.h"

namespace {

/** Connections closed since the last trim that ended a burst. */
std::atomic<long> closed_since_trim{0};
/** Set once MEMORY_TRIM_CLOSES have closed: a trim is planned. */
std::atomic<bool> trim_armed{false};
/** Monotonic ms of the last close. */
std::atomic<long long> last_close_ms{0};
/** Monotonic ms of the last trim (or of the start); the main thread's
 *  alone. */
long long last_trim_ms = 0;

}  // namespace

void memory_init() {
    mallopt(M_ARENA_MAX, MEMORY_ARENAS);
    last_trim_ms = monotonic_ms();
}

void memory_connection_closed() {
    last_close_ms.store(monotonic_ms(), std::memory_order_relaxed);
    // The main thread may sleep without a time limit: it is woken once, as
    // the trim is planned.
    if (closed_since_trim.fetch_add(1, std::memory_order_relaxed) + 1 >= MEMORY_TRIM_CLOSES &&
        !trim_armed.exchange(true))
        main_wake();
}

long memory_trim_due() {
    if (!trim_armed.load()) return -1;
    long long now = monotonic_ms();
    long long quiet_at = last_close_ms.load(std::memory_order_relaxed) + MEMORY_TRIM_QUIET_MS;
    long long forced_at = last_trim_ms + MEMORY_TRIM_LONGEST_MS;
    bool quiet = now >= quiet_at;
    // Connections that keep closing must not put the trim off for ever.
    if (!quiet && now < forced_at) return static_cast<long>(std::min(quiet_at, forced_at) - now);
    // A trim in the middle of a burst leaves the plan standing, so that the
    // rest of the burst is trimmed once it has closed too.
    if (quiet) {
        closed_since_trim.store(0, std::memory_order_relaxed);
        trim_armed.store(false);
    }
    malloc_trim(0);
    last_trim_ms = now;
    return quiet ? -1 : static_cast<long>(quiet_at - now);
}
