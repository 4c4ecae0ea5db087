// listener_stats.cpp: the STATS query. It answers a logged-in peer with one
// "name value" line per counter, behind the daemon's version, name, start
// time and uptime. The reply has a fixed number of short lines, and building
// it takes only the counters' registry mutex, never a list's.
#include "admin.h"
#include "stats.h"

int query_stats(SERVER *server, const server_frame *) {
    // Behind the counters, which origins the too-old drops came from.
    std::string text = stats_reply_text() + time_too_old_text();
    send_reply(server, "STATS", text.data(), static_cast<int>(text.size()));
    return 1;
}
