// The guarded list: order of a walk, where a walk stops, removal of any item,
// and the wait for an empty list woken by a removal on another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <initializer_list>
#include <thread>
#include <vector>

#include "quelbyserv.h"

namespace {

using namespace std::chrono_literals;

/** How long a waiter may take to return once the list is empty. */
constexpr auto WAKE_LIMIT = 5s;
/** How long a waiter is given to show that it wrongly returned early. */
constexpr auto EARLY_WINDOW = 30ms;

struct item : CLISTITEM {
    int id;
};

/** What a walk saw, and the item it stops at (0: none). */
struct walk_cookie {
    std::vector<int> seen;
    int stop_at = 0;
};

int record_item(void *p, void *cookie) {
    item *it = static_cast<item *>(static_cast<CLISTITEM *>(p));
    walk_cookie *c = static_cast<walk_cookie *>(cookie);
    c->seen.push_back(it->id);
    return it->id != c->stop_at;
}

/** A list of its own, holding items 1 to 4 when filled. */
class Clist : public testing::Test {
  protected:
    void SetUp() override {
        clist_init(&list);
        for (int i = 0; i < 4; i++) items[i].id = i + 1;
    }
    void TearDown() override { clist_clean(&list); }
    void fill() {
        for (item &it : items) clist_add(&list, &it);
    }
    /** The ids from head onwards, walked with clist_firstthat. */
    std::vector<int> ids() {
        walk_cookie c;
        EXPECT_EQ(clist_firstthat(&list, record_item, &c), 0);
        return c.seen;
    }
    CLIST list;
    item items[4];
};

TEST_F(Clist, WalkStartsAtTheNewestItemAndStopsAtTheFirstZero) {
    walk_cookie empty;
    EXPECT_EQ(clist_firstthat(&list, record_item, &empty), 0);
    EXPECT_TRUE(empty.seen.empty());

    fill();
    struct walk_case {
        int stop_at;
        int result;
        std::vector<int> seen;
    };
    const walk_case cases[] = {
        {0, 0, {4, 3, 2, 1}},  // never stops: every item once
        {4, 1, {4}},           // stops at the head: one call
        {2, 1, {4, 3, 2}},
        {1, 1, {4, 3, 2, 1}},  // stops at the last item
    };
    for (const walk_case &c : cases) {
        walk_cookie cookie;
        cookie.stop_at = c.stop_at;
        EXPECT_EQ(clist_firstthat(&list, record_item, &cookie), c.result) << c.stop_at;
        EXPECT_EQ(cookie.seen, c.seen) << c.stop_at;
    }
}

TEST_F(Clist, RemovalKeepsTheOthersInOrder) {
    item stranger{};
    stranger.id = 99;
    struct remove_case {
        item *gone;
        std::vector<int> left;
    };
    const remove_case cases[] = {
        {&items[3], {3, 2, 1}},     // the head
        {&items[1], {4, 3, 1}},     // a middle item
        {&items[0], {4, 3, 2}},     // the last item
        {&stranger, {4, 3, 2, 1}},  // not on the list: nothing changes
    };
    for (const remove_case &c : cases) {
        clist_clean(&list);
        clist_init(&list);
        fill();
        CLISTITEM *next_before = c.gone->next;
        clist_remove(&list, c.gone);
        EXPECT_EQ(ids(), c.left) << c.gone->id;
        EXPECT_EQ(c.gone->next, next_before) << "the removed item's link is left alone";
    }

    // Removing everything, in any order, and once more, leaves an empty list.
    for (int i : {2, 0, 3, 1, 1}) clist_remove(&list, &items[i]);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_TRUE(ids().empty());
    clist_add(&list, &items[0]);
    EXPECT_EQ(ids(), std::vector<int>{1});
    clist_remove(&list, &items[0]);
}

/** Threads blocked in clist_waitempty; each future is ready once its wait
 *  returned. */
struct waiters {
    std::vector<std::future<void>> done;
    std::vector<std::thread> threads;
    void start(CLIST *l, int n) {
        for (int i = 0; i < n; i++) {
            std::promise<void> p;
            done.push_back(p.get_future());
            threads.emplace_back([l, p = std::move(p)]() mutable {
                clist_waitempty(l);
                p.set_value();
            });
        }
    }
    int returned_within(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        int n = 0;
        for (auto &f : done) n += f.wait_until(deadline) == std::future_status::ready;
        return n;
    }
    /** Joins every waiter. Should one still be blocked because a removal
     *  failed to wake it, the list is emptied and woken by hand first, so
     *  that a failing test ends instead of hanging. */
    void join(CLIST *l) {
        if (returned_within(0ms) != static_cast<int>(done.size())) {
            pthread_mutex_lock(&l->mutex);
            l->head = nullptr;
            pthread_cond_broadcast(&l->empty_cond);
            pthread_mutex_unlock(&l->mutex);
        }
        for (std::thread &t : threads) t.join();
    }
};

TEST_F(Clist, WaitEmptyOnAnEmptyListReturnsAtOnce) {
    waiters w;
    w.start(&list, 1);
    EXPECT_EQ(w.returned_within(WAKE_LIMIT), 1);
    w.join(&list);
}

TEST_F(Clist, RemovingTheLastItemWakesEveryWaiter) {
    constexpr int WAITERS = 3;
    clist_add(&list, &items[0]);
    clist_add(&list, &items[1]);
    waiters w;
    w.start(&list, WAITERS);
    EXPECT_EQ(w.returned_within(EARLY_WINDOW), 0) << "returned while items were listed";

    std::thread remover([this] { clist_remove(&list, &items[0]); });
    remover.join();
    EXPECT_EQ(w.returned_within(EARLY_WINDOW), 0) << "returned while an item was listed";

    remover = std::thread([this] { clist_remove(&list, &items[1]); });
    remover.join();
    EXPECT_EQ(w.returned_within(WAKE_LIMIT), WAITERS);
    w.join(&list);
}

TEST_F(Clist, WaiterWokenWhileAnItemIsBackKeepsWaiting) {
    clist_add(&list, &items[0]);
    waiters w;
    w.start(&list, 1);
    EXPECT_EQ(w.returned_within(EARLY_WINDOW), 0) << "returned while an item was listed";

    // Under the mutex the list empties, the broadcast goes out and an item
    // is added again before the waiter can run: it must wait on.
    pthread_mutex_lock(&list.mutex);
    list.head = nullptr;
    pthread_cond_broadcast(&list.empty_cond);
    list.head = &items[1];
    items[1].next = nullptr;
    pthread_mutex_unlock(&list.mutex);
    EXPECT_EQ(w.returned_within(EARLY_WINDOW), 0) << "returned while an item was listed";

    clist_remove(&list, &items[1]);
    EXPECT_EQ(w.returned_within(WAKE_LIMIT), 1);
    w.join(&list);
}

TEST_F(Clist, RemovalFromAnAlreadyEmptyListStillWakes) {
    clist_add(&list, &items[0]);
    waiters w;
    w.start(&list, 1);
    EXPECT_EQ(w.returned_within(EARLY_WINDOW), 0) << "returned while an item was listed";

    // The list empties without a broadcast; any later removal, even of an
    // item that is not listed, finds it empty and wakes the waiter.
    pthread_mutex_lock(&list.mutex);
    list.head = nullptr;
    pthread_mutex_unlock(&list.mutex);
    clist_remove(&list, &items[1]);
    EXPECT_EQ(w.returned_within(WAKE_LIMIT), 1);
    w.join(&list);
}

}  // namespace
