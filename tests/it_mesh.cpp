// Two daemons in a mesh: the test logs in to both server ports and carries
// frames from one to the other, as a link between them would. A named
// message reaches its user on the other daemon, and a broadcast every user
// on both, each exactly once.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "harness.h"
#include "relay_util.h"

using qbr::named_user;
using qbr::next_frame;
using qbr::peer;
using qbt::Daemon;

namespace {

/** Asks link for the user list and expects the reply as its next frame:
 *  nothing else reached the link, and its thread has handled every frame
 *  sent on it before. */
void expect_only_reply(qb::Conn &link, const std::string &daemon) {
    link.send(qb::server_frame("link", qb::timestamp(), "CLIST", ""));
    std::vector<std::string> f = qbr::server_fields(next_frame(link));
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0], daemon);
    EXPECT_EQ(f[2], "CLIST");
}

TEST(Mesh, TwoDaemonsReachEachOthersUsersExactlyOnce) {
    Daemon d[2];
    d[0].name = "alpha";
    d[1].name = "beta";
    for (Daemon &x : d) {
        x.write_conf(x.default_conf());
        ASSERT_TRUE(x.start()) << x.log();
    }
    struct User {
        int at;  // the daemon it is connected to
        qb::Conn conn;
    };
    std::map<std::string, User> users;
    users["alice"] = {0, named_user(d[0], "alice")};
    users["carol"] = {0, named_user(d[0], "carol")};
    users["bob"] = {1, named_user(d[1], "bob")};
    users["dave"] = {1, named_user(d[1], "dave")};
    qb::Conn link[2] = {peer(d[0], "link"), peer(d[1], "link")};

    struct Case {
        std::string from, to;
        std::set<std::string> receivers;
    };
    const Case cases[] = {
        {"alice", "bob", {"bob"}},
        {"dave", "carol", {"carol"}},
        {"alice", "*", {"alice", "carol", "bob", "dave"}},
        {"bob", "*", {"alice", "carol", "bob", "dave"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.from + " to " + c.to);
        User &sender = users[c.from];
        int here = sender.at, there = 1 - here;
        std::string text = "from " + c.from + " to " + c.to;
        std::string uf = qb::user_frame(c.from, c.to, text);
        sender.conn.send(uf);

        // The sender's daemon hands the frame to its link, which carries it
        // to the other daemon unchanged.
        std::string crossing = next_frame(link[here]);
        std::vector<std::string> f = qbr::server_fields(crossing);
        ASSERT_EQ(f.size(), 4u) << crossing;
        EXPECT_EQ(f[0], d[here].name);
        EXPECT_EQ(f[2], "FORWARD");
        EXPECT_EQ(f[3], uf);
        link[there].send(crossing);

        // Neither daemon sent anything more to the links, the receiving one
        // nothing back to the link the frame came by.
        expect_only_reply(link[there], d[there].name);
        expect_only_reply(link[here], d[here].name);
        for (auto &[name, u] : users) {
            if (c.receivers.count(name)) {
                EXPECT_EQ(next_frame(u.conn), qb::delivery_frame(text)) << name;
            }
            // A user's message to itself stays on its daemon and queues
            // behind anything the case gave it.
            u.conn.send(qb::user_frame(name, name, "mark"));
            EXPECT_EQ(next_frame(u.conn), qb::delivery_frame("mark")) << name;
        }
    }
    for (Daemon &x : d) EXPECT_EQ(x.stop(), 0);
}

}  // namespace
