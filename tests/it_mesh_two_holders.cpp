// A name held on two daemons: a named message reaches the local holder
// alone from a daemon that has one, and from a daemon without one every
// holder it reaches before a holder's daemon (which delivers and passes the
// message no further): on a triangle both holders, along a chain the
// nearer one.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "mesh.h"
#include "relay_util.h"

using qbr::WAIT_MS;

namespace {

struct Case {
    const char *shape;
    std::vector<std::pair<int, int>> links;
    int from;                    // the sender's daemon
    std::vector<int> receivers;  // the daemons whose holder gets it
};

TEST(MeshTwoHolders, ANameOnTwoDaemonsIsReachedAsDocumented) {
    // bob is on m0 and on m1; m2 has none.
    const Case cases[] = {
        {"triangle", {{0, 1}, {1, 2}, {2, 0}}, 0, {0}},
        {"triangle", {{0, 1}, {1, 2}, {2, 0}}, 1, {1}},
        {"triangle", {{0, 1}, {1, 2}, {2, 0}}, 2, {0, 1}},
        {"chain m2-m0-m1", {{2, 0}, {0, 1}}, 2, {0}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.shape) + " from m" + std::to_string(c.from));
        qbt::Mesh mesh(3);
        ASSERT_TRUE(mesh.start());
        for (auto [a, b] : c.links) {
            int l = mesh.add_link(a, b);
            ASSERT_TRUE(mesh.wait_link_up(l)) << mesh.link_err(l);
        }
        int bob[2] = {mesh.add_user(0, "bob"), mesh.add_user(1, "bob")};
        int sender = mesh.add_user(c.from, "sender");
        ASSERT_GE(std::min({bob[0], bob[1], sender}), 0);
        std::string text = "to bob " + std::to_string(n++);
        mesh.send(sender, "bob", text);
        // A broadcast behind it marks the end on every daemon.
        mesh.send(sender, "*", "mark");
        ASSERT_TRUE(mesh.collect(WAIT_MS, [&] {
            return mesh.count(bob[0], "mark") == 1 && mesh.count(bob[1], "mark") == 1;
        }));
        mesh.collect(200);
        for (int d = 0; d < 2; d++) {
            bool want = std::find(c.receivers.begin(), c.receivers.end(), d) != c.receivers.end();
            EXPECT_EQ(mesh.count(bob[d], text), want ? 1 : 0) << "bob on m" << d;
        }
        EXPECT_TRUE(mesh.stop_all());
    }
}

}  // namespace
