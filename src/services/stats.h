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
#include <utility>
#include <vector>

#include "close_reasons.h"
#include "query_words.h"

/** The counters, in the order the STATS reply lists them: those before the
 *  query words, one per query word (query_words.h), and those after. Each
 *  line: C(id, name in the STATS reply, whether it is a gauge, exposition
 *  family, label or nullptr, help sentence); see stats_info. */
#define QUELBY_COUNTERS_FIRST(C)                                                                   \
    /* Gauges: now and at peak since the start. */                                                 \
    C(USERS_CONNECTED, "users_connected", true, "users_connected", nullptr,                        \
      "User port connections open now.")                                                           \
    C(USERS_PEAK, "users_peak", true, "users_peak", nullptr,                                       \
      "Most user port connections open at once since the start.")                                  \
    C(SERVERS_CONNECTED, "servers_connected", true, "servers_connected", nullptr,                  \
      "Server port connections (peer daemons and administrative tools) open now.")                 \
    C(SERVERS_PEAK, "servers_peak", true, "servers_peak", nullptr,                                 \
      "Most server port connections open at once since the start.")                                \
    /* Admission. */                                                                               \
    C(CONNECTIONS_ACCEPTED, "connections_accepted", false, "connections_accepted", nullptr,        \
      "Connections accepted on either port.")                                                      \
    C(REFUSED_BANNED, "connections_refused_banned", false, "connections_refused",                  \
      "reason=\"banned\"", "Accepted connections refused at once, by reason.")                     \
    C(REFUSED_NO_THREAD, "connections_refused_no_thread", false, "connections_refused",            \
      "reason=\"no_thread\"", "Accepted connections refused at once, by reason.")                  \
    C(REFUSED_MAXCONNECTIONS, "connections_refused_maxconnections", false, "connections_refused",  \
      "reason=\"maxconnections\"", "Accepted connections refused at once, by reason.")             \
    C(REFUSED_MAXPERADDRESS, "connections_refused_maxperaddress", false, "connections_refused",    \
      "reason=\"maxperaddress\"", "Accepted connections refused at once, by reason.")              \
    C(REFUSED_DESCRIPTORS, "connections_refused_descriptors", false, "connections_refused",        \
      "reason=\"descriptors\"", "Accepted connections refused at once, by reason.")                \
    C(REFUSED_LOCKED_OUT, "connections_refused_locked_out", false, "connections_refused",          \
      "reason=\"locked_out\"", "Accepted connections refused at once, by reason.")                 \
    C(ACCEPT_ERRORS, "connections_accept_errors", false, "accept_errors", nullptr,                 \
      "Failed accept calls: a pending connection lost, or no descriptor or memory to take it.")    \
    /* The server port's LOGIN. */                                                                 \
    C(LOGINS_ACCEPTED, "logins_accepted", false, "logins", "result=\"accepted\"",                  \
      "LOGIN frames on the server port, by result.")                                               \
    C(LOGINS_REFUSED, "logins_refused", false, "logins", "result=\"refused\"",                     \
      "LOGIN frames on the server port, by result.")                                               \
    /* Traffic. */                                                                                 \
    C(FRAMES_FROM_USERS, "frames_from_users", false, "frames_received", "from=\"user\"",           \
      "Whole frames received, by port.")                                                           \
    C(FRAMES_FROM_SERVERS, "frames_from_servers", false, "frames_received", "from=\"server\"",     \
      "Whole frames received, by port.")                                                           \
    C(DELIVERIES_TO_USERS, "deliveries_to_users", false, "deliveries", nullptr,                    \
      "Messages queued to local users, one per recipient.")                                        \
    C(FORWARDS_TO_SERVERS, "forwards_to_servers", false, "forwards", nullptr,                      \
      "Messages queued to logged-in peer servers, one per peer.")                                  \
    C(DROPPED_TOO_OLD, "dropped_too_old", false, "messages_dropped", "reason=\"too_old\"",         \
      "Messages dropped, by reason.")                                                              \
    C(DROPPED_NO_RECIPIENT, "dropped_no_recipient", false, "messages_dropped",                     \
      "reason=\"no_recipient\"", "Messages dropped, by reason.")                                   \
    C(DROPPED_BAD_FRAME, "dropped_bad_frame", false, "messages_dropped", "reason=\"bad_frame\"",   \
      "Messages dropped, by reason.")                                                              \
    C(DROPPED_BAD_STAMP, "dropped_bad_stamp", false, "messages_dropped", "reason=\"bad_stamp\"",   \
      "Messages dropped, by reason.")                                                              \
    C(DROPPED_OWN_ORIGIN, "dropped_own_origin", false, "messages_dropped",                         \
      "reason=\"own_origin\"", "Messages dropped, by reason.")                                     \
    C(DROPPED_DUPLICATE, "dropped_duplicate", false, "messages_dropped", "reason=\"duplicate\"",   \
      "Messages dropped, by reason.")                                                              \
    C(DROPPED_LINK_FULL, "dropped_link_full", false, "messages_dropped", "reason=\"link_full\"",   \
      "Messages dropped, by reason.")                                                              \
    C(MESH_MEMORY_EVICTED, "mesh_memory_evicted", false, "mesh_memory_evicted", nullptr,           \
      "Accepted frames forgotten by the duplicate memory for room while still inside meshwindow.") \
    C(CLOCK_AHEAD_REPORTS, "clock_ahead_reports", false, "clock_ahead_reports", nullptr,           \
      "Reports of a peer that refused this daemon's stamps as too far ahead of its clock.")        \
    /* Relayed frames along trees (the peer word prune). */                                        \
    C(MESH_TREE, "mesh_tree", true, "mesh_tree", nullptr,                                          \
      "1 while relayed frames go along one tree per origin, 0 while they flood.")                  \
    C(MESH_VIEW_DAEMONS, "mesh_view_daemons", true, "mesh_view_daemons", nullptr,                  \
      "Daemons of this daemon's view of the mesh, itself included.")                               \
    C(MESH_VIEW_CHANGES, "mesh_view_changes", false, "mesh_view_changes", nullptr,                 \
      "Changes of this daemon's view of the mesh or of its links, each a return to flooding.")     \
    C(FORWARDS_PRUNED, "forwards_pruned", false, "forwards_pruned", nullptr,                       \
      "Relayed messages not sent to a peer whose parent in the origin's tree is another daemon.")  \
    C(BYTES_RECEIVED, "bytes_received", false, "received_bytes", nullptr,                          \
      "Bytes read from connections.")                                                              \
    C(BYTES_SENT, "bytes_sent", false, "sent_bytes", nullptr, "Bytes written to connections.")     \
    /* Why connections closed. */                                                                  \
    C(CLOSED_PEER, "closed_peer", false, "connections_closed", "reason=\"peer\"",                  \
      "Connections closed, by reason.")                                                            \
    C(CLOSED_KICKED, "closed_kicked", false, "connections_closed", "reason=\"kicked\"",            \
      "Connections closed, by reason.")                                                            \
    C(CLOSED_SLOW_CONSUMER, "closed_slow_consumer", false, "connections_closed",                   \
      "reason=\"slow_consumer\"", "Connections closed, by reason.")                                \
    C(CLOSED_TIMEOUT, "closed_timeout", false, "connections_closed", "reason=\"timeout\"",         \
      "Connections closed, by reason.")                                                            \
    C(CLOSED_ERROR, "closed_error", false, "connections_closed", "reason=\"error\"",               \
      "Connections closed, by reason.")                                                            \
    C(CLOSED_RESTART, "closed_restart", false, "connections_closed", "reason=\"restart\"",         \
      "Connections closed, by reason.")
/** The description of a query word's counter (one family, the word as the
 *  label). */
#define QUELBY_QUERY_COUNTER(C, word, counter)                         \
    C(QUERIES_##word, counter, false, "queries", "word=\"" #word "\"", \
      "Queries of logged-in peers, by word.")
#define QUELBY_COUNTERS_LAST(C)                                                 \
    C(QUERIES_UNKNOWN, "queries_unknown", false, "queries", "word=\"unknown\"", \
      "Queries of logged-in peers, by word.")                                   \
    /* Restart cycles that started anew since the process started. */           \
    C(RESTARTS, "restarts", false, "restarts", nullptr,                         \
      "Restarts (a HUP or a RESTART query) since the process started.")

#define QUELBY_COUNTER_ENUM(id, ...) STATS_##id,
#define QUELBY_QUERY_COUNTER_ENUM(word, ...) STATS_QUERIES_##word,
// clang-format off
enum stats_counter {
    QUELBY_COUNTERS_FIRST(QUELBY_COUNTER_ENUM)
    QUELBY_QUERY_WORDS(QUELBY_QUERY_COUNTER_ENUM)
    QUELBY_COUNTERS_LAST(QUELBY_COUNTER_ENUM)
    STATS_COUNT
};
// clang-format on
#undef QUELBY_COUNTER_ENUM
#undef QUELBY_QUERY_COUNTER_ENUM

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
void stats_connection_closed(int type, close_reason reason);

/** The gauges of the mesh's view: the daemons in it, and whether relayed
 *  frames go along trees (0 or 1). */
void stats_mesh_view_set(long daemons);
void stats_mesh_tree_set(long tree);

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

// The reply read back and shown in the Prometheus text exposition format
// (stats_prom.cpp), by quelbyctl and by the web port's /metrics alike.

/** One line of a STATS reply: a name and its value text. */
using stats_line = std::pair<std::string, std::string>;
/** Cuts a reply into its lines; lines without a blank are skipped. */
std::vector<stats_line> stats_parse_reply(const std::string &text);
/** The value as an unsigned number, when it is one. */
bool stats_as_number(const std::string &v, uint64_t &n);
/** The reply's values as metric families (quelbysrvd_ names, counters
 *  ending in _total), each with its HELP and TYPE. */
std::string stats_prometheus_text(const std::vector<stats_line> &lines);
