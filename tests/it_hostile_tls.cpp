// Hostile peers on the TLS ports: a crowd that opens connections and never
// finishes a handshake, some silent, some trickling a hello a byte at a time
// (a slow loris of the handshake). Each is closed when its handshake time is
// up, however it trickles; meanwhile plain and TLS users are served, the
// daemon does not spin, and every descriptor comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "it_hostile.h"
#include "it_lines.h"
#include "it_tls.h"

namespace {

/** Peers of each kind, and the handshake limit in seconds. */
constexpr int SILENT_PEERS = 30;
constexpr int TRICKLING_PEERS = 20;
constexpr int LIMIT_S = 2;
/** Pause between two trickled bytes, in milliseconds. */
constexpr int TRICKLE_MS = 200;
/** Daemon CPU allowed while the crowd stalls, in clock ticks: generous for
 *  sanitizer builds on two cores, far below one that spins. */
constexpr long STALL_CPU_TICKS_MAX = 150;

TEST(HostileTls, HandshakesThatStallOrTrickleCloseAtTheLimitAndHoldNothing) {
    qbt::TlsDaemon t;
    ASSERT_TRUE(t.start("tlshandshaketimeout " + std::to_string(LIMIT_S) + "\n")) << t.d.log();
    const int fds_before = qbt::proc_fd_count(t.d.pid());
    const long cpu_before = qbt::proc_cpu_ticks(t.d.pid());
    auto started = std::chrono::steady_clock::now();

    std::vector<qb::Conn> silent(SILENT_PEERS), trickling(TRICKLING_PEERS);
    for (qb::Conn &c : silent) ASSERT_TRUE(c.open("127.0.0.1", t.tlsuserport));
    for (qb::Conn &c : trickling) ASSERT_TRUE(c.open("127.0.0.1", t.tlsserverport));

    // The start of a hello whose record claims 512 bytes: the handshake
    // waits for the rest, which comes one byte at a time.
    const std::string hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    std::string err;
    qb::Conn tina = t.conn(t.tlsuserport, t.client(), &err);
    ASSERT_TRUE(tina.ok()) << err;
    qbt::sign_on(tina, "tina");
    int open_trickles = TRICKLING_PEERS;
    for (size_t i = 0; open_trickles > 0 && i < hello.size() * 4; i++) {
        open_trickles = 0;
        for (qb::Conn &c : trickling) {
            if (c.closed()) continue;
            c.send(hello.substr(i % hello.size(), 1));
            if (!c.wait_closed(0)) open_trickles++;
        }
        // Served all the while: a TLS user and fresh plain users.
        ASSERT_TRUE(tina.send(qb::user_frame("tina", "tina", "still here")));
        EXPECT_EQ(tina.recv_frame(5000), qb::delivery_frame("still here"));
        std::this_thread::sleep_for(std::chrono::milliseconds(TRICKLE_MS));
    }
    EXPECT_EQ(open_trickles, 0) << "tricklers kept their handshakes open";
    for (qb::Conn &c : silent) EXPECT_TRUE(c.wait_closed(5000));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(took, LIMIT_S + 5.0);
    EXPECT_TRUE(qbh::relays(t.d));

    EXPECT_LT(qbt::proc_cpu_ticks(t.d.pid()) - cpu_before, STALL_CPU_TICKS_MAX);
    tina.close();
    for (int i = 0; i < 500 && qbt::proc_fd_count(t.d.pid()) > fds_before; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(qbt::proc_fd_count(t.d.pid()), fds_before);
    EXPECT_EQ(t.d.stop(), 0);
    // One address: the first lines of a second are written, the rest are
    // counted in summaries, all of which are in the log once it has closed.
    const std::string closed =
        "INFO: Close unidentified connection (reason: tls handshake timeout)";
    EXPECT_EQ(qbt::limited_count(t.d, closed, "close"), SILENT_PEERS + TRICKLING_PEERS)
        << t.d.log();
    int timed_out = 0;
    for (const std::string &l : qbt::log_lines(t.d))
        timed_out +=
            l.find("timed out after " + std::to_string(LIMIT_S) + " s") != std::string::npos;
    EXPECT_GE(timed_out, 1);
    EXPECT_EQ(timed_out + qbt::limited_count(t.d, "", "tls handshake"),
              SILENT_PEERS + TRICKLING_PEERS);
}

}  // namespace

namespace {

TEST(HostileTls, BytesThatAreNoRecordCloseTheConnectionWithALineNamingIt) {
    qbt::TlsDaemon t;
    ASSERT_TRUE(t.start()) << t.d.log();
    std::string err;
    qb::Conn tina = t.conn(t.tlsuserport, t.client(), &err);
    ASSERT_TRUE(tina.ok()) << err;
    qbt::sign_on(tina, "tina");
    // Plain bytes where the next TLS record should start, straight onto the
    // socket under the session.
    ASSERT_TRUE(qb::send_all(tina.fd(), std::string(64, 'x')));
    EXPECT_TRUE(tina.wait_closed(5000));
    EXPECT_TRUE(t.d.wait_log("ERROR: Can't read client socket of tina: ")) << t.d.log();
    EXPECT_TRUE(qbh::relays(t.d));
    EXPECT_EQ(t.d.stop(), 0);
}

}  // namespace
