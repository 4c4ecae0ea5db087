// it_hostile_idle.cpp: connections that never become of use are closed: a
// server port connection that does not log in within logintimeout, and a
// user that does not name itself within nametimeout when it could receive
// nothing unnamed. Dribbling bytes does not keep either alive.
#include <gtest/gtest.h>

#include "it_hostile.h"
#include "it_lines.h"

namespace {

TEST(HostileIdle, SilentAndDribblingConnectionsAreClosedInTime) {
    qbt::Daemon d;
    d.write_conf(d.default_conf("logintimeout 1\nnametimeout 1\n"));
    ASSERT_TRUE(d.start());
    qb::Conn chat_a = qbr::named_user(d, "a");
    qb::Conn admin = qbr::peer(d, "ctl");

    qb::Conn silent_server = d.server_conn();
    qb::Conn silent_user = d.user_conn();
    qb::Conn dribbler = d.user_conn();
    ASSERT_TRUE(silent_server.ok() && silent_user.ok() && dribbler.ok());
    // A frame's first bytes, one at a time, never a whole frame.
    const std::string partial = qb::user_frame("late", "a", "never whole");
    bool dribbler_closed = false;
    for (size_t i = 0; i < partial.size() - 1 && !dribbler_closed; i++) {
        dribbler.send(partial.substr(i, 1));
        dribbler_closed = dribbler.wait_closed(200);
    }
    EXPECT_TRUE(silent_server.wait_closed(qbr::WAIT_MS));
    EXPECT_TRUE(silent_user.wait_closed(qbr::WAIT_MS));
    EXPECT_TRUE(dribbler_closed || dribbler.wait_closed(qbr::WAIT_MS));
    EXPECT_EQ(qbt::line_count(d, "INFO: Close unidentified connection (reason: no login in time)"),
              1)
        << d.log();
    EXPECT_EQ(qbt::line_count(d, "INFO: Close unidentified connection (reason: no name in time)"),
              2)
        << d.log();
    // Those that are of use stay.
    EXPECT_FALSE(chat_a.closed());
    EXPECT_EQ(qbh::listed_users(admin), 1);
    EXPECT_TRUE(qbh::relays(d));
    EXPECT_EQ(d.stop(), 0);
}

TEST(HostileIdle, WithNullClientsAnUnnamedUserStays) {
    qbt::Daemon d;
    d.write_conf(d.default_conf("logintimeout 2\nnametimeout 1\nnullclients 1\n"));
    ASSERT_TRUE(d.start());
    qb::Conn unnamed = d.user_conn();
    qb::Conn marker = d.server_conn();
    ASSERT_TRUE(unnamed.ok() && marker.ok());
    // The server port connection goes after two seconds; the unnamed user
    // would have gone after one.
    EXPECT_TRUE(marker.wait_closed(qbr::WAIT_MS));
    EXPECT_NE(qbt::wait_line(d, "INFO: Close unidentified connection (reason: no login in time)"),
              -1);
    EXPECT_FALSE(unnamed.wait_closed(0));
    EXPECT_EQ(qbt::line_count(d, "INFO: Close unidentified connection (reason: no name in time)"),
              0);
    // It receives broadcasts unnamed, as nullclients promises.
    qb::Conn a = qbr::named_user(d, "a");
    a.send(qb::user_frame("a", "*", "to all"));
    EXPECT_EQ(qbr::next_frame(unnamed), qb::delivery_frame("to all"));
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace
