// it_hostile_origins.cpp: a logged-in peer that sends frames from two hundred
// thousand made-up origins. The origin table keeps at most maxorigins of
// them, forgets the least recently seen first with one warning a minute,
// costs the daemon little processor time and memory, and still judges the
// stamps of the origins it keeps.
#include <gtest/gtest.h>

#include <cstdlib>

#include "it_hostile.h"
#include "it_lines.h"

namespace {

using qbr::forward_frame;
using qbr::next_frame;

/** Made-up origins the peer sends frames from. */
constexpr int ORIGINS = 200000;
/** Frames sent in one piece of the stream. */
constexpr int FRAMES_PER_SEND = 1000;
/** Processor time the daemon may spend on them, in seconds: generous for a
 *  sanitizer build on a busy machine, and far below the minutes that a walk
 *  of the whole table for every frame takes. */
constexpr long CPU_BOUND_SECONDS = 20;
/** Growth of the resident memory allowed, in kB: room for a sanitizer's
 *  own bookkeeping beside the bounded table, whose entries also hold each
 *  origin's memory of recent frames, and still a small part of what a table
 *  of every origin with such a memory would take (above 200 MB). */
constexpr long RSS_GROWTH_KB = 48 * 1024;
/** How long the test waits for the daemon to work through the stream. */
constexpr int DRAIN_WAIT_MS = 60000;

/** How the peer names a made-up origin: in a FORWARD (the origin then has
 *  a memory of recent frames too), or in a LOGIN on its logged-in
 *  connection (a clock alone). */
struct Naming {
    const char *how;
    std::string (*frame)(const std::string &origin, const std::string &time,
                         const std::string &password);
};

std::string named_by_forward(const std::string &origin, const std::string &time,
                             const std::string &) {
    return forward_frame(origin, time, "x", qbr::NOBODY, "");
}

std::string named_by_login(const std::string &origin, const std::string &time,
                           const std::string &password) {
    return qb::server_frame(origin, time, "LOGIN", password);
}

class HostileOrigins : public ::testing::TestWithParam<Naming> {};

TEST_P(HostileOrigins, TheTableIsBoundedAndCheap) {
    const Naming &naming = GetParam();
    // The checker's own hold on freed memory must not count as the daemon's.
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan + ":quarantine_size_mb=4").c_str(), 1);
    qbt::Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start());
    qb::Conn bob = qbr::named_user(d, "bob");
    qb::Conn p = qbr::peer(d, "p1");
    // The origin that will be seen last, first with a late stamp.
    const std::string late = qb::timestamp();
    p.send(forward_frame("kept", late, "x", "bob", "first"));
    ASSERT_EQ(next_frame(bob), qb::delivery_frame("first"));
    const long rss_before = qbt::proc_rss_kb(d.pid());
    const long cpu_before = qbt::proc_cpu_ticks(d.pid());

    const std::string t = qb::timestamp();
    for (int i = 0; i < ORIGINS; i += FRAMES_PER_SEND) {
        std::string piece;
        for (int k = i; k < i + FRAMES_PER_SEND; k++)
            piece += naming.frame("o" + std::to_string(k), t, d.password);
        // "kept" stays among the most recently seen.
        piece += forward_frame("kept", late, "x", qbr::NOBODY, "");
        ASSERT_TRUE(p.send(piece));
    }
    p.send(forward_frame("kept", late, "x", "bob", "marker"));
    EXPECT_EQ(next_frame(bob, DRAIN_WAIT_MS), qb::delivery_frame("marker"));
    const long used = qbt::proc_cpu_ticks(d.pid()) - cpu_before;
    const long rss_after = qbt::proc_rss_kb(d.pid());
    const long tck = sysconf(_SC_CLK_TCK);
    printf("%d origins named by %s: %.2f s of processor time, resident memory %+ld kB\n", ORIGINS,
           naming.how, static_cast<double>(used) / static_cast<double>(tck),
           rss_after - rss_before);
    EXPECT_LT(used, CPU_BOUND_SECONDS * tck);
    EXPECT_LT(rss_after - rss_before, RSS_GROWTH_KB) << rss_before << " kB before";

    // One warning, for the first origin forgotten: the peer's own LOGIN
    // name, seen before all others.
    EXPECT_NE(qbt::wait_line(d,
                             "WARN: Origin table full at maxorigins 4096: forgot the least "
                             "recently seen origin 'p1' (1 forgotten in this cycle)"),
              -1)
        << d.log().substr(0, 4096);
    EXPECT_EQ(d.log_count("WARN: Origin table full"), 1);
    // A kept origin's clock still judges: an older stamp is dropped.
    size_t from = d.log().size();
    p.send(forward_frame("kept", "20000101000000000", "x", "bob", "old"));
    p.send(forward_frame("kept", late, "x", "bob", "end"));
    EXPECT_EQ(next_frame(bob), qb::delivery_frame("end"));
    EXPECT_TRUE(d.wait_log("WARN: message skipped dueto timedist\n", qbr::WAIT_MS, from));
    EXPECT_TRUE(qbh::relays(d));
    EXPECT_EQ(d.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Namings, HostileOrigins,
                         ::testing::Values(Naming{"FORWARD", named_by_forward},
                                           Naming{"LOGIN", named_by_login}),
                         [](const ::testing::TestParamInfo<Naming> &i) {
                             return std::string(i.param.how);
                         });

}  // namespace
