// quelbyctl on the user port: two people chatting with `chat`, and the
// scriptable `send` and `listen`: senders and who is here, the reasons that
// end a session, a restart that does not, and the plain protocol against a
// daemon that does not speak the chat protocol.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <thread>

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

    ASSERT_TRUE(alice.wait_out("* here (2): alice, bob\n")) << alice.out << alice.err;
    ASSERT_TRUE(alice.write("@bob hello bob\n"));
    ASSERT_TRUE(bob.wait_out("hello bob\n")) << bob.out << bob.err;
    // A plain line goes to everybody, the sender included; a marker line
    // behind it shows that nothing arrived twice. Each line names its
    // sender, and says when it was meant for its reader alone.
    ASSERT_TRUE(alice.write("hi all\n/msg bob end\n"));
    ASSERT_TRUE(bob.wait_out("end\n")) << bob.out;
    const std::string at_bob = "* connected to 127.0.0.1:" + std::to_string(d.userport) +
                               " (alpha) as bob\n* here (1): bob\n* alice joined\n";
    EXPECT_EQ(bob.out, at_bob +
                           "alice (privately): hello bob\nalice: hi all\n"
                           "alice (privately): end\n");
    ASSERT_TRUE(bob.write("@alice back \x01 \\\n"));
    ASSERT_TRUE(alice.wait_out("back")) << alice.out;
    ASSERT_TRUE(alice.wait_out("\\\\\n"));
    EXPECT_EQ(alice.out, "* connected to 127.0.0.1:" + std::to_string(d.userport) +
                             " (alpha) as alice\n* here (2): alice, bob\nyou: hi all\n"
                             "bob (privately): back \\x01 \\\\\n");
    // Who is here, on request; a command it does not know is not sent.
    size_t before = alice.out.size();
    ASSERT_TRUE(alice.write("/frob\n/who\n"));
    ASSERT_TRUE(alice.wait_out("* here (2): alice, bob\n", 5000, before)) << alice.out;
    EXPECT_NE(alice.out.find("* unknown command /frob (try /help)\n", before), std::string::npos)
        << alice.out;

    // End of input ends the session cleanly.
    alice.close_input();
    EXPECT_EQ(alice.wait(), 0) << alice.err;
    ASSERT_TRUE(d.wait_log("INFO: Close connection for alice (reason: no data)")) << d.log();

    ASSERT_TRUE(bob.wait_out("* alice left\n")) << bob.out;

    // The daemon going away ends it too, with status 1 and the reason: the
    // session did not end as its user asked.
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(bob.wait(), 1);
    EXPECT_NE(bob.err.find("closed the connection: the daemon stopped"), std::string::npos)
        << bob.err;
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
    // send: the daemon says it takes no frame that big.
    Ctl refused(cat({"send", "--from", "a", "--to", "b", big}, at(d)));
    EXPECT_EQ(refused.wait(), 1);
    EXPECT_NE(refused.err.find("more than the 200"), std::string::npos) << refused.err;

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
    EXPECT_NE(kicked.err.find("closed the connection: kicked by quelbyctl"), std::string::npos)
        << kicked.err;
    EXPECT_EQ(d.stop(), 0);

    Ctl version({"--version"});
    EXPECT_EQ(version.wait(), 0);
    EXPECT_EQ(version.out, std::string("quelbyctl ") + QUELBY_VERSION + "\n");
}

TEST(CtlChat, ReasonsEndASessionAndARestartDoesNot) {
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    Ctl alice(cat({"chat", "alice"}, at(d)));
    ASSERT_TRUE(alice.wait_out("* here (1): alice\n")) << alice.out << alice.err;

    // A name in use: chat, a piped chat and send all end with 1 and say so,
    // and nothing they were given is passed off as sent.
    Ctl again(cat({"chat", "alice"}, at(d)));
    EXPECT_EQ(again.wait(), 1);
    EXPECT_NE(again.err.find("the name alice is in use"), std::string::npos) << again.err;
    Ctl piped(cat({"chat", "alice"}, at(d)));
    ASSERT_TRUE(piped.write("hi\n"));
    piped.close_input();
    EXPECT_EQ(piped.wait(), 1);
    EXPECT_NE(piped.err.find("the name alice is in use"), std::string::npos) << piped.err;
    Ctl taken(cat({"send", "--from", "alice", "--to", "*", "hi"}, at(d)));
    EXPECT_EQ(taken.wait(), 1);
    EXPECT_NE(taken.err.find("cannot send as alice: the name alice is in use"), std::string::npos)
        << taken.err;
    // A named message nobody can get, with no daemon linked.
    Ctl lost(cat({"send", "--from", "dave", "--to", "zed", "hello?"}, at(d)));
    EXPECT_EQ(lost.wait(), 1);
    EXPECT_NE(lost.err.find("nobody called zed is there"), std::string::npos) << lost.err;
    EXPECT_EQ(alice.out.find("hi\n"), std::string::npos) << alice.out;

    // A restart: chat and listen connect again and go on; listen told not
    // to ends.
    Ctl carol(cat({"listen", "carol"}, at(d)));
    ASSERT_TRUE(carol.wait_err("listening as carol")) << carol.err;
    Ctl once(cat({"listen", "once", "--no-reconnect"}, at(d)));
    ASSERT_TRUE(once.wait_err("listening as once")) << once.err;
    size_t at_alice = alice.out.size(), at_carol = carol.err.size();
    ASSERT_TRUE(d.signal(SIGHUP));
    ASSERT_TRUE(d.wait_log(QBT_RESTARTED_LINE)) << d.log();
    EXPECT_EQ(once.wait(), 1);
    EXPECT_NE(once.err.find("closed the connection: the daemon restarts"), std::string::npos)
        << once.err;
    ASSERT_TRUE(alice.wait_out("* connected to", 10000, at_alice)) << alice.out << alice.err;
    EXPECT_NE(alice.out.find("* the daemon restarts\n", at_alice), std::string::npos) << alice.out;
    ASSERT_TRUE(carol.wait_err("listening as carol", 10000, at_carol)) << carol.err;
    ASSERT_TRUE(alice.write("@carol after the restart\n"));
    ASSERT_TRUE(carol.wait_out("after the restart\n")) << carol.out << carol.err;

    // A kick ends chat and listen with the administrator's name.
    Ctl kick({"kick", "carol", "--port", std::to_string(d.serverport)},
             {{"QUELBY_PASSWORD", d.password}});
    EXPECT_EQ(kick.wait(), 0) << kick.err;
    EXPECT_EQ(carol.wait(), 1);
    EXPECT_NE(carol.err.find("closed the connection: kicked by quelbyctl"), std::string::npos)
        << carol.err;
    alice.close_input();
    EXPECT_EQ(alice.wait(), 0) << alice.err;
    EXPECT_EQ(d.stop(), 0);
}

namespace {

/** A daemon of the plain protocol, as far as one session goes: it closes
 *  the first connection at its first frame (any word it does not know),
 *  and on the second it echoes the sign-on and sends one text. */
class PlainDaemon {
  public:
    PlainDaemon() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~PlainDaemon() {
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    /** Waits until it has served both connections (the second one ends
     *  with the tool); only then may first and second be read. */
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    int port = 0;
    std::string first, second;  // the first frame of each connection

  private:
    void serve() {
        for (std::string *got : {&first, &second}) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) return;
            qb::Conn c(accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
            auto f = c.recv_frame(5000);
            if (!f) return;
            *got = *f;
            if (got == &first) continue;  // closed at the word
            c.send(qb::delivery_frame(""));
            c.send(qb::delivery_frame("plain text"));
            c.recv_frame(5000);  // until the tool goes
        }
    }
    int fd_ = -1;
    std::thread thread_;
};

}  // namespace

TEST(CtlChat, FallsBackToThePlainProtocolWhenTheDaemonClosesAtTheWord) {
    PlainDaemon d;
    ASSERT_NE(d.port, 0);
    Ctl bob({"listen", "bob", "--count", "1", "--port", std::to_string(d.port)});
    EXPECT_EQ(bob.wait(), 0) << bob.err;
    EXPECT_EQ(bob.out, "plain text\n");
    d.join();
    EXPECT_EQ(d.first, qb::chat_hello("bob"));
    EXPECT_EQ(d.second, qb::user_frame("bob", "bob", ""));
}
