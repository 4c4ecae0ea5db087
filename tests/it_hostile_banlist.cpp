// it_hostile_banlist.cpp: a ban list of a million lines and a burst of
// connections. The list is read once, so admission does not read the file
// for each peer: the burst is served at the rate a daemon without a ban list
// has (both figures are printed), the daemon's processor time per admission
// stays small, and a listed peer is still refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "it_hostile.h"
#include "it_lines.h"

namespace {

/** Lines of the big ban list. */
constexpr int BAN_LINES = 1000000;
/** Connections in one burst. */
constexpr int BURST = 300;
/** Processor time the daemon may take per admission of the burst, in clock
 *  ticks times this divisor: 1/50 s, several times what a sanitizer build
 *  needs for a thread and an echo, and a fraction of one read of the list. */
constexpr long TICKS_DIVISOR = 50;
/** Longest wait for the daemon to start and read a big list, in ms. */
constexpr int START_MS = 60000;

struct burst_figure {
    double per_second = 0;
    long ticks = 0;
    int served = 0;
};

/** Connects BURST users at once, then has each echo one message to itself. */
burst_figure burst(const qbt::Daemon &d) {
    burst_figure f;
    long t0 = qbt::proc_cpu_ticks(d.pid());
    auto start = std::chrono::steady_clock::now();
    std::vector<qb::Conn> conns;
    for (int i = 0; i < BURST; i++) conns.push_back(d.user_conn());
    for (int i = 0; i < BURST; i++) {
        std::string name = "b" + std::to_string(i);
        conns[static_cast<size_t>(i)].send(qb::user_frame(name, name, "hi"));
    }
    for (qb::Conn &c : conns)
        f.served += c.recv_frame(qbr::WAIT_MS * 4) == qb::delivery_frame("hi");
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    f.per_second = BURST / took.count();
    f.ticks = qbt::proc_cpu_ticks(d.pid()) - t0;
    return f;
}

}  // namespace

TEST(HostileBanlist, AMillionLinesDoNotSlowAdmission) {
    qbt::raise_fd_limit();
    burst_figure plain;
    {
        qbt::Daemon d;
        d.write_conf(qbt::conf_without_banlist(d));
        ASSERT_TRUE(d.start());
        plain = burst(d);
        EXPECT_EQ(plain.served, BURST);
        EXPECT_EQ(d.stop(), 0);
    }

    qbt::Daemon d;
    std::string list;
    list.reserve(static_cast<size_t>(BAN_LINES) * 14);
    for (int i = 0; i < BAN_LINES - 1; i++) {
        list += "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) +
                "." + std::to_string(i & 255) + "\n";
    }
    list += "127.0.0.66\n";
    qbt::write_file(d.ban_path(), list);
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start(START_MS)) << d.log();
    ASSERT_NE(qbt::wait_line(d, "INFO: Ban list " + d.ban_path() +
                                    " loaded: " + std::to_string(BAN_LINES) + " addresses"),
              -1)
        << d.log().substr(0, 2000);
    long rss = qbt::proc_rss_kb(d.pid());
    burst_figure big = burst(d);
    printf(
        "[ figure ] burst of %d connections: %.0f/s without a ban list (%ld ticks), %.0f/s "
        "with %d lines (%ld ticks); daemon RSS with the list %ld kB\n",
        BURST, plain.per_second, plain.ticks, big.per_second, BAN_LINES, big.ticks, rss);
    EXPECT_EQ(big.served, BURST);
    EXPECT_LE(big.ticks, BURST * sysconf(_SC_CLK_TCK) / TICKS_DIVISOR);

    qb::Conn banned = qbt::connect_from("127.0.0.66", d.userport);
    EXPECT_TRUE(banned.wait_closed(qbr::WAIT_MS));
    EXPECT_NE(qbt::wait_line(d, "INFO: Address 127.0.0.66 is in banlist. Access Denied"), -1);
    EXPECT_EQ(d.stop(), 0);
}
