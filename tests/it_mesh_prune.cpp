// The topology of the mesh (the peer word PRUNE): the entry a daemon
// announces to a neighbour that speaks prune, checked byte for byte on a
// connection of the test's own, and the view it keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "relay_util.h"

using qbr::next_frame;
using qbr::peer;
using qbr::WAIT_MS;

namespace {

TEST(MeshPruneWord, ANeighbourThatSpeaksPruneHearsTheEntryAndChangesTheView) {
    qbt::Daemon d;
    d.name = "alpha";
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn link = peer(d, "link0");
    link.send(qb::server_frame("link0", qb::timestamp(), "CLIST", "WORDS"));
    ASSERT_EQ(qbr::server_fields(next_frame(link)).at(2), "WORDS");
    ASSERT_EQ(qbr::server_fields(next_frame(link)).at(2), "CLIST");
    // The link says beta is behind it, speaking prune: alpha announces its
    // entry, which lists beta, with the digest of its view (alpha alone, as
    // beta has not listed it yet).
    link.send(qb::server_frame("beta", qb::timestamp(), "WORDS", "prune"));
    std::vector<std::string> f = qbr::server_fields(next_frame(link));
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0], "alpha");
    EXPECT_TRUE(qbr::is_stamp(f[1])) << f[1];
    EXPECT_EQ(f[2], "PRUNE");
    ASSERT_EQ(f[3].size(), 6 + 32 + 1 + 5) << f[3];
    EXPECT_EQ(f[3].substr(0, 6), std::string("LINKS\0", 6));
    const std::string alone = f[3].substr(6, 32);
    EXPECT_EQ(alone.find_first_not_of("0123456789abcdef"), std::string::npos) << alone;
    EXPECT_EQ(f[3].substr(38), std::string("\0beta\0", 6));
    const std::string first_stamp = f[1];

    // Beta's entry lists alpha: the edge counts now, the view is two
    // daemons, and alpha announces again with the new digest and a later
    // sequence.
    std::string payload = std::string("LINKS\0", 6) + std::string(32, '0') + '\0' + "alpha" + '\0';
    link.send(qb::server_frame("beta", qb::timestamp(), "PRUNE", payload));
    f = qbr::server_fields(next_frame(link));
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[2], "PRUNE");
    EXPECT_GT(f[1], first_stamp);
    ASSERT_EQ(f[3].size(), 6 + 32 + 1 + 5);
    EXPECT_NE(f[3].substr(6, 32), alone);
    link.send(qb::server_frame("x", qb::timestamp(), "STATS", ""));
    f = qbr::server_fields(next_frame(link));
    ASSERT_EQ(f.at(2), "STATS");
    EXPECT_NE(f[3].find("\nmesh_view_daemons 2\n"), std::string::npos) << f[3];

    // A malformed entry closes the link, as a malformed FORWARD does.
    link.send(
        qb::server_frame("beta", qb::timestamp(), "PRUNE", std::string("LINKS\0short\0", 12)));
    EXPECT_TRUE(d.wait_log("ERROR: Malformed server frame from 'link0'", WAIT_MS)) << d.log();
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace
