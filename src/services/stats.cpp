// stats.cpp: the daemon's counters, counted per thread and summed when read.
// What each counter is lives in stats_info.cpp, which quelbyctl shares.
#include "stats.h"

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "quelbyserv.h"

#ifndef QUELBY_VERSION
#define QUELBY_VERSION "unknown"
#endif

namespace {

/** Bytes of one cache line: each thread's block starts on a line of its own,
 *  so that two threads counting never share a line. */
constexpr size_t CACHE_LINE = 64;

/** The counter of each close reason, from the one table of reasons. */
#define QUELBY_CLOSE_COUNTER(name, text, counter) STATS_CLOSED_##counter,
const int CLOSE_COUNTERS[] = {QUELBY_CLOSE_REASONS(QUELBY_CLOSE_COUNTER)};
#undef QUELBY_CLOSE_COUNTER
static_assert(sizeof CLOSE_COUNTERS / sizeof CLOSE_COUNTERS[0] == CLOSE_REASON_COUNT,
              "one counter per close reason");

/** One thread's counts. Only the thread that holds the block writes it;
 *  readers load the words while it may be writing, hence atomics, and
 *  relaxed ones, since no count orders anything else. */
struct alignas(CACHE_LINE) stats_block {
    std::atomic<uint64_t> v[STATS_COUNT];
    stats_block *next;       // every block ever made, for the readers
    stats_block *next_free;  // blocks whose thread ended, for the next thread
};

std::mutex registry_mutex;           // guards the two lists below
stats_block *all_blocks = nullptr;   // never freed: their counts stay counted
stats_block *free_blocks = nullptr;  // held by no thread

thread_local stats_block *my_block = nullptr;

/** Hands the thread's block back when the thread ends. Its counts stay in
 *  the block, which the next new thread goes on counting into. */
struct block_holder {
    ~block_holder() {
        if (!my_block) return;
        std::lock_guard<std::mutex> lock(registry_mutex);
        my_block->next_free = free_blocks;
        free_blocks = my_block;
        my_block = nullptr;
    }
};

stats_block *take_block() {
    static thread_local block_holder holder;  // its end gives the block back
    (void)holder;
    std::lock_guard<std::mutex> lock(registry_mutex);
    stats_block *b = free_blocks;
    if (b) {
        free_blocks = b->next_free;
        return b;
    }
    b = new (std::nothrow) stats_block;
    if (!b) return nullptr;
    for (std::atomic<uint64_t> &w : b->v) w.store(0, std::memory_order_relaxed);
    b->next = all_blocks;
    b->next_free = nullptr;
    all_blocks = b;
    return b;
}

// The gauges, written once per connection by the connection's own thread.
std::atomic<long> users_now{0};
std::atomic<long> users_peak{0};
std::atomic<long> servers_now{0};
std::atomic<long> servers_peak{0};
// The trees' gauges, written under the trees' own mutex.
std::atomic<long> mesh_tree_now{0};
std::atomic<long> mesh_view_now{1};

/** Raises peak to at least value. */
void raise_peak(std::atomic<long> &peak, long value) {
    long seen = peak.load(std::memory_order_relaxed);
    while (value > seen && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

// Times of the start and of the last restart: written by the main thread at
// a cycle's start, read by connection threads.
std::atomic<time_t> started_wall{0};
std::atomic<time_t> restarted_wall{0};
std::atomic<int64_t> started_mono_ms{0};

int64_t mono_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void stats_add(int c, uint64_t n) {
    stats_block *b = my_block;
    if (!b) {
        b = my_block = take_block();
        if (!b) return;  // no memory for a block: this count is lost
    }
    // One writer per block: a plain load and store, no locked instruction.
    b->v[c].store(b->v[c].load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

void stats_connection_opened(int type) {
    if (type == CLIENT_USER) {
        raise_peak(users_peak, users_now.fetch_add(1, std::memory_order_relaxed) + 1);
    } else {
        raise_peak(servers_peak, servers_now.fetch_add(1, std::memory_order_relaxed) + 1);
    }
}

void stats_connection_closed(int type, close_reason reason) {
    (type == CLIENT_USER ? users_now : servers_now).fetch_sub(1, std::memory_order_relaxed);
    stats_add(reason >= 0 && reason < CLOSE_REASON_COUNT ? CLOSE_COUNTERS[reason]
                                                         : STATS_CLOSED_ERROR);
}

void stats_mesh_view_set(long daemons) { mesh_view_now.store(daemons, std::memory_order_relaxed); }

void stats_mesh_tree_set(long tree) { mesh_tree_now.store(tree, std::memory_order_relaxed); }

void stats_cycle_started(int restarted) {
    if (!restarted) {
        started_wall = time(nullptr);
        started_mono_ms = mono_ms();
        return;
    }
    restarted_wall = time(nullptr);
    stats_add(STATS_RESTARTS);
}

void stats_snapshot(uint64_t out[STATS_COUNT]) {
    for (int c = 0; c < STATS_COUNT; c++) out[c] = 0;
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        for (stats_block *b = all_blocks; b; b = b->next)
            for (int c = 0; c < STATS_COUNT; c++) out[c] += b->v[c].load(std::memory_order_relaxed);
    }
    // A gauge read while a connection opens or closes may be one off; it is
    // never below zero.
    auto level = [](const std::atomic<long> &g) {
        long v = g.load(std::memory_order_relaxed);
        return static_cast<uint64_t>(v < 0 ? 0 : v);
    };
    out[STATS_USERS_CONNECTED] = level(users_now);
    out[STATS_USERS_PEAK] = level(users_peak);
    out[STATS_SERVERS_CONNECTED] = level(servers_now);
    out[STATS_SERVERS_PEAK] = level(servers_peak);
    out[STATS_MESH_TREE] = level(mesh_tree_now);
    out[STATS_MESH_VIEW_DAEMONS] = level(mesh_view_now);
}

time_t stats_started_at() { return started_wall; }
time_t stats_restarted_at() { return restarted_wall; }

uint64_t stats_uptime_seconds() {
    int64_t ms = mono_ms() - started_mono_ms.load();
    return ms > 0 ? static_cast<uint64_t>(ms / 1000) : 0;
}

std::string stats_reply_text() {
    uint64_t v[STATS_COUNT];
    stats_snapshot(v);
    std::string out;
    auto line = [&out](const char *name, const std::string &value) {
        out += name;
        out += ' ';
        out += value;
        out += '\n';
    };
    line("version", QUELBY_VERSION);
    // The name is the operator's text: one line, so no line end may pass.
    line("servername", log_escape(OPT_SERVERNAME));
    line("started", stats_iso8601(stats_started_at()));
    line("uptime_seconds", std::to_string(stats_uptime_seconds()));
    time_t restarted = stats_restarted_at();
    line("last_restart", restarted ? stats_iso8601(restarted) : "-");
    for (int c = 0; c < STATS_COUNT; c++) line(stats_describe(c).name, std::to_string(v[c]));
    return out;
}
