// The origin clock table: which stamps pass, which are refused, and that
// every origin keeps exactly one clock however many threads meet it at once.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "listener.h"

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
