// The counters module on its own: counts of many threads, ended ones too,
// are summed; gauges keep their peak; close reasons and query words land on
// their counters; the reply text and the ISO 8601 times.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "quelbyserv.h"
#include "stats.h"

namespace {

// Takes a whole snapshot and picks one counter, so c must be below STATS_COUNT. The tests share
// the counters of one process and nothing here resets them, so they compare with a value read
// beforehand instead of an absolute number.
uint64_t now_of(int c) {
    uint64_t v[STATS_COUNT];
    stats_snapshot(v);
    return v[c];
}

}  // namespace

TEST(Stats, CountsOfEveryThreadAreSummedAfterTheThreadsEnd) {
    constexpr int THREADS = 8, EACH = 10000;
    uint64_t before = now_of(STATS_BYTES_RECEIVED);
    std::vector<std::thread> threads;
    // Two rounds: the second round's threads count on in the blocks the
    // first round's threads left behind.
    for (int round = 0; round < 2; round++) {
        for (int t = 0; t < THREADS; t++)
            threads.emplace_back([] {
                for (int i = 0; i < EACH; i++) stats_add(STATS_BYTES_RECEIVED, 3);
            });
        // Joining ends this round's threads before the next round starts, and puts every add
        // before the final snapshot.
        for (std::thread &t : threads) t.join();
        // A joined thread cannot be joined again: left in the vector, it would make the second
        // round's join throw.
        threads.clear();
    }
    // 2 rounds of 8 threads, each adding 3 ten thousand times, give 480000.
    EXPECT_EQ(now_of(STATS_BYTES_RECEIVED) - before, 2u * THREADS * EACH * 3);
}

TEST(Stats, ReadersMayReadWhileThreadsCount) {
    uint64_t before = now_of(STATS_FRAMES_FROM_USERS);
    std::thread counter([] {
        for (int i = 0; i < 100000; i++) stats_add(STATS_FRAMES_FROM_USERS);
    });
    uint64_t last = before;
    for (int i = 0; i < 100; i++) {
        uint64_t v = now_of(STATS_FRAMES_FROM_USERS);
        // The loop may overlap the counting thread or miss it entirely, so only the order of the
        // readings is checked. A failed EXPECT carries on to the join, whereas leaving the test
        // early would destroy a running std::thread and end the process.
        EXPECT_GE(v, last) << "a counter never goes back";
        last = v;
    }
    counter.join();
    EXPECT_EQ(now_of(STATS_FRAMES_FROM_USERS) - before, 100000u);
}

TEST(Stats, GaugesFollowConnectionsAndKeepTheirPeak) {
    uint64_t users = now_of(STATS_USERS_CONNECTED), servers = now_of(STATS_SERVERS_CONNECTED);
    for (int i = 0; i < 3; i++) stats_connection_opened(CLIENT_USER);
    stats_connection_opened(CLIENT_INSERVER);
    EXPECT_EQ(now_of(STATS_USERS_CONNECTED), users + 3);
    EXPECT_EQ(now_of(STATS_SERVERS_CONNECTED), servers + 1);
    EXPECT_GE(now_of(STATS_USERS_PEAK), users + 3);
    uint64_t peak = now_of(STATS_USERS_PEAK);
    for (int i = 0; i < 3; i++) stats_connection_closed(CLIENT_USER, CLOSE_NO_DATA);
    stats_connection_closed(CLIENT_INSERVER, CLOSE_NO_DATA);
    EXPECT_EQ(now_of(STATS_USERS_CONNECTED), users);
    EXPECT_EQ(now_of(STATS_SERVERS_CONNECTED), servers);
    EXPECT_EQ(now_of(STATS_USERS_PEAK), peak) << "the peak stays";
}

TEST(Stats, CloseReasonsLandOnTheirCounters) {
    // Each counter with the reasons it stands for, by their log texts; a
    // reason of no counter of its own is an error. Every reason of the table
    // is listed here once, so a new one must be given its counter on purpose.
    struct Counter {
        int counter;
        std::vector<std::string> texts;
    };
    const Counter counters[] = {
        {STATS_CLOSED_PEER, {"no data", "name taken over", "web page served"}},
        {STATS_CLOSED_KICKED, {"kicked"}},
        {STATS_CLOSED_SLOW_CONSUMER, {"send queue overflow", "slow consumer"}},
        {STATS_CLOSED_TIMEOUT, {"no login in time", "no name in time", "no progress"}},
        {STATS_CLOSED_RESTART, {"need2restart", "need2exit"}},
        {STATS_CLOSED_ERROR,
         {"no reason", "web request refused", "web request timeout", "invalid password",
          "unexpected poll event", "no message length in header", "unknown signal during read",
          "tls handshake failed", "tls handshake timeout", "no memory", "second link",
          "replaced by a newer login", "too many refused frames", "name in use"}},
    };
    int listed = 0;
    for (const Counter &c : counters) {
        for (const std::string &text : c.texts) {
            int found = -1;
            for (int r = 0; r < CLOSE_REASON_COUNT; r++)
                if (text == close_reason_text(static_cast<close_reason>(r))) found = r;
            ASSERT_GE(found, 0) << text << " is no close reason";
            listed++;
            uint64_t before = now_of(c.counter);
            stats_connection_opened(CLIENT_USER);
            stats_connection_closed(CLIENT_USER, static_cast<close_reason>(found));
            EXPECT_EQ(now_of(c.counter), before + 1) << text;
        }
    }
    EXPECT_EQ(listed, CLOSE_REASON_COUNT);
    // A value outside the table reads as no reason, and counts as an error.
    EXPECT_STREQ(close_reason_text(static_cast<close_reason>(CLOSE_REASON_COUNT)), "no reason");
}

TEST(Stats, EveryQueryWordHasItsCounterNamedAfterIt) {
    // Made from the one list of words: each word's counter is named
    // queries_<word>, labelled with the word, in the list's order, and
    // nothing else is in the queries family but the unknown words.
    struct Word {
        std::string word, counter;
        int id;
    };
#define QUELBY_TEST_WORD(word, counter, ...) {#word, counter, STATS_QUERIES_##word},
    const Word words[] = {QUELBY_QUERY_WORDS(QUELBY_TEST_WORD)};
#undef QUELBY_TEST_WORD
    ASSERT_GE(sizeof words / sizeof words[0], 8u);
    int next = STATS_QUERIES_UNKNOWN - static_cast<int>(sizeof words / sizeof words[0]);
    for (const Word &w : words) {
        std::string lower = w.word;
        for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(w.id, next++) << w.word;
        const stats_info &i = stats_describe(w.id);
        EXPECT_EQ(i.name, w.counter);
        EXPECT_EQ(w.counter, "queries_" + lower);
        EXPECT_STREQ(i.family, "queries");
        EXPECT_EQ(std::string(i.label), "word=\"" + w.word + "\"");
        EXPECT_FALSE(i.gauge);
        EXPECT_EQ(stats_lookup(w.counter.c_str()), &i);
    }
    int in_family = 0;
    for (int c = 0; c < STATS_COUNT; c++)
        in_family += strcmp(stats_describe(c).family, "queries") == 0;
    EXPECT_EQ(in_family, static_cast<int>(sizeof words / sizeof words[0]) + 1);
}

TEST(Stats, ReplyListsInfoThenEveryCounterOnceInOrder) {
    snprintf(OPT_SERVERNAME, sizeof OPT_SERVERNAME, "%s", "name\nwith a line feed");
    stats_cycle_started(0);
    std::string text = stats_reply_text();
    // Cleared before the first ASSERT, which could leave the test with the name still set for
    // later ones.
    OPT_SERVERNAME[0] = '\0';
    std::vector<std::string> names;
    // Takes only text ended by a line feed. An unescaped one in the server name would split its
    // line and upset the count below.
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string line = text.substr(at, nl - at);
        size_t sp = line.find(' ');
        ASSERT_NE(sp, std::string::npos) << line;
        names.push_back(line.substr(0, sp));
    }
    // Fatal on a mismatch, since the lines below index names without a check.
    ASSERT_EQ(names.size(), 5u + STATS_COUNT);
    EXPECT_EQ(names[0], "version");
    EXPECT_EQ(names[1], "servername");
    EXPECT_EQ(names[2], "started");
    EXPECT_EQ(names[3], "uptime_seconds");
    EXPECT_EQ(names[4], "last_restart");
    for (int c = 0; c < STATS_COUNT; c++) {
        EXPECT_EQ(names[5 + static_cast<size_t>(c)], stats_describe(c).name);
        // Compares addresses, so two counters sharing a name would fail: the lookup can return
        // only one of them.
        EXPECT_EQ(stats_lookup(stats_describe(c).name), &stats_describe(c));
        // The exposition form needs a help text and a family name.
        EXPECT_NE(std::string(stats_describe(c).help), "");
        EXPECT_NE(std::string(stats_describe(c).family), "");
    }
    EXPECT_NE(text.find("servername name\\x0awith a line feed\n"), std::string::npos) << text;
    EXPECT_EQ(stats_lookup("no_such_counter"), nullptr);
}

TEST(Stats, Iso8601TimesReadBack) {
    EXPECT_EQ(stats_iso8601(0), "1970-01-01T00:00:00Z");
    // 20810 days of 86400 s leave 30896 s, which is 08:34:56.
    EXPECT_EQ(stats_iso8601(1798014896), "2026-12-23T08:34:56Z");
    EXPECT_EQ(stats_parse_iso8601("2026-12-23T08:34:56Z"), 1798014896);
    for (const char *bad : {"-", "", "2026-12-23 08:34:56", "2026-12-23T08:34:56Zx"})
        EXPECT_EQ(stats_parse_iso8601(bad), -1) << bad;
}

TEST(Stats, RestartsAreCountedWithTheirTime) {
    // Sets a start time first, so the test also works when run alone.
    stats_cycle_started(0);
    time_t started = stats_started_at();
    uint64_t before = now_of(STATS_RESTARTS);
    stats_cycle_started(1);
    EXPECT_EQ(now_of(STATS_RESTARTS), before + 1);
    // Times are in whole seconds, so a restart within the starting second has an equal time.
    EXPECT_GE(stats_restarted_at(), started);
    EXPECT_EQ(stats_started_at(), started);
}
