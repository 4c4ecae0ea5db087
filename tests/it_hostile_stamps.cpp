// it_hostile_stamps.cpp: a logged-in peer that sends stamps no daemon could
// have made (too long, too short, not digits, far ahead of the clock) gets
// its frames dropped with one warning per origin a minute; the stamp never
// becomes the origin's latest, so the origin's real frames still pass, and
// nothing poisoned is passed on. Frames and logins under this daemon's own
// name are refused.
#include <sys/time.h>

#include <gtest/gtest.h>

#include <ctime>

#include "it_hostile.h"
#include "it_lines.h"

namespace {

using qbr::forward_frame;
using qbr::next_frame;

/** The 17-digit UTC stamp of now plus secs seconds. */
std::string stamp_in(long secs) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t t = tv.tv_sec + secs;
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[64];
    snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%03ld", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(tv.tv_usec / 1000));
    return std::string(buf, 17);
}

std::string refused(const std::string &stamp, const std::string &origin, const std::string &why,
                    const std::string &word = "FORWARD", const std::string &via = "p1") {
    return "WARN: Refused the stamp '" + stamp + "' of origin '" + origin + "' (from '" + via +
           "'): " + why + "; " + word + " dropped";
}

const char NOT_DIGITS[] = "not 17 digits";
const char AHEAD[] = "ahead of this daemon's clock by more than maxclockskew (300 s)";

TEST(HostileStamps, PoisonedStampsAreDroppedAndNeverBecomeTheLatest) {
    qbt::Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start());
    qb::Conn bob = qbr::named_user(d, "bob");
    qb::Conn p1 = qbr::peer(d, "p1");
    qb::Conn p2 = qbr::peer(d, "p2");

    struct Case {
        std::string stamp;
        const char *why;
    };
    const Case cases[] = {
        {"20991231235959999", AHEAD},        // sorts after every real stamp
        {stamp_in(400), AHEAD},              // beyond the default skew of 300 s
        {"9", NOT_DIGITS},                   // one digit sorts after "2026..."
        {"2026010100000000", NOT_DIGITS},    // 16 digits
        {"202601010000000000", NOT_DIGITS},  // 18 digits
        {"2026010100000000x", NOT_DIGITS},
        {"", NOT_DIGITS},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stamp);
        // Each case an origin of its own, so that each is warned about.
        std::string origin = "evil" + std::to_string(round++);
        size_t from = d.log().size();
        p1.send(forward_frame(origin, c.stamp, "x", "*", "poison"));
        p1.send(forward_frame(origin, c.stamp, "x", "*", "poison again"));
        // The origin's real frames pass: the poison never became its latest.
        std::string real = "real from " + origin;
        p1.send(forward_frame(origin, qb::timestamp(), "x", "*", real));
        EXPECT_EQ(next_frame(bob), qb::delivery_frame(real));
        // Nothing poisoned was passed on: the other peer gets the real one.
        std::vector<std::string> f = qbr::server_fields(next_frame(p2));
        ASSERT_EQ(f.size(), 4u);
        EXPECT_EQ(f[0], origin);
        EXPECT_EQ(f[3], qb::user_frame("x", "*", real));
        // One line per origin and minute, however many frames.
        EXPECT_TRUE(d.wait_log(refused(c.stamp, origin, c.why) + "\n", qbr::WAIT_MS, from))
            << d.log().substr(from);
        EXPECT_EQ(d.log_count("' of origin '" + origin + "' "), 1);
    }
    // Within the skew passes.
    p1.send(forward_frame("fast", stamp_in(200), "x", "bob", "a little ahead"));
    EXPECT_EQ(next_frame(bob), qb::delivery_frame("a little ahead"));
    EXPECT_FALSE(p1.closed());

    // A LOGIN with a poisoned stamp is dropped: the peer stays, not logged
    // in, and the name's clock is not poisoned.
    qb::Conn p3 = d.server_conn();
    size_t from = d.log().size();
    p3.send(qb::server_frame("p3", "99999999999999999", "LOGIN", d.password));
    EXPECT_TRUE(d.wait_log(refused("99999999999999999", "p3", AHEAD, "LOGIN", "unidentified"),
                           qbr::WAIT_MS, from))
        << d.log().substr(from);
    p3.send(forward_frame("p3", qb::timestamp(), "x", "bob", "not yet"));
    EXPECT_TRUE(d.wait_log("WARN: non-login message from unidentified server", qbr::WAIT_MS, from));
    p3.send(qb::server_frame("p3", qb::timestamp(), "LOGIN", d.password));
    EXPECT_TRUE(d.wait_log("INFO: Server information discovered: p3\n", qbr::WAIT_MS, from));
    p3.send(forward_frame("p3", qb::timestamp(), "x", "bob", "now logged in"));
    EXPECT_EQ(next_frame(bob), qb::delivery_frame("now logged in"));
    EXPECT_TRUE(qbh::relays(d));
    EXPECT_EQ(d.stop(), 0);
}

TEST(HostileStamps, TheClockSkewIsASetting) {
    qbt::Daemon d;
    d.write_conf(d.default_conf("maxclockskew 10\n"));
    ASSERT_TRUE(d.start());
    qb::Conn bob = qbr::named_user(d, "bob");
    qb::Conn p1 = qbr::peer(d, "p1");
    std::string ahead = stamp_in(60);
    p1.send(forward_frame("fast", ahead, "x", "bob", "a minute ahead"));
    p1.send(forward_frame("fast", qb::timestamp(), "x", "bob", "on time"));
    EXPECT_EQ(next_frame(bob), qb::delivery_frame("on time"));
    EXPECT_NE(qbt::wait_line(d, "WARN: Refused the stamp '" + ahead +
                                    "' of origin 'fast' (from 'p1'): ahead of this daemon's "
                                    "clock by more than maxclockskew (10 s); FORWARD dropped"),
              -1)
        << d.log();
    EXPECT_EQ(d.stop(), 0);
}

TEST(HostileStamps, ThisDaemonsOwnNameIsRefused) {
    qbt::Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start());
    qb::Conn bob = qbr::named_user(d, "bob");
    qb::Conn p1 = qbr::peer(d, "p1");
    qb::Conn p2 = qbr::peer(d, "p2");
    // Its own frame came back round: neither delivered nor passed on.
    p1.send(forward_frame(d.name, qb::timestamp(), "x", "*", "came back"));
    p1.send(forward_frame("far", qb::timestamp(), "x", "*", "marker"));
    EXPECT_EQ(next_frame(bob), qb::delivery_frame("marker"));
    std::vector<std::string> f = qbr::server_fields(next_frame(p2));
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0], "far");

    // A peer logging in under this daemon's name is answered that it took
    // this daemon's name, and closed.
    qb::Conn twin = d.login(d.name);
    std::vector<std::string> answer = qbr::server_fields(next_frame(twin));
    ASSERT_EQ(answer.size(), 4u);
    EXPECT_EQ(answer[0], d.name);
    EXPECT_EQ(answer[2], "LOGIN");
    EXPECT_EQ(answer[3], "refused: this daemon's own name");
    EXPECT_TRUE(twin.wait_closed(qbr::WAIT_MS));
    EXPECT_NE(qbt::wait_line(d, "ERROR: Server '" + d.name +
                                    "' logs in under this daemon's own name, closing: two daemons "
                                    "of one name lose each other's messages, so give each its "
                                    "own servername (names generated from an interface address "
                                    "collide on cloned machines)"),
              -1)
        << d.log();
    EXPECT_EQ(d.log_count("INFO: Server information discovered: " + d.name + "\n"), 0);
    EXPECT_TRUE(qbh::relays(d));
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace
