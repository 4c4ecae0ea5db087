// it_hostile_descriptors.cpp: a daemon that runs out of descriptors logs the
// failed accept, goes on without spinning, and serves again once
// descriptors are free.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "it_hostile.h"
#include "it_lines.h"

namespace {

/** The limit that leaves exactly `spare` descriptor numbers free in pid. */
rlim_t limit_leaving(pid_t pid, int spare) {
    std::set<int> open = qbt::proc_fd_numbers(pid);
    int n = 0;
    for (;; n++) {
        if (!open.count(n) && spare-- == 0) return static_cast<rlim_t>(n);
    }
}

/** Sets the soft descriptor limit of the running daemon; the daemon raises
 *  its soft limit to the hard one only at start, so it stays. */
bool set_limit(pid_t pid, rlim_t n) {
    struct rlimit rl;
    if (prlimit(pid, RLIMIT_NOFILE, nullptr, &rl) != 0 || n > rl.rlim_max) return false;
    rl.rlim_cur = n;
    return prlimit(pid, RLIMIT_NOFILE, &rl, nullptr) == 0;
}

/** Waits until the log holds want lines equal to line. */
bool wait_count(const qbt::Daemon &d, const std::string &line, int want) {
    for (int waited = 0; waited < qbr::WAIT_MS; waited += 10) {
        if (qbt::line_count(d, line) >= want) return true;
        usleep(10 * 1000);
    }
    return qbt::line_count(d, line) >= want;
}

const char ACCEPT_FAILED[] = "ERROR: Can't accept client connection (1): Too many open files";
const char CLOSED[] = "INFO: Close connection for holder (reason: no data)";

void exhaust_and_recover(qbt::Daemon &d, int spare) {
    ASSERT_TRUE(set_limit(d.pid(), limit_leaving(d.pid(), spare)));
    std::vector<qb::Conn> held;
    int named = 0;
    for (int i = 0; i < spare / qbt::DAEMON_DESCRIPTORS_PER_CONNECTION; i++) {
        held.push_back(qbr::named_user(d, "holder"));
        named++;
    }
    // The connection is made by the kernel, but the daemon cannot take it.
    qb::Conn pending = d.user_conn();
    ASSERT_TRUE(pending.ok());
    ASSERT_NE(qbt::wait_line(d, ACCEPT_FAILED), -1) << d.log();
    ASSERT_TRUE(d.running());

    // The daemon waits for descriptors instead of retrying at full speed.
    long before = qbt::proc_cpu_ticks(d.pid());
    usleep(1000 * 1000);
    long used = qbt::proc_cpu_ticks(d.pid()) - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "ticks in one second";
    EXPECT_TRUE(d.running());

    // Free descriptors: the pending connection is served.
    size_t from = d.log().size();
    held.clear();
    ASSERT_TRUE(wait_count(d, CLOSED, named));
    pending.send(qb::user_frame("late", qbr::NOBODY, ""));
    EXPECT_TRUE(d.wait_log("INFO: User information discovered: late\n", qbr::WAIT_MS, from))
        << d.log();
    pending.close();
    ASSERT_NE(qbt::wait_line(d, "INFO: Close connection for late (reason: no data)"), -1);
    EXPECT_TRUE(qbh::relays(d));
}

TEST(HostileDescriptors, ExhaustionAtAcceptPassesAndServesAgain) {
    qbt::Daemon d;
    // Its holders share one name.
    d.write_conf(qbt::conf_without_banlist(d, "uniquenames 0\n"));
    ASSERT_TRUE(d.start());
    exhaust_and_recover(d, 4);
    EXPECT_EQ(d.stop(), 0);
}

TEST(HostileDescriptors, ExhaustionWithABanListPassesAndServesAgain) {
    // The ban list check opens the file for every admission, so it needs a
    // descriptor of its own too.
    qbt::Daemon d;
    // Its holders share one name.
    d.write_conf(d.default_conf("uniquenames 0\n"));
    ASSERT_TRUE(d.start());
    exhaust_and_recover(d, 4);
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace

namespace {

TEST(HostileDescriptors, NoDescriptorToReloadTheBanListKeepsTheLastList) {
    // Out of descriptors when the ban list changes: the list cannot be read
    // again, so the last one read stays in force and admissions go on.
    qbt::Daemon d;
    // Its holders share one name.
    d.write_conf(d.default_conf("uniquenames 0\n"));
    qbt::write_file(d.ban_path(), "127.0.0.9\n");
    ASSERT_TRUE(d.start());
    qb::Conn holder = qbr::named_user(d, "holder");
    ASSERT_TRUE(set_limit(d.pid(), limit_leaving(d.pid(), 0)));
    qbt::write_file(d.ban_path(), "127.0.0.8\n");
    const std::string error = "ERROR: cannot open " + d.ban_path() +
                              ": Too many open files; admissions go on with the last ban list "
                              "read (1 addresses)";
    ASSERT_NE(qbt::wait_line(d, error), -1) << d.log();
    // One number for the accepted socket: the banned peer is refused by the
    // list in force, the old one.
    ASSERT_TRUE(set_limit(d.pid(), limit_leaving(d.pid(), 1)));
    size_t from = d.log().size();
    qb::Conn banned = qbt::connect_from("127.0.0.9", d.userport);
    ASSERT_TRUE(banned.ok());
    EXPECT_TRUE(banned.wait_closed(qbr::WAIT_MS));
    EXPECT_TRUE(
        d.wait_log("INFO: Address 127.0.0.9 is in banlist. Access Denied", qbr::WAIT_MS, from))
        << d.log();
    ASSERT_TRUE(d.running());
    // Descriptors again: the watcher reads the new list within a second.
    ASSERT_TRUE(set_limit(d.pid(), limit_leaving(d.pid(), 8)));
    EXPECT_TRUE(
        d.wait_log("INFO: Ban list " + d.ban_path() + " loaded: 1 addresses", qbr::WAIT_MS, from))
        << d.log();
    EXPECT_TRUE(qbh::relays(d));
    qb::Conn now_banned = qbt::connect_from("127.0.0.8", d.userport);
    EXPECT_TRUE(now_banned.wait_closed(qbr::WAIT_MS));
    EXPECT_EQ(qbt::line_count(d, error), 1);
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace

namespace {

/** Seconds over which the processor time of a saturated daemon is read. */
constexpr int SATURATION_SECONDS = 3;

TEST(HostileDescriptors, BothPortsOutOfDescriptorsRestWithoutSpinning) {
    qbt::Daemon d;
    // Its holders share one name.
    d.write_conf(qbt::conf_without_banlist(d, "uniquenames 0\n"));
    ASSERT_TRUE(d.start());
    // Two served users take every descriptor left.
    ASSERT_TRUE(
        set_limit(d.pid(), limit_leaving(d.pid(), 2 * qbt::DAEMON_DESCRIPTORS_PER_CONNECTION)));
    std::vector<qb::Conn> held;
    held.push_back(qbr::named_user(d, "holder"));
    held.push_back(qbr::named_user(d, "holder"));
    int userport = 0, serverport = 0;
    // The second peer comes while the first port rests, so that the two
    // ports fail in turns.
    qb::Conn user = qbt::connect_from("127.0.0.1", d.userport, &userport);
    ASSERT_TRUE(user.ok());
    ASSERT_NE(qbt::wait_line(d, "ERROR: Can't accept client connection (1): Too many open files"),
              -1)
        << d.log();
    qb::Conn server = qbt::connect_from("127.0.0.1", d.serverport, &serverport);
    ASSERT_TRUE(server.ok());
    ASSERT_NE(qbt::wait_line(d, "ERROR: Can't accept client connection (0): Too many open files"),
              -1)
        << d.log();

    // Both ports rest: the main thread sleeps while nothing can be taken.
    const int lines_before = d.log_count("ERROR: Can't accept client connection");
    const long before = qbt::proc_cpu_ticks(d.pid());
    usleep(SATURATION_SECONDS * 1000 * 1000);
    const long used = qbt::proc_cpu_ticks(d.pid()) - before;
    const int lines = d.log_count("ERROR: Can't accept client connection") - lines_before;
    const long tck = sysconf(_SC_CLK_TCK);
    printf("saturated %d s: %.3f s of processor time, %d accept error lines\n", SATURATION_SECONDS,
           static_cast<double>(used) / static_cast<double>(tck), lines);
    // Less than 0.05 s a second of saturation.
    EXPECT_LT(used, tck * SATURATION_SECONDS / 20);
    // At most one line a second a port, each counting the failures it
    // stands for.
    EXPECT_LE(lines, 2 * (SATURATION_SECONDS + 1));
    EXPECT_GE(d.log_count(" more in the last "), 1) << d.log();
    ASSERT_TRUE(d.running());

    // Descriptors released: both waiting peers are served.
    held.clear();
    EXPECT_NE(qbt::wait_line(d, qbt::admitted_line(1, "127.0.0.1", userport)), -1) << d.log();
    EXPECT_NE(qbt::wait_line(d, qbt::admitted_line(0, "127.0.0.1", serverport)), -1) << d.log();
    user.send(qb::user_frame("late", "late", "in"));
    EXPECT_EQ(qbr::next_frame(user), qb::delivery_frame("in"));
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace
