// The server port as peers meet it: LOGIN, the words that need it, FORWARD
// with the origin clocks, relaying among peers, query replies, and the
// frames that close the link.
#include <gtest/gtest.h>

#include <cstdio>

#include "harness.h"
#include "it_lines.h"
#include "relay_util.h"

using qbr::forward_frame;
using qbr::named_user;
using qbr::next_frame;
using qbr::NOBODY;
using qbr::peer;
using qbr::WAIT_MS;
using qbt::Daemon;
using namespace std::string_literals;

namespace {

/** A 17-digit time stamp that orders by i. */
std::string stamp(int i) {
    char b[32];
    snprintf(b, sizeof b, "2026010100%07d", i);
    return b;
}

/** Asks c for the user list and expects the reply as its next frame: a
 *  frame queued after everything its earlier frames caused. */
void expect_clist_reply(qb::Conn &c) {
    c.send(qb::server_frame("ctl", qb::timestamp(), "CLIST", ""));
    std::vector<std::string> f = qbr::server_fields(next_frame(c));
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0], "alpha");
    EXPECT_EQ(f[2], "CLIST");
}

/** The configuration without a serverpassword line. */
std::string conf_without_password(const Daemon &d) {
    std::string c = d.default_conf();
    size_t at = c.find("serverpassword ");
    c.erase(at, c.find('\n', at) + 1 - at);
    return c;
}

TEST(ServerLink, LoginChecksThePasswordExactly) {
    struct Case {
        bool configured;  // serverpassword "secret", else none
        std::string offered;
        bool accepted;
    };
    const Case cases[] = {
        {true, "secret", true},
        {true, "secret\0"s, false},  // one byte more: no terminator is
                                     // expected
        {true, "secret\n", false},   // and no line end stripped
        {true, "secreT", false},
        {true, "secre", false},
        {true, "", false},
        {false, "", false},  // no password configured: nobody logs in
        {false, "secret", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.configured ? "configured, offered '" : "none, offered '") + c.offered +
                     "'");
        Daemon d;
        d.write_conf(c.configured ? d.default_conf() : conf_without_password(d));
        ASSERT_TRUE(d.start()) << d.log();
        qb::Conn bob = named_user(d, "bob");
        int port = 0;
        qb::Conn p = qbt::connect_from("127.0.0.1", d.serverport, &port);
        p.send(qb::server_frame("peer", qb::timestamp(), "LOGIN", c.offered));
        if (c.accepted) {
            EXPECT_TRUE(d.wait_log("INFO: Server information discovered: peer\n")) << d.log();
            p.send(forward_frame("far", stamp(1), "x", "bob", "in"));
            EXPECT_EQ(next_frame(bob), qb::delivery_frame("in"));
            EXPECT_FALSE(p.closed());
        } else {
            std::string line =
                "ERROR: Invalid password from 'peer' at 127.0.0.1:" + std::to_string(port) + " (" +
                std::to_string(c.offered.size()) + ")\n";
            EXPECT_TRUE(d.wait_log(line)) << d.log();
            EXPECT_TRUE(p.wait_closed(WAIT_MS));
            EXPECT_TRUE(
                d.wait_log("INFO: Close unidentified connection (reason: invalid password)\n"));
            if (!c.offered.empty()) {
                EXPECT_EQ(d.log().find(c.offered.substr(0, 5)), std::string::npos)
                    << "offered password in the log";
            }
        }
        EXPECT_EQ(d.stop(), 0);
    }
}

TEST(ServerLink, ALaterLoginKeepsTheNameAndSetsItsOwnClock) {
    Daemon d;
    // meshwindow 0: an origin's clock alone judges, as on a tree of daemons
    // that do not remember frames.
    d.write_conf(d.default_conf("logmessages 1\nmeshwindow 0\n"));
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn bob = named_user(d, "bob");
    qb::Conn p = d.server_conn();
    std::string login = qb::server_frame("p1", stamp(5), "LOGIN", d.password);
    p.send(login);
    ASSERT_TRUE(d.wait_log("INFO: Server information discovered: p1\n")) << d.log();
    EXPECT_TRUE(d.wait_log("INFO: p1, LOGIN (time: " + stamp(5) +
                           ", recv: " + std::to_string(login.size()) + ")\n"))
        << d.log();

    p.send(qb::server_frame("p2", stamp(10), "LOGIN", d.password));
    // The LOGIN set each name's clock: older FORWARDs from p1 and p2 are
    // dropped, p1 at its own stamp passes, and the link still reads as p1.
    p.send(forward_frame("p2", stamp(9), "x", "bob", "old p2"));
    p.send(forward_frame("p1", stamp(4), "x", "bob", "old p1"));
    std::string fw = forward_frame("p1", stamp(5), "x", "bob", "p1 now");
    p.send(fw);
    EXPECT_EQ(next_frame(bob), qb::delivery_frame("p1 now"));
    EXPECT_EQ(d.log_count("WARN: message skipped dueto timedist\n"), 2);
    EXPECT_EQ(d.log_count("INFO: Server information discovered"), 1);
    EXPECT_TRUE(d.wait_log("INFO: p1, FORWARD from p1, x -> bob (time: " + stamp(5) +
                           ", recv: " + std::to_string(fw.size()) + ", message: 6)\n"))
        << d.log();

    // A LOGIN older than the clock of its name still succeeds.
    p.send(qb::server_frame("p1", stamp(1), "LOGIN", d.password));
    EXPECT_TRUE(d.wait_log("INFO: p1, LOGIN (time: " + stamp(1)));
    // A wrong password closes even a logged-in link.
    p.send(qb::server_frame("p1", stamp(6), "LOGIN", "wrong"));
    EXPECT_TRUE(p.wait_closed(WAIT_MS));
    EXPECT_TRUE(d.wait_log("ERROR: Invalid password from 'p1' at 127.0.0.1:"));
    EXPECT_TRUE(d.wait_log(" (5)\n"));
    EXPECT_TRUE(d.wait_log("INFO: Close connection for p1 (reason: invalid password)\n"))
        << d.log();
    EXPECT_EQ(d.stop(), 0);
}

TEST(ServerLink, OriginClockDecidesWhatIsDeliveredWithoutAWindow) {
    Daemon d;
    d.write_conf(d.default_conf("meshwindow 0\n"));
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn bob = named_user(d, "bob");
    qb::Conn p = peer(d, "p1");
    struct Case {
        std::string origin;
        int time;
        bool delivered;
        bool too_old;
    };
    const Case cases[] = {
        {"far", 10, true, false},                             // first from an origin
        {"far", 10, true, false},                             // equal passes again
        {"far", 9, false, true},                              // older is dropped
        {"far", 11, true, false},   {"FAR", 1, true, false},  // another origin, its own clock
        {"alpha", 1, false, false},  // this daemon's own frame came back round
        {"alpha", 0, false, false},
    };
    int dropped = 0;
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        p.send(forward_frame(c.origin, stamp(c.time), "x", "bob", "m" + std::to_string(i)));
        dropped += c.too_old;
    }
    p.send(forward_frame("mark", stamp(1), "x", "bob", "end"));
    for (size_t i = 0; i < std::size(cases); i++) {
        if (cases[i].delivered) {
            EXPECT_EQ(next_frame(bob), qb::delivery_frame("m" + std::to_string(i)));
        }
    }
    EXPECT_EQ(next_frame(bob), qb::delivery_frame("end"));
    EXPECT_EQ(d.log_count("WARN: message skipped dueto timedist\n"), dropped);
    EXPECT_FALSE(p.closed());
    EXPECT_EQ(d.stop(), 0);
}

TEST(ServerLink, TheWindowDropsCopiesAndTheTooOldAndTakesTheRestInAnyOrder) {
    Daemon d;
    d.write_conf(d.default_conf());  // meshwindow 10000
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn bob = named_user(d, "bob");
    qb::Conn p1 = peer(d, "p1");
    qb::Conn p2 = peer(d, "p2");
    // stamp(i) is i ms into a minute for i below 60000.
    struct Case {
        int via;  // 1 or 2: the peer that brings it
        int time;
        std::string text;
        bool delivered;
        bool too_old;
    };
    const Case cases[] = {
        {1, 20000, "a", true, false},   // first from the origin
        {2, 20000, "a", false, false},  // the same frame by another road
        {1, 20000, "a", false, false},  // and again by the first
        {2, 20000, "b", true, false},   // same stamp, other bytes
        {1, 15000, "c", true, false},   // older, by a slower road
        {2, 15000, "c", false, false},  // its copy
        {1, 10000, "d", true, false},   // exactly the window behind
        {2, 9999, "e", false, true},    // more than the window behind
        {1, 25000, "f", true, false},   // newer: the latest moves
        {2, 14999, "g", false, true},   // now more than the window behind
        {2, 10000, "d", false, true},   // an old copy is too old too
    };
    int too_old = 0, copies = 0;
    for (const Case &c : cases) {
        qb::Conn &via = c.via == 1 ? p1 : p2;
        via.send(forward_frame("far", stamp(c.time), "x", "bob", c.text));
        // Two peers are two threads: each case is handled before the next.
        expect_clist_reply(via);
        too_old += c.too_old;
        copies += !c.delivered && !c.too_old;
    }
    p1.send(forward_frame("mark", stamp(1), "x", "bob", "end"));
    for (const Case &c : cases) {
        if (c.delivered) {
            EXPECT_EQ(next_frame(bob), qb::delivery_frame(c.text)) << c.text;
        }
    }
    EXPECT_EQ(next_frame(bob), qb::delivery_frame("end"));
    // Copies are normal on a mesh with cycles: counted, never logged.
    EXPECT_EQ(d.log_count("WARN: message skipped dueto timedist\n"), too_old);
    qb::Conn admin = peer(d, "admin");
    admin.send(qb::server_frame("admin", qb::timestamp(), "STATS", ""));
    std::string reply = next_frame(admin);
    EXPECT_NE(reply.find("dropped_duplicate " + std::to_string(copies) + "\n"), std::string::npos)
        << reply;
    EXPECT_NE(reply.find("dropped_too_old " + std::to_string(too_old) + "\n"), std::string::npos)
        << reply;
    EXPECT_FALSE(p1.closed());
    EXPECT_FALSE(p2.closed());
    EXPECT_EQ(d.stop(), 0);
}

TEST(ServerLink, EqualMessagesOfOneUserLeaveWithStampsOfTheirOwn) {
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn alice = named_user(d, "alice");
    qb::Conn p = peer(d, "p1");
    // In one write, so that all of them fall in one millisecond or few.
    const int copies = 5;
    std::string same;
    for (int i = 0; i < copies; i++) same += qb::user_frame("alice", "*", "same");
    alice.send(same);
    std::string last;
    for (int i = 0; i < copies; i++) {
        std::vector<std::string> f = qbr::server_fields(next_frame(p));
        ASSERT_EQ(f.size(), 4u);
        EXPECT_EQ(f[3], qb::user_frame("alice", "*", "same"));
        // Peers take a frame they have seen as a copy: each one differs.
        EXPECT_GT(f[1], last);
        last = f[1];
    }
    EXPECT_EQ(d.stop(), 0);
}

TEST(ServerLink, ForwardReachesUsersAndOtherPeersButNeverTheSender) {
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn alice = named_user(d, "alice");
    qb::Conn bob = named_user(d, "bob");
    qb::Conn unlogged = d.server_conn();
    qb::Conn p1 = peer(d, "p1");
    qb::Conn p2 = peer(d, "p2");

    struct Case {
        std::string to;
        std::string text;
        bool alice, bob, p2;
    };
    const Case cases[] = {
        {"*", "all", true, true, true},
        {"*xyz", "all too", true, true, true},
        {"bob", "for bob", false, true, false},   // local name: not relayed
        {"zed", "far away", false, false, true},  // unknown here: relayed on
        {"*", "", true, true, true},              // empty text
    };
    int t = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE("to " + c.to);
        std::string fw = forward_frame("far", stamp(++t), "carol", c.to, c.text);
        p1.send(fw);
        // Markers from the same link, so they queue behind the case.
        p1.send(forward_frame("far", stamp(++t), "x", "alice", "mark"));
        p1.send(forward_frame("far", stamp(++t), "x", "bob", "mark"));
        std::string mark = forward_frame("far", stamp(++t), "x", NOBODY, "mark");
        p1.send(mark);
        if (c.alice) {
            EXPECT_EQ(next_frame(alice), qb::delivery_frame(c.text));
        }
        EXPECT_EQ(next_frame(alice), qb::delivery_frame("mark"));
        if (c.bob) {
            EXPECT_EQ(next_frame(bob), qb::delivery_frame(c.text));
        }
        EXPECT_EQ(next_frame(bob), qb::delivery_frame("mark"));
        if (c.p2) {
            EXPECT_EQ(next_frame(p2), fw);  // unchanged, prefix and all
        }
        EXPECT_EQ(next_frame(p2), mark);
        // Nothing came back to the sender.
        expect_clist_reply(p1);
    }
    // Nor to the connection that never logged in.
    size_t from = d.log().size();
    unlogged.send(qb::server_frame("p3", qb::timestamp(), "LOGIN", d.password));
    ASSERT_TRUE(d.wait_log("INFO: Server information discovered: p3\n", WAIT_MS, from));
    std::string last = forward_frame("far", stamp(++t), "x", NOBODY, "last");
    p1.send(last);
    EXPECT_EQ(next_frame(unlogged), last);
    EXPECT_EQ(d.stop(), 0);
}

TEST(ServerLink, QueryReplyIsAServerFrameFromThisDaemon) {
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn p = peer(d, "p1");
    p.send(qb::server_frame("p1", qb::timestamp(), "CLIST", ""));
    std::string got = next_frame(p);
    // No user: an empty payload, the prefix counted exactly.
    ASSERT_EQ(got.size(), 2u + 1 + 6 + 18 + 6) << got;
    EXPECT_EQ(got.substr(0, 9), "30\0alpha\0"s);
    EXPECT_TRUE(qbr::is_stamp(got.substr(9, 17)));
    EXPECT_EQ(got.substr(26), "\0CLIST\0"s);

    qb::Conn alice = named_user(d, "alice");
    EXPECT_EQ(qbr::server_fields(next_frame(p)).at(2), "FORWARD");  // alice's naming frame
    p.send(qb::server_frame("p1", qb::timestamp(), "CLIST", ""));
    got = next_frame(p);
    std::vector<std::string> f = qbr::server_fields(got);
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0], "alpha");
    EXPECT_EQ(f[2], "CLIST");
    EXPECT_EQ(f[3], "alice 127.0.0.1 0\n");
    EXPECT_EQ(got, qb::frame(qb::frame_body(got)));
    EXPECT_EQ(d.stop(), 0);
}

TEST(ServerLink, FramesThatCloseTheLink) {
    struct Case {
        bool logged_in;
        std::string frame;
        std::string line;
        std::string reason = "no reason";
    };
    const std::string t = stamp(1);
    const Case cases[] = {
        {false, qb::frame("aaaaaaaaaaaaaa"), "ERROR: Malformed server frame from 'unidentified'"},
        {false, qb::frame("s\0" + t), "ERROR: Malformed server frame from 'unidentified'"},
        {false, qb::frame("s\0" + t + "\0LOGINsecret"),
         "ERROR: Malformed server frame from 'unidentified'"},
        {false, qb::server_frame("s", std::string(20, '9'), "LOGIN", "secret"),
         "ERROR: Malformed server frame from 'unidentified'"},
        {true, qb::server_frame("far", t, "FORWARD", "12"),
         "ERROR: Malformed server frame from 'p1'"},
        {true, qb::server_frame("far", t, "FORWARD", "3\0a\0FORWARD"s),
         "ERROR: Malformed server frame from 'p1'"},
        {true, qb::server_frame("far", t, "FORWARD", "3\0a\0FORWARD\0b"s),
         "ERROR: Malformed server frame from 'p1'"},
        {false, qb::server_frame("s", t, "clist", ""),
         "ERROR: Unknown query from server 's' (come from 'unidentified'): clist"},
        {true, qb::server_frame("s", t, "HELLO", ""),
         "ERROR: Unknown query from server 's' (come from 'p1'): HELLO"},
        {false, qb::server_frame("a\nINFO: forged", t, "LOGIN", "nope"),
         "ERROR: Invalid password from 'a\\x0aINFO: forged' at 127.0.0.1:", "invalid password"},
        {false, qb::server_frame("s", t, "\x01\x7f", ""),
         "ERROR: Unknown query from server 's' (come from 'unidentified'): \\x01\\x7f"},
    };
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        qb::Conn p = c.logged_in ? peer(d, "p1") : d.server_conn();
        size_t from = d.log().size();
        p.send(c.frame);
        EXPECT_TRUE(p.wait_closed(WAIT_MS));
        EXPECT_TRUE(d.wait_log(c.line + (c.reason == "no reason" ? "\n" : ""), WAIT_MS, from))
            << d.log().substr(from);
        EXPECT_TRUE(d.wait_log(" (reason: " + c.reason + ")\n", WAIT_MS, from))
            << d.log().substr(from);
    }
    EXPECT_EQ(d.log().find("\nINFO: forged"), std::string::npos);
    // A TIME field of 19 characters fits the clocks, so it is no malformed
    // frame, but no stamp either: the LOGIN is dropped and the peer stays.
    qb::Conn p = d.server_conn();
    p.send(qb::server_frame("s19", std::string(19, '1'), "LOGIN", d.password));
    EXPECT_TRUE(d.wait_log("WARN: Refused the stamp '" + std::string(19, '1') +
                           "' of origin 's19' (from 'unidentified'): not 17 digits; LOGIN "
                           "dropped\n"))
        << d.log();
    EXPECT_EQ(d.log_count("INFO: Server information discovered: s19\n"), 0);
    // The peer stayed: a LOGIN with a stamp logs it in.
    p.send(qb::server_frame("s19", qb::timestamp(), "LOGIN", d.password));
    EXPECT_TRUE(d.wait_log("INFO: Server information discovered: s19\n")) << d.log();
    EXPECT_EQ(d.log_count("INFO: Server information discovered: s19\n"), 1);
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace

namespace {

TEST(ServerLink, ALoginUnderALoggedInNameClosesTheOlderConnection) {
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn bob = named_user(d, "bob");
    int oldport = 0, newport = 0;
    qb::Conn old = qbt::connect_from("127.0.0.1", d.serverport, &oldport);
    old.send(qb::server_frame("lk", qb::timestamp(), "LOGIN", d.password));
    ASSERT_NE(qbt::wait_line(d, "INFO: Server information discovered: lk"), -1) << d.log();
    // Another peer under another name is left alone.
    qb::Conn other = peer(d, "other");

    qb::Conn fresh = qbt::connect_from("127.0.0.1", d.serverport, &newport);
    fresh.send(qb::server_frame("lk", qb::timestamp(), "LOGIN", d.password));
    EXPECT_TRUE(old.wait_closed(WAIT_MS));
    EXPECT_NE(
        qbt::wait_line(
            d, "INFO: Server lk logged in again from 127.0.0.1:" + std::to_string(newport) +
                   ", closing its older connection from 127.0.0.1:" + std::to_string(oldport)),
        -1)
        << d.log();
    EXPECT_NE(
        qbt::wait_line(d, "INFO: Close connection for lk (reason: replaced by a newer login)"), -1);
    // The new stream carries on, and the other peer gets what it relays.
    fresh.send(forward_frame("far", qb::timestamp(), "x", "*", "after"));
    EXPECT_EQ(next_frame(bob), qb::delivery_frame("after"));
    EXPECT_EQ(qbr::server_fields(next_frame(other)).at(0), "far");
    EXPECT_FALSE(fresh.closed());
    EXPECT_EQ(d.log_count("(reason: replaced by a newer login)"), 1);

    // A connection made earlier whose LOGIN comes later is the stale one.
    qb::Conn stale = d.server_conn();
    ASSERT_TRUE(stale.ok());
    qb::Conn newest = peer(d, "lk2");
    stale.send(qb::server_frame("lk2", qb::timestamp(), "LOGIN", d.password));
    EXPECT_TRUE(stale.wait_closed(WAIT_MS));
    EXPECT_EQ(d.log_count("(reason: replaced by a newer login)"), 2);
    newest.send(forward_frame("far", qb::timestamp(), "x", "*", "newest"));
    EXPECT_EQ(next_frame(bob), qb::delivery_frame("newest"));
    EXPECT_FALSE(newest.closed());
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace
