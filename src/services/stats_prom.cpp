// stats_prom.cpp: the STATS reply in the Prometheus text exposition format,
// for quelbyctl stats --prometheus and for the daemon's GET /metrics, so
// that both show the same series from the same reply text.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "stats.h"

namespace {

/** Prefix of every exposed metric name. */
#define PROM_PREFIX "quelbysrvd_"
/** Most digits of a counter's value: 2^64 - 1 has 20. */
constexpr size_t NUMBER_DIGITS_MAX = 20;

/** A label value: backslash, double quote and line feed escaped. */
std::string prom_label_value(const std::string &s) {
    // Escapes in one pass over the input, so a backslash added here is never escaped again: a"b
    // becomes a\"b, and a line feed becomes a backslash and the letter n, which keeps the sample
    // on one line.
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

/** A name the format accepts: letters, digits and underscores. */
std::string prom_name(const std::string &s) {
    // Each other byte becomes one underscore, so a-b.c gives a_b_c. Different names can therefore
    // come out the same, and add_sample then puts them in one family. A leading digit is kept; the
    // caller's prefix goes before it.
    std::string out;
    for (char c : s)
        out += (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? c : '_';
    return out;
}

/** One metric family: its HELP and TYPE and its samples. */
struct prom_family {
    std::string name, type, help;
    std::vector<std::string> samples;
};

// Files a sample under its family, since the format wants all samples of a family together under
// one HELP and TYPE. Families keep the order of their first sample, and that first call also fixes
// type and help; later ones are ignored for a known name.
void add_sample(std::vector<prom_family> &fams, const std::string &name, const std::string &type,
                const std::string &help, const std::string &sample) {
    for (prom_family &f : fams) {
        if (f.name == name) {
            f.samples.push_back(sample);
            return;
        }
    }
    fams.push_back({name, type, help, {sample}});
}

// The first line of that name wins; a missing one gives an empty string, so the info metric is
// still written, with an empty label.
std::string value_of(const std::vector<stats_line> &lines, const std::string &name) {
    for (const stats_line &l : lines)
        if (l.first == name) return l.second;
    return "";
}

}  // namespace

std::vector<stats_line> stats_parse_reply(const std::string &text) {
    std::vector<stats_line> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        // A last line without a line feed still counts; at then passes the end and the loop stops.
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(at, nl - at);
        at = nl + 1;
        // Only the first space splits, so a value may hold spaces itself. Lines without a space or
        // with an empty name are skipped, while "name " is kept with an empty value.
        size_t sp = line.find(' ');
        if (sp == std::string::npos || sp == 0) continue;
        out.emplace_back(line.substr(0, sp), line.substr(sp + 1));
    }
    return out;
}

// Takes plain digits only: a sign, a space or a point fails. After a failure n is not meaningful:
// "12a" leaves 12 in it.
bool stats_as_number(const std::string &v, uint64_t &n) {
    if (v.empty() || v.size() > NUMBER_DIGITS_MAX) return false;
    n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        uint64_t next = n * 10 + static_cast<uint64_t>(c - '0');
        if (next < n) return false;
        n = next;
    }
    return true;
}

std::string stats_prometheus_text(const std::vector<stats_line> &lines) {
    std::vector<prom_family> fams;
    std::string version = value_of(lines, "version"), name = value_of(lines, "servername");
    add_sample(fams, PROM_PREFIX "info", "gauge", "Version and name of the daemon; always 1.",
               PROM_PREFIX "info{version=\"" + prom_label_value(version) + "\",servername=\"" +
                   prom_label_value(name) + "\"} 1");
    for (const stats_line &l : lines) {
        uint64_t n;
        if (l.first == "version" || l.first == "servername") continue;
        if (l.first == "started" || l.first == "last_restart") {
            time_t t = stats_parse_iso8601(l.second);
            if (t < 0) continue;  // "-": never restarted
            // started gives quelbysrvd_start_time_seconds, while last_restart keeps its own name
            // before the suffix.
            std::string metric = PROM_PREFIX +
                                 std::string(l.first == "started" ? "start" : l.first) +
                                 "_time_seconds";
            add_sample(fams, metric, "gauge",
                       l.first == "started"
                           ? "Time the daemon started, in seconds since the epoch."
                           : "Time of the last restart, in seconds since the epoch.",
                       metric + " " + std::to_string(t));
            continue;
        }
        // n serves only as a check; the samples below carry the reply's own digits. Lines whose
        // value is no number are left out.
        if (!stats_as_number(l.second, n)) continue;
        if (l.first == "uptime_seconds") {
            add_sample(fams, PROM_PREFIX "uptime_seconds", "gauge",
                       "Seconds since the daemon started.",
                       PROM_PREFIX "uptime_seconds " + l.second);
            continue;
        }
        const stats_info *info = stats_lookup(l.first.c_str());
        if (!info) {
            // A counter of a newer daemon: passed on, without a claim on its kind.
            std::string metric = PROM_PREFIX + prom_name(l.first);
            add_sample(fams, metric, "untyped",
                       "Value " + l.first + " of the daemon's STATS reply.",
                       metric + " " + l.second);
            continue;
        }
        // The table's family gets _total only for a counter. The name without its label is the key
        // for add_sample, so entries that differ only in label share one family.
        std::string metric =
            PROM_PREFIX + std::string(info->family) + (info->gauge ? "" : "_total");
        std::string sample = metric;
        // The label goes between the braces as it stands, so the table must hold it complete, as
        // key="value" with any escaping done.
        if (info->label) sample += std::string("{") + info->label + "}";
        add_sample(fams, metric, info->gauge ? "gauge" : "counter", info->help,
                   sample + " " + l.second);
    }
    std::string out;
    for (const prom_family &f : fams) {
        out += "# HELP " + f.name + " " + f.help + "\n";
        out += "# TYPE " + f.name + " " + f.type + "\n";
        for (const std::string &s : f.samples) out += s + "\n";
    }
    return out;
}
