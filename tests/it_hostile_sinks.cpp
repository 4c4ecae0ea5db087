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
#if defined(__SANITIZE_ADDRESS__)
/** Under AddressSanitizer freed memory is held in quarantine for a while. */
constexpr long SANITIZER_KB = 512 * 1024;
#else
constexpr long SANITIZER_KB = 0;
#endif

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

/** A user connection with a small receive buffer that names itself and
 *  then reads nothing. */
qb::Conn sink(const qbt::Daemon &d, int i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(d.userport));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return qb::Conn();
    }
    qb::Conn c(fd);
    // Named by a frame to itself, so that nothing goes to the servers.
    const std::string name = "sink" + std::to_string(i);
    c.send(qb::user_frame(name, name, ""));
    return c;
}

TEST(HostileSinks, AThousandSinksStayWithinTheBudget) {
    qbh::raise_own_fd_limit();
    qbt::Daemon d;
    d.write_conf(qbt::conf_without_banlist(
        d, "maxtotalsendqueue " + std::to_string(BUDGET) + "\nsendbuffer " +
               std::to_string(SEND_BUFFER) + "\n"));
    ASSERT_TRUE(d.start());
    qb::Conn admin = qbr::peer(d, "ctl");
    std::vector<qb::Conn> sinks;
    for (int i = 0; i < SINKS; i++) {
        sinks.push_back(sink(d, i));
        ASSERT_TRUE(sinks.back().ok()) << i;
    }
    qb::Conn sender = qbr::named_user(d, "flood");
    ASSERT_EQ(qbh::wait_listed(admin, SINKS + 1), SINKS + 1);
    // A server that does not read would get the broadcasts too.
    admin.close();
    const long rss_before = qbh::rss_kb(d.pid());
    const long tcp_before = tcp_mem_pages();

    // The sender reads what comes back to it, so it is never a slow one.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        for (int i = 0; i < 100000 && !stop; i++) sender.recv_frame(50);
    });
    const std::string text(TEXT, 'x');

    long peak_rss = rss_before, peak_tcp = tcp_before;
    for (int i = 0; i < BROADCASTS; i++) {
        ASSERT_TRUE(sender.send(qb::user_frame("flood", "*", text))) << i;
        if (i % 10 == 0) {
            peak_rss = std::max(peak_rss, qbh::rss_kb(d.pid()));
            peak_tcp = std::max(peak_tcp, tcp_mem_pages());
        }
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
    EXPECT_TRUE(marker);
    peak_rss = std::max(peak_rss, qbh::rss_kb(d.pid()));
    peak_tcp = std::max(peak_tcp, tcp_mem_pages());
    const long pressure = tcp_pressure_pages();
    const int slow = d.log_count("(reason: slow consumer)");
    printf("daemon RSS %ld kB before, %ld kB at most; host TCP memory %ld pages before, %ld at "
           "most (pressure at %ld); %d sinks closed as slow consumers\n",
           rss_before, peak_rss, tcp_before, peak_tcp, pressure, slow);
    EXPECT_LE(peak_rss - rss_before, BUDGET / 1024 + SLACK_KB + SANITIZER_KB);
    if (pressure > 0) {
        EXPECT_LT(peak_tcp, pressure);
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
