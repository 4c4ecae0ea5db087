// it_hostile_reader.cpp: a user that never reads. Its send queue stops at
// maxsendqueue: it is cut off with a warning, the daemon's resident memory
// stays bounded, and the users that read get every message.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "it_hostile.h"
#include "it_lines.h"

namespace {

/** The send queue bound of the test daemon, in bytes: room for twice the
 *  readers' window, since the bytes a recipient's thread has just handed to
 *  the kernel are still counted until it runs on (a slow sanitizer build on
 *  a busy machine may pause it there), while the slow reader, which takes
 *  only a few kB, is still cut off long before the end. */
constexpr int QUEUE_BOUND = 131072;
/** Bytes of each broadcast text. */
constexpr size_t TEXT_SIZE = 8000;
/** Broadcasts sent: far more than the bound and the socket buffers hold, so
 *  that an unbounded queue would show in the resident memory. */
constexpr int MESSAGES = 4000;
/** Messages a reader may lag behind the sender, so that no reader that does
 *  read ever comes near the bound. */
constexpr int WINDOW = 3;
/** Growth of the resident memory allowed, in kB: well below the bytes an
 *  unbounded queue would hold (MESSAGES * TEXT_SIZE). */
constexpr long RSS_GROWTH_KB = 16 * 1024;

std::string text(int i) {
    std::string t = "message " + std::to_string(i) + " ";
    t.resize(TEXT_SIZE, static_cast<char>('a' + i % 26));
    return t;
}

/** Reads frames of c until `MESSAGES` arrived or one is wrong or missing. */
void read_all(qb::Conn &c, std::atomic<int> &count, std::atomic<bool> &wrong) {
    while (count < MESSAGES) {
        auto f = c.recv_frame(10000);
        if (!f || *f != qb::delivery_frame(text(count))) {
            wrong = true;
            return;
        }
        count++;
    }
}

TEST(HostileReader, NeverReadingUserIsCutOffAtTheBound) {
    // The checker's own hold on freed memory must not count as the daemon's.
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan + ":quarantine_size_mb=4").c_str(), 1);
    qbt::Daemon d;
    d.write_conf(d.default_conf("maxsendqueue " + std::to_string(QUEUE_BOUND) + "\n"));
    ASSERT_TRUE(d.start());

    // A small receive window, so that the daemon's queue fills soon.
    qb::Conn slow = qbr::small_window_conn(d.userport);
    ASSERT_TRUE(slow.ok());
    size_t from = d.log().size();
    slow.send(qb::user_frame("slow", qbr::NOBODY, ""));
    ASSERT_TRUE(d.wait_log("INFO: User information discovered: slow\n", qbr::WAIT_MS, from));
    qb::Conn fast = qbr::named_user(d, "fast");
    qb::Conn sender = qbr::named_user(d, "sender");
    const long rss_before = qbt::proc_rss_kb(d.pid());
    ASSERT_GT(rss_before, 0);

    std::atomic<int> fast_got{0}, sender_got{0};
    std::atomic<bool> wrong{false};
    std::thread fast_reader(read_all, std::ref(fast), std::ref(fast_got), std::ref(wrong));
    std::thread sender_reader(read_all, std::ref(sender), std::ref(sender_got), std::ref(wrong));
    for (int i = 0; i < MESSAGES && !wrong; i++) {
        ASSERT_TRUE(sender.send(qb::user_frame("sender", "*", text(i))));
        // Bounded wait for the readers (the sender gets its own broadcast).
        for (int spins = 0;
             (fast_got < i - WINDOW || sender_got < i - WINDOW) && !wrong && spins < 10000; spins++)
            usleep(1000);
    }
    fast_reader.join();
    sender_reader.join();
    EXPECT_FALSE(wrong);
    EXPECT_EQ(fast_got, MESSAGES);
    EXPECT_EQ(sender_got, MESSAGES);

    EXPECT_TRUE(qbt::wait_overflow_line(d, "slow", QUEUE_BOUND)) << d.log();
    EXPECT_NE(qbt::wait_line(d, "INFO: Close connection for slow (reason: send queue overflow)"),
              -1);
    EXPECT_EQ(qbt::overflow_line_count(d, "slow", QUEUE_BOUND), 1);
    const long rss_after = qbt::proc_rss_kb(d.pid());
    EXPECT_LT(rss_after - rss_before, RSS_GROWTH_KB) << rss_before << " kB before";

    EXPECT_TRUE(qbh::relays(d));
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace
