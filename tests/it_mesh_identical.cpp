// Identical texts are never merged: bursts of byte-identical broadcasts,
// each burst in one write, cross a chain of link tools and reach every user
// on every daemon as many times as they were sent. The daemon of the senders
// gives each copy a stamp of its own and slows the senders once its stamps
// have run their lead ahead of the clock.
#include <gtest/gtest.h>

#include <string>

#include "mesh.h"
#include "relay_util.h"

namespace {

/** Copies of one text in one burst: ten times the stamps' lead, so that
 *  most of them wait for the clock. */
constexpr int BURST = 1000;
/** Longest wait for every copy, in ms: the burst waits about a millisecond
 *  per copy beyond the lead. */
constexpr int ARRIVAL_MS = 30000;

TEST(MeshIdentical, BurstsOfIdenticalBroadcastsAllArriveAcrossLinks) {
    qbt::Mesh mesh(3);
    ASSERT_TRUE(mesh.start());
    int l01 = mesh.add_link(0, 1), l12 = mesh.add_link(1, 2);
    ASSERT_TRUE(mesh.wait_link_up(l01)) << mesh.link_err(l01);
    ASSERT_TRUE(mesh.wait_link_up(l12)) << mesh.link_err(l12);
    int s0 = mesh.add_user(0, "s0"), s1 = mesh.add_user(0, "s1");
    int r1 = mesh.add_user(1, "r1"), r2 = mesh.add_user(2, "r2");
    ASSERT_GE(std::min({s0, s1, r1, r2}), 0);

    // Two senders on one daemon, the same text in one write each, and a
    // second text from the first: three bursts that meet in one stamp.
    const std::string same = "the same words";
    std::string burst;
    for (int i = 0; i < BURST; i++) burst += qb::user_frame("s0", "*", same);
    ASSERT_TRUE(mesh.user(s0).conn.send(burst));
    burst.clear();
    for (int i = 0; i < BURST; i++) burst += qb::user_frame("s1", "*", same);
    ASSERT_TRUE(mesh.user(s1).conn.send(burst));
    burst.clear();
    for (int i = 0; i < BURST; i++) burst += qb::user_frame("s0", "*", "again");
    ASSERT_TRUE(mesh.user(s0).conn.send(burst));

    bool all = mesh.collect(ARRIVAL_MS, [&] {
        for (int u : {s0, s1, r1, r2})
            if (mesh.count(u, same) < 2 * BURST || mesh.count(u, "again") < BURST) return false;
        return true;
    });
    mesh.collect(300);  // nothing more may come
    EXPECT_TRUE(all);
    for (int u : {s0, s1, r1, r2}) {
        EXPECT_EQ(mesh.count(u, same), 2 * BURST) << mesh.user(u).name;
        EXPECT_EQ(mesh.count(u, "again"), BURST) << mesh.user(u).name;
    }
    EXPECT_EQ(mesh.stats_sum("dropped_duplicate"), 0);
    EXPECT_EQ(mesh.stats_sum("dropped_too_old"), 0);
    EXPECT_TRUE(mesh.stop_all());
}

}  // namespace
