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

/** The line of every load of the list at path. */
std::string loaded_prefix(const std::string &path) {
    return "INFO: Ban list " + path + " loaded: ";
}

/** Waits for a load of the list logged after byte offset from. */
bool wait_loaded(const Daemon &d, const std::string &path, size_t from) {
    return d.wait_log(loaded_prefix(path), 5000, from);
}

/** True when a peer from addr is refused as banned (and logged so after
 *  byte offset from); false when it is admitted and served. */
bool refused(const Daemon &d, const std::string &addr, size_t from) {
    qb::Conn c = connect_from(addr, d.userport);
    EXPECT_TRUE(c.ok());
    const std::string denied = "INFO: Address " + addr + " is in banlist. Access Denied";
    // Served peers echo a message to themselves (under a name of their own);
    // refused ones are closed.
    static int probes = 0;
    const std::string name = "probe" + std::to_string(++probes);
    c.send(qb::user_frame(name, name, "x"));
    auto f = c.recv_frame(5000);
    if (f) return false;
    EXPECT_TRUE(c.closed());
    EXPECT_TRUE(d.wait_log(denied, 5000, from)) << d.log();
    return true;
}

TEST(Banlist, UnusableListAtRunTimeKeepsTheLastListRead) {
    Daemon d;
    const std::string sub = d.dir + "/sub";
    const std::string path = sub + "/banlist";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    qbt::write_file(path, "127.0.0.4\n");
    std::string c = d.default_conf();
    c.replace(c.find("banlist " + d.ban_path()), 8 + d.ban_path().size(), "banlist " + path);
    d.write_conf(c);
    ASSERT_TRUE(d.start()) << d.log();
    ASSERT_NE(wait_line(d, loaded_prefix(path) + "1 address"), -1) << d.log();

    // The file and its directory go: the list cannot be made again.
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(rmdir(sub.c_str()), 0);
    const std::string error = "ERROR: cannot create " + path +
                              ": No such file or directory; admissions go on with the last ban "
                              "list read (1 address)";
    int at = wait_line(d, error);
    ASSERT_NE(at, -1) << d.log();
    EXPECT_EQ(line_at(d, "INFO: banlist " + path + " doesn't exists, trying to create new file"),
              at - 1);
    // The last list read is still in force, and the daemon serves on.
    EXPECT_TRUE(refused(d, "127.0.0.4", 0));
    EXPECT_FALSE(refused(d, "127.0.0.5", 0));
    // The watcher tries again every second, but says so once a minute.
    usleep(2500 * 1000);
    EXPECT_EQ(qbt::line_count(d, error), 1) << d.log();
    EXPECT_TRUE(d.running());

    // Usable again: the new file is in force within a second.
    size_t from = d.log().size();
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    qbt::write_file(path, "127.0.0.5\n");
    ASSERT_TRUE(wait_loaded(d, path, from)) << d.log();
    EXPECT_TRUE(refused(d, "127.0.0.5", from));
    EXPECT_FALSE(refused(d, "127.0.0.4", from));
    EXPECT_EQ(d.stop(), 0);
}

TEST(Banlist, LinesAreTrimmedAndOnlyAddressesAndPrefixesBan) {
    // One file with every kind of line.
    const std::string file =
        "127.0.0.1\n"
        "27.0.0.5\n"               // not 127.0.0.5: a line is not a suffix
        "127.255.255.254\n"        // the longest text
        "127.0.0.20 \n"            // a trailing blank is not part of it
        "\t 127.0.0.21\r\n"        // nor leading blanks and a carriage return
        "127.000.000.022\n"        // leading zeros: not an address
        "127.0.0.23/33\n"          // no prefix is longer than an address
        "127.0.3.77/24\n"          // a prefix: the network's every address
        "127.0.0.24 127.0.0.25\n"  // one address a line
        "\n  \r\n"                 // blank lines are no entries
        "127.0.0.8\n127.0.0.8\n"   // twice is harmless
        "127.0.0.7";               // a last line without its line feed
    struct Case {
        const char *peer;
        bool banned;
    };
    const Case cases[] = {
        {"127.0.0.1", true},       {"127.0.0.10", false}, {"127.0.0.5", false},
        {"127.255.255.254", true}, {"127.0.0.20", true},  {"127.0.0.21", true},
        {"127.0.0.22", false},     {"127.0.0.23", false}, {"127.0.0.24", false},
        {"127.0.0.25", false},     {"127.0.0.8", true},   {"127.0.0.7", true},
        {"127.0.3.1", true},       {"127.0.3.255", true}, {"127.0.4.1", false},
    };
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    size_t from = d.log().size();
    qbt::write_file(d.ban_path(), file);
    // A change made outside the daemon is in force within a second.
    ASSERT_TRUE(wait_loaded(d, d.ban_path(), from)) << d.log();
    EXPECT_NE(wait_line(d, loaded_prefix(d.ban_path()) + "8 addresses"), -1) << d.log();
    // The lines that are not addresses are named once, at the load.
    EXPECT_EQ(qbt::line_count(d, "WARN: 3 lines of ban list " + d.ban_path() +
                                     " are not addresses and ban nothing; the first is line 6: "
                                     "'127.000.000.022'"),
              1)
        << d.log();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.peer);
        EXPECT_EQ(refused(d, c.peer, from), c.banned);
    }
    EXPECT_EQ(qbt::read_file(d.ban_path()), file) << "the daemon changed the file";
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
