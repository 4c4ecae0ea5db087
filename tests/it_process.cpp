// The process as its operator meets it beyond start and stop: the name a
// daemon gives itself when the configuration names none, a SEGV sent by
// another process, and a daemon that serves users only.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "it_lines.h"
#include "relay_util.h"

namespace {

/** Interface records the daemon asks for; it names itself after the last
 *  one returned, and at most after the tenth. */
constexpr int NAMING_RECORDS = 10;
/** Records this test asks for, so that it sees whether there are more. */
constexpr int QUERY_RECORDS = 64;
/** Host name buffer: the daemon reads at most 127 bytes of it. */
constexpr size_t HOST_NAME_BYTES = 128;

/** The name a daemon without servername takes: the IPv4 address of the last
 *  of at most ten interface records, a slash and the host name; empty when
 *  this host cannot say. */
std::string expected_generated_name() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s == -1) return "";
    struct ifreq req[QUERY_RECORDS] = {};
    struct ifconf conf = {};
    conf.ifc_len = sizeof req;
    conf.ifc_req = req;
    int r = ioctl(s, SIOCGIFCONF, &conf);
    close(s);
    if (r != 0) return "";
    int n = conf.ifc_len / static_cast<int>(sizeof req[0]);
    if (n == 0) return "";
    if (n > NAMING_RECORDS) n = NAMING_RECORDS;
    const sockaddr_in *a = reinterpret_cast<const sockaddr_in *>(&req[n - 1].ifr_addr);
    char addr[INET_ADDRSTRLEN] = "";
    if (!inet_ntop(AF_INET, &a->sin_addr, addr, sizeof addr)) return "";
    char host[HOST_NAME_BYTES] = "";
    if (gethostname(host, sizeof host - 1) != 0) return "";
    return std::string(addr) + "/" + host;
}

/** The configuration of d without its servername line. */
std::string conf_without_name(const qbt::Daemon &d) {
    std::string c = d.default_conf();
    size_t at = c.find("servername ");
    return c.erase(at, c.find('\n', at) - at + 1);
}

TEST(Process, WithoutAServerNameItNamesItselfAfterTheLastInterfaceAndTheHost) {
    const std::string want = expected_generated_name();
    ASSERT_FALSE(want.empty()) << "this host lists no interface address";
    qbt::Daemon d;
    d.write_conf(conf_without_name(d));
    ASSERT_TRUE(d.start()) << d.log();
    const std::string line = "INFO: Generated server name is: " + want;
    EXPECT_NE(qbt::line_at(d, line), -1) << d.log();

    // Peers meet the name as the origin of what the daemon forwards.
    qb::Conn user = qbr::named_user(d, "u");
    qb::Conn peer = qbr::peer(d, "ctl");
    ASSERT_TRUE(user.send(qb::user_frame("u", qbr::NOBODY, "hello")));
    std::vector<std::string> fields = qbr::server_fields(qbr::next_frame(peer));
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[0], want);
    EXPECT_EQ(fields[2], "FORWARD");

    // Every cycle that needs a name makes it afresh.
    size_t from = d.log().size();
    ASSERT_TRUE(d.signal(SIGHUP));
    EXPECT_TRUE(d.wait_log(line + "\n", qbr::WAIT_MS, from)) << d.log();
    EXPECT_EQ(qbt::line_count(d, line), 2);
    EXPECT_EQ(d.stop(), 0);
}

TEST(Process, SegvFromAnotherProcessIsAnOrderlyStop) {
    qbt::Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn user = qbr::named_user(d, "u");
    ASSERT_TRUE(d.signal(SIGSEGV));
    EXPECT_EQ(d.wait_exit(10000), 0) << d.log();
    EXPECT_TRUE(user.wait_closed(qbr::WAIT_MS));
    const int segv = qbt::line_at(d, "SIGNAL: SEGV");
    EXPECT_NE(segv, -1) << d.log();
    EXPECT_GT(qbt::line_at(d, "INFO: Detected EXIT request"), segv) << d.log();
    EXPECT_NE(qbt::line_at(d, "INFO: Close connection for u (reason: need2exit)"), -1) << d.log();
    EXPECT_NE(access(d.pid_path().c_str(), F_OK), 0) << "pid file left behind";
}

TEST(Process, WithoutAServerPortItServesUsersOnly) {
    qbt::Daemon d;
    const int unused = d.serverport;
    d.serverport = -1;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    EXPECT_NE(qbt::line_at(d, "Listening for users: 0.0.0.0:" + std::to_string(d.userport)), -1)
        << d.log();
    for (const std::string &l : qbt::log_lines(d))
        EXPECT_EQ(l.rfind("Listening for servers", 0), std::string::npos) << l;
    // Nothing took the port the test had set aside for servers.
    qb::Conn none;
    EXPECT_FALSE(none.open("127.0.0.1", unused));

    qb::Conn a = qbr::named_user(d, "a");
    qb::Conn b = qbr::named_user(d, "b");
    ASSERT_TRUE(a.send(qb::user_frame("a", "b", "users only")));
    EXPECT_EQ(qbr::next_frame(b), qb::delivery_frame("users only"));
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(d.log_count("ERROR"), 0) << d.log();
}

}  // namespace
