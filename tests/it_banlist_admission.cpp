// Admission as a peer meets it: the admission lines on both ports, and the
// ban list check with its three outcomes (not listed, listed, unusable file).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"
#include "it_lines.h"

namespace {

using namespace std::string_literals;
using qbt::Daemon;

using qbt::conf_without_banlist;
using qbt::connect_from;
using qbt::line_at;
using qbt::wait_line;

std::string admitted(int user, const std::string &addr, int port) {
    return qbt::admitted_line(user, addr, port);
}

TEST(Admission, LinesShowThePortFlagAndThePeer) {
    Daemon d;
    d.write_conf(conf_without_banlist(d));
    ASSERT_TRUE(d.start()) << d.log();
    int up = 0, sp = 0;
    qb::Conn u = connect_from("127.0.0.1", d.userport, &up);
    qb::Conn s = connect_from("127.0.0.3", d.serverport, &sp);
    ASSERT_TRUE(u.ok() && s.ok());
    EXPECT_NE(wait_line(d, admitted(1, "127.0.0.1", up)), -1) << d.log();
    EXPECT_NE(wait_line(d, admitted(0, "127.0.0.3", sp)), -1) << d.log();

    // A peer that closes at once: admitted, then the unidentified close line.
    int cp = 0;
    qb::Conn gone = connect_from("127.0.0.2", d.userport, &cp);
    ASSERT_TRUE(gone.ok());
    int at = wait_line(d, admitted(1, "127.0.0.2", cp));
    ASSERT_NE(at, -1);
    gone.close();
    EXPECT_NE(wait_line(d, "INFO: Close unidentified connection (reason: no data)"), -1);

    // Without a ban list no file is touched and nothing about it is logged.
    EXPECT_EQ(access(d.ban_path().c_str(), F_OK), -1);
    EXPECT_EQ(d.log().find("banlist"), std::string::npos);
    EXPECT_EQ(d.stop(), 0);
}

TEST(Banlist, MissingFileIsCreatedAndThePeerAdmitted) {
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn u = d.user_conn();
    ASSERT_TRUE(u.ok());
    EXPECT_NE(wait_line(d, "INFO: banlist " + d.ban_path() +
                               " doesn't exists, trying to create new file"),
              -1)
        << d.log();
    EXPECT_EQ(qbt::read_file(d.ban_path()), "");
    EXPECT_EQ(access(d.ban_path().c_str(), F_OK), 0);
    // Admitted: the connection is served and its end is logged as such.
    u.close();
    EXPECT_NE(wait_line(d, "INFO: Close unidentified connection (reason: no data)"), -1);
    EXPECT_EQ(d.stop(), 0);
}

TEST(Banlist, FileThatCannotBeCreatedStopsTheDaemon) {
    Daemon d;
    const std::string sub = d.dir + "/sub";
    const std::string path = sub + "/banlist";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    std::string c = d.default_conf();
    c.replace(c.find("banlist " + d.ban_path()), 8 + d.ban_path().size(), "banlist " + path);
    d.write_conf(c);
    ASSERT_TRUE(d.start()) << d.log();
    const std::string missing = "INFO: banlist " + path + " doesn't exists, trying to create new file";
    qb::Conn other = d.server_conn();  // admitted while the file can be made
    ASSERT_TRUE(other.ok());
    ASSERT_NE(wait_line(d, missing), -1) << d.log();
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(rmdir(sub.c_str()), 0);

    qb::Conn u = d.user_conn();
    EXPECT_TRUE(u.wait_closed(5000));
    EXPECT_TRUE(other.wait_closed(5000));  // the stop closes the served one too
    EXPECT_EQ(d.wait_exit(10000), 1);
    int first = line_at(d, missing);
    int again = line_at(d, missing, first + 1);
    EXPECT_NE(again, -1) << d.log();
    EXPECT_EQ(line_at(d, "ERROR: cannot create " + path, again), again + 1) << d.log();
}

struct MatchCase {
    const char *file;  // the ban list's bytes
    const char *peer;  // the connecting address
    bool banned;
};

TEST(Banlist, OnlyAnExactLineBans) {
    const std::vector<MatchCase> cases = {
        {"127.0.0.1\n", "127.0.0.1", true},
        {"127.0.0.1\n", "127.0.0.10", false},      // a line is not a prefix
        {"27.0.0.5\n", "127.0.0.5", false},        // nor a suffix
        {"127.255.255.254\n", "127.255.255.254", true},  // the longest text
        {"127.0.0.9\n127.0.0.7", "127.0.0.7", true},     // last line without its line feed
        {"127.0.0.9\n\n127.0.0.8\n127.0.0.8\n", "127.0.0.8", true},
        {"127.000.000.001\n", "127.0.0.1", false},  // leading zeros
        {"127.0.0.1 \n", "127.0.0.1", false},       // trailing blank
        {"127.0.0.1\r\n", "127.0.0.1", false},      // carriage return
        {" 127.0.0.1\n", "127.0.0.1", false},
        {"", "127.0.0.1", false},
        {"\n\n", "127.0.0.1", false},
    };
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    for (const MatchCase &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " / " + c.peer);
        // Each change takes effect from the next connection, without a restart.
        qbt::write_file(d.ban_path(), c.file);
        size_t from = d.log().size();
        int port = 0;
        qb::Conn u = connect_from(c.peer, d.userport, &port);
        ASSERT_TRUE(u.ok());
        const std::string denied =
            "INFO: Address "s + c.peer + " is in banlist. Access Denied";
        if (c.banned) {
            EXPECT_TRUE(u.wait_closed(5000));
            EXPECT_TRUE(d.wait_log(denied, 5000, from)) << d.log();
            int at = line_at(d, admitted(1, c.peer, port));
            ASSERT_NE(at, -1);
            EXPECT_EQ(line_at(d, denied, at), at + 1);
        } else {
            // Admitted: it is served until it leaves.
            u.close();
            EXPECT_TRUE(d.wait_log("INFO: Close unidentified connection (reason: no data)", 5000,
                                   from))
                << d.log();
            EXPECT_EQ(d.log().find(denied, from), std::string::npos);
        }
    }
    EXPECT_TRUE(d.running());
    EXPECT_EQ(d.stop(), 0);
}

TEST(Banlist, BannedPeerGetsNoByteOnEitherPort) {
    Daemon d;
    d.write_conf(d.default_conf());
    qbt::write_file(d.ban_path(), "127.0.0.4\n");
    ASSERT_TRUE(d.start()) << d.log();
    for (int port : {d.userport, d.serverport}) {
        SCOPED_TRACE(port);
        size_t from = d.log().size();
        qb::Conn c = connect_from("127.0.0.4", port);
        ASSERT_TRUE(c.ok());
        // It tries to log in and to query; nothing comes back, not a byte.
        c.send(qb::server_frame("peer", qb::timestamp(), "LOGIN", d.password));
        c.send(qb::server_frame("peer", qb::timestamp(), "CLIST", ""));
        EXPECT_TRUE(d.wait_log("INFO: Address 127.0.0.4 is in banlist. Access Denied", 5000, from));
        char byte;
        ssize_t n = -1;
        for (int i = 0; i < 500; i++) {
            n = recv(c.fd(), &byte, 1, 0);
            if (!(n < 0 && errno == EINTR)) break;
        }
        EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n;
    }
    // Another address is still served on both ports.
    qb::Conn ok = connect_from("127.0.0.5", d.serverport);
    ASSERT_TRUE(ok.ok());
    ok.close();
    EXPECT_NE(wait_line(d, "INFO: Close unidentified connection (reason: no data)"), -1);
    EXPECT_EQ(line_at(d, "INFO: Address 127.0.0.5 is in banlist. Access Denied"), -1);
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace
