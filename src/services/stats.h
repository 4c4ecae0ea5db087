// stats.h: the daemon's counters. They run from the start of the process and
// are kept across restarts; the STATS query reads them, quelbyctl prints them.
//
// Counting costs no lock on the delivery path: every thread counts into a
// block of its own (single writer, relaxed atomic words), and a reader sums
// the blocks under a registry mutex that only thread start, thread end and
// readers take. The gauges (connections open now and their peak) change once
// per connection.
//
// Result contract: the counting calls cannot fail; the lookups return null
// for a name they do not know.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

/** The counters, in the order the STATS reply lists them. */
enum stats_counter {
    // Gauges: now and at peak since the start.
    STATS_USERS_CONNECTED,
    STATS_USERS_PEAK,
    STATS_SERVERS_CONNECTED,
    STATS_SERVERS_PEAK,
    // Admission.
    STATS_CONNECTIONS_ACCEPTED,
    STATS_REFUSED_BANNED,
    STATS_REFUSED_NO_THREAD,
    STATS_REFUSED_MAXCONNECTIONS,
    STATS_REFUSED_MAXPERADDRESS,
    STATS_REFUSED_DESCRIPTORS,
    STATS_REFUSED_LOCKED_OUT,
    STATS_ACCEPT_ERRORS,
    // The server port's LOGIN.
    STATS_LOGINS_ACCEPTED,
    STATS_LOGINS_REFUSED,
    // Traffic.
    STATS_FRAMES_FROM_USERS,
    STATS_FRAMES_FROM_SERVERS,
    STATS_DELIVERIES_TO_USERS,
    STATS_FORWARDS_TO_SERVERS,
    STATS_DROPPED_TOO_OLD,
    STATS_DROPPED_NO_RECIPIENT,
    STATS_DROPPED_BAD_FRAME,
    STATS_DROPPED_BAD_STAMP,
    STATS_DROPPED_OWN_ORIGIN,
    STATS_DROPPED_DUPLICATE,
    STATS_DROPPED_LINK_FULL,
    STATS_MESH_MEMORY_EVICTED,
    STATS_BYTES_RECEIVED,
    STATS_BYTES_SENT,
    // Why connections closed.
    STATS_CLOSED_PEER,
    STATS_CLOSED_KICKED,
    STATS_CLOSED_SLOW_CONSUMER,
    STATS_CLOSED_TIMEOUT,
    STATS_CLOSED_ERROR,
    STATS_CLOSED_RESTART,
    // Queries by word (a logged-in peer's words other than LOGIN and FORWARD).
    STATS_QUERIES_CLIST,
    STATS_QUERIES_KICK,
    STATS_QUERIES_RESTART,
    STATS_QUERIES_BANLIST,
    STATS_QUERIES_BANADD,
    STATS_QUERIES_BANDEL,
    STATS_QUERIES_LOG,
    STATS_QUERIES_STATS,
    STATS_QUERIES_UNKNOWN,
    // Restart cycles that started anew since the process started.
    STATS_RESTARTS,
    STATS_COUNT
};

/** What a counter is, for the reply and for quelbyctl's output forms. */
struct stats_info {
    const char *name;    // the name in the STATS reply: [a-z0-9_]
    bool gauge;          // a level that goes up and down, not a count
    const char *family;  // the exposition metric name without prefix and
                         // without _total: counters of one family differ
                         // by their label
    const char *label;   // label="value" inside the braces, or null
    const char *help;    // one sentence for # HELP
};

/** The description of counter c (0 <= c < STATS_COUNT). */
const stats_info &stats_describe(int c);
/** The description of the counter named name, or null. */
const stats_info *stats_lookup(const char *name);

/** Adds n to counter c in the calling thread's block. */
void stats_add(int c, uint64_t n = 1);

/** A connection thread began or ended serving a connection of type
 *  (CLIENT_USER or another); the end also counts why, from the record's
 *  close reason text. */
void stats_connection_opened(int type);
void stats_connection_closed(int type, const char *reason);

/** Counts a query word of a logged-in peer; words that are no query (LOGIN,
 *  FORWARD) are not counted. */
void stats_query(const char *word);

/** A cycle logged its start: the first one sets the start time, every later
 *  one counts a restart and its time. */
void stats_cycle_started(int restarted);

/** The sum of every thread's counts and the gauges, into out. */
void stats_snapshot(uint64_t out[STATS_COUNT]);

/** Wall-clock times of the start and of the last restart (0 when none). */
time_t stats_started_at();
time_t stats_restarted_at();
/** Whole seconds since the start, on the monotonic clock. */
uint64_t stats_uptime_seconds();

/** A UTC time as ISO 8601 text ("2026-12-22T08:15:07Z"). */
std::string stats_iso8601(time_t t);
/** The ISO 8601 UTC text back as seconds since the epoch; -1 when it is not
 *  one. */
time_t stats_parse_iso8601(const std::string &text);

/** The STATS reply text: version, servername, started, uptime_seconds,
 *  last_restart, then one "name value" line per counter. */
std::string stats_reply_text();
