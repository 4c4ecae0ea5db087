// quelbyctl on the server port: every administrative command against a real
// daemon, and the failures a person must be told about: a refused login, no
// password, a missing reply.
#include <arpa/inet.h>
#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.h"
#include "query_words.h"
#include "it_ctl_proc.h"

using ctlt::Ctl;
using ctlt::named_user;
using qbt::Daemon;

namespace {

/** Runs one administrative command with the daemon's password. */
struct Admin {
    explicit Admin(const Daemon &daemon) : d(daemon) {}
    const Daemon &d;
    int status = -1;
    std::string out, err;

    int operator()(std::vector<std::string> args, const std::string &password = "") {
        args.insert(args.end(), {"--port", std::to_string(d.serverport)});
        Ctl c(args, {{"QUELBY_PASSWORD", password.empty() ? d.password : password}});
        status = c.wait();
        out = c.out;
        err = c.err;
        return status;
    }
};

}  // namespace

TEST(CtlAdmin, ClistListsUsersAndKickTakesExactlyTheNamedOne) {
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn bobby = named_user(d, "bobby");
    qb::Conn bob = named_user(d, "bob");
    Admin ctl(d);

    ASSERT_EQ(ctl({"clist"}), 0) << ctl.err;
    EXPECT_EQ(ctl.out, "bob 127.0.0.1 0\nbobby 127.0.0.1 0\n");

    // The daemon matches names by their beginning; the tool kicks bob alone.
    ASSERT_EQ(ctl({"kick", "bob"}), 0) << ctl.err;
    EXPECT_TRUE(bob.wait_closed(5000));
    ASSERT_TRUE(d.wait_log("INFO: Close connection for bob (reason: kicked)")) << d.log();
    // The close line comes just before the record leaves the list.
    for (int i = 0; i < 100 && ctl({"clist"}) == 0 && ctl.out.find("bob ") != std::string::npos;
         i++)
        usleep(10 * 1000);
    EXPECT_EQ(ctl.out, "bobby 127.0.0.1 0\n");

    EXPECT_EQ(ctl({"kick", "bob"}), 1);
    EXPECT_NE(ctl.err.find("no user named 'bob' is connected"), std::string::npos) << ctl.err;
    EXPECT_EQ(d.stop(), 0);
}

TEST(CtlAdmin, RefusedLoginMissingPasswordAndMissingReplyFail) {
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    Admin ctl(d);

    EXPECT_EQ(ctl({"clist"}, "wrong"), 1);
    EXPECT_NE(ctl.err.find("login refused"), std::string::npos) << ctl.err;
    // Each run logs in under a name of its own.
    ASSERT_TRUE(d.wait_log("ERROR: Invalid password from 'quelbyctl-")) << d.log();

    {
        Ctl c({"clist", "--port", std::to_string(d.serverport)}, {{"QUELBY_PASSWORD", ""}});
        EXPECT_EQ(c.wait(), 2);
        EXPECT_NE(c.err.find("no password"), std::string::npos) << c.err;
    }
    {
        Ctl c({"clist", "--password", "secret"});
        EXPECT_EQ(c.wait(), 2);
        EXPECT_NE(c.err.find("never taken from the command line"), std::string::npos) << c.err;
    }
    {
        // The password file's line end is not part of the password.
        std::string file = d.dir + "/pw";
        qbt::write_file(file, d.password + "\n");
        Ctl c({"clist", "--port", std::to_string(d.serverport), "--password-file", file},
              {{"QUELBY_PASSWORD", ""}});
        EXPECT_EQ(c.wait(), 0) << c.err;
    }

    // Something that accepts connections but never answers.
    int silent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(silent, 5), 0);
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr *>(&a), &len), 0);
    {
        Ctl c({"clist", "--port", std::to_string(ntohs(a.sin_port)), "--timeout", "300"},
              {{"QUELBY_PASSWORD", "x"}});
        EXPECT_EQ(c.wait(), 1);
        EXPECT_NE(c.err.find("no reply"), std::string::npos) << c.err;
    }
    close(silent);
    EXPECT_EQ(d.stop(), 0);
}

TEST(CtlAdmin, BanListAddAndDelEditWholeLines) {
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    // A last line without its line end, as an editor may leave it.
    qbt::write_file(d.ban_path(), "192.0.2.1\n192.0.2.10");
    Admin ctl(d);

    ASSERT_EQ(ctl({"ban", "list"}), 0) << ctl.err;
    EXPECT_EQ(ctl.out, "192.0.2.1\n192.0.2.10");
    ASSERT_EQ(ctl({"ban", "add", "198.51.100.7"}), 0) << ctl.err;
    EXPECT_EQ(qbt::read_file(d.ban_path()), "192.0.2.1\n192.0.2.10\n198.51.100.7\n");
    // del takes the exact line, not the start of a longer address.
    ASSERT_EQ(ctl({"ban", "del", "192.0.2.1"}), 0) << ctl.err;
    EXPECT_EQ(qbt::read_file(d.ban_path()), "192.0.2.10\n198.51.100.7\n");

    EXPECT_EQ(ctl({"ban", "del", "192.0.2.1"}), 1);
    EXPECT_NE(ctl.err.find("not in the ban list"), std::string::npos) << ctl.err;
    EXPECT_EQ(ctl({"ban", "add", "010.0.0.1"}), 2);
    EXPECT_NE(ctl.err.find("bad address"), std::string::npos) << ctl.err;
    EXPECT_EQ(d.stop(), 0);

    // A daemon without a ban list says so by not answering BANLIST.
    Daemon n;
    n.write_conf(n.default_conf("banlist \"\"\n"));
    ASSERT_TRUE(n.start()) << n.log();
    Admin nctl(n);
    EXPECT_EQ(nctl({"ban", "list"}), 1);
    EXPECT_NE(nctl.err.find("has no ban list"), std::string::npos) << nctl.err;
    EXPECT_EQ(n.stop(), 0);
}

TEST(CtlAdmin, LogShowsFiltersAndClears) {
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn u = named_user(d, "zoe");
    Admin ctl(d);

    ASSERT_EQ(ctl({"log", "2"}), 0) << ctl.err;
    EXPECT_EQ(std::count(ctl.out.begin(), ctl.out.end(), '\n'), 2) << ctl.out;
    ASSERT_EQ(ctl({"log", "100", "--grep", "User information discovered"}), 0) << ctl.err;
    EXPECT_NE(ctl.out.find("INFO: User information discovered: zoe\n"), std::string::npos);
    EXPECT_EQ(std::count(ctl.out.begin(), ctl.out.end(), '\n'), 1) << ctl.out;

    ASSERT_EQ(ctl({"log", "clear"}), 0) << ctl.err;
    ASSERT_EQ(ctl({"log", "100"}), 0) << ctl.err;
    EXPECT_EQ(ctl.out.find("Server started successfully"), std::string::npos) << ctl.out;
    EXPECT_NE(ctl.out.find("INFO: New client connection (0)"), std::string::npos) << ctl.out;

    EXPECT_EQ(ctl({"log", "ten"}), 2);
    EXPECT_EQ(d.stop(), 0);
}

TEST(CtlAdmin, LogGrepTextAsLongAsTheDaemonsFrames) {
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    Admin ctl(d);
    // The daemon reads its log from the file, so a line put there by hand is
    // listed like its own. The text looked for is far longer than a short
    // query, and still inside a frame of the default maxmsgsize.
    const std::string needle(4000, 'q');
    const std::string line = "INFO: marker " + needle + "\n";
    {
        // Appended, as the daemon appends: none of its lines is lost.
        FILE *f = fopen(d.log_path().c_str(), "a");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(line.data(), 1, line.size(), f), line.size());
        ASSERT_EQ(fclose(f), 0);
    }
    ASSERT_EQ(ctl({"log", "5", "--grep", needle}), 0) << ctl.err;
    EXPECT_EQ(ctl.out, line);
    // A longer text that the line holds finds it too; one byte more does not.
    ASSERT_EQ(ctl({"log", "5", "--grep", "marker " + needle}), 0) << ctl.err;
    EXPECT_EQ(ctl.out, line);
    ASSERT_EQ(ctl({"log", "5", "--grep", needle + "q"}), 0) << ctl.err;
    EXPECT_EQ(ctl.out, "");

    // Beyond the daemon's frame bound the daemon closes the connection (the
    // tool may still be sending then, or waiting for the answer), and the
    // tool fails.
    EXPECT_EQ(ctl({"log", "5", "--grep", std::string(20000, 'q')}), 1);
    EXPECT_NE(ctl.err.find("127.0.0.1:" + std::to_string(d.serverport)), std::string::npos)
        << ctl.err;
    EXPECT_TRUE(d.wait_log("ERROR: The message is very big")) << d.log();
    EXPECT_EQ(d.stop(), 0);
}

TEST(CtlAdmin, RestartMakesTheDaemonRestart) {
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn u = named_user(d, "yves");
    Admin ctl(d);
    ASSERT_EQ(ctl({"restart"}), 0) << ctl.err;
    ASSERT_TRUE(d.wait_log("Server restarted successfully")) << d.log();
    EXPECT_TRUE(u.wait_closed(5000));
    EXPECT_TRUE(d.running());
    ASSERT_EQ(ctl({"clist"}), 0) << ctl.err;
    EXPECT_EQ(d.stop(), 0);
}

TEST(CtlAdmin, ShortHostAndPortOptionsNameTheDaemon) {
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    const std::string port = std::to_string(d.serverport);
    const std::vector<std::pair<std::string, std::string>> env = {{"QUELBY_PASSWORD", d.password}};
    // Each spelling reaches the daemon; a wrong port, given short, fails.
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{"clist", "-h", "127.0.0.1", "-p", port},
                                               {"clist", "-h127.0.0.1", "-p" + port},
                                               {"stats", "-p", port, "--host", "127.0.0.1"}}) {
        Ctl c(args, env);
        EXPECT_EQ(c.wait(), 0) << args[1] << ": " << c.err;
    }
    Ctl wrong({"clist", "-p", "1"}, env);
    EXPECT_EQ(wrong.wait(), 1) << wrong.err;
    EXPECT_NE(wrong.err.find("127.0.0.1:1"), std::string::npos) << wrong.err;
    Ctl missing({"clist", "-p"}, env);
    EXPECT_EQ(missing.wait(), 2);
    // -h with nothing after it still asks for help, as --help does.
    for (const char *help : {"-h", "--help"}) {
        Ctl c({"clist", help});
        EXPECT_EQ(c.wait(), 0) << help;
        EXPECT_NE(c.out.find("-h, --host H"), std::string::npos) << c.out;
    }
    EXPECT_EQ(d.stop(), 0);
}

TEST(CtlAdmin, EveryHelpShowsTheDefaultsNotTheirPlaceholders) {
    for (const char *cmd : {"clist", "kick", "ban", "log", "stats", "restart", "chat", "send",
                            "listen", "link", "checkconf"}) {
        Ctl c({cmd, "--help"});
        EXPECT_EQ(c.wait(), 0) << cmd;
        EXPECT_FALSE(c.out.empty()) << cmd;
        for (const char *mark :
             {"{host}", "{userport}", "{serverport}", "{timeout}", "{maxmsgsize}"})
            EXPECT_EQ(c.out.find(mark), std::string::npos) << cmd << " " << mark << "\n" << c.out;
    }
    // The top help lists every query word of the daemon's own list.
    Ctl top({"--help"});
    ASSERT_EQ(top.wait(), 0);
    std::vector<std::string> words;
#define QUELBY_TEST_WORD(word, ...) words.push_back(#word);
    QUELBY_QUERY_WORDS(QUELBY_TEST_WORD)
#undef QUELBY_TEST_WORD
    ASSERT_GE(words.size(), 8u);
    for (const std::string &w : words)
        EXPECT_NE(top.out.find("\n  " + w + " "), std::string::npos) << w << "\n" << top.out;
    Ctl stats({"stats", "--help"});
    ASSERT_EQ(stats.wait(), 0);
    EXPECT_NE(stats.out.find("(default 127.0.0.1)"), std::string::npos) << stats.out;
    EXPECT_NE(stats.out.find("(default 6667)"), std::string::npos) << stats.out;
}
