// it_hostile_prefix.cpp: a peer that holds a whole IPv6 network is one
// address. Connections from many addresses of one /64 share maxperaddress,
// the lock-out after invalid passwords and the log's limit on repeated
// lines, as ipv6prefix says; the ban list bans prefixes of either family.
// The IPv6 cases give the loopback device a route that makes every address
// of two /64 networks local (removed afterwards) and bind with IP_FREEBIND:
// they need root, and skip without it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"
#include "it_lines.h"
#include "relay_util.h"

namespace {

/** Addresses of one network that a case connects from. */
constexpr int ADDRESSES = 8;
/** maxperaddress of the cases that count connections. */
constexpr int PER_ADDRESS = 3;
/** Lines of one kind from one address that the log takes in a second. */
constexpr int LOG_LINES_PER_SECOND = 20;

/** Two /64 networks made local on lo for the life of the object, named
 *  after the process so that runs side by side do not meet. */
class LocalNetworks {
  public:
    LocalNetworks() {
        char hex[8];
        snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(getpid()) & 0xffff);
        nets_ = {"2001:db8:a1:" + std::string(hex), "2001:db8:a2:" + std::string(hex)};
        if (geteuid() != 0) {
            why_ = "needs root to add a local route to lo";
            return;
        }
        for (const std::string &n : nets_) {
            std::string cmd = "ip -6 route add local " + n + "::/64 dev lo 2>&1";
            if (std::system(cmd.c_str()) != 0) {
                why_ = "cannot add a local route for " + n + "::/64 to lo";
                return;
            }
            added_.push_back(n);
        }
    }
    ~LocalNetworks() {
        for (const std::string &n : added_) {
            std::string cmd = "ip -6 route del local " + n + "::/64 dev lo";
            if (std::system(cmd.c_str()) != 0)
                fprintf(stderr, "could not remove %s\n", cmd.c_str());
        }
    }
    /** Why the networks are not there; empty when they are. */
    const std::string &why_not() const { return why_; }
    /** Address `host` (1 to ffff) of network `net` (0 or 1). */
    std::string addr(int net, int host) const {
        char hex[8];
        snprintf(hex, sizeof hex, "%x", host);
        return nets_[static_cast<size_t>(net)] + "::" + hex;
    }
    /** The text of network `net`'s addresses before their last 64 bits. */
    std::string net(int net) const { return nets_[static_cast<size_t>(net)] + "::"; }
    /** Network `net` as the daemon names it at 64 bits. */
    std::string prefix(int net) const { return nets_[static_cast<size_t>(net)] + "::/64"; }

  private:
    std::vector<std::string> nets_;
    std::vector<std::string> added_;
    std::string why_;
};

/** A connection from src to port on the daemon's address dst (both IPv6). */
qb::Conn connect6_from(const std::string &src, const std::string &dst, int port) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) return qb::Conn();
    int one = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, src.c_str(), &a.sin6_addr);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, dst.c_str(), &to.sin6_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return qb::Conn();
    }
    return qb::Conn(fd);
}

/** Whether c is a user the daemon serves: a message to itself comes back. */
bool served(qb::Conn &c, const std::string &name) {
    return c.ok() && c.send(qb::user_frame(name, name, "hi")) &&
           c.recv_frame(qbr::WAIT_MS) == qb::delivery_frame("hi");
}

std::string dual_conf(const qbt::Daemon &d, const std::string &extra) {
    return d.default_conf("useraddress ::\nserveraddress ::\n" + extra);
}

TEST(HostilePrefix, OneNetworkSharesMaxperaddress) {
    LocalNetworks nets;
    if (!nets.why_not().empty()) GTEST_SKIP() << nets.why_not();
    const struct {
        int prefix;    // ipv6prefix
        int admitted;  // of ADDRESSES users, one from each address
    } cases[] = {{64, PER_ADDRESS}, {128, ADDRESSES}};
    for (const auto &c : cases) {
        SCOPED_TRACE("ipv6prefix " + std::to_string(c.prefix));
        qbt::Daemon d;
        d.write_conf(dual_conf(d, "maxperaddress " + std::to_string(PER_ADDRESS) + "\nipv6prefix " +
                                      std::to_string(c.prefix) + "\n"));
        ASSERT_TRUE(d.start()) << d.log();
        const std::string to = nets.addr(0, 1);
        std::vector<qb::Conn> users;
        int admitted = 0;
        for (int i = 0; i < ADDRESSES; i++) {
            users.push_back(connect6_from(nets.addr(0, 0x100 + i), to, d.userport));
            admitted += served(users.back(), "u" + std::to_string(i));
        }
        EXPECT_EQ(admitted, c.admitted) << d.log();
        // Another network is another peer.
        qb::Conn other = connect6_from(nets.addr(1, 5), to, d.userport);
        EXPECT_TRUE(served(other, "other")) << d.log();
        if (c.prefix == 64) {
            int named = 0;
            for (const std::string &l : qbt::log_lines(d))
                named += l.find("refused: 3 connections from network " + nets.prefix(0) +
                                " (maxperaddress 3, ipv6prefix 64)") != std::string::npos;
            EXPECT_EQ(named, ADDRESSES - PER_ADDRESS) << d.log();
        }
        EXPECT_EQ(d.stop(), 0);
    }
}

TEST(HostilePrefix, GuessesFromOneNetworkLockItAllOut) {
    LocalNetworks nets;
    if (!nets.why_not().empty()) GTEST_SKIP() << nets.why_not();
    qbt::Daemon d;
    d.write_conf(dual_conf(d, ""));
    ASSERT_TRUE(d.start()) << d.log();
    const std::string to = nets.addr(0, 1);
    // Eleven refused LOGINs at once, each from an address of its own.
    std::vector<qb::Conn> guessers;
    for (int i = 0; i < 11; i++) {
        guessers.push_back(connect6_from(nets.addr(0, 0x200 + i), to, d.serverport));
        ASSERT_TRUE(guessers.back().ok()) << i;
        guessers.back().send(
            qb::server_frame("g", qb::timestamp(), "LOGIN", "guess" + std::to_string(i)));
    }
    for (qb::Conn &g : guessers) EXPECT_TRUE(g.wait_closed(qbr::WAIT_MS));
    EXPECT_EQ(qbt::line_count(d, "WARN: More than 10 invalid passwords from " + nets.prefix(0) +
                                     " in 60 s: its server port connections are refused for 60 s"),
              1)
        << d.log();
    // A twelfth address of the network is refused even the right password;
    // the other network logs in.
    qb::Conn late = connect6_from(nets.addr(0, 0x300), to, d.serverport);
    late.send(qb::server_frame("ctl", qb::timestamp(), "LOGIN", d.password) +
              qb::server_frame("ctl", qb::timestamp(), "CLIST", ""));
    EXPECT_FALSE(late.recv_frame(qbr::WAIT_MS).has_value());
    EXPECT_TRUE(late.closed());
    qb::Conn admin = connect6_from(nets.addr(1, 0x300), to, d.serverport);
    admin.send(qb::server_frame("ctl", qb::timestamp(), "LOGIN", d.password) +
               qb::server_frame("ctl", qb::timestamp(), "CLIST", ""));
    EXPECT_TRUE(admin.recv_frame(qbr::WAIT_MS).has_value()) << d.log();
    EXPECT_EQ(d.stop(), 0);
}

TEST(HostilePrefix, BannedPrefixesRefuseEveryAddressInsideOnEveryPort) {
    LocalNetworks nets;
    if (!nets.why_not().empty()) GTEST_SKIP() << nets.why_not();
    qbt::Daemon d;
    qbt::write_file(d.ban_path(), "192.0.2.1\n" + nets.prefix(0) + "\n127.0.9.0/24\n");
    d.write_conf(dual_conf(d, ""));
    ASSERT_TRUE(d.start()) << d.log();
    EXPECT_NE(qbt::line_at(d, "INFO: Ban list " + d.ban_path() + " loaded: 3 addresses"), -1)
        << d.log();
    const std::string to = nets.addr(1, 1);
    // Many addresses of the banned network, on both ports: every one is
    // closed, and their lines are limited as one address's.
    constexpr int TRIES = 60;
    for (int i = 0; i < TRIES; i++) {
        int port = i % 2 ? d.serverport : d.userport;
        qb::Conn c = connect6_from(nets.addr(0, 0x400 + i), to, port);
        ASSERT_TRUE(c.ok()) << i;
        EXPECT_TRUE(c.wait_closed(qbr::WAIT_MS)) << i;
    }
    for (const char *src : {"127.0.9.1", "127.0.9.254"}) {
        qb::Conn c = qbt::connect_from(src, d.userport);
        EXPECT_TRUE(c.wait_closed(qbr::WAIT_MS)) << src;
    }
    qb::Conn near = connect6_from(nets.addr(1, 7), to, d.userport);
    EXPECT_TRUE(served(near, "near")) << d.log();
    qb::Conn near4 = qbt::connect_from("127.0.10.1", d.userport);
    EXPECT_TRUE(served(near4, "near4")) << d.log();
    int written = 0;
    for (const std::string &l : qbt::log_lines(d))
        written += l.rfind("INFO: Address " + nets.net(0), 0) == 0 &&
                   l.find(" is in banlist. Access Denied") != std::string::npos;
    EXPECT_GE(written, 1);
    EXPECT_LE(written, 2 * LOG_LINES_PER_SECOND) << d.log();
    EXPECT_EQ(d.stop(), 0);
    // The rest are counted under the network, written at the close.
    EXPECT_NE(d.log().find(" more 'banned' lines from " + nets.prefix(0) + " not written"),
              std::string::npos)
        << d.log();
}

}  // namespace
