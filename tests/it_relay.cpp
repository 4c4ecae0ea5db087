// User messages as users and peers meet them: who receives what, the exact
// bytes of delivery frames and of the FORWARD wrapping, the naming of a
// connection by its first frame, and the frames that close the connection.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "harness.h"
#include "relay_util.h"

using qbr::named_user;
using qbr::next_frame;
using qbr::NOBODY;
using qbr::WAIT_MS;
using qbt::Daemon;

namespace {

/** Expects c's next frame to be the server frame that wraps user_frame,
 *  made by the daemon named maker. */
void expect_wrapped(qb::Conn &c, const std::string &maker, const std::string &user_frame) {
    std::string got = next_frame(c);
    std::vector<std::string> f = qbr::server_fields(got);
    ASSERT_EQ(f.size(), 4u) << got;
    EXPECT_EQ(f[0], maker);
    EXPECT_TRUE(qbr::is_stamp(f[1])) << f[1];
    EXPECT_EQ(f[2], "FORWARD");
    EXPECT_EQ(f[3], user_frame);
    EXPECT_EQ(got, qb::frame(qb::frame_body(got))) << "length text does not count the body";
}

TEST(Relay, WhoReceivesWhat) {
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    std::map<std::string, qb::Conn> users;
    for (const char *n : {"alice", "bob", "carol"}) users[n] = named_user(d, n);
    qb::Conn unlogged = d.server_conn();
    qb::Conn p1 = qbr::peer(d, "p1");

    struct Case {
        std::string to;
        std::set<std::string> receivers;  // local users that get the text
        bool servers;                     // the logged-in peer gets the wrapping
    };
    const Case cases[] = {
        {"*", {"alice", "bob", "carol"}, true},     // everybody, the sender included
        {"*abc", {"alice", "bob", "carol"}, true},  // only the first byte counts
        {"bob", {"bob"}, false},                    // a local name is not forwarded
        {"alice", {"alice"}, false},                // to oneself
        {"zed", {}, true},                          // nobody local: the peers
        {"Bob", {}, true},                          // names match case and all
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("to " + c.to);
        std::string text = "text for " + c.to;
        std::string uf = qb::user_frame("alice", c.to, text);
        users["alice"].send(uf);
        // Markers sent after the case: each recipient's next frame after the
        // case's own frames must be its marker.
        for (auto &[name, conn] : users) users["alice"].send(qb::user_frame("alice", name, "mark"));
        users["alice"].send(qb::user_frame("alice", NOBODY, "mark"));
        for (auto &[name, conn] : users) {
            if (c.receivers.count(name)) {
                EXPECT_EQ(next_frame(conn), qb::delivery_frame(text)) << name;
            }
            EXPECT_EQ(next_frame(conn), qb::delivery_frame("mark")) << name;
        }
        if (c.servers) {
            expect_wrapped(p1, "alpha", uf);
        }
        expect_wrapped(p1, "alpha", qb::user_frame("alice", NOBODY, "mark"));
    }
    // The connection that never logged in got none of it.
    size_t from = d.log().size();
    unlogged.send(qb::server_frame("p0", qb::timestamp(), "LOGIN", d.password));
    ASSERT_TRUE(d.wait_log("INFO: Server information discovered: p0\n", WAIT_MS, from));
    users["alice"].send(qb::user_frame("alice", NOBODY, "last"));
    expect_wrapped(unlogged, "alpha", qb::user_frame("alice", NOBODY, "last"));
    EXPECT_EQ(d.stop(), 0);
}

TEST(Relay, NullClientsReachUnnamedUsersAndUnloggedServers) {
    Daemon d;
    d.write_conf(d.default_conf("nullclients 1\n"));
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn alice = named_user(d, "alice");
    qb::Conn unnamed = d.user_conn();
    // Admission is one connection after another, so once bob is named the
    // unnamed connection before it is listed; likewise for the two peers.
    qb::Conn bob = named_user(d, "bob");
    qb::Conn unlogged = d.server_conn();
    qb::Conn p1 = qbr::peer(d, "p1");

    std::string uf = qb::user_frame("alice", "*", "all");
    alice.send(uf);
    for (qb::Conn *c : {&alice, &unnamed, &bob})
        EXPECT_EQ(next_frame(*c), qb::delivery_frame("all"));
    expect_wrapped(p1, "alpha", uf);
    expect_wrapped(unlogged, "alpha", uf);
    // A named message still needs the name.
    alice.send(qb::user_frame("alice", "bob", "b"));
    alice.send(qb::user_frame("alice", "*", "end"));
    EXPECT_EQ(next_frame(unnamed), qb::delivery_frame("end"));
    EXPECT_EQ(next_frame(bob), qb::delivery_frame("b"));
    EXPECT_EQ(d.stop(), 0);
}

TEST(Relay, NamedMessageReachesOnlyTheLastAdmittedOfTwoNamesakes) {
    Daemon d;
    // Names are shared only when they are not unique.
    d.write_conf(d.default_conf("uniquenames 0\n"));
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn alice = named_user(d, "alice");
    qb::Conn first = named_user(d, "bob");
    qb::Conn second = named_user(d, "bob");
    alice.send(qb::user_frame("alice", "bob", "one"));
    alice.send(qb::user_frame("alice", "*", "all"));
    EXPECT_EQ(next_frame(second), qb::delivery_frame("one"));
    EXPECT_EQ(next_frame(second), qb::delivery_frame("all"));
    EXPECT_EQ(next_frame(first), qb::delivery_frame("all"));
    EXPECT_EQ(d.stop(), 0);
}

TEST(Relay, DeliveryFramesByteForByte) {
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn alice = named_user(d, "alice");
    qb::Conn bob = named_user(d, "bob");
    using namespace std::string_literals;
    struct Case {
        std::string text;
        std::string delivery;
    };
    const Case cases[] = {
        {"hi", "10\0FORWARD\0hi"s},
        {"", "8\0FORWARD\0"s},                // empty text
        {"a\0b\0"s, "12\0FORWARD\0a\0b\0"s},  // NULs travel and count
        {std::string(200, 'x'), "208\0FORWARD\0"s + std::string(200, 'x')},
    };
    for (const Case &c : cases) {
        alice.send(qb::user_frame("alice", "bob", c.text));
        EXPECT_EQ(next_frame(bob), c.delivery);
    }
    EXPECT_EQ(d.stop(), 0);
}

TEST(Relay, ForwardWrapsTheUserFrameByteForByte) {
    Daemon d;
    d.name = "hub";
    d.write_conf(d.default_conf("logmessages 1\n"));
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn p1 = qbr::peer(d, "p1");
    qb::Conn a = d.user_conn();
    using namespace std::string_literals;
    const std::string uf = "14\0a\0FORWARD\0b\0hi"s;  // 17 bytes, nobody named b
    a.send(uf);
    std::string got = next_frame(p1);
    ASSERT_EQ(got.size(), 50u) << got;
    EXPECT_EQ(got.substr(0, 7), "47\0hub\0"s);
    EXPECT_TRUE(qbr::is_stamp(got.substr(7, 17))) << got.substr(7, 17);
    EXPECT_EQ(got.substr(24, 9), "\0FORWARD\0"s);
    EXPECT_EQ(got.substr(33), uf);
    EXPECT_TRUE(d.wait_log("INFO: a -> b (recv: 17, message: 2)\n")) << d.log();
    EXPECT_EQ(d.stop(), 0);
}

TEST(Relay, ConnectionIsNamedByItsFirstFrameOnly) {
    Daemon d;
    d.write_conf(d.default_conf("logmessages 1\n"));
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn alice = named_user(d, "alice");
    qb::Conn carol = named_user(d, "carol");
    qb::Conn p1 = qbr::peer(d, "p1");
    // A later frame that says bob travels as bob, but does not rename.
    std::string as_bob = qb::user_frame("bob", NOBODY, "x");
    alice.send(as_bob);
    expect_wrapped(p1, "alpha", as_bob);
    EXPECT_TRUE(d.wait_log("INFO: bob -> " + NOBODY + " (recv: ")) << d.log();
    carol.send(qb::user_frame("carol", "alice", "still alice"));
    EXPECT_EQ(next_frame(alice), qb::delivery_frame("still alice"));
    std::string to_bob = qb::user_frame("carol", "bob", "anyone?");
    carol.send(to_bob);
    expect_wrapped(p1, "alpha", to_bob);
    EXPECT_EQ(d.log_count("INFO: User information discovered: "), 2);
    EXPECT_EQ(d.stop(), 0);
}

TEST(Relay, FramesThatCloseTheConnection) {
    using namespace std::string_literals;
    struct Case {
        std::string frame;
        std::string line;
    };
    const Case cases[] = {
        {qb::frame("aaaaaaaaaaaaaa"), "ERROR: No data FROM field, strange"},
        {qb::frame("a\0FORWARDxxxxx"s), "ERROR: No data CMD field, strange"},
        {qb::frame("a\0FORWARD\0b"s), "ERROR: No data TO field, strange"},
        {qb::user_frame("a", "b", "t", "HELLO"), "ERROR: Unknown command: HELLO"},
        {qb::user_frame("a", "b", "t", "forward"), "ERROR: Unknown command: forward"},
        // Received bytes cannot start a forged line of their own.
        {qb::user_frame("a", "b", "t", "X\nINFO: forged\x7f"),
         "ERROR: Unknown command: X\\x0aINFO: forged\\x7f"},
    };
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        size_t from = d.log().size();
        qb::Conn u = d.user_conn();
        u.send(c.frame);
        EXPECT_TRUE(u.wait_closed(WAIT_MS));
        EXPECT_TRUE(d.wait_log(c.line + "\n", WAIT_MS, from)) << d.log().substr(from);
        EXPECT_TRUE(
            d.wait_log("INFO: Close unidentified connection (reason: no reason)\n", WAIT_MS, from))
            << d.log().substr(from);
    }
    EXPECT_EQ(d.log().find("\nINFO: forged"), std::string::npos);
    EXPECT_EQ(d.log_count("INFO: User information discovered"), 0);
    EXPECT_EQ(d.stop(), 0);
}

TEST(Relay, MessageLinesEscapeReceivedNames) {
    Daemon d;
    d.write_conf(d.default_conf("logmessages 1\n"));
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn u = d.user_conn();
    u.send(qb::user_frame("ev\nil", "\x1b[2J", "t"));
    EXPECT_TRUE(d.wait_log("INFO: User information discovered: ev\\x0ail\n")) << d.log();
    EXPECT_TRUE(d.wait_log("INFO: ev\\x0ail -> \\x1b[2J (recv: 23, message: 1)\n")) << d.log();
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace
