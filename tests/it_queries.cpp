// The administrative queries on users and on the daemon, as an operator's
// tool meets them: CLIST, KICK, RESTART, the login every query needs, and
// the unknown word that closes the connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"
#include "it_lines.h"
#include "query_reply.h"

using qbq::ask;
using qbq::named_user;
using qbq::query;
using qbq::WAIT_MS;
using qbt::Daemon;

namespace {

void start(Daemon &d) {
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
}

/** Asks CLIST until the listing equals want, for a change that the daemon
 *  makes on its own time (a closed user leaving the list); the last listing. */
std::string clist_until(const Daemon &d, qb::Conn &admin, const std::string &want) {
    std::string got;
    for (int i = 0; i < 200; i++) {
        got = ask(d, admin, "CLIST");
        if (got == want) break;
        usleep(10 * 1000);
    }
    return got;
}

}  // namespace

TEST(ClistQuery, ListsUsersNewestFirstWithDashForUnnamed) {
    Daemon d;
    start(d);
    qb::Conn admin = d.login(qbq::ADMIN);
    EXPECT_EQ(ask(d, admin, "CLIST"), "") << "no user connected";

    qb::Conn ann = named_user(d, "ann", "127.0.0.2");
    qb::Conn anon = qbt::connect_from("127.0.0.3", d.userport);
    // Admission is one at a time in connection order: once bob is served,
    // the connection before him is listed too.
    qb::Conn bob = named_user(d, "bob");
    EXPECT_EQ(ask(d, admin, "CLIST"), "bob 127.0.0.1 0\n- 127.0.0.3 0\nann 127.0.0.2 0\n");

    // A name far longer than one work buffer is listed whole, and a list
    // that outgrows the first reply buffer is sent whole.
    std::string longname(3000, 'n');
    qb::Conn longuser = named_user(d, longname, "127.0.0.4");
    EXPECT_EQ(ask(d, admin, "CLIST"),
              longname + " 127.0.0.4 0\nbob 127.0.0.1 0\n- 127.0.0.3 0\nann 127.0.0.2 0\n");

    // A frame with a payload is still a plain listing; the peer is not listed.
    bob.close();
    const std::string without_bob = longname + " 127.0.0.4 0\n- 127.0.0.3 0\nann 127.0.0.2 0\n";
    ASSERT_EQ(clist_until(d, admin, without_bob), without_bob);
    EXPECT_EQ(ask(d, admin, "CLIST", "ignored"), without_bob);
    EXPECT_EQ(d.stop(), 0);
}

TEST(ClistQuery, NamesAreEscapedAsInTheLog) {
    Daemon d;
    start(d);
    qb::Conn admin = d.login(qbq::ADMIN);
    struct Case {
        const char *what;
        std::string name;     // as the user sends it
        std::string escaped;  // as CLIST and the log show it
    };
    const Case cases[] = {
        {"a line feed cannot add a line", "eve\nroot 127.0.0.1 0", "eve\\x0aroot 127.0.0.1 0"},
        {"a backslash is doubled", "back\\x0aslash", "back\\\\x0aslash"},
        {"a right-to-left override", "rtl\xe2\x80\xae", "rtl\\xe2\\x80\\xae"},
        {"valid UTF-8 passes", "j\xc3\xbcrgen", "j\xc3\xbcrgen"},
        {"a byte that is not UTF-8", "bad\xff", "bad\\xff"},
    };
    std::vector<qb::Conn> users;
    std::string want;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        users.push_back(named_user(d, c.name));
        want.insert(0, c.escaped + " 127.0.0.1 0\n");
        EXPECT_EQ(ask(d, admin, "CLIST"), want);
        EXPECT_NE(qbt::line_at(d, "INFO: User information discovered: " + c.escaped), -1)
            << d.log();
    }
    // One line per user, however the names look.
    EXPECT_EQ(static_cast<size_t>(std::count(want.begin(), want.end(), '\n')), users.size());
    EXPECT_EQ(d.stop(), 0);
}

TEST(KickQuery, LastPrefixMatchInListOrderIsKicked) {
    Daemon d;
    start(d);
    qb::Conn admin = d.login(qbq::ADMIN);
    qb::Conn carl = named_user(d, "carl");
    qb::Conn bob = named_user(d, "bob");
    qb::Conn bobby = named_user(d, "bobby");
    qb::Conn anon = d.user_conn();
    qb::Conn dora = named_user(d, "dora");
    const std::string all =
        "dora 127.0.0.1 0\n- 127.0.0.1 0\nbobby 127.0.0.1 0\n"
        "bob 127.0.0.1 0\ncarl 127.0.0.1 0\n";
    ASSERT_EQ(ask(d, admin, "CLIST"), all);

    // Nobody matches: neither a name nobody has, nor a name that only a
    // server connection has, nor a prefix cut short by a NUL.
    for (std::string payload :
         {std::string("nobody"), qbq::ADMIN, std::string("bobb\0", 5), std::string("carlos")}) {
        admin.send(query("KICK", payload));
    }
    EXPECT_EQ(ask(d, admin, "CLIST"), all);
    EXPECT_EQ(d.log_count("KICK: found"), 0) << d.log();

    // "bob" begins both bob and bobby: both are found, the later-admitted
    // first, and bob, admitted first, is kicked.
    admin.send(query("KICK", "bob"));
    EXPECT_TRUE(bob.wait_closed(WAIT_MS));
    ASSERT_TRUE(d.wait_log("INFO: Close connection for bob (reason: kicked)")) << d.log();
    int found_bobby = qbt::line_at(d, "KICK: found bobby");
    ASSERT_NE(found_bobby, -1) << d.log();
    EXPECT_EQ(qbt::line_at(d, "KICK: found bob"), found_bobby + 1) << d.log();
    EXPECT_EQ(d.log_count("KICK: found"), 2);
    EXPECT_EQ(ask(d, admin, "CLIST"),
              "dora 127.0.0.1 0\n- 127.0.0.1 0\nbobby 127.0.0.1 0\ncarl 127.0.0.1 0\n");

    // An empty payload matches every named user; the one admitted first goes.
    admin.send(query("KICK", ""));
    EXPECT_TRUE(carl.wait_closed(WAIT_MS));
    ASSERT_TRUE(d.wait_log("INFO: Close connection for carl (reason: kicked)")) << d.log();
    EXPECT_EQ(d.log_count("KICK: found"), 5);
    EXPECT_EQ(qbt::line_count(d, "KICK: found dora"), 1);
    EXPECT_EQ(qbt::line_count(d, "KICK: found bobby"), 2);
    EXPECT_EQ(qbt::line_count(d, "KICK: found carl"), 1);
    EXPECT_EQ(ask(d, admin, "CLIST"), "dora 127.0.0.1 0\n- 127.0.0.1 0\nbobby 127.0.0.1 0\n");

    // A NUL inside the payload matches a name that ends exactly there.
    admin.send(query("KICK", std::string("bobby\0tail", 10)));
    EXPECT_TRUE(bobby.wait_closed(WAIT_MS));
    EXPECT_EQ(ask(d, admin, "CLIST"), "dora 127.0.0.1 0\n- 127.0.0.1 0\n");

    // The asking connection stays, and so do the users not kicked.
    admin.send(query("KICK", "do"));
    EXPECT_TRUE(dora.wait_closed(WAIT_MS));
    EXPECT_EQ(ask(d, admin, "CLIST"), "- 127.0.0.1 0\n");
    EXPECT_EQ(d.stop(), 0);
}

TEST(KickQuery, FoundLineShowsControlBytesEscaped) {
    Daemon d;
    start(d);
    qb::Conn admin = d.login(qbq::ADMIN);
    qb::Conn odd = named_user(d, "odd\nKICK: found forged\x1b");
    admin.send(query("KICK", "odd"));
    EXPECT_TRUE(odd.wait_closed(WAIT_MS));
    EXPECT_TRUE(d.wait_log("KICK: found odd\\x0aKICK: found forged\\x1b\n")) << d.log();
    EXPECT_EQ(d.log_count("\nKICK: found forged"), 0) << "a forged line";
    EXPECT_EQ(d.stop(), 0);
}

TEST(RestartQuery, ClosesEveryConnectionAndTheNewCycleServes) {
    Daemon d;
    start(d);
    qb::Conn admin = d.login(qbq::ADMIN);
    qb::Conn ann = named_user(d, "ann");
    ASSERT_EQ(ask(d, admin, "CLIST"), "ann 127.0.0.1 0\n");

    admin.send(query("RESTART"));
    // The asking connection gets no reply, only its close.
    std::optional<std::string> got = admin.recv_frame(WAIT_MS);
    EXPECT_FALSE(got) << "a reply to RESTART";
    EXPECT_TRUE(admin.closed());
    EXPECT_TRUE(ann.wait_closed(WAIT_MS));
    // The next cycle starts without a connection attempt to wake it.
    ASSERT_TRUE(d.wait_log("Server restarted successfully", WAIT_MS)) << d.log();
    EXPECT_TRUE(d.wait_log("INFO: Detected RESTART request")) << d.log();

    qb::Conn bea = named_user(d, "bea");
    qb::Conn admin2 = d.login(qbq::ADMIN);
    EXPECT_EQ(ask(d, admin2, "CLIST"), "bea 127.0.0.1 0\n");
    EXPECT_EQ(d.log_count("Server restarted successfully"), 1);
    EXPECT_EQ(d.stop(), 0);
}

TEST(QueryUnknown, UnknownWordIsLoggedAndClosesTheConnection) {
    struct Case {
        const char *what;
        bool login;
        std::string server;
        std::string word;
        std::string logline;
    };
    const Case cases[] = {
        {"other letter case", true, "peer7", "clist",
         "ERROR: Unknown query from server 'peer7' (come from 'ctl'): clist\n"},
        {"never logged in", false, "peer8", "NOPE",
         "ERROR: Unknown query from server 'peer8' (come from 'unidentified'): NOPE\n"},
        {"control bytes", true, "p\x01", "Q\x1bX",
         "ERROR: Unknown query from server 'p\\x01' (come from 'ctl'): Q\\x1bX\n"},
    };
    Daemon d;
    start(d);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qb::Conn s = c.login ? d.login(qbq::ADMIN) : d.server_conn();
        ASSERT_TRUE(s.send(qb::server_frame(c.server, qb::timestamp(), c.word, "x")));
        EXPECT_TRUE(s.wait_closed(WAIT_MS));
        EXPECT_TRUE(d.wait_log(c.logline)) << d.log();
    }
    EXPECT_EQ(d.stop(), 0);
}
