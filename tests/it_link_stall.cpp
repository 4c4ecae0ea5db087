// quelbyctl link and a stalled daemon: when a daemon stops (SIGSTOP) the
// link's timeout fires although the kernel still holds the connection, the
// link tries again and takes no connection to the stopped daemon for logged
// in, drops what comes for it meanwhile, and relays again only once the
// daemon, continued, has confirmed a new login.
#include <gtest/gtest.h>

#include "mesh.h"

using qbt::Mesh;

namespace {

/** The link's time limit in these tests, in milliseconds. */
constexpr int TIMEOUT_MS = 1500;
/** How long an event that must come may take, in milliseconds. */
constexpr int WAIT_MS = 15000;

}  // namespace

TEST(LinkStall, TimesOutOnAStoppedDaemonAndRelaysOnlyAfterANewLogin) {
    Mesh mesh(2);
    ASSERT_TRUE(mesh.start());
    int l = mesh.add_link(
        0, 1, {"--timeout", std::to_string(TIMEOUT_MS), "--retry-min", "50", "--retry-max", "400"});
    ASSERT_TRUE(mesh.wait_link_up(l)) << mesh.link_err(l);
    const std::string b = mesh.link(l).addr_b;
    int alice = mesh.add_user(0, "alice");
    int bob = mesh.add_user(1, "bob");
    ASSERT_GE(alice, 0);
    ASSERT_GE(bob, 0);

    mesh.send(alice, "bob", "before");
    ASSERT_TRUE(mesh.collect(WAIT_MS, [&] { return mesh.count(bob, "before") == 1; }));

    // Stopped, the daemon answers no probe: the link gives the connection
    // up, and every new one stays unconfirmed.
    size_t stopped = mesh.link_mark(l);
    ASSERT_TRUE(mesh.pause(1));
    ASSERT_TRUE(mesh.link(l).proc->wait_err(
        b + ": no progress for " + std::to_string(TIMEOUT_MS) + " ms", WAIT_MS, stopped))
        << mesh.link_err(l);
    ASSERT_TRUE(mesh.link(l).proc->wait_err(
        b + ": no login confirmation within " + std::to_string(TIMEOUT_MS) + " ms", WAIT_MS,
        stopped))
        << mesh.link_err(l);
    mesh.send(alice, "bob", "during");
    ASSERT_TRUE(mesh.link(l).proc->wait_err(b + " is down: dropped", WAIT_MS, stopped))
        << mesh.link_err(l);
    EXPECT_EQ(mesh.link_err(l).find("logged in to " + b + " ", stopped), std::string::npos)
        << mesh.link_err(l);

    size_t continued = mesh.link_mark(l);
    ASSERT_TRUE(mesh.resume(1));
    ASSERT_TRUE(mesh.link(l).proc->wait_err("logged in to " + b + " ", WAIT_MS, continued))
        << mesh.link_err(l);
    mesh.send(alice, "bob", "after");
    mesh.send(alice, "bob", "end");
    ASSERT_TRUE(mesh.collect(WAIT_MS, [&] { return mesh.count(bob, "end") == 1; }));
    EXPECT_EQ(mesh.user(bob).got, (std::vector<std::string>{"before", "after", "end"}));
    // The daemon that stayed up kept its link all along.
    EXPECT_EQ(mesh.link_err(l).find("127.0.0.1:" + std::to_string(mesh.daemon(0).serverport) + ": ",
                                    stopped),
              std::string::npos)
        << mesh.link_err(l);
    EXPECT_TRUE(mesh.stop_all());
}
