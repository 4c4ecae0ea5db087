// One user floods everybody flat out across a link between two daemons,
// whose tool is frozen for a while in the middle. The sending daemon's queue
// for the link fills; it drops what does not fit
// instead of closing the link, so the link stays up the whole run, and the
// far daemon's users receive what the link carries, in order and once. The
// share of the flood that crossed is printed.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mesh.h"

namespace {

/** How long the user floods before and after the link's freeze, in ms. */
constexpr int FLOOD_MS = 1500;
/** Longest the link tool stays frozen while the link's queue fills, in ms. */
constexpr int FILL_MAX_MS = 20000;
/** How often the test looks whether it has filled, in ms. */
constexpr int LOOK_MS = 100;
/** Broadcasts the flooding user writes in one call. */
constexpr int FLOOD_BATCH = 64;
/** Bytes of text in each flood message: large enough that the link, not
 *  the count of frames, is what fills. */
constexpr size_t FLOOD_TEXT = 1000;
/** After the flood the readers go on until nothing has arrived for this
 *  long, in ms, for what is still on the way... */
constexpr int QUIET_MS = 1000;
/** ...but no longer than this, in ms. */
constexpr int DRAIN_MAX_MS = 30000;
/** maxsendqueue of both daemons, in bytes. */
constexpr int USER_QUEUE = 64 << 20;
/** Bytes a reader takes in one call. */
constexpr size_t READ_CHUNK = 65536;

/** Counts the flood frames one user receives and checks that their
 *  numbers only go up (one road: in order, no copy). */
struct Reader {
    qbt::MeshUser *user = nullptr;
    std::atomic<long> got{0};
    long out_of_order = 0;
    long last = -1;
    bool closed = false;
};

void read_until(Reader &r, const std::atomic<bool> &stop) {
    int fd = r.user->conn.fd();
    while (!stop) {
        struct timeval tv = {0, 20000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char *room = r.user->reader.room(READ_CHUNK);
        ssize_t n = recv(fd, room, READ_CHUNK, 0);
        if (n == 0) {
            r.closed = true;
            return;
        }
        if (n < 0) continue;
        r.user->reader.commit(static_cast<size_t>(n));
        const char *f;
        size_t size;
        while (r.user->reader.next_view(&f, &size) == 1) {
            // The frame's text follows "FORWARD" and its NUL; read in place.
            static const char word[] = "flood ";
            const void *at = memmem(f, size, word, sizeof word - 1);
            if (!at) continue;
            const char *p = static_cast<const char *>(at) + sizeof word - 1;
            const char *end = f + size;
            long i = 0;
            for (; p < end && *p >= '0' && *p <= '9'; p++) i = i * 10 + (*p - '0');
            if (i <= r.last) r.out_of_order++;
            r.last = i;
            r.got++;
        }
    }
}

}  // namespace

TEST(MeshFlood, AUsersFloodNeverCutsTheLink) {
    // Queues that let this test's readers, sharing a busy machine, keep up
    // with bursts: the far users must not be closed as slow consumers,
    // which is not what is tested here.
    qbt::Mesh mesh(2, "maxsendqueue " + std::to_string(USER_QUEUE) + "\n");
    ASSERT_TRUE(mesh.start());
    int l = mesh.add_link(0, 1);
    ASSERT_TRUE(mesh.wait_link_up(l)) << mesh.link_err(l);
    size_t up = mesh.link_mark(l);
    int flood = mesh.add_user(0, "flood");
    int far1 = mesh.add_user(1, "far1");
    int far2 = mesh.add_user(1, "far2");
    ASSERT_GE(std::min({flood, far1, far2}), 0);

    std::atomic<bool> stop_readers{false};
    std::vector<Reader> readers(3);  // made once: the threads hold them
    int who[3] = {flood, far1, far2};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; i++) {
        readers[static_cast<size_t>(i)].user = &mesh.user(who[i]);
        threads.emplace_back(read_until, std::ref(readers[static_cast<size_t>(i)]),
                             std::cref(stop_readers));
    }
    long sent = 0;
    int fd = mesh.user(flood).conn.fd();
    const std::string pad(FLOOD_TEXT, 'x');
    using steady = std::chrono::steady_clock;
    auto flood_for = [&](int ms, const std::function<bool()> &until) {
        auto end = steady::now() + std::chrono::milliseconds(ms);
        auto look = steady::now();
        while (steady::now() < end) {
            if (until && steady::now() >= look) {
                if (until()) return true;
                look = steady::now() + std::chrono::milliseconds(LOOK_MS);
            }
            std::string batch;
            for (int i = 0; i < FLOOD_BATCH; i++)
                batch +=
                    qb::user_frame("flood", "*", "flood " + std::to_string(sent++) + " " + pad);
            if (!qb::send_all(fd, batch)) return false;
        }
        return !until;
    };
    // For a stretch in the middle the link tool is frozen (a link that takes
    // nothing for a while, as behind a slow network), until the sending
    // daemon's queue for it has filled, whatever this machine's speed.
    flood_for(FLOOD_MS, nullptr);
    bool frozen = mesh.freeze(l);
    bool filled = flood_for(FILL_MAX_MS, [&] {
        return mesh.daemon(0).log_count("WARN: Send queue of link0 full") > 0;
    });
    bool thawed = mesh.thaw(l);
    EXPECT_TRUE(filled) << mesh.daemon(0).log();
    flood_for(FLOOD_MS, nullptr);
    EXPECT_TRUE(frozen && thawed);
    auto drain_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(DRAIN_MAX_MS);
    for (long before = -1; std::chrono::steady_clock::now() < drain_end;) {
        long now = 0;
        for (const Reader &r : readers) now += r.got.load();
        if (now == before) break;
        before = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(QUIET_MS));
    }
    stop_readers = true;
    for (std::thread &t : threads) t.join();

    auto far = mesh.stats(1);
    auto near = mesh.stats(0);
    double share = sent ? static_cast<double>(readers[1].got) / static_cast<double>(sent) : 0;
    printf(
        "flood: %ld sent, the sender got %ld of its own, far users got %ld and %ld (%.1f %% "
        "delivered across the link), %ld dropped at the full link queue\n",
        sent, readers[0].got.load(), readers[1].got.load(), readers[2].got.load(), 100.0 * share,
        near["dropped_link_full"]);

    // The link stayed up: no side logged in again, no daemon closed it.
    std::string tool = mesh.link_err(l).substr(up);
    EXPECT_EQ(tool.find("logged in to"), std::string::npos) << tool;
    EXPECT_EQ(mesh.daemon(0).log_count("Close connection for link0"), 0) << mesh.daemon(0).log();
    EXPECT_EQ(mesh.daemon(1).log_count("Close connection for link0"), 0) << mesh.daemon(1).log();
    EXPECT_EQ(mesh.daemon(0).log_count("exceeded ("), 0);
    // The far users got what the link carried: each the same frames, in
    // order, once, and some of the flood at least.
    for (const Reader &r : readers) {
        EXPECT_FALSE(r.closed) << r.user->name;
        EXPECT_EQ(r.out_of_order, 0) << r.user->name;
    }
    EXPECT_GT(readers[1].got, 0);
    EXPECT_EQ(readers[1].got, readers[2].got);
    // (Each far user's naming frame to itself was one delivery too.)
    EXPECT_EQ(far["deliveries_to_users"], readers[1].got + readers[2].got + 2);
    // What did not cross was dropped at the link and counted.
    EXPECT_GT(near["dropped_link_full"], 0);
    EXPECT_EQ(readers[0].got, sent);
    EXPECT_EQ(near["dropped_link_full"] + readers[1].got, sent);
    EXPECT_TRUE(mesh.stop_all());
}
