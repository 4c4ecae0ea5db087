// quelbyctl link under a flood towards a daemon that takes nothing (it is
// stopped): the link's output for it fills to its bound, the link stops
// reading the sending daemon instead of buffering without end, its memory
// stays bounded, and after the timeout it drops that side; once the daemon
// continues, the link logs in again and carries messages as before.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "mesh.h"

using qbt::Mesh;

namespace {

/** The link's time limit in this test, in milliseconds: long enough that
 *  the hold is seen before the side is given up. */
constexpr int TIMEOUT_MS = 4000;
/** How long an event that must come may take, in milliseconds. */
constexpr int WAIT_MS = 30000;
/** Growth of the link's resident memory the test allows, in kB: many times
 *  its output bound, far below what an unbounded buffer reaches. */
constexpr long RSS_GROWTH_MAX_KB = 32 * 1024;
/** Broadcasts the flooding user writes in one call. */
constexpr int FLOOD_BATCH = 256;

long rss_kb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

}  // namespace

TEST(LinkBackPressure, StopsReadingTheSenderWhileTheOtherSideIsFull) {
    Mesh mesh(2);
    ASSERT_TRUE(mesh.start());
    int l = mesh.add_link(
        0, 1, {"--timeout", std::to_string(TIMEOUT_MS), "--retry-min", "50", "--retry-max", "400"});
    ASSERT_TRUE(mesh.wait_link_up(l)) << mesh.link_err(l);
    const std::string a = mesh.link(l).addr_a, b = mesh.link(l).addr_b;
    pid_t tool = mesh.link(l).proc->pid();
    int flood = mesh.add_user(0, "flood");
    int bob = mesh.add_user(1, "bob");
    ASSERT_GE(flood, 0);
    ASSERT_GE(bob, 0);
    long rss_start = rss_kb(tool);
    ASSERT_GT(rss_start, 0);

    size_t stopped = mesh.link_mark(l);
    ASSERT_TRUE(mesh.pause(1));
    // To a name nobody holds: the flood's daemon passes every frame to the
    // link and delivers none itself.
    std::atomic<bool> stop{false};
    std::string batch;
    for (int i = 0; i < FLOOD_BATCH; i++)
        batch += qb::user_frame("flood", "nobody-here", "flood text " + std::to_string(i));
    int fd = mesh.user(flood).conn.fd();
    std::thread sender([&] {
        while (!stop && qb::send_all(fd, batch)) {
        }
    });
    long rss_max = rss_start;
    bool held = false;
    for (int i = 0; i < WAIT_MS / 10 && !held; i++) {
        rss_max = std::max(rss_max, rss_kb(tool));
        held =
            mesh.link_err(l).find("takes messages slower than " + a, stopped) != std::string::npos;
        if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(held) << mesh.link_err(l);
    EXPECT_NE(mesh.link_err(l).find(b + " takes messages slower than " + a, stopped),
              std::string::npos)
        << mesh.link_err(l);
    // Held until the timeout gives the stopped side up with its output.
    std::string gave_up = b + ": no progress for " + std::to_string(TIMEOUT_MS) + " ms with ";
    for (int i = 0; i < WAIT_MS / 10; i++) {
        rss_max = std::max(rss_max, rss_kb(tool));
        if (mesh.link_err(l).find(gave_up, stopped) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(mesh.link_err(l).find(gave_up, stopped), std::string::npos) << mesh.link_err(l);
    stop = true;
    sender.join();
    EXPECT_LT(rss_max - rss_start, RSS_GROWTH_MAX_KB) << "from " << rss_start << " kB";

    size_t continued = mesh.link_mark(l);
    ASSERT_TRUE(mesh.resume(1));
    ASSERT_TRUE(mesh.link(l).proc->wait_err("logged in to " + b + " ", WAIT_MS, continued))
        << mesh.link_err(l);
    // The flood's daemon never closed its side of the link: its queue for
    // the link was full while the tool held back, and it dropped what did
    // not fit instead. (The tool itself may have given that side up, when
    // the answer to its probe waited behind the input it did not read.)
    EXPECT_EQ(mesh.daemon(0).log_count("exceeded ("), 0) << mesh.daemon(0).log();
    EXPECT_GE(mesh.daemon(0).log_count("WARN: Send queue of link0 full at maxsendqueue "), 1)
        << mesh.daemon(0).log();
    int alice = mesh.add_user(0, "alice");
    ASSERT_GE(alice, 0);
    bool got = false;
    for (int round = 0; round < 20 && !got; round++) {
        // A message sent while the link was still passing the flood's rest,
        // or reconnecting the flood's side, may be lost: send until one
        // arrives.
        mesh.send(alice, "bob", "after " + std::to_string(round));
        got = mesh.collect(1000, [&] {
            for (const std::string &t : mesh.user(bob).got)
                if (t.rfind("after ", 0) == 0) return true;
            return false;
        });
    }
    EXPECT_TRUE(got) << mesh.link_err(l);
    EXPECT_TRUE(mesh.stop_all());
}
