// stats_info.cpp: what each counter of the daemon is (its name in the STATS
// reply, its kind, its exposition name and help text) and the reply's time
// format. It depends on nothing else, so quelbyctl compiles it in too.
#include <cstring>

#include "stats.h"

namespace {

const stats_info INFO[STATS_COUNT] = {
    {"users_connected", true, "users_connected", nullptr, "User port connections open now."},
    {"users_peak", true, "users_peak", nullptr,
     "Most user port connections open at once since the start."},
    {"servers_connected", true, "servers_connected", nullptr,
     "Server port connections (peer daemons and administrative tools) open now."},
    {"servers_peak", true, "servers_peak", nullptr,
     "Most server port connections open at once since the start."},
    {"connections_accepted", false, "connections_accepted", nullptr,
     "Connections accepted on either port."},
    {"connections_refused_banned", false, "connections_refused", "reason=\"banned\"",
     "Accepted connections refused at once, by reason."},
    {"connections_refused_no_thread", false, "connections_refused", "reason=\"no_thread\"",
     "Accepted connections refused at once, by reason."},
    {"connections_refused_maxconnections", false, "connections_refused",
     "reason=\"maxconnections\"", "Accepted connections refused at once, by reason."},
    {"connections_refused_maxperaddress", false, "connections_refused", "reason=\"maxperaddress\"",
     "Accepted connections refused at once, by reason."},
    {"connections_refused_descriptors", false, "connections_refused", "reason=\"descriptors\"",
     "Accepted connections refused at once, by reason."},
    {"connections_refused_locked_out", false, "connections_refused", "reason=\"locked_out\"",
     "Accepted connections refused at once, by reason."},
    {"connections_accept_errors", false, "accept_errors", nullptr,
     "Failed accept calls: a pending connection lost, or no descriptor or memory to take it."},
    {"logins_accepted", false, "logins", "result=\"accepted\"",
     "LOGIN frames on the server port, by result."},
    {"logins_refused", false, "logins", "result=\"refused\"",
     "LOGIN frames on the server port, by result."},
    {"frames_from_users", false, "frames_received", "from=\"user\"",
     "Whole frames received, by port."},
    {"frames_from_servers", false, "frames_received", "from=\"server\"",
     "Whole frames received, by port."},
    {"deliveries_to_users", false, "deliveries", nullptr,
     "Messages queued to local users, one per recipient."},
    {"forwards_to_servers", false, "forwards", nullptr,
     "Messages queued to logged-in peer servers, one per peer."},
    {"dropped_too_old", false, "messages_dropped", "reason=\"too_old\"",
     "Messages dropped, by reason."},
    {"dropped_no_recipient", false, "messages_dropped", "reason=\"no_recipient\"",
     "Messages dropped, by reason."},
    {"dropped_bad_frame", false, "messages_dropped", "reason=\"bad_frame\"",
     "Messages dropped, by reason."},
    {"dropped_bad_stamp", false, "messages_dropped", "reason=\"bad_stamp\"",
     "Messages dropped, by reason."},
    {"dropped_own_origin", false, "messages_dropped", "reason=\"own_origin\"",
     "Messages dropped, by reason."},
    {"dropped_duplicate", false, "messages_dropped", "reason=\"duplicate\"",
     "Messages dropped, by reason."},
    {"dropped_link_full", false, "messages_dropped", "reason=\"link_full\"",
     "Messages dropped, by reason."},
    {"mesh_memory_evicted", false, "mesh_memory_evicted", nullptr,
     "Accepted frames forgotten by the duplicate memory for room while still inside meshwindow."},
    {"bytes_received", false, "received_bytes", nullptr, "Bytes read from connections."},
    {"bytes_sent", false, "sent_bytes", nullptr, "Bytes written to connections."},
    {"closed_peer", false, "connections_closed", "reason=\"peer\"",
     "Connections closed, by reason."},
    {"closed_kicked", false, "connections_closed", "reason=\"kicked\"",
     "Connections closed, by reason."},
    {"closed_slow_consumer", false, "connections_closed", "reason=\"slow_consumer\"",
     "Connections closed, by reason."},
    {"closed_timeout", false, "connections_closed", "reason=\"timeout\"",
     "Connections closed, by reason."},
    {"closed_error", false, "connections_closed", "reason=\"error\"",
     "Connections closed, by reason."},
    {"closed_restart", false, "connections_closed", "reason=\"restart\"",
     "Connections closed, by reason."},
    {"queries_clist", false, "queries", "word=\"CLIST\"", "Queries of logged-in peers, by word."},
    {"queries_kick", false, "queries", "word=\"KICK\"", "Queries of logged-in peers, by word."},
    {"queries_restart", false, "queries", "word=\"RESTART\"",
     "Queries of logged-in peers, by word."},
    {"queries_banlist", false, "queries", "word=\"BANLIST\"",
     "Queries of logged-in peers, by word."},
    {"queries_banadd", false, "queries", "word=\"BANADD\"", "Queries of logged-in peers, by word."},
    {"queries_bandel", false, "queries", "word=\"BANDEL\"", "Queries of logged-in peers, by word."},
    {"queries_log", false, "queries", "word=\"LOG\"", "Queries of logged-in peers, by word."},
    {"queries_stats", false, "queries", "word=\"STATS\"", "Queries of logged-in peers, by word."},
    {"queries_unknown", false, "queries", "word=\"unknown\"",
     "Queries of logged-in peers, by word."},
    {"restarts", false, "restarts", nullptr,
     "Restarts (a HUP or a RESTART query) since the process started."},
};

}  // namespace

const stats_info &stats_describe(int c) { return INFO[c]; }

const stats_info *stats_lookup(const char *name) {
    for (const stats_info &i : INFO)
        if (strcmp(i.name, name) == 0) return &i;
    return nullptr;
}

std::string stats_iso8601(time_t t) {
    struct tm tm;
    if (!gmtime_r(&t, &tm)) return "";
    char buf[sizeof "-2147483648-12-31T23:59:59Z" + 8];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

time_t stats_parse_iso8601(const std::string &text) {
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    const char *end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    if (!end || *end != '\0') return -1;
    return timegm(&tm);
}
