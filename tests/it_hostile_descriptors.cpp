// it_hostile_descriptors.cpp: a daemon that runs out of descriptors. A
// failed accept is logged, the port rests without spinning and without a
// flood of lines, and the waiting peers are served once descriptors are
// free; the ban list check needs no descriptor of its own, and a ban list
// that cannot be read again leaves the last one read in force.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "it_hostile.h"
#include "it_lines.h"

namespace {

/** Seconds over which the processor time and the lines of a daemon whose
 *  ports rest are read. */
constexpr int REST_SECONDS = 3;

/** The limit that leaves exactly `spare` descriptor numbers free in pid: a
 *  new descriptor takes the lowest free number, and the limit bounds the
 *  numbers, not their count. */
rlim_t limit_leaving(pid_t pid, int spare) {
    std::set<int> open = qbt::proc_fd_numbers(pid);
    int n = 0;
    for (;; n++) {
        if (!open.count(n) && spare-- == 0) return static_cast<rlim_t>(n);
    }
}

/** Sets the soft descriptor limit of the running daemon, and with hard_too
 *  the hard one as well; the daemon raises its soft limit to the hard one
 *  only at start, so it stays. */
bool set_limit(pid_t pid, rlim_t n, bool hard_too = false) {
    struct rlimit rl;
    if (prlimit(pid, RLIMIT_NOFILE, nullptr, &rl) != 0 || n > rl.rlim_max) return false;
    rl.rlim_cur = n;
    if (hard_too) rl.rlim_max = n;
    return prlimit(pid, RLIMIT_NOFILE, &rl, nullptr) == 0;
}

/** The line of a failed accept on the port of the given kind (0 servers,
 *  1 users). */
std::string accept_failed(int kind) {
    return "ERROR: Can't accept client connection (" + std::to_string(kind) +
           "): Too many open files";
}

/** A peer from addr is refused by the ban list: closed, with the line. */
::testing::AssertionResult refused(const qbt::Daemon &d, const std::string &addr) {
    size_t from = d.log().size();
    qb::Conn banned = qbt::connect_from(addr, d.userport);
    if (!banned.ok()) return ::testing::AssertionFailure() << "no connection from " << addr;
    if (!banned.wait_closed(qbr::WAIT_MS))
        return ::testing::AssertionFailure() << addr << " was not closed";
    if (!d.wait_log("INFO: Address " + addr + " is in banlist. Access Denied", qbr::WAIT_MS, from))
        return ::testing::AssertionFailure() << "no refusal line for " << addr << "\n" << d.log();
    return ::testing::AssertionSuccess();
}

TEST(HostileDescriptors, ExhaustionAtAcceptRestsAndServesAgain) {
    struct Case {
        const char *what;
        bool banlist;     // with a ban list file, checked at every admission
        bool hard_too;    // the hard limit lowered as well as the soft one
        bool server_too;  // a server port peer waits as well as a user
        bool free_all;    // every holder leaves, or only one
    };
    const Case cases[] = {
        {"user port, no ban list", false, false, false, true},
        {"user port with a ban list", true, false, false, true},
        {"user port, hard limit too, one holder leaves", false, true, false, false},
        {"both ports in turns", false, false, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qbt::Daemon d;
        // Its holders share one name.
        d.write_conf(c.banlist ? d.default_conf("uniquenames 0\n")
                               : qbt::conf_without_banlist(d, "uniquenames 0\n"));
        ASSERT_TRUE(d.start());
        // Two served users take every descriptor left.
        constexpr int HOLDERS = 2;
        ASSERT_TRUE(set_limit(
            d.pid(), limit_leaving(d.pid(), HOLDERS * qbt::DAEMON_DESCRIPTORS_PER_CONNECTION),
            c.hard_too));
        std::vector<qb::Conn> held;
        for (int i = 0; i < HOLDERS; i++) held.push_back(qbr::named_user(d, "holder"));

        // The connections are made by the kernel, but the daemon cannot take
        // them. The server peer comes while the user port rests, so that the
        // two ports fail in turns.
        int userport = 0, serverport = 0;
        qb::Conn user = qbt::connect_from("127.0.0.1", d.userport, &userport);
        ASSERT_TRUE(user.ok());
        ASSERT_NE(qbt::wait_line(d, accept_failed(1)), -1) << d.log();
        qb::Conn server;
        if (c.server_too) {
            server = qbt::connect_from("127.0.0.1", d.serverport, &serverport);
            ASSERT_TRUE(server.ok());
            ASSERT_NE(qbt::wait_line(d, accept_failed(0)), -1) << d.log();
        }

        // The ports rest: the main thread sleeps while nothing can be taken,
        // instead of retrying at full speed.
        const int lines_before = d.log_count("ERROR: Can't accept client connection");
        const long before = qbt::proc_cpu_ticks(d.pid());
        usleep(REST_SECONDS * 1000 * 1000);
        const long used = qbt::proc_cpu_ticks(d.pid()) - before;
        const int lines = d.log_count("ERROR: Can't accept client connection") - lines_before;
        const long tck = sysconf(_SC_CLK_TCK);
        const int ports = c.server_too ? 2 : 1;
        printf("%s, resting %d s: %.3f s of processor time, %d accept error lines\n", c.what,
               REST_SECONDS, static_cast<double>(used) / static_cast<double>(tck), lines);
        // Less than 0.05 s a second of rest.
        EXPECT_LT(used, tck * REST_SECONDS / 20);
        // At most one line a second a port, each counting the failures it
        // stands for.
        EXPECT_LE(lines, ports * (REST_SECONDS + 1));
        EXPECT_GE(d.log_count(" more in the last "), 1) << d.log();
        ASSERT_TRUE(d.running());

        // Descriptors free again: the waiting peers are admitted and served.
        if (c.free_all) {
            held.clear();
            ASSERT_EQ(qbt::wait_line_count(d, "INFO: Close connection for holder (reason: no data)",
                                           HOLDERS, qbr::WAIT_MS),
                      HOLDERS);
        } else {
            held.pop_back();
        }
        EXPECT_NE(qbt::wait_line(d, qbt::admitted_line(1, "127.0.0.1", userport)), -1) << d.log();
        if (c.server_too) {
            EXPECT_NE(qbt::wait_line(d, qbt::admitted_line(0, "127.0.0.1", serverport)), -1)
                << d.log();
        }
        user.send(qb::user_frame("late", "late", "in"));
        EXPECT_EQ(qbr::next_frame(user), qb::delivery_frame("in"));
        user.close();
        EXPECT_NE(qbt::wait_line(d, "INFO: Close connection for late (reason: no data)"), -1)
            << d.log();
        if (c.server_too) {
            server.close();
            EXPECT_TRUE(d.wait_log("INFO: Close unidentified connection", qbr::WAIT_MS)) << d.log();
        }
        held.clear();
        EXPECT_TRUE(qbh::relays(d));
        EXPECT_EQ(d.stop(), 0);
    }
}

TEST(HostileDescriptors, TheBanCheckNeedsNoDescriptor) {
    qbt::Daemon d;
    d.write_conf(d.default_conf());
    qbt::write_file(d.ban_path(), "127.0.0.9\n");
    ASSERT_TRUE(d.start()) << d.log();
    // Two served connections, then one number left: the accept takes it, and
    // the check, made in memory, needs no other.
    constexpr int ROOM = 2;
    ASSERT_TRUE(set_limit(
        d.pid(), limit_leaving(d.pid(), ROOM * qbt::DAEMON_DESCRIPTORS_PER_CONNECTION + 1), true));
    std::vector<qb::Conn> served;
    for (int i = 0; i < ROOM; i++) served.push_back(qbr::named_user(d, "u" + std::to_string(i)));

    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        EXPECT_TRUE(refused(d, "127.0.0.9"));
    }
    EXPECT_EQ(qbt::read_file(d.ban_path()), "127.0.0.9\n");  // left as it was
    EXPECT_EQ(d.log_count("ERROR"), 0) << d.log();
    EXPECT_TRUE(d.running());

    // Once descriptors are free again, the next peer is served.
    served.pop_back();
    ASSERT_NE(qbt::wait_line(d, "INFO: Close connection for u1 (reason: no data)"), -1);
    qb::Conn later = d.user_conn();
    later.send(qb::user_frame("later", "later", "in"));
    EXPECT_EQ(qbr::next_frame(later), qb::delivery_frame("in")) << d.log();
    EXPECT_EQ(d.stop(), 0);
}

TEST(HostileDescriptors, NoDescriptorToReloadTheBanListKeepsTheLastList) {
    // Out of descriptors when the ban list changes: the list cannot be read
    // again, so the last one read stays in force and admissions go on.
    qbt::Daemon d;
    d.write_conf(d.default_conf());
    qbt::write_file(d.ban_path(), "127.0.0.9\n");
    ASSERT_TRUE(d.start());
    qb::Conn holder = qbr::named_user(d, "holder");
    ASSERT_TRUE(set_limit(d.pid(), limit_leaving(d.pid(), 0)));
    qbt::write_file(d.ban_path(), "127.0.0.8\n");
    const std::string error = "ERROR: cannot open " + d.ban_path() +
                              ": Too many open files; admissions go on with the last ban list "
                              "read (1 address)";
    ASSERT_NE(qbt::wait_line(d, error), -1) << d.log();
    // One number for the accepted socket: the banned peer is refused by the
    // list in force, the old one.
    ASSERT_TRUE(set_limit(d.pid(), limit_leaving(d.pid(), 1)));
    size_t from = d.log().size();
    EXPECT_TRUE(refused(d, "127.0.0.9"));
    ASSERT_TRUE(d.running());
    // Descriptors again: the watcher reads the new list within a second.
    ASSERT_TRUE(set_limit(d.pid(), limit_leaving(d.pid(), 8)));
    EXPECT_TRUE(
        d.wait_log("INFO: Ban list " + d.ban_path() + " loaded: 1 address", qbr::WAIT_MS, from))
        << d.log();
    EXPECT_TRUE(qbh::relays(d));
    EXPECT_TRUE(refused(d, "127.0.0.8"));
    EXPECT_EQ(qbt::line_count(d, error), 1);
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace
