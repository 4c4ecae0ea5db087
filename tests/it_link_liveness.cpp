// quelbyctl link finds a stopped daemon at any rate of traffic: after a
// third of --timeout without input from a side it asks that side for its
// user list, and closes the side when the timeout passes without input, even
// while the frames it writes there are still taken by the stopped daemon's
// kernel. A live daemon under the same light traffic keeps its link.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "mesh.h"
#include "relay_util.h"

namespace {

/** The link's --timeout in ms. */
constexpr int TIMEOUT_MS = 1500;
/** How long the daemon stays stopped, in ms: well beyond the timeout. */
constexpr int STOP_MS = 5000;
/** Pause between two messages of the light traffic, in ms (20 a second). */
constexpr int PACE_MS = 50;

TEST(LinkLiveness, AStoppedDaemonUnderLightTrafficIsFoundWithinTheTimeout) {
    qbt::Mesh mesh(2);
    ASSERT_TRUE(mesh.start());
    int l = mesh.add_link(
        0, 1, {"--timeout", std::to_string(TIMEOUT_MS), "--retry-min", "50", "--retry-max", "200"});
    ASSERT_TRUE(mesh.wait_link_up(l)) << mesh.link_err(l);
    int u0 = mesh.add_user(0, "u0"), u1 = mesh.add_user(1, "u1");
    ASSERT_GE(std::min(u0, u1), 0);
    const std::string lost = "127.0.0.1:" + std::to_string(mesh.daemon(1).serverport) +
                             ": no progress for " + std::to_string(TIMEOUT_MS) +
                             " ms after a probe";

    // Light traffic towards m1 for a while: nothing is lost, nothing closed.
    auto run = [&](int ms) {
        int n = 0;
        for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
             std::chrono::steady_clock::now() < end;) {
            mesh.send(u0, "*", "light " + std::to_string(n++));
            mesh.collect(PACE_MS);
        }
    };
    run(2 * TIMEOUT_MS);
    EXPECT_EQ(mesh.link_err(l).find(lost), std::string::npos) << mesh.link_err(l);

    // Stopped under the same traffic: the side is closed within the stop.
    size_t mark = mesh.link_mark(l);
    ASSERT_TRUE(mesh.pause(1));
    run(STOP_MS);
    std::string err = mesh.link_err(l).substr(mark);
    ASSERT_TRUE(mesh.resume(1));
    EXPECT_NE(err.find(lost), std::string::npos) << err;
    // m1 is logged in to again; m0's side stayed up all along.
    EXPECT_TRUE(mesh.link(l).proc->wait_err(
        "logged in to 127.0.0.1:" + std::to_string(mesh.daemon(1).serverport), 10000,
        mark + err.size()))
        << mesh.link_err(l);
    EXPECT_TRUE(mesh.stop_all());
}

}  // namespace
