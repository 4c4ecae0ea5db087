// Two daemons in a mesh: the test logs in to both server ports and carries
// frames from one to the other, as a link between them would. A named
// message reaches its user on the other daemon, and a broadcast every user
// on both, each exactly once.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "harness.h"
#include "mesh.h"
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

/** Each user of the mesh but the sender gets a marker by name behind what
 *  the test sent; true once every one of them has it. Along a tree the
 *  marker follows the same road as everything before it. */
bool mark_and_collect(qbt::Mesh &mesh, int sender, const std::vector<int> &to,
                      const std::string &mark) {
    for (int u : to) mesh.send(sender, mesh.user(u).name, mark);
    return mesh.collect(qbr::WAIT_MS, [&] {
        for (int u : to)
            if (mesh.count(u, mark) != 1) return false;
        return true;
    });
}

TEST(Mesh, AChainOfLinkToolsDeliversOnceThroughACutAndAFrozenLink) {
    qbt::Mesh mesh(3);
    ASSERT_TRUE(mesh.start());
    const std::vector<std::string> fast = {"--retry-min", "50", "--retry-max", "400"};
    int l01 = mesh.add_link(0, 1, fast);
    int l12 = mesh.add_link(1, 2, fast);
    ASSERT_TRUE(mesh.wait_link_up(l01)) << mesh.link_err(l01);
    ASSERT_TRUE(mesh.wait_link_up(l12)) << mesh.link_err(l12);
    int u0 = mesh.add_user(0, "u0"), u1 = mesh.add_user(1, "u1"), u2 = mesh.add_user(2, "u2");
    ASSERT_GE(std::min({u0, u1, u2}), 0);

    mesh.send(u0, "*", "one");
    mesh.send(u2, "u0", "back");
    ASSERT_TRUE(mark_and_collect(mesh, u0, {u1, u2}, "end one"));
    ASSERT_TRUE(mesh.collect(qbr::WAIT_MS, [&] { return mesh.count(u0, "back") == 1; }));
    for (int u : {u0, u1, u2}) EXPECT_EQ(mesh.count(u, "one"), 1) << mesh.user(u).name;

    // Cut between m1 and m2: m0 still reaches m1, nothing reaches m2.
    mesh.cut(l12);
    mesh.send(u0, "*", "two");
    ASSERT_TRUE(mark_and_collect(mesh, u0, {u1}, "end two"));
    size_t mark = mesh.link_mark(l12);
    mesh.restore(l12);
    ASSERT_TRUE(mesh.wait_link_up(l12, 10000, mark)) << mesh.link_err(l12);
    mesh.send(u0, "*", "three");
    ASSERT_TRUE(mark_and_collect(mesh, u0, {u1, u2}, "end three"));
    EXPECT_EQ(mesh.user(u2).got,
              (std::vector<std::string>{"one", "end one", "three", "end three"}));
    EXPECT_EQ(mesh.user(u1).got,
              (std::vector<std::string>{"one", "end one", "two", "end two", "three", "end three"}));

    // A frozen tool closes nothing: m0 keeps the message for the link, and
    // it goes on, once, when the tool runs again.
    ASSERT_TRUE(mesh.freeze(l01));
    mesh.send(u0, "*", "four");
    mesh.collect(200);
    EXPECT_EQ(mesh.count(u1, "four") + mesh.count(u2, "four"), 0);
    ASSERT_TRUE(mesh.thaw(l01));
    ASSERT_TRUE(mark_and_collect(mesh, u0, {u1, u2}, "end four"));
    EXPECT_EQ(mesh.count(u1, "four"), 1);
    EXPECT_EQ(mesh.count(u2, "four"), 1);
    EXPECT_TRUE(mesh.stop_all());
}

}  // namespace
