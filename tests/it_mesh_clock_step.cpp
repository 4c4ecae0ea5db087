// A daemon that ran with its clock a minute ahead and is started again at
// the true time loses nothing: with a stamp file its stamps stay above those
// of its last run; without one, the link tool names it to its peer with its
// new stamp, and the peer resets its clock. The test copy of the daemon
// takes its clock's offset from QUELBY_TEST_CLOCK_SKEW_MS. STATS names the
// origins whose frames were dropped as too old.
#include <gtest/gtest.h>

#include <string>

#include "mesh.h"
#include "relay_util.h"

using qbr::WAIT_MS;

namespace {

/** How far ahead m0's clock runs in its first run, in ms. */
constexpr long AHEAD_MS = 60000;
/** Broadcasts sent after the restart. */
constexpr int AFTER = 50;

/** Runs the case: m0 a minute ahead, then at the true time. */
void run_step(bool stamp_file) {
    SCOPED_TRACE(stamp_file ? "with a stamp file" : "without a stamp file");
    qbt::Mesh mesh(2);
    qbt::Daemon &d0 = mesh.daemon(0);
    if (stamp_file) d0.write_conf(d0.default_conf("stampfile " + d0.dir + "/stamp\n"));
    d0.env = {{"QUELBY_TEST_CLOCK_SKEW_MS", std::to_string(AHEAD_MS)}};
    ASSERT_TRUE(mesh.start());
    int l = mesh.add_link(0, 1, {"--retry-min", "50", "--retry-max", "200"});
    ASSERT_TRUE(mesh.wait_link_up(l)) << mesh.link_err(l);
    int u0 = mesh.add_user(0, "u0"), u1 = mesh.add_user(1, "u1");
    ASSERT_GE(std::min(u0, u1), 0);
    mesh.send(u0, "*", "ahead");
    ASSERT_TRUE(mesh.collect(WAIT_MS, [&] { return mesh.count(u1, "ahead") == 1; }));

    // Started again at the true time, a minute below its last stamps.
    ASSERT_EQ(d0.stop(), 0);
    d0.env.clear();
    size_t mark = mesh.daemon(1).log().size();
    ASSERT_TRUE(d0.start()) << d0.log();
    if (stamp_file) {
        EXPECT_EQ(d0.log_count("stamp file"), 0) << d0.log();
    }
    ASSERT_TRUE(mesh.daemon(1).wait_log("INFO: Server link0 reaches m0", WAIT_MS, mark))
        << mesh.daemon(1).log();
    if (!stamp_file) {
        EXPECT_TRUE(mesh.daemon(1).wait_log(
            "INFO: Origin m0 came back with older stamps (by link0)", WAIT_MS, mark))
            << mesh.daemon(1).log();
    }
    int again = mesh.add_user(0, "u0again");
    ASSERT_GE(again, 0);
    for (int i = 0; i < AFTER; i++) mesh.send(again, "*", "after " + std::to_string(i));
    bool all = mesh.collect(WAIT_MS, [&] {
        for (int i = 0; i < AFTER; i++)
            if (mesh.count(u1, "after " + std::to_string(i)) != 1) return false;
        return true;
    });
    EXPECT_TRUE(all);
    EXPECT_EQ(mesh.stats(1)["dropped_too_old"], 0);
    // With the file its stamps never fell: no reset was needed.
    EXPECT_EQ(mesh.daemon(1).log_count("came back with older stamps") == 0, stamp_file);
    EXPECT_EQ(mesh.daemon(1).log_count("WARN: message skipped dueto timedist"), 0);
    EXPECT_TRUE(mesh.stop_all());
}

TEST(MeshClockStep, ARestartAtTheTrueTimeLosesNothingWithAStampFile) { run_step(true); }

TEST(MeshClockStep, ARestartAtTheTrueTimeLosesNothingWithoutAStampFile) { run_step(false); }

TEST(MeshClockStep, ADaemonFarAheadLearnsItFromItsPeer) {
    // Ten minutes ahead, beyond maxclockskew: m1 refuses m0's frames and
    // tells it, through the link tool, by how much.
    qbt::Mesh mesh(2);
    mesh.daemon(0).env = {{"QUELBY_TEST_CLOCK_SKEW_MS", "600000"}};
    ASSERT_TRUE(mesh.start());
    int l = mesh.add_link(0, 1);
    ASSERT_TRUE(mesh.wait_link_up(l)) << mesh.link_err(l);
    ASSERT_TRUE(mesh.daemon(0).wait_log("INFO: Server link0 reaches m1", WAIT_MS));
    int u0 = mesh.add_user(0, "u0"), u1 = mesh.add_user(1, "u1");
    ASSERT_GE(std::min(u0, u1), 0);
    for (int i = 0; i < 3; i++) mesh.send(u0, "*", "from the future " + std::to_string(i));
    const std::string ahead = "WARN: This daemon's clock is ahead of m1's by ";
    ASSERT_TRUE(mesh.daemon(0).wait_log(ahead, WAIT_MS)) << mesh.daemon(0).log();
    // The peer compares the stamp with its own clock when the frame
    // arrives: the ten minutes less the frame's time on the way, give or
    // take the stamp's millisecond.
    const std::string log = mesh.daemon(0).log();
    const double seconds = std::stod(log.substr(log.find(ahead) + ahead.size()));
    EXPECT_NEAR(seconds, 600.0, 5.0) << log;
    EXPECT_NE(mesh.daemon(0).log().find("more than its maxclockskew (300 s): it refuses this "
                                        "daemon's frames (told by link0)"),
              std::string::npos);
    // One line a minute, every report counted.
    mesh.collect(300);
    EXPECT_EQ(mesh.daemon(0).log_count("WARN: This daemon's clock is ahead"), 1);
    EXPECT_GE(mesh.stats(0)["clock_ahead_reports"], 1);
    EXPECT_EQ(mesh.count(u1, "from the future 0"), 0);
    EXPECT_TRUE(mesh.stop_all());
}

TEST(MeshClockStep, StatsNamesTheOriginsOfFramesTooOld) {
    qbt::Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn p = qbr::peer(d, "p");
    // far's latest is now; frames a minute older are too old, twice.
    const std::string now = qb::timestamp();
    p.send(qbr::forward_frame("far", now, "a", "*", "new"));
    const std::string old = "20200101000000000";
    for (int i = 0; i < 2; i++)
        p.send(qbr::forward_frame("far", old, "a", "*", "old" + std::to_string(i)));
    p.send(qbr::forward_frame("other", now, "a", "*", "new"));
    p.send(qbr::forward_frame("other", old, "a", "*", "old"));
    EXPECT_TRUE(d.wait_log("WARN: message skipped dueto timedist", WAIT_MS));
    qb::Conn q = d.login("asker");
    q.send(qb::server_frame("asker", qb::timestamp(), "STATS", ""));
    std::string text;
    for (int i = 0; i < 10 && text.empty(); i++) {
        std::vector<std::string> f = qbr::server_fields(qbr::next_frame(q));
        if (f.size() == 4 && f[2] == "STATS") text = f[3];
    }
    EXPECT_NE(text.find("\ndropped_too_old 3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\ndropped_too_old_from_far 2\ndropped_too_old_from_other 1\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace
