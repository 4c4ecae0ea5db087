// quelbyctl link: two daemons joined by the tool carry a named message and a
// broadcast between their users, each exactly once, also after one of them
// restarts.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "harness.h"
#include "it_ctl_proc.h"

using ctlt::Ctl;
using ctlt::named_user;
using qbt::Daemon;

namespace {

/** The text of the next delivery frame, or "(nothing)". */
std::string next_text(qb::Conn &c) {
    // Waits for one frame with a limit of 5000. A missing or malformed frame comes back as a
    // bracketed placeholder, so the caller's EXPECT_EQ fails with readable text and the test goes
    // on.
    std::optional<std::string> f = c.recv_frame(5000);
    if (!f) return "(nothing)";
    // The body is split into two fields and the second is the text; the first is not checked here.
    std::optional<std::vector<std::string>> fields = qb::split_body(qb::frame_body(*f), 2);
    return fields ? (*fields)[1] : "(malformed)";
}

const char LINK_NAME[] = "meshlink";

/** Users on both daemons exchange a named message and a broadcast; a
 *  marker sent behind each shows that nothing came twice. */
void exchange(const Daemon &a, const Daemon &b, const std::string &round) {
    // The users log in afresh in each round, so the round after a restart does not depend on
    // connections the restart has cut.
    qb::Conn alice = named_user(a, "alice");
    qb::Conn bob = named_user(b, "bob");
    qb::Conn carol = named_user(b, "carol");

    // If the link delivered the first message twice, bob's second read would give "hello bob 1"
    // where "end" is expected. The round number keeps a leftover of round 1 from passing as round
    // 2.
    alice.send(qb::user_frame("alice", "bob", "hello bob " + round));
    alice.send(qb::user_frame("alice", "bob", "end"));
    EXPECT_EQ(next_text(bob), "hello bob " + round);
    EXPECT_EQ(next_text(bob), "end");

    // The broadcast must come back to its sender as well as cross the link. The marker goes to
    // carol alone; a second copy reaching alice would turn up below, where she expects bob's
    // reply.
    alice.send(qb::user_frame("alice", "*", "hi all " + round));
    alice.send(qb::user_frame("alice", "carol", "end"));
    EXPECT_EQ(next_text(alice), "hi all " + round);
    EXPECT_EQ(next_text(bob), "hi all " + round);
    EXPECT_EQ(next_text(carol), "hi all " + round);
    EXPECT_EQ(next_text(carol), "end");

    // And back the other way.
    bob.send(qb::user_frame("bob", "alice", "reply " + round));
    bob.send(qb::user_frame("bob", "alice", "end"));
    EXPECT_EQ(next_text(alice), "reply " + round);
    EXPECT_EQ(next_text(alice), "end");
}

}  // namespace

TEST(CtlLink, JoinsTwoDaemonsAndReconnectsAfterARestart) {
    Daemon a, b;
    a.name = "alpha";
    b.name = "beta";
    a.write_conf(a.default_conf());
    b.write_conf(b.default_conf());
    ASSERT_TRUE(a.start()) << a.log();
    ASSERT_TRUE(b.start()) << b.log();

    // The tool gets a single password for both daemons, so this works only while both accept the
    // password of a.
    Ctl link({"link", "127.0.0.1:" + std::to_string(a.serverport),
              "127.0.0.1:" + std::to_string(b.serverport), "--name", LINK_NAME, "--retry-min", "50",
              "--retry-max", "400"},
             {{"QUELBY_PASSWORD", a.password}});
    std::string discovered = std::string("INFO: Server information discovered: ") + LINK_NAME;
    // Both daemons must have logged the link before any user sends, or a message could find no way
    // across. These are ASSERTs because the exchange means nothing without the join.
    ASSERT_TRUE(a.wait_log(discovered)) << a.log() << link.err;
    ASSERT_TRUE(b.wait_log(discovered)) << b.log() << link.err;
    ASSERT_TRUE(link.wait_err("logged in to 127.0.0.1:" + std::to_string(b.serverport)))
        << link.err;

    exchange(a, b, "1");

    // beta restarts: the link loses it, reconnects, and the mesh works again.
    size_t mark = b.log().size();
    // The mark is the length of beta's log before the signal. The waits below search from there;
    // otherwise the link's first login would satisfy the second wait at once, before any
    // reconnection.
    ASSERT_TRUE(b.signal(SIGHUP));
    ASSERT_TRUE(b.wait_log("Server restarted successfully", 5000, mark)) << b.log();
    ASSERT_TRUE(b.wait_log(discovered, 10000, mark)) << b.log() << link.err;
    exchange(a, b, "2");

    EXPECT_EQ(link.stop(SIGTERM), 0) << link.err;
    // The announced pause shows that the link did lose beta and retried, rather than staying
    // connected throughout.
    EXPECT_NE(link.err.find("next attempt in"), std::string::npos) << link.err;
    EXPECT_EQ(a.stop(), 0);
    EXPECT_EQ(b.stop(), 0);
}

TEST(CtlLink, RefusesBadArguments) {
    int p = qbt::free_port();
    std::string same = "127.0.0.1:" + std::to_string(p);
    struct Case {
        std::vector<std::string> args;
        const char *says;
    };
    // The second case names one port through two spellings of the loopback host, so comparing the
    // argument strings would not be enough to find them equal.
    const Case cases[] = {
        {{"link", same}, "two HOST:PORT"},
        {{"link", same, "localhost:" + std::to_string(p), "--name", "x"}, "same daemon"},
        {{"link", same, "127.0.0.1", "--name", "x"}, "HOST:PORT expected"},
        {{"link", same, "127.0.0.1:1", "--name", ""}, "--name"},
    };
    for (const Case &c : cases) {
        // A password is supplied because a missing one also ends the tool with status 2, which
        // would hide the error under test.
        Ctl l(c.args, {{"QUELBY_PASSWORD", "pw"}});
        EXPECT_EQ(l.wait(), 2) << l.err;
        EXPECT_NE(l.err.find(c.says), std::string::npos) << l.err;
    }
}

TEST(CtlLink, TakesItsAddressesAndOptionsFromAConfigurationFile) {
    Daemon a, b;
    a.name = "alpha";
    b.name = "beta";
    a.write_conf(a.default_conf());
    b.write_conf(b.default_conf());
    ASSERT_TRUE(a.start()) << a.log();
    ASSERT_TRUE(b.start()) << b.log();
    qbt::write_file(a.dir + "/link.pw", a.password + "\n");
    std::string conf = a.dir + "/link.conf";
    // The daemon keyword appears twice, once for each end. The spaces around the name and the
    // blank line must be ignored: the log line awaited below holds the bare name.
    qbt::write_file(conf,
                    "# the link between alpha and beta\n"
                    "daemon 127.0.0.1:" +
                        std::to_string(a.serverport) +
                        "\n"
                        "daemon 127.0.0.1:" +
                        std::to_string(b.serverport) +
                        "\n"
                        "  name   " +
                        LINK_NAME +
                        "  \n"
                        "\n"
                        "password-file " +
                        a.dir +
                        "/link.pw\n"
                        "retry-max 400\n");
    // No password in the environment: it comes from the file the
    // configuration names.
    Ctl link({"link", "--config", conf}, {{"QUELBY_PASSWORD", ""}});
    ASSERT_TRUE(link.wait_err("logged in to 127.0.0.1:" + std::to_string(a.serverport)))
        << link.err;
    ASSERT_TRUE(link.wait_err("logged in to 127.0.0.1:" + std::to_string(b.serverport)))
        << link.err;
    EXPECT_TRUE(b.wait_log(std::string("INFO: Server information discovered: ") + LINK_NAME));
    exchange(a, b, "1");
    EXPECT_EQ(link.stop(SIGTERM), 0) << link.err;
    EXPECT_EQ(a.stop(), 0);
    EXPECT_EQ(b.stop(), 0);
}

TEST(CtlLink, RefusesBadConfigurationFiles) {
    Daemon d;  // only for its directory
    struct Case {
        const char *text;  // null: no file at all
        const char *says;
    };
    const Case cases[] = {
        {nullptr, "cannot read"},
        {"daemon 127.0.0.1:1\ndaemon 127.0.0.1:2\nname x\ncolour blue\n",
         "link.conf:4: unknown keyword 'colour'"},
        {"daemon 127.0.0.1:1\nname\n", "link.conf:2: 'name' needs a value"},
        {"daemon 127.0.0.1:1\nname x\n", "two HOST:PORT"},
        {"daemon 127.0.0.1:1\ndaemon 127.0.0.1:2\nname x\ntimeout soon\n", "bad --timeout"},
    };
    std::string conf = d.dir + "/link.conf";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.says);
        // Each case starts without a file, so the null case really meets a missing one wherever it
        // stands in the table.
        std::remove(conf.c_str());
        if (c.text) qbt::write_file(conf, c.text);
        Ctl l({"link", "--config", conf}, {{"QUELBY_PASSWORD", "pw"}});
        EXPECT_EQ(l.wait(), 2) << l.err;
        EXPECT_NE(l.err.find(c.says), std::string::npos) << l.err;
    }
}

TEST(CtlLink, BacksOffWithRandomPausesBelowADoublingCappedCeiling) {
    // Nothing listens on either address: every attempt is refused at once,
    // and each failure is logged with the pause before the next one.
    const int retry_min = 40, retry_max = 320;
    std::string a = "127.0.0.1:" + std::to_string(qbt::free_port());
    std::string b = "127.0.0.1:" + std::to_string(qbt::free_port());
    Ctl link({"link", a, b, "--name", LINK_NAME, "--retry-min", std::to_string(retry_min),
              "--retry-max", std::to_string(retry_max)},
             {{"QUELBY_PASSWORD", "pw"}});
    // The link reports failures for both addresses. Only those of the first are collected, since
    // mixing two series of pauses would spoil the doubling checked below.
    const std::string tag = a + ": cannot connect: ";
    const int attempts = 10;
    std::vector<long> pauses;
    size_t from = 0;
    while (static_cast<int>(pauses.size()) < attempts) {
        // Output is taken one whole line at a time: from is the offset of the first unread byte,
        // and waiting for a line end past it avoids parsing a half-written number.
        ASSERT_TRUE(link.wait_err("\n", 10000, from)) << link.err;
        size_t end = link.err.find('\n', from);
        std::string line = link.err.substr(from, end - from);
        from = end + 1;
        if (line.find(tag) == std::string::npos) continue;
        size_t at = line.find("next attempt in ");
        ASSERT_NE(at, std::string::npos) << line;
        // 16 is the length of "next attempt in ", so atol starts at the number and stops at
        // whatever follows it.
        pauses.push_back(std::atol(line.c_str() + at + 16));
    }
    EXPECT_EQ(link.stop(SIGTERM), 0) << link.err;
    long ceiling = retry_min;
    bool below = false;
    for (long p : pauses) {
        EXPECT_GE(p, 0);
        EXPECT_LE(p, ceiling) << "ceiling " << ceiling;
        below = below || p < ceiling;
        // The bounds for the ten pauses run 40, 80, 160, 320 and then stay at 320. The explicit
        // long is needed because the two arguments of min differ in type.
        ceiling = std::min<long>(ceiling * 2, retry_max);
    }
    // Drawn at random below the ceiling, not the ceiling itself each time.
    EXPECT_TRUE(below) << link.err;
}
