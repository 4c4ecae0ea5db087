// ctl_stats.cpp: quelbyctl stats, which asks a daemon for its counters (the
// STATS query) and prints them as aligned text, as one JSON object, in the
// Prometheus text exposition format, or as rates per second every few
// seconds, one row an interval.
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "ctl.h"
#include "stats.h"

namespace ctl {
namespace {

using steady = std::chrono::steady_clock;

/** Rows of --watch between two header lines, as vmstat repeats its own. */
constexpr int WATCH_HEADER_EVERY = 20;
/** Longest --watch interval in seconds (a day): anything longer is a typo. */
constexpr long WATCH_MAX_SECONDS = 86400;

const char STATS_HELP[] =
    "usage: quelbyctl stats [--json | --prometheus] [options]\n"
    "       quelbyctl stats --watch SECONDS [--count N] [options]\n"
    "\n"
    "Print the daemon's counters, kept from its start and across restarts:\n"
    "connections now and at peak, accepted and refused, logins, frames, deliveries,\n"
    "forwards, dropped messages by reason, bytes, closed connections by reason and\n"
    "queries by word, behind its version, name, start time and uptime.\n"
    "\n"
    "  (no form option)     one 'name value' line each, aligned\n"
    "  --json               one JSON object; numbers as numbers\n"
    "  --prometheus         the Prometheus text format (quelbysrvd_ names, counters\n"
    "                       ending in _total), for a node exporter's textfile\n"
    "                       directory\n"
    "  --watch SECONDS      every SECONDS, one row of rates per second since the\n"
    "                       row before, like vmstat; runs until interrupted\n"
    "  --count N            with --watch: stop after N rows\n";

using stat_line = stats_line;

/** The value as an unsigned number, when it is one. */
bool as_number(const std::string &v, uint64_t &n) { return stats_as_number(v, n); }

// Linear scan, and the first line with the name wins if a reply repeats it. An absent name gives
// "", the same as a line whose value is empty, so callers cannot tell the two apart from the
// result.
std::string value_of(const std::vector<stat_line> &lines, const std::string &name) {
    for (const stat_line &l : lines)
        if (l.first == name) return l.second;
    return "";
}

/** Asks for the counters on a logged-in session; false after printing. */
bool fetch(AdminSession &s, std::vector<stat_line> &lines) {
    bool answered;
    std::string text;
    // Two outcomes are kept apart: a false return from ask() ends the fetch with no message added
    // here, while an exchange that went through without an answer is reported below.
    if (!s.ask("STATS", "", &answered, &text)) return false;
    if (!answered) {
        errorf("%s did not answer STATS", s.where().c_str());
        return false;
    }
    // Assigned only on success, so after a failed fetch the caller still holds the lines of its
    // previous one.
    lines = stats_parse_reply(text);
    return true;
}

// ---------------------------------------------------------------------------
// Text

std::string text_form(const std::vector<stat_line> &lines) {
    // A first pass finds the widths, a second one pads. Only numeric values count towards numw, so
    // a long text value does not widen the number column. With users = 7 and frames = 1200, namew
    // is 6 and numw is 4: "users" gets three spaces and then "   7", "frames" gets two spaces and
    // then "1200".
    size_t namew = 0, numw = 0;
    for (const stat_line &l : lines) {
        namew = std::max(namew, l.first.size());
        uint64_t n;
        if (as_number(l.second, n)) numw = std::max(numw, l.second.size());
    }
    std::string out;
    for (const stat_line &l : lines) {
        uint64_t n;
        // A copy, because the padding is inserted into it. The subtraction below cannot wrap: the
        // first pass took the maximum over these same values with the same test.
        std::string value = l.second;
        // Numbers right-aligned in one column, other values left-aligned.
        if (as_number(value, n)) value.insert(0, numw - value.size(), ' ');
        out += l.first + std::string(namew - l.first.size() + 2, ' ') + value + "\n";
    }
    return out;
}

// ---------------------------------------------------------------------------
// JSON

/** Length of the valid UTF-8 sequence at s[i], or 0 when it is not one. */
size_t utf8_length(const std::string &s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    // This bound must come before the loop, which reads up to s[i + n - 1]. A string cut off after
    // a lone 0xc3 has n = 2 but only one byte left, so the result is 0.
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; k++)
        if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
    return n;
}

/** A JSON string literal; bytes that are not UTF-8 are taken as Latin-1. */
std::string json_string(const std::string &s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size(); i++) {
        // The cast matters where char is signed: a byte such as 0xe9 would be negative there and
        // be taken for a control character by the test against 0x20.
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (size_t n = utf8_length(s, i)) {
            out.append(s, i, n);
            // One less than the sequence length, since the loop's own i++ steps over the last
            // byte.
            i += n - 1;
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        }
    }
    return out + "\"";
}

std::string json_form(const std::vector<stat_line> &lines) {
    std::string out = "{";
    bool first = true;
    for (const stat_line &l : lines) {
        if (!first) out += ", ";
        first = false;
        out += json_string(l.first) + ": ";
        uint64_t n;
        // The number is only tested here; what goes out is the text as received, so members keep
        // the reply's own digits as well as its order.
        if (as_number(l.second, n)) {
            out += l.second;
        } else if (l.first == "last_restart" && l.second == "-") {
            out += "null";  // never restarted
        } else {
            out += json_string(l.second);
        }
    }
    return out + "}\n";
}

// ---------------------------------------------------------------------------
// --watch

/** One column of the rows: a gauge shown as it is, or the rate of the sum
 *  of some counters. */
struct watch_column {
    const char *title;
    // A gauge shows counters[0] of the newest reading and ignores further entries; otherwise the
    // increases of all entries are summed and divided by the elapsed time.
    bool gauge;
    // Indexes into the vector that counter_values() returns, so each must be below STATS_COUNT.
    std::vector<int> counters;
};

// The header and the rows both walk this table in order, so a column added or moved here changes
// in both and they stay aligned. A title should be shorter than WATCH_WIDTH, or it runs into its
// neighbour.
const watch_column WATCH_COLUMNS[] = {
    {"users", true, {STATS_USERS_CONNECTED}},
    {"servers", true, {STATS_SERVERS_CONNECTED}},
    {"accept/s", false, {STATS_CONNECTIONS_ACCEPTED}},
    {"frames/s", false, {STATS_FRAMES_FROM_USERS, STATS_FRAMES_FROM_SERVERS}},
    {"deliv/s", false, {STATS_DELIVERIES_TO_USERS}},
    {"fwd/s", false, {STATS_FORWARDS_TO_SERVERS}},
    {"drop/s", false, {STATS_DROPPED_TOO_OLD, STATS_DROPPED_NO_RECIPIENT, STATS_DROPPED_BAD_FRAME}},
    {"closed/s",
     false,
     {STATS_CLOSED_PEER, STATS_CLOSED_KICKED, STATS_CLOSED_SLOW_CONSUMER, STATS_CLOSED_ERROR,
      STATS_CLOSED_RESTART}},
    {"rx_B/s", false, {STATS_BYTES_RECEIVED}},
    {"tx_B/s", false, {STATS_BYTES_SENT}},
};
/** Width of every column of the rows. */
constexpr int WATCH_WIDTH = 11;

/** The counters of a reply by their index; absent ones read 0. */
std::vector<uint64_t> counter_values(const std::vector<stat_line> &lines) {
    // Always STATS_COUNT long whatever the reply held, so watch_row() can index it without checks.
    // Values are looked up by name, which makes the order of the reply's lines irrelevant.
    std::vector<uint64_t> v(STATS_COUNT, 0);
    for (int c = 0; c < STATS_COUNT; c++) {
        uint64_t n;
        if (as_number(value_of(lines, stats_describe(c).name), n)) v[static_cast<size_t>(c)] = n;
    }
    return v;
}

std::string watch_header() {
    std::string out;
    for (const watch_column &c : WATCH_COLUMNS) {
        char cell[32];
        snprintf(cell, sizeof cell, "%*s", WATCH_WIDTH, c.title);
        out += cell;
    }
    return out + "\n";
}

std::string watch_row(const std::vector<uint64_t> &before, const std::vector<uint64_t> &now,
                      double seconds) {
    std::string out;
    for (const watch_column &c : WATCH_COLUMNS) {
        char cell[64];
        if (c.gauge) {
            snprintf(cell, sizeof cell, "%*" PRIu64, WATCH_WIDTH,
                     now[static_cast<size_t>(c.counters[0])]);
        } else {
            // The increase is taken for each counter before summing, so one that fell back does
            // not spoil the others. Over 2 seconds, 100 to 160 adds 60 and shows 30.0; 100 to 8
            // adds 8 and shows 4.0, where a plain unsigned subtraction would wrap to a huge
            // number.
            uint64_t delta = 0;
            for (int k : c.counters) {
                uint64_t a = before[static_cast<size_t>(k)], b = now[static_cast<size_t>(k)];
                // A new daemon process starts again from zero.
                delta += b >= a ? b - a : b;
            }
            snprintf(cell, sizeof cell, "%*.1f", WATCH_WIDTH, seconds > 0 ? delta / seconds : 0.0);
        }
        out += cell;
    }
    return out + "\n";
}

int watch(const Args &a, long seconds, long count) {
    int status;
    // Held by pointer so that a failed session can be replaced by a fresh one inside the loop.
    auto session = std::make_unique<AdminSession>();
    if (!admin_open(a, *session, status)) return status;
    std::vector<stat_line> lines;
    if (!fetch(*session, lines)) return CTL_FAIL;
    // The first reading is only a baseline: the header is printed at once, the first row one
    // interval later. A count of 0 means no limit.
    std::vector<uint64_t> before = counter_values(lines);
    steady::time_point taken = steady::now();
    if (!write_fd(STDOUT_FILENO, watch_header())) return CTL_FAIL;
    for (long row = 0; count == 0 || row < count; row++) {
        // The wait is measured from the last reading, so time spent formatting and writing the row
        // is not added to the interval.
        std::this_thread::sleep_until(taken + std::chrono::seconds(seconds));
        if (!fetch(*session, lines)) {
            // A restart closes every connection: log in again once; the
            // counters carry on across it.
            session = std::make_unique<AdminSession>();
            if (!admin_open(a, *session, status) || !fetch(*session, lines)) return CTL_FAIL;
        }
        steady::time_point now = steady::now();
        std::vector<uint64_t> values = counter_values(lines);
        // Rates use the time that really passed, not the one asked for. If a new login stretches a
        // 5 second interval to 8, 400 frames still show as 50.0 per second.
        double elapsed = std::chrono::duration<double>(now - taken).count();
        std::string out;
        // Row 0 is left out because its header was written before the loop; the next ones come
        // before rows 20, 40 and so on.
        if (row > 0 && row % WATCH_HEADER_EVERY == 0) out += watch_header();
        out += watch_row(before, values, elapsed);
        if (!write_fd(STDOUT_FILENO, out)) return CTL_FAIL;
        before = values;
        taken = now;
    }
    return CTL_OK;
}

}  // namespace

// The whole command line is checked before any connection is opened, so a usage error never
// reaches the daemon.
int cmd_stats(int argc, char **argv) {
    Args a;
    if (!parse_args(argc, argv, 2,
                    {{"host", "port", "password-file", "admin-password-file", "name", "timeout",
                      "watch", "count", CTL_TLS_VALUED},
                     {"json", "prometheus", CTL_TLS_FLAGS}},
                    a))
        return CTL_USAGE;
    if (a.help) {
        write_fd(STDOUT_FILENO, help_text(std::string(STATS_HELP) + COMMON_HELP + CTL_TLS_HELP));
        return CTL_OK;
    }
    if (!a.pos.empty()) {
        errorf("stats takes no arguments (try --help)");
        return CTL_USAGE;
    }
    int forms = a.flag("json") + a.flag("prometheus") + a.has("watch");
    if (forms > 1) {
        errorf("--json, --prometheus and --watch exclude each other");
        return CTL_USAGE;
    }
    if (a.has("count") && !a.has("watch")) {
        errorf("--count goes with --watch");
        return CTL_USAGE;
    }
    if (a.has("watch")) {
        std::optional<long> secs = parse_count(a.get("watch"));
        if (!secs || *secs < 1 || *secs > WATCH_MAX_SECONDS) {
            errorf("bad --watch '%s': a whole number of seconds from 1 to %ld",
                   a.get("watch").c_str(), WATCH_MAX_SECONDS);
            return CTL_USAGE;
        }
        // 0 tells watch() to run without end, which is why an explicit --count 0 is refused below
        // instead of being passed on.
        long count = 0;
        if (a.has("count")) {
            std::optional<long> n = parse_count(a.get("count"));
            if (!n || *n < 1) {
                errorf("bad --count '%s': a positive number of rows", a.get("count").c_str());
                return CTL_USAGE;
            }
            count = *n;
        }
        return watch(a, *secs, count);
    }
    AdminSession s;
    int status;
    if (!admin_open(a, s, status)) return status;
    std::vector<stat_line> lines;
    if (!fetch(s, lines)) return CTL_FAIL;
    std::string out = a.flag("json")         ? json_form(lines)
                      : a.flag("prometheus") ? stats_prometheus_text(lines)
                                             : text_form(lines);
    // A failed write is a failure of the command, so a script that redirects the output can notice
    // it from the exit status.
    return write_fd(STDOUT_FILENO, out) ? CTL_OK : CTL_FAIL;
}

}  // namespace ctl
