// it_hostile_sinks.cpp: a thousand users that never read while another
// broadcasts cannot grow the daemon past its budget of queued bytes
// (maxtotalsendqueue) nor push the host's TCP memory into pressure: each
// socket's send buffer is fixed, and beyond the budget the largest queues
// are closed first, as slow consumers. The sender stays.
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "it_hostile.h"
#include "it_lines.h"

namespace {

constexpr int SINKS = 1000;
/** The budget and the send buffer the test gives the daemon, in bytes. */
constexpr long BUDGET = 32L << 20;
constexpr int SEND_BUFFER = 65536;
/** Broadcasts of TEXT bytes: well past what the budget and the kernel
 *  buffers of the sinks hold together. */
constexpr int BROADCASTS = 160;
constexpr int TEXT = 7000;
/** Slack on the daemon's resident memory beyond the budget: blocks not yet
 *  filled, thread stacks touched by a thousand threads, the allocator. */
constexpr long SLACK_KB = 96 * 1024;
/** What a sanitizer multiplies the daemon's growth by, measured in this
 *  test against a plain build of the same code. Under ThreadSanitizer every
 *  byte of heap has shadow cells beside it, and blocks that one connection's
 *  thread allocated and another's freed wait in the freeing thread's cache:
 *  a 32 MiB budget grew the daemon by 43 MB plain and 460 MB under it, with
 *  no budget by 1.0 GB plain and 6.2 GB under it. So the factor keeps the
 *  bound well above what the budget costs and far below what a daemon that
 *  held every queue up to maxsendqueue would take. AddressSanitizer holds
 *  freed memory in quarantine for a while, a fixed amount beyond the rest. */
#if defined(__SANITIZE_THREAD__)
constexpr long SANITIZER_FACTOR = 8;
#else
constexpr long SANITIZER_FACTOR = 1;
#endif
#if defined(__SANITIZE_ADDRESS__)
constexpr long SANITIZER_KB = 512 * 1024;
#else
constexpr long SANITIZER_KB = 0;
#endif
/** How long a thousand connection threads may take to start and name
 *  themselves: seconds under a sanitizer on a busy two-core machine. */
constexpr int NAMING_WAIT_MS = 60000;
/** Time between two looks at the daemon's memory and the host's. */
constexpr int SAMPLE_MS = 5;
/** Looks at most: the flood is over in seconds, the bound keeps the loop
 *  finite should the marker never come. */
constexpr int SAMPLES_MAX = 120000;

/** The TCP line of /proc/net/sockstat: memory in pages. */
long tcp_mem_pages() {
    std::ifstream f("/proc/net/sockstat");
    std::string word;
    while (f >> word) {
        if (word != "TCP:") continue;
        std::string key;
        long value;
        while (f >> key >> value)
            if (key == "mem") return value;
    }
    return -1;
}

/** The pressure threshold of the host's TCP memory, in pages. */
long tcp_pressure_pages() {
    std::ifstream f("/proc/sys/net/ipv4/tcp_mem");
    long low = -1, pressure = -1;
    f >> low >> pressure;
    return pressure;
}

/** Starts pid's peak resident memory afresh at what it holds now. Where
 *  that is not allowed, the peak keeps counting from the start, which is
 *  never less than the peak during the flood: the bound only gets stricter. */
void reset_peak_rss(pid_t pid) {
    qbt::write_file("/proc/" + std::to_string(pid) + "/clear_refs", "5");
}

/** A user connection with a small receive buffer that names itself and
 *  then reads nothing. */
qb::Conn sink(const qbt::Daemon &d, int i) {
    qb::Conn c = qbr::small_window_conn(d.userport);
    if (!c.ok()) return c;
    // Named by a frame to itself, so that nothing goes to the servers.
    const std::string name = "sink" + std::to_string(i);
    c.send(qb::user_frame(name, name, ""));
    return c;
}

TEST(HostileSinks, AThousandSinksStayWithinTheBudget) {
    qbt::raise_fd_limit();
    qbt::Daemon d;
    d.write_conf(qbt::conf_without_banlist(d, "maxtotalsendqueue " + std::to_string(BUDGET) +
                                                  "\nsendbuffer " + std::to_string(SEND_BUFFER) +
                                                  "\n"));
    ASSERT_TRUE(d.start());
    qb::Conn admin = qbr::peer(d, "ctl");
    std::vector<qb::Conn> sinks;
    for (int i = 0; i < SINKS; i++) {
        sinks.push_back(sink(d, i));
        ASSERT_TRUE(sinks.back().ok()) << i;
    }
    // Each sink's thread names it in its own time; under a sanitizer that
    // takes seconds for a thousand, and the sender's naming line waits
    // behind theirs.
    int named = 0;
    for (int waited = 0; waited < NAMING_WAIT_MS; waited += 20) {
        named = d.log_count("INFO: User information discovered: sink");
        if (named >= SINKS) break;
        usleep(20 * 1000);
    }
    ASSERT_EQ(named, SINKS);
    qb::Conn sender = qbr::named_user(d, "flood");
    ASSERT_EQ(qbh::wait_listed(admin, SINKS + 1), SINKS + 1);
    // A server that does not read would get the broadcasts too.
    admin.close();
    const long rss_before = qbt::proc_rss_kb(d.pid());
    const long tcp_before = tcp_mem_pages();
    reset_peak_rss(d.pid());

    // The sender reads what comes back to it, so it is never a slow one.
    // The daemon works through the broadcasts long after the sender has
    // written them, so the host's TCP memory is looked at until the marker
    // has come back; the daemon's own peak is kept by the kernel.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        for (int i = 0; i < 100000 && !stop; i++) sender.recv_frame(50);
    });
    std::atomic<bool> flood_over{false};
    std::atomic<long> peak_tcp{tcp_before};
    std::thread sampler([&] {
        for (int i = 0; i < SAMPLES_MAX && !flood_over; i++) {
            peak_tcp = std::max(peak_tcp.load(), tcp_mem_pages());
            usleep(SAMPLE_MS * 1000);
        }
    });
    const std::string text(TEXT, 'x');
    for (int i = 0; i < BROADCASTS; i++) {
        EXPECT_TRUE(sender.send(qb::user_frame("flood", "*", text))) << i;
    }
    // The daemon has handled every broadcast once the sender's own marker
    // comes back.
    stop = true;
    reader.join();
    sender.send(qb::user_frame("flood", "flood", "marker"));
    bool marker = false;
    for (int i = 0; i < 2000 && !marker; i++) {
        auto f = sender.recv_frame(qbr::WAIT_MS);
        if (!f) break;
        marker = *f == qb::delivery_frame("marker");
    }
    flood_over = true;
    sampler.join();
    EXPECT_TRUE(marker);
    const long peak_rss = std::max(qbt::proc_status_kb(d.pid(), "VmHWM"), rss_before);
    const long pressure = tcp_pressure_pages();
    const int slow = d.log_count("(reason: slow consumer)");
    printf(
        "daemon RSS %ld kB before, %ld kB at most; host TCP memory %ld pages before, %ld at "
        "most (pressure at %ld); %d sinks closed as slow consumers\n",
        rss_before, peak_rss, tcp_before, peak_tcp.load(), pressure, slow);
    EXPECT_LE(peak_rss - rss_before, (BUDGET / 1024 + SLACK_KB) * SANITIZER_FACTOR + SANITIZER_KB);
    if (pressure > 0) {
        EXPECT_LT(peak_tcp.load(), pressure);
    }
    EXPECT_GE(slow, 1) << d.log();
    EXPECT_FALSE(sender.closed()) << [&] {
        std::string out;
        for (const std::string &l : qbt::log_lines(d))
            if (l.find("flood") != std::string::npos || l.rfind("WARN", 0) == 0) out += l + "\n";
        return out.substr(0, 4000);
    }();
    EXPECT_EQ(d.log_count("Close connection for flood"), 0);
    sinks.clear();
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace
