// quelbyctl link keeps TCP keep-alive on both of its connections, so that
// a daemon whose host vanished without a word is found by the kernel: an
// idle connection of the link runs the keep-alive timer, which the kernel
// shows in /proc/net/tcp.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "mesh.h"

using qbt::Mesh;

namespace {

/** The timer kinds of the established loopback connections whose remote
 *  port is port: one entry per connection (0 none, 1 retransmit, 2
 *  keep-alive, ...). */
std::vector<int> timers_towards(int port) {
    std::vector<int> out;
    std::ifstream f("/proc/net/tcp");
    std::string line;
    std::getline(f, line);  // the heading
    char want[8];
    snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state, queues, timer;
        if (!(in >> slot >> local >> remote >> state >> queues >> timer)) continue;
        if (state != "01" || remote.size() < 5 || remote.substr(remote.size() - 5) != want)
            continue;
        out.push_back(std::atoi(timer.substr(0, timer.find(':')).c_str()));
    }
    return out;
}

}  // namespace

TEST(LinkKeepAlive, BothConnectionsRunTheKeepAliveTimer) {
    Mesh mesh(2);
    ASSERT_TRUE(mesh.start());
    int l = mesh.add_link(0, 1);
    ASSERT_TRUE(mesh.wait_link_up(l)) << mesh.link_err(l);
    // Only the link connects to the server ports. Once the login traffic
    // is acknowledged, an idle connection shows the keep-alive timer.
    for (int d = 0; d < 2; d++) {
        SCOPED_TRACE("daemon " + std::to_string(d));
        std::vector<int> t;
        for (int i = 0; i < 500; i++) {
            t = timers_towards(mesh.daemon(d).serverport);
            if (t.size() == 1 && t[0] == 2) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0], 2);
    }
    EXPECT_TRUE(mesh.stop_all());
}
