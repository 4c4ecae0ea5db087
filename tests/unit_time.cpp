// The origin clock table: which stamps pass, which are refused, and that
// every origin keeps exactly one clock however many threads meet it at once.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "conn.h"

namespace {

class OriginClock : public ::testing::Test {
  protected:
    void SetUp() override {
        timelist = new CLIST;
        clist_init(timelist);
    }
    void TearDown() override {
        time_release_all(timelist);
        clist_clean(timelist);
        delete timelist;
        timelist = nullptr;
    }

    /** The entries for origin, and the stored time of the last one found. */
    static int entries(const char *origin, std::string *stored = nullptr) {
        int n = 0;
        for (CLISTITEM *cur = timelist->head; cur; cur = cur->next) {
            SERVERTIME *st = static_cast<SERVERTIME *>(cur);
            if (strcmp(st->identifier, origin) == 0) {
                n++;
                if (stored) *stored = st->time;
            }
        }
        return n;
    }
};

TEST_F(OriginClock, OutcomesAgainstTheStoredStamp) {
    struct Case {
        const char *offered;
        int result;
        const char *stored_after;
    };
    // One origin, offered one stamp after another.
    const Case cases[] = {
        {"20260101120000500", 1, "20260101120000500"},  // new origin
        {"20260101120000500", 1, "20260101120000500"},  // equal passes
        {"20260101120000501", 1, "20260101120000501"},  // newer is stored
        {"20260101120000499", 0, "20260101120000501"},  // older is refused
        {"2026010112000050", 0, "20260101120000501"},   // a leading part is older
        {"20251231235959999", 0, "20260101120000501"},  // last of a year before the next
        {"20260131235959999", 1, "20260131235959999"},
        {"20260201000000000", 1, "20260201000000000"},  // month boundary in order
    };
    for (const Case &c : cases) {
        EXPECT_EQ(check_and_update_servertime("hub", c.offered), c.result) << c.offered;
        std::string stored;
        EXPECT_EQ(entries("hub", &stored), 1);
        EXPECT_EQ(stored, c.stored_after) << c.offered;
    }
}

TEST_F(OriginClock, ComparesAsStringsNotNumbers) {
    ASSERT_EQ(check_and_update_servertime("hub", "10"), 1);
    EXPECT_EQ(check_and_update_servertime("hub", "9"), 1);  // '9' > '1'
    EXPECT_EQ(check_and_update_servertime("hub", "10"), 0);
}

TEST_F(OriginClock, OriginsDifferingInCaseHaveTheirOwnClocks) {
    ASSERT_EQ(check_and_update_servertime("hub", "20260101000000002"), 1);
    EXPECT_EQ(check_and_update_servertime("HUB", "20260101000000001"), 1);
    EXPECT_EQ(check_and_update_servertime("hub", "20260101000000001"), 0);
    EXPECT_EQ(entries("hub"), 1);
    EXPECT_EQ(entries("HUB"), 1);
}

TEST_F(OriginClock, ManyThreadsMeetingANewOriginMakeOneEntry) {
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([t] {
            for (int r = 0; r < ROUNDS; r++) {
                std::string origin = "o" + std::to_string(r);
                std::string stamp = "2026010100000" + std::to_string(1000 + t);
                check_and_update_servertime(origin.c_str(), stamp.c_str());
            }
        });
    }
    for (std::thread &th : threads) th.join();
    for (int r = 0; r < ROUNDS; r++) {
        std::string origin = "o" + std::to_string(r);
        std::string stored;
        ASSERT_EQ(entries(origin.c_str(), &stored), 1) << origin;
        // The clock never went back: it holds the newest stamp offered.
        EXPECT_EQ(stored, "2026010100000" + std::to_string(1000 + THREADS - 1));
    }
}

TEST_F(OriginClock, TheTableForgetsTheLeastRecentlySeenOrigin) {
    const int saved = OPT_MAXORIGINS;
    OPT_MAXORIGINS = 3;
    ASSERT_EQ(check_and_update_servertime("a", "20260101000000005"), 1);
    ASSERT_EQ(check_and_update_servertime("b", "20260101000000005"), 1);
    ASSERT_EQ(check_and_update_servertime("c", "20260101000000005"), 1);
    // Seeing a again makes b the least recently seen.
    EXPECT_EQ(check_and_update_servertime("a", "20260101000000001"), 0);
    EXPECT_EQ(check_and_update_servertime("d", "20260101000000005"), 1);
    EXPECT_EQ(entries("b"), 0);
    EXPECT_EQ(time_evictions(), 1);
    for (const char *kept : {"a", "c", "d"}) EXPECT_EQ(entries(kept), 1) << kept;
    // A forgotten origin starts afresh: its first stamp is accepted.
    EXPECT_EQ(check_and_update_servertime("b", "20260101000000001"), 1);
    EXPECT_EQ(entries("c"), 0);
    EXPECT_EQ(time_evictions(), 2);
    // The list runs most recently seen first.
    std::string order;
    for (CLISTITEM *cur = timelist->head; cur; cur = cur->next)
        order += static_cast<SERVERTIME *>(cur)->identifier;
    EXPECT_EQ(order, "bda");
    OPT_MAXORIGINS = saved;
}

/** The frame bytes the memory is given: any bytes will do, as long as each
 *  text is one frame and its copies are the same bytes. */
mesh_verdict offer(const char *origin, const char *stamp, const std::string &frame) {
    return mesh_accept(origin, stamp, reinterpret_cast<const unsigned char *>(frame.data()),
                       frame.size());
}

TEST_F(OriginClock, TheDuplicateMemoryIsBoundedPerOriginAndOverAll) {
    const int saved[3] = {OPT_MESHWINDOW, OPT_MESHMEMORY, OPT_MESHMEMORYTOTAL};
    OPT_MESHWINDOW = 10000;
    OPT_MESHMEMORY = 3;
    OPT_MESHMEMORYTOTAL = 5;
    const char *t = "20260101000000005";
    for (const char *f : {"f1", "f2", "f3"}) EXPECT_EQ(offer("a", t, f), MESH_ACCEPTED) << f;
    EXPECT_EQ(offer("a", t, "f1"), MESH_DUPLICATE);
    // A fourth pushes the oldest out of a's memory: its copy passes again.
    EXPECT_EQ(offer("a", t, "f4"), MESH_ACCEPTED);
    EXPECT_EQ(mesh_memory_size(), 3u);
    EXPECT_EQ(offer("a", t, "f1"), MESH_ACCEPTED);  // f2 goes for it
    EXPECT_EQ(offer("a", t, "f3"), MESH_DUPLICATE);
    // Over all origins: b's frames push out the oldest of every origin.
    for (const char *f : {"g1", "g2", "g3"}) EXPECT_EQ(offer("b", t, f), MESH_ACCEPTED) << f;
    EXPECT_EQ(mesh_memory_size(), 5u);
    EXPECT_EQ(offer("a", t, "f3"), MESH_ACCEPTED);  // the oldest went first
    EXPECT_EQ(offer("b", t, "g1"), MESH_DUPLICATE);
    // An origin forgotten by the table takes its memory with it.
    const int saved_origins = OPT_MAXORIGINS;
    OPT_MAXORIGINS = 1;
    EXPECT_EQ(offer("c", t, "h1"), MESH_ACCEPTED);
    EXPECT_EQ(mesh_memory_size(), 1u);
    OPT_MAXORIGINS = saved_origins;
    OPT_MESHWINDOW = saved[0];
    OPT_MESHMEMORY = saved[1];
    OPT_MESHMEMORYTOTAL = saved[2];
}

TEST_F(OriginClock, TheDuplicateMemoryMatchesAPlainModel) {
    // Many frames from a few origins, some sent again, under small bounds:
    // every verdict is what a plain list of the remembered frames gives
    // (each origin's oldest out past meshmemory, the oldest of all past
    // meshmemorytotal), so the hash table's removals and the order over
    // every origin hold through many wrap-arounds.
    const int saved[3] = {OPT_MESHWINDOW, OPT_MESHMEMORY, OPT_MESHMEMORYTOTAL};
    OPT_MESHWINDOW = 10000;
    OPT_MESHMEMORY = 40;
    OPT_MESHMEMORYTOTAL = 100;
    const char *origins_used[] = {"a", "b", "c", "d"};
    struct Kept {
        long seq;
        int origin;
        std::string text;
    };
    std::vector<Kept> model;  // oldest accepted first
    const char *t = "20260101000000005";
    unsigned rng = 12345;
    long seq = 0;
    for (int step = 0; step < 20000; step++) {
        rng = rng * 1103515245u + 12345u;
        // Origin a sends most, so the others' oldest frames fall behind.
        int origin = (rng >> 16) % 8 < 5 ? 0 : static_cast<int>((rng >> 20) % 4);
        std::string text = "m" + std::to_string((rng >> 8) % 300);
        bool kept = false;
        for (const Kept &k : model) kept = kept || (k.origin == origin && k.text == text);
        mesh_verdict v = offer(origins_used[origin], t, text);
        ASSERT_EQ(v, kept ? MESH_DUPLICATE : MESH_ACCEPTED) << step;
        if (kept) continue;
        int of_origin = 0;
        for (const Kept &k : model) of_origin += k.origin == origin;
        if (of_origin >= OPT_MESHMEMORY) {
            for (size_t i = 0; i < model.size(); i++) {
                if (model[i].origin != origin) continue;
                model.erase(model.begin() + static_cast<long>(i));
                break;
            }
        }
        if (model.size() >= static_cast<size_t>(OPT_MESHMEMORYTOTAL)) model.erase(model.begin());
        model.push_back({++seq, origin, text});
        ASSERT_EQ(mesh_memory_size(), model.size()) << step;
    }
    OPT_MESHWINDOW = saved[0];
    OPT_MESHMEMORY = saved[1];
    OPT_MESHMEMORYTOTAL = saved[2];
}

TEST_F(OriginClock, OnlyAnOriginThatSendsFramesHasAMemory) {
    const int saved[2] = {OPT_MESHWINDOW, OPT_MESHMEMORYTOTAL};
    OPT_MESHWINDOW = 1000;
    OPT_MESHMEMORYTOTAL = 2;
    auto entry = [](const char *origin) {
        for (CLISTITEM *cur = timelist->head; cur; cur = cur->next) {
            SERVERTIME *st = static_cast<SERVERTIME *>(cur);
            if (strcmp(st->identifier, origin) == 0) return st;
        }
        return static_cast<SERVERTIME *>(nullptr);
    };
    // A LOGIN sets the clock and nothing else.
    EXPECT_EQ(check_and_update_servertime("peer", "20260101000000000"), 1);
    ASSERT_NE(entry("peer"), nullptr);
    EXPECT_FALSE(entry("peer")->seen);
    EXPECT_EQ(offer("a", "20260101000000000", "x"), MESH_ACCEPTED);
    EXPECT_TRUE(entry("a")->seen);
    // The last frame forgotten, for room or out of the window, takes the
    // memory with it.
    EXPECT_EQ(offer("b", "20260101000000000", "y"), MESH_ACCEPTED);
    EXPECT_EQ(offer("b", "20260101000000001", "z"), MESH_ACCEPTED);
    EXPECT_FALSE(entry("a")->seen);
    EXPECT_EQ(offer("b", "20260101000005000", "w"), MESH_ACCEPTED);
    EXPECT_EQ(mesh_memory_size(), 1u);
    EXPECT_EQ(offer("a", "20260101000000000", "x"), MESH_ACCEPTED);  // forgotten: passes
    EXPECT_EQ(offer("b", "20260101000005000", "w"), MESH_DUPLICATE);
    OPT_MESHWINDOW = saved[0];
    OPT_MESHMEMORYTOTAL = saved[1];
}

TEST_F(OriginClock, FramesOutsideTheWindowAreForgottenAndTooOld) {
    const int saved = OPT_MESHWINDOW;
    OPT_MESHWINDOW = 1000;
    EXPECT_EQ(offer("a", "20260101000000000", "old"), MESH_ACCEPTED);
    EXPECT_EQ(offer("a", "20260101000001000", "edge"), MESH_ACCEPTED);
    EXPECT_EQ(offer("a", "20260101000000000", "old"), MESH_DUPLICATE);
    // Across a minute, an hour and a day, as milliseconds.
    EXPECT_EQ(offer("a", "20260101235959999", "late"), MESH_ACCEPTED);
    EXPECT_EQ(mesh_memory_size(), 1u);  // the two early ones fell out
    EXPECT_EQ(offer("a", "20260101000000000", "old"), MESH_TOO_OLD);
    EXPECT_EQ(offer("a", "20260101235959000", "other"), MESH_ACCEPTED);
    EXPECT_EQ(offer("a", "20260101235958998", "other2"), MESH_TOO_OLD);
    EXPECT_EQ(stamp_to_ms("20260102000000000") - stamp_to_ms("20260101235959999"), 1);
    EXPECT_EQ(stamp_to_ms("20270101000000000") - stamp_to_ms("20261231000000000"), 86400000);
    EXPECT_EQ(stamp_to_ms("19700101000000000"), 0);
    EXPECT_EQ(stamp_to_ms("2026010100000000"), -1);
    // meshwindow 0: the clock alone, older refused and equal passing.
    OPT_MESHWINDOW = 0;
    EXPECT_EQ(offer("a", "20260101235959999", "late"), MESH_ACCEPTED);
    EXPECT_EQ(offer("a", "20260101235959998", "x"), MESH_TOO_OLD);
    OPT_MESHWINDOW = saved;
}

TEST(Stamps, WhatAnOriginsStampMayBe) {
    // The clock reads 2026-06-01 12:00:00.000 UTC; the skew allowed is 300 s.
    const long long now_ms = 1780315200000LL;
    struct Case {
        const char *stamp;
        const char *refusal;
    };
    const Case cases[] = {
        {"20260601120000000", nullptr},      // now
        {"20000101000000000", nullptr},      // the past keeps its rule
        {"20260601120500000", nullptr},      // exactly the skew ahead
        {"20260601120500001", STAMP_AHEAD},  // a millisecond more
        {"20991231235959999", STAMP_AHEAD},
        {"99999999999999999", STAMP_AHEAD},
        {"9", STAMP_MALFORMED},
        {"", STAMP_MALFORMED},
        {"2026060112000000", STAMP_MALFORMED},    // 16 digits
        {"202606011200000000", STAMP_MALFORMED},  // 18 digits
        {"2026060112000000a", STAMP_MALFORMED},
        {"-2026060112000000", STAMP_MALFORMED},
        {" 2026060112000000", STAMP_MALFORMED},
    };
    const int saved = OPT_MAXCLOCKSKEW;
    OPT_MAXCLOCKSKEW = 300;
    for (const Case &c : cases) EXPECT_EQ(stamp_refusal(c.stamp, now_ms), c.refusal) << c.stamp;
    // No skew at all, and the largest one (some 68 years).
    OPT_MAXCLOCKSKEW = 0;
    EXPECT_EQ(stamp_refusal("20260601120000001", now_ms), STAMP_AHEAD);
    OPT_MAXCLOCKSKEW = INT_MAX;
    EXPECT_EQ(stamp_refusal("20900101000000000", now_ms), nullptr);
    EXPECT_EQ(stamp_refusal("21000101000000000", now_ms), STAMP_AHEAD);
    OPT_MAXCLOCKSKEW = saved;
}

TEST(Stamps, OwnStampsNeverGoBackwards) {
    // A wall clock that steps back repeats the last stamp until it passes it.
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    const long long now = static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000 + 1000;
    const long long readings[][2] = {
        {now, now}, {now - 5000, now}, {now - 1, now}, {now + 1, now + 1}, {now, now + 1},
    };
    for (const auto &r : readings) EXPECT_EQ(stamp_ms_after(r[0]), r[1]) << r[0] - now;
    // The stamps that go out follow it.
    char a[18], b[18];
    make_timestamp(a);
    make_timestamp(b);
    EXPECT_LE(strcmp(a, b), 0) << a << " " << b;
    char last[18];
    format_timestamp(last, static_cast<time_t>((now + 1) / 1000),
                     static_cast<long>((now + 1) % 1000) * 1000);
    EXPECT_GE(strcmp(a, last), 0) << a << " " << last;
}

TEST(OriginClockEntry, CreateCopiesAndCutsAnOverlongStamp) {
    char name[] = "hub";
    SERVERTIME *st = time_create(name, "123456789012345678901234");
    ASSERT_NE(st, nullptr);
    name[0] = 'x';  // the entry owns its copy
    EXPECT_STREQ(st->identifier, "hub");
    EXPECT_EQ(std::string(st->time), "1234567890123456789");
    time_clean(st);
}

}  // namespace
