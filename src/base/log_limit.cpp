// log_limit.cpp: lines that a peer can cause again and again are limited per
// kind and peer address (an IPv6 peer's network), so that no peer can fill the log or the disk: the
// first lines of a second are written as they come, the rest only counted,
// and a summary line with the count is written every summary period.
#include <arpa/inet.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "netaddr.h"
#include "quelbyserv.h"

namespace {

/** One kind of line from one address. */
struct limit_state {
    long window = -1;       // the second that in_window counts
    int in_window = 0;      // lines of that second so far
    bool hushed = false;    // over the limit: lines are only counted
    long hushed_since = 0;  // start of the current summary period
    long counted = 0;       // lines not written in the current period
    long last_seen = 0;     // second of the latest line of this kind
};

/** (kind, address text); an empty text for lines without an address. */
typedef std::pair<std::string, std::string> limit_key;

std::mutex limit_mutex;                   // guards everything below
std::map<limit_key, limit_state> limits;  // at most LOG_LIMIT_KEYS entries
long last_sweep = -1;                     // second of the latest sweep

/** Address that stands for every address once the table is full: no
 *  address's text. */
const char ANY_ADDRESS[] = "*";

/** Milliseconds in a second. */
constexpr long long MS_PER_S = 1000;

long monotonic_seconds() { return static_cast<long>(monotonic_ms() / MS_PER_S); }

std::string address_text(const std::string &addr) {
    if (addr.empty()) return "no address";
    if (addr == ANY_ADDRESS) return "many addresses";
    return addr;
}

std::string summary_line(const limit_key &key, const limit_state &s, long now) {
    return "WARN: " + std::to_string(s.counted) + " more '" + key.first + "' lines from " +
           address_text(key.second) + " not written in the last " +
           std::to_string(now - s.hushed_since) + " s";
}

/** Writes the summaries that are due and forgets quiet keys; under
 *  limit_mutex. Every summary of a key in its period is due when all is. */
void sweep(long now, bool all, std::vector<std::string> *out) {
    for (auto it = limits.begin(); it != limits.end();) {
        limit_state &s = it->second;
        if (s.hushed && s.counted > 0 && (all || now - s.hushed_since >= LOG_LIMIT_SUMMARY_S)) {
            out->push_back(summary_line(it->first, s, now));
            s.counted = 0;
            s.hushed_since = now;
        }
        if (all || now - s.last_seen >= LOG_LIMIT_SUMMARY_S) {
            if (s.counted == 0) {
                it = limits.erase(it);
                continue;
            }
        }
        ++it;
    }
}

}  // namespace

int log_limit_pass(const char *kind, const std::string &addr, long now,
                   std::vector<std::string> *summaries) {
    // Counts held back are written when the log closes (log.cpp knows
    // nothing of the limiter, which writes through it).
    static std::atomic<bool> flush_set{false};
    if (!flush_set.load(std::memory_order_relaxed)) {
        log_at_close(log_limit_flush);
        flush_set.store(true, std::memory_order_relaxed);
    }
    std::lock_guard<std::mutex> lock(limit_mutex);
    if (now != last_sweep) {
        last_sweep = now;
        sweep(now, false, summaries);
    }
    limit_key key(kind, addr);
    auto it = limits.find(key);
    if (it == limits.end()) {
        if (limits.size() >= LOG_LIMIT_KEYS) {
            // Peers from very many addresses share one limit per kind.
            key.second = ANY_ADDRESS;
            it = limits.find(key);
        }
        if (it == limits.end()) it = limits.emplace(key, limit_state()).first;
    }
    limit_state &s = it->second;
    if (s.hushed && now - s.last_seen >= LOG_LIMIT_SUMMARY_S) {
        // A whole period without a line: the kind is quiet again.
        if (s.counted > 0) summaries->push_back(summary_line(it->first, s, now));
        s.hushed = false;
        s.counted = 0;
    }
    s.last_seen = now;
    if (s.window != now) {
        s.window = now;
        s.in_window = 0;
    }
    if (s.hushed) {
        s.counted++;
        if (now - s.hushed_since >= LOG_LIMIT_SUMMARY_S) {
            summaries->push_back(summary_line(it->first, s, now));
            s.counted = 0;
            s.hushed_since = now;
        }
        return 0;
    }
    if (++s.in_window <= LOG_LIMIT_PER_SECOND) return 1;
    s.hushed = true;
    s.hushed_since = now;
    s.counted = 1;
    return 0;
}

void log_limit_flush() {
    std::vector<std::string> summaries;
    {
        std::lock_guard<std::mutex> lock(limit_mutex);
        sweep(monotonic_seconds(), true, &summaries);
        limits.clear();
        last_sweep = -1;
    }
    for (const std::string &line : summaries) print2log("%s", line.c_str());
}

void vlog_limited(const char *kind, const struct sockaddr_storage *peer, const char *msg,
                  va_list ap) {
    std::vector<std::string> summaries;
    // An IPv4 peer of an IPv6 socket is limited as its IPv4 address, an
    // IPv6 peer as its network of ipv6prefix bits.
    std::string addr;
    if (peer) {
        const auto *sa = reinterpret_cast<const struct sockaddr *>(peer);
        addr = netaddr_group_text(netaddr_group_key(sa, OPT_IPV6PREFIX), OPT_IPV6PREFIX);
    }
    int write = log_limit_pass(kind, addr, monotonic_seconds(), &summaries);
    for (const std::string &line : summaries) print2log("%s", line.c_str());
    if (write) vprint2log(msg, ap);
}

void log_limited(const char *kind, const struct sockaddr_storage *peer, const char *msg, ...) {
    va_list ap;
    va_start(ap, msg);
    vlog_limited(kind, peer, msg, ap);
    va_end(ap);
}

std::string log_field(const char *data, size_t len) {
    if (!data) return std::string();
    if (len <= LOG_FIELD_MAX) return log_escape(data, len);
    // Cut at the start of a character, so that the cut shows no broken
    // sequence of its own.
    size_t keep = LOG_FIELD_MAX;
    for (int back = 0;
         back < 3 && keep > 0 && (static_cast<unsigned char>(data[keep]) & 0xc0) == 0x80; back++) {
        keep--;
    }
    return log_escape(data, keep) + "...(" + std::to_string(len) + " bytes)";
}

std::string log_field(const char *str) { return log_field(str, str ? strlen(str) : 0); }
