// quelbyctl on the user port: two people chatting with `chat`, and the
// scriptable `send` and `listen`.
#include <gtest/gtest.h>

#include "harness.h"
#include "quelbyserv.h"
#include "it_ctl_proc.h"

using ctlt::Ctl;
using qbt::Daemon;

namespace {

std::vector<std::string> at(const Daemon &d) {
    return {"--host", "127.0.0.1", "--port", std::to_string(d.userport)};
}

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(CtlChat, TwoUsersChatByNameAndWithEverybody) {
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();

    Ctl bob(cat({"chat", "bob"}, at(d)));
    ASSERT_TRUE(d.wait_log("INFO: User information discovered: bob")) << d.log();
    Ctl alice(cat({"chat", "alice"}, at(d)));
    ASSERT_TRUE(d.wait_log("INFO: User information discovered: alice")) << d.log();

    ASSERT_TRUE(alice.write("@bob hello bob\n"));
    ASSERT_TRUE(bob.wait_out("hello bob\n")) << bob.out << bob.err;
    // A plain line goes to everybody, the sender included; a marker line
    // behind it shows that nothing arrived twice.
    ASSERT_TRUE(alice.write("hi all\n@bob end\n"));
    ASSERT_TRUE(bob.wait_out("end\n")) << bob.out;
    EXPECT_EQ(bob.out, "hello bob\nhi all\nend\n");
    ASSERT_TRUE(bob.write("@alice back \x01 \\\n"));
    ASSERT_TRUE(alice.wait_out("back")) << alice.out;
    ASSERT_TRUE(alice.wait_out("\\\\\n"));
    EXPECT_EQ(alice.out, "hi all\nback \\x01 \\\\\n");

    // End of input ends the session cleanly.
    alice.close_input();
    EXPECT_EQ(alice.wait(), 0) << alice.err;
    ASSERT_TRUE(d.wait_log("INFO: Close connection for alice (reason: no data)")) << d.log();

    // The daemon going away ends it too, with status 1: the session did not
    // end as its user asked.
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(bob.wait(), 1);
    EXPECT_NE(bob.err.find("closed the connection"), std::string::npos) << bob.err;
}

TEST(CtlChat, SendReachesListenerByNameAndAsBroadcast) {
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();

    Ctl carol(cat({"listen", "carol", "--count", "3"}, at(d)));
    ASSERT_TRUE(carol.wait_err("listening as carol")) << carol.err;

    Ctl one(cat({"send", "--from", "dave", "--to", "carol", "one", "two"}, at(d)));
    EXPECT_EQ(one.wait(), 0) << one.err;
    Ctl all(cat({"send", "--from", "dave", "--to", "*", "three"}, at(d)));
    EXPECT_EQ(all.wait(), 0) << all.err;
    // Without TEXT, each line of standard input is one message.
    Ctl lines(cat({"send", "--from", "erin", "--to", "carol"}, at(d)));
    ASSERT_TRUE(lines.write("four\n"));
    lines.close_input();
    EXPECT_EQ(lines.wait(), 0) << lines.err;

    EXPECT_EQ(carol.wait(), 0) << carol.err;
    EXPECT_EQ(carol.out, "one two\nthree\nfour\n");
    EXPECT_EQ(d.stop(), 0);
}

TEST(CtlChat, ClearErrorsForBadArgumentsAndUnreachableDaemon) {
    int nobody = qbt::free_port();
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *says;
    };
    const Case cases[] = {
        {{"chat"}, 2, "exactly one NAME"},
        {{"chat", "*x"}, 2, "addresses everybody"},
        {{"send", "--from", "a", "hi"}, 2, "--to"},
        {{"listen", "bob", "--port", "99999"}, 2, "bad port"},
        {{"send", "--from", "a", "--to", "b", "--bogus"}, 2, "unknown option"},
        {{"frobnicate"}, 2, "unknown command"},
        {{"send", "--from", "a", "--to", "b", "x", "--port", std::to_string(nobody)},
         1,
         "cannot connect"},
    };
    for (const Case &c : cases) {
        Ctl p(c.args);
        EXPECT_EQ(p.wait(), c.status) << c.args[0] << ": " << p.err;
        EXPECT_NE(p.err.find(c.says), std::string::npos) << p.err;
    }
    Ctl help({"chat", "--help"});
    EXPECT_EQ(help.wait(), 0);
    EXPECT_NE(help.out.find("usage: quelbyctl chat NAME"), std::string::npos);
}

TEST(CtlChat, HelpTextsShowTheDefaultsOfTheDaemonAndTheTool) {
    // Every help text takes its defaults from the daemon's option table and
    // the tool's constants; none is left as a mark.
    auto dflt = [](auto v) { return "(default " + std::to_string(v); };
    const std::string host = "(default 127.0.0.1)", timeout = dflt(5000) + ")";
    const std::string user = dflt(OPT_USERPORT_DEFAULT) + ")";
    const std::string server = dflt(OPT_SERVERPORT_DEFAULT) + ")";
    const std::string frame = dflt(OPT_MAXMSGSIZE_DEFAULT);
    const std::string frame_log = std::to_string(OPT_MAXMSGSIZE_DEFAULT) + " bytes by default";
    const struct {
        const char *cmd;
        std::vector<std::string> shows;
    } cases[] = {
        {"chat", {host, user, frame}},
        {"send", {host, user, timeout, frame}},
        {"listen", {host, user, frame}},
        {"clist", {host, server, timeout}},
        {"log", {host, server, timeout, frame_log}},
    };
    for (const auto &c : cases) {
        Ctl help({c.cmd, "--help"});
        EXPECT_EQ(help.wait(), 0) << c.cmd;
        for (const std::string &s : c.shows)
            EXPECT_NE(help.out.find(s), std::string::npos) << c.cmd << " lacks " << s << ":\n"
                                                           << help.out;
        EXPECT_EQ(help.out.find('{'), std::string::npos) << c.cmd << ":\n" << help.out;
    }
}

TEST(CtlChat, ExitStatusesTellTheTruth) {
    // The daemon takes frames of at most 200 bytes.
    Daemon d;
    d.write_conf(d.default_conf("maxmsgsize 200\n"));
    ASSERT_TRUE(d.start()) << d.log();
    const std::string big(300, 'b');

    // send: a frame larger than --max-frame is not sent.
    Ctl local(cat({"send", "--from", "a", "--to", "b", "--max-frame", "100", big}, at(d)));
    EXPECT_EQ(local.wait(), 1);
    EXPECT_NE(local.err.find("more than 100"), std::string::npos) << local.err;
    // send: the daemon closes the connection before taking the frame.
    Ctl refused(cat({"send", "--from", "a", "--to", "b", big}, at(d)));
    EXPECT_EQ(refused.wait(), 1);
    EXPECT_NE(refused.err.find("closed the connection before taking the message"),
              std::string::npos)
        << refused.err;

    // listen: a delivered frame larger than --max-frame ends it with 1.
    Ctl small(cat({"listen", "small", "--max-frame", "50"}, at(d)));
    ASSERT_TRUE(small.wait_err("listening as small")) << small.err;
    Ctl fits(cat({"send", "--from", "a", "--to", "small", std::string(100, 'f')}, at(d)));
    EXPECT_EQ(fits.wait(), 0) << fits.err;
    EXPECT_EQ(small.wait(), 1);
    EXPECT_NE(small.err.find("more than 50"), std::string::npos) << small.err;

    // chat: a kick ends the session with 1, like listen.
    Ctl kicked(cat({"chat", "kicked"}, at(d)));
    ASSERT_TRUE(d.wait_log("INFO: User information discovered: kicked")) << d.log();
    Ctl kick({"kick", "kicked", "--port", std::to_string(d.serverport)},
             {{"QUELBY_PASSWORD", d.password}});
    EXPECT_EQ(kick.wait(), 0) << kick.err;
    EXPECT_EQ(kicked.wait(), 1);
    EXPECT_NE(kicked.err.find("closed the connection"), std::string::npos) << kicked.err;
    EXPECT_EQ(d.stop(), 0);

    Ctl version({"--version"});
    EXPECT_EQ(version.wait(), 0);
    EXPECT_EQ(version.out, std::string("quelbyctl ") + QUELBY_VERSION + "\n");
}
