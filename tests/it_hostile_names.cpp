// it_hostile_names.cpp: a name belongs to one connection. A second user that
// names itself after a connected user is closed, and the holder keeps its
// messages and its name (CLIST and KICK mean the holder); a user whose old
// connection died gets its name back; uniquenames 0 shares names as before.
#include <gtest/gtest.h>

#include "it_hostile.h"
#include "it_lines.h"
#include "query_reply.h"

namespace {

TEST(HostileNames, ATakeoverOfAHeldNameIsRefused) {
    qbt::Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start());
    qb::Conn alice = qbr::named_user(d, "alice");
    qb::Conn bob = qbr::named_user(d, "bob");

    qb::Conn impostor = d.user_conn();
    ASSERT_TRUE(impostor.send(qb::user_frame("alice", "bob", "I am alice")));
    EXPECT_TRUE(impostor.wait_closed(qbr::WAIT_MS));
    EXPECT_NE(qbt::wait_line(d, "INFO: Name alice in use, closing"), -1) << d.log();
    EXPECT_NE(qbt::wait_line(d, "INFO: Close unidentified connection (reason: name in use)"), -1);

    // The holder keeps its messages; the impostor's frame went nowhere.
    bob.send(qb::user_frame("bob", "alice", "for the real alice"));
    EXPECT_EQ(qbr::next_frame(alice), qb::delivery_frame("for the real alice"));
    bob.send(qb::user_frame("bob", "bob", "marker"));
    EXPECT_EQ(qbr::next_frame(bob), qb::delivery_frame("marker"));

    // CLIST shows one alice, in the usual format, and KICK means her.
    qb::Conn admin = qbr::peer(d, "ctl");
    std::string list = qbq::ask(d, admin, "CLIST");
    EXPECT_EQ(list.find("alice 127.0.0.1 0\n"), list.rfind("alice 127.0.0.1 0\n")) << list;
    EXPECT_NE(list.find("alice 127.0.0.1 0\n"), std::string::npos) << list;
    admin.send(qbq::query("KICK", "alice"));
    EXPECT_TRUE(alice.wait_closed(qbr::WAIT_MS));
    EXPECT_NE(qbt::wait_line(d, "INFO: Close connection for alice (reason: kicked)"), -1);
    EXPECT_EQ(d.stop(), 0);
}

TEST(HostileNames, ANameWhosePeerHasGoneIsGivenToTheNewcomer) {
    qbt::Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start());
    qb::Conn bob = qbr::named_user(d, "bob");
    qb::Conn old = qbr::named_user(d, "alice");
    // The old connection's peer goes; whether the daemon sees the end at
    // once or the newcomer finds it first, the newcomer gets the name.
    old.close();
    qb::Conn back = d.user_conn();
    ASSERT_TRUE(back.send(qb::user_frame("alice", "alice", "back again")));
    EXPECT_EQ(qbr::next_frame(back), qb::delivery_frame("back again")) << d.log();
    bob.send(qb::user_frame("bob", "alice", "welcome back"));
    EXPECT_EQ(qbr::next_frame(back), qb::delivery_frame("welcome back"));
    EXPECT_EQ(qbt::line_count(d, "INFO: Name alice in use, closing"), 0) << d.log();
    bool taken = qbt::line_count(d,
                                 "INFO: Name alice passes to a new connection: the peer of "
                                 "its holder has gone") == 1;
    printf("the name passed %s\n", taken ? "by a takeover" : "after the old connection closed");
    EXPECT_EQ(d.stop(), 0);
}

TEST(HostileNames, SharedNamesWithUniqueNamesOff) {
    qbt::Daemon d;
    d.write_conf(d.default_conf("uniquenames 0\n"));
    ASSERT_TRUE(d.start());
    qb::Conn first = qbr::named_user(d, "alice");
    qb::Conn second = qbr::named_user(d, "alice");
    qb::Conn bob = qbr::named_user(d, "bob");
    // The newest holder receives, as it always did.
    bob.send(qb::user_frame("bob", "alice", "to the newest"));
    EXPECT_EQ(qbr::next_frame(second), qb::delivery_frame("to the newest"));
    EXPECT_FALSE(first.closed());
    EXPECT_EQ(qbt::line_count(d, "INFO: Name alice in use, closing"), 0);
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace
