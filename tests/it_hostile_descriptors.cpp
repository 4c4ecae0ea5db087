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
    std::set<int> open = qbh::fd_numbers(pid);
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
    // A served user takes two descriptors: its socket and its wake-up.
    ASSERT_TRUE(set_limit(d.pid(), limit_leaving(d.pid(), spare)));
    std::vector<qb::Conn> held;
    int named = 0;
    for (int i = 0; i < spare / 2; i++) {
        held.push_back(qbr::named_user(d, "holder"));
        named++;
    }
    // The connection is made by the kernel, but the daemon cannot take it.
    qb::Conn pending = d.user_conn();
    ASSERT_TRUE(pending.ok());
    ASSERT_NE(qbt::wait_line(d, ACCEPT_FAILED), -1) << d.log();
    ASSERT_TRUE(d.running());

    // The daemon waits for descriptors instead of retrying at full speed.
    long before = qbh::cpu_ticks(d.pid());
    usleep(1000 * 1000);
    long used = qbh::cpu_ticks(d.pid()) - before;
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
    d.write_conf(qbt::conf_without_banlist(d));
    ASSERT_TRUE(d.start());
    exhaust_and_recover(d, 4);
    EXPECT_EQ(d.stop(), 0);
}

TEST(HostileDescriptors, ExhaustionWithABanListPassesAndServesAgain) {
    // The ban list check opens the file for every admission, so it needs a
    // descriptor of its own too.
    qbt::Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start());
    exhaust_and_recover(d, 4);
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace

namespace {

TEST(HostileDescriptors, NoDescriptorForTheBanListRefusesOnlyThatConnection) {
    // Room for one served user and one more accepted socket: the ban list
    // check of the next connection finds no descriptor to open the file.
    qbt::Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(set_limit(d.pid(), limit_leaving(d.pid(), 3)));
    qb::Conn holder = qbr::named_user(d, "holder");
    qb::Conn refused = d.user_conn();
    ASSERT_TRUE(refused.ok());
    EXPECT_TRUE(refused.wait_closed(qbr::WAIT_MS));
    EXPECT_NE(qbt::wait_line(d, "ERROR (non-fatal): Can't open ban list " + d.ban_path() +
                                    ": Too many open files"),
              -1)
        << d.log();
    ASSERT_TRUE(d.running());
    holder.close();
    ASSERT_TRUE(wait_count(d, CLOSED, 1));
    // Room for two users and their checks again.
    ASSERT_TRUE(set_limit(d.pid(), limit_leaving(d.pid(), 6)));
    EXPECT_TRUE(qbh::relays(d));
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace
