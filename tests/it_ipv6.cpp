// Listen addresses and IPv6: each port binds the address its option names,
// "::" takes both families, peers are logged as a.b.c.d:port or [v6]:port,
// an IPv4 peer on an IPv6 socket is shown, listed and banned as IPv4, the ban
// list compares IPv6 addresses after parsing, and quelbyctl reaches [::1].
#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "it_ctl_proc.h"
#include "it_lines.h"
#include "query_reply.h"

using qbq::ask;
using qbq::WAIT_MS;
using qbt::Daemon;

namespace {

/** A connection to [::1]:port; its local port in *srcport. */
qb::Conn connect6(int port, int *srcport = nullptr) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(static_cast<uint16_t>(port));
    to.sin6_addr = in6addr_loopback;
    if (fd == -1 || connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        if (fd != -1) close(fd);
        return qb::Conn();
    }
    if (srcport) {
        sockaddr_in6 me{};
        socklen_t len = sizeof me;
        getsockname(fd, reinterpret_cast<sockaddr *>(&me), &len);
        *srcport = ntohs(me.sin6_port);
    }
    return qb::Conn(fd);
}

/** A user on c named by a message to itself, which comes back. */
bool name_user(qb::Conn &c, const std::string &name) {
    return c.send(qb::user_frame(name, name, "hi")) &&
           c.recv_frame(WAIT_MS) == qb::delivery_frame("hi");
}

std::string with(const Daemon &d, const std::string &extra) { return d.default_conf(extra); }

}  // namespace

TEST(Ipv6, PortsBoundToLoopbackV6ServeOnlyThere) {
    Daemon d;
    d.write_conf(with(d, "useraddress ::1\nserveraddress ::1\n"));
    ASSERT_TRUE(d.start()) << d.log();
    EXPECT_NE(qbt::line_at(d, "Listening for users: [::1]:" + std::to_string(d.userport)), -1)
        << d.log();
    EXPECT_NE(qbt::line_at(d, "Listening for servers: [::1]:" + std::to_string(d.serverport)), -1);

    // Not on IPv4.
    qb::Conn v4;
    EXPECT_FALSE(v4.open("127.0.0.1", d.userport));

    int port = 0;
    qb::Conn ann = connect6(d.userport, &port);
    ASSERT_TRUE(ann.ok());
    ASSERT_TRUE(name_user(ann, "ann"));
    EXPECT_NE(qbt::line_at(d, qbt::admitted_line(1, "[::1]", port)), -1) << d.log();

    // The administrative peer over IPv6 lists ann with her IPv6 address.
    qb::Conn admin = connect6(d.serverport);
    ASSERT_TRUE(admin.send(qb::server_frame(qbq::ADMIN, qb::timestamp(), "LOGIN", d.password)));
    EXPECT_EQ(ask(d, admin, "CLIST"), "ann ::1 0\n");

    // A message between two IPv6 users.
    qb::Conn bob = connect6(d.userport);
    ASSERT_TRUE(name_user(bob, "bob"));
    ASSERT_TRUE(ann.send(qb::user_frame("ann", "bob", "over v6")));
    EXPECT_EQ(bob.recv_frame(WAIT_MS), qb::delivery_frame("over v6"));
    EXPECT_EQ(d.stop(), 0);
}

TEST(Ipv6, BothFamiliesOnAnyAddressWithV4PeersAsV4) {
    Daemon d;
    d.write_conf(with(d, "useraddress ::\n"));
    ASSERT_TRUE(d.start()) << d.log();
    EXPECT_NE(qbt::line_at(d, "Listening for users: [::]:" + std::to_string(d.userport)), -1)
        << d.log();
    // The server port keeps its default.
    EXPECT_NE(qbt::line_at(d, "Listening for servers: 0.0.0.0:" + std::to_string(d.serverport)),
              -1);

    int p4 = 0, p6 = 0;
    qb::Conn four = qbt::connect_from("127.0.0.1", d.userport, &p4);
    ASSERT_TRUE(four.ok());
    ASSERT_TRUE(name_user(four, "four"));
    qb::Conn six = connect6(d.userport, &p6);
    ASSERT_TRUE(six.ok());
    ASSERT_TRUE(name_user(six, "six"));
    // The IPv4 peer reached an IPv6 socket, and is shown as the IPv4 peer it is.
    EXPECT_NE(qbt::line_at(d, qbt::admitted_line(1, "127.0.0.1", p4)), -1) << d.log();
    EXPECT_NE(qbt::line_at(d, qbt::admitted_line(1, "[::1]", p6)), -1) << d.log();
    qb::Conn admin = d.login(qbq::ADMIN);
    EXPECT_EQ(ask(d, admin, "CLIST"), "six ::1 0\nfour 127.0.0.1 0\n");

    ASSERT_TRUE(four.send(qb::user_frame("four", "six", "across")));
    EXPECT_EQ(six.recv_frame(WAIT_MS), qb::delivery_frame("across"));
    EXPECT_EQ(d.stop(), 0);
}

TEST(Ipv6, BanListComparesAddressesAfterParsing) {
    Daemon d;
    // ::1 written long, and the IPv4 loopback: both peers of the "::" socket
    // are refused, the IPv4 one by its IPv4 line.
    qbt::write_file(d.ban_path(), "0:0:0:0:0:0:0:1\n127.0.0.1\n");
    d.write_conf(with(d, "useraddress ::\n"));
    ASSERT_TRUE(d.start()) << d.log();

    int p6 = 0, p4 = 0;
    qb::Conn six = connect6(d.userport, &p6);
    ASSERT_TRUE(six.ok());
    EXPECT_TRUE(six.wait_closed(WAIT_MS));
    EXPECT_NE(qbt::wait_line(d, "INFO: Address ::1 is in banlist. Access Denied"), -1) << d.log();
    qb::Conn four = qbt::connect_from("127.0.0.1", d.userport, &p4);
    ASSERT_TRUE(four.ok());
    EXPECT_TRUE(four.wait_closed(WAIT_MS));
    EXPECT_NE(qbt::wait_line(d, "INFO: Address 127.0.0.1 is in banlist. Access Denied"), -1)
        << d.log();
    // Another loopback address of IPv4 is not banned.
    qb::Conn other = qbt::connect_from("127.0.0.2", d.userport);
    ASSERT_TRUE(other.ok());
    EXPECT_TRUE(name_user(other, "other"));
    EXPECT_EQ(d.stop(), 0);
}

TEST(Ipv6, QuelbyctlReachesBracketedAddresses) {
    Daemon d;
    d.write_conf(with(d, "useraddress ::1\nserveraddress ::1\n"));
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn ann = connect6(d.userport);
    ASSERT_TRUE(name_user(ann, "ann"));
    {
        ctlt::Ctl c({"clist", "--host", "::1", "--port", std::to_string(d.serverport)},
                    {{"QUELBY_PASSWORD", d.password}});
        EXPECT_EQ(c.wait(), 0) << c.err;
        EXPECT_EQ(c.out, "ann ::1 0\n");
    }
    {
        ctlt::Ctl c({"send", "--host", "::1", "--port", std::to_string(d.userport), "--from", "zed",
                     "--to", "ann", "hello"});
        EXPECT_EQ(c.wait(), 0) << c.err;
        EXPECT_EQ(ann.recv_frame(WAIT_MS), qb::delivery_frame("hello"));
    }
    // IPv6 bans: any text form in, one form in the list, one entry.
    auto ban = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "ban");
        args.insert(args.end(), {"--host", "::1", "--port", std::to_string(d.serverport)});
        ctlt::Ctl c(args, {{"QUELBY_PASSWORD", d.password}});
        int st = c.wait();
        return std::make_pair(st, c.out + c.err);
    };
    EXPECT_EQ(ban({"add", "2001:0db8:0:0::1"}).first, 0);
    auto again = ban({"add", "2001:db8::1"});
    EXPECT_EQ(again.first, 0);
    EXPECT_NE(again.second.find("already in the ban list"), std::string::npos) << again.second;
    EXPECT_EQ(qbt::read_file(d.ban_path()), "2001:db8::1\n");
    EXPECT_EQ(ban({"del", "2001:DB8::0:1"}).first, 0);
    EXPECT_EQ(qbt::read_file(d.ban_path()), "");
    EXPECT_EQ(ban({"add", "2001:db8::zz"}).first, 2);

    // A link side is written [ADDRESS]:PORT; an unbracketed IPv6 address is
    // refused with a word on how to write it.
    {
        ctlt::Ctl c({"link", "::1:" + std::to_string(d.serverport),
                     "[::1]:" + std::to_string(d.serverport), "--name", "l"},
                    {{"QUELBY_PASSWORD", d.password}});
        EXPECT_EQ(c.wait(), 2);
        EXPECT_NE(c.err.find("[ADDRESS]:PORT"), std::string::npos) << c.err;
    }
    EXPECT_EQ(d.stop(), 0);
}

TEST(Ipv6, AnAddressThatIsNoneIsRefusedAtStart) {
    Daemon d;
    d.write_conf(with(d, "useraddress localhost\n"));
    EXPECT_EQ(d.start_expect_exit(), 1);
}

TEST(Ipv6, ALinkJoinsTwoDaemonsOverIpv6) {
    Daemon a, b;
    a.name = "alpha";
    b.name = "beta";
    a.write_conf(a.default_conf("serveraddress ::1\n"));
    b.write_conf(b.default_conf("serveraddress ::\n"));
    ASSERT_TRUE(a.start()) << a.log();
    ASSERT_TRUE(b.start()) << b.log();
    ctlt::Ctl link({"link", "[::1]:" + std::to_string(a.serverport),
                    "[::1]:" + std::to_string(b.serverport), "--name", "v6link"},
                   {{"QUELBY_PASSWORD", a.password}});
    ASSERT_TRUE(a.wait_log("INFO: Server information discovered: v6link")) << a.log() << link.err;
    ASSERT_TRUE(b.wait_log("INFO: Server information discovered: v6link")) << b.log() << link.err;
    ASSERT_TRUE(link.wait_err("logged in to [::1]:" + std::to_string(b.serverport))) << link.err;
    // The users are on IPv4; their message crosses the link over IPv6.
    qb::Conn ann = qbt::connect_from("127.0.0.1", a.userport);
    qb::Conn bob = qbt::connect_from("127.0.0.1", b.userport);
    ASSERT_TRUE(name_user(ann, "ann"));
    ASSERT_TRUE(name_user(bob, "bob"));
    ASSERT_TRUE(ann.send(qb::user_frame("ann", "bob", "across v6")));
    EXPECT_EQ(bob.recv_frame(WAIT_MS), qb::delivery_frame("across v6"));
    EXPECT_EQ(link.stop(SIGTERM), 0) << link.err;
    EXPECT_EQ(a.stop(), 0);
    EXPECT_EQ(b.stop(), 0);
}
