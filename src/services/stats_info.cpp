// stats_info.cpp: what each counter of the daemon is (its name in the STATS
// reply, its kind, its exposition name and help text) and the reply's time
// format. It depends on nothing else, so quelbyctl compiles it in too.
#include <cstring>

#include "stats.h"

namespace {

#define QUELBY_COUNTER_INFO(id, name, gauge, family, label, help) \
    {name, gauge, family, label, help},
#define QUELBY_QUERY_INFO(word, counter, ...) \
    QUELBY_QUERY_COUNTER(QUELBY_COUNTER_INFO, word, counter)
// clang-format off
const stats_info INFO[] = {
    QUELBY_COUNTERS_FIRST(QUELBY_COUNTER_INFO)
    QUELBY_QUERY_WORDS(QUELBY_QUERY_INFO)
    QUELBY_COUNTERS_LAST(QUELBY_COUNTER_INFO)
};
// clang-format on
#undef QUELBY_COUNTER_INFO
#undef QUELBY_QUERY_INFO
static_assert(sizeof INFO / sizeof INFO[0] == STATS_COUNT, "one description per counter");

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
