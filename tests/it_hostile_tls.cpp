// Hostile peers on the TLS ports: a crowd that opens connections and never
// finishes a handshake, some silent, some trickling a hello a byte at a time
// (a slow loris of the handshake). Each is closed when its handshake time is
// up, however it trickles; meanwhile plain and TLS users are served, the
// daemon does not spin, and every descriptor comes back. After a burst of
// TLS connections, finished and unfinished, has closed, the memory comes
// back too; and an idle TLS user costs little more than its session.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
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

namespace {

/** The burst of the memory test: users that finish their handshake and
 *  name themselves, and peers that send their first handshake message and
 *  never read the answer. */
constexpr int BURST_USERS = 300;
constexpr int BURST_UNFINISHED = 300;
/** Resident memory the burst must add at its peak, in kB, for the test to
 *  mean anything: far below what 600 TLS connections cost. */
constexpr long BURST_GROWTH_MIN_KB = 3000;
/** How long the memory may take to come back after the last close, in
 *  milliseconds (a loaded machine closes 600 connections slowly, and the
 *  trim waits for a pause in the closing), and the steps of the wait. */
constexpr int RETURN_WAIT_MS = 20000;
/** How far above its level before the burst the daemon may stay: it comes
 *  back to 1.2 to 1.7 times that level on a quiet machine, and somewhat
 *  higher on a busy one, where connections close while others still hold
 *  memory; a daemon that keeps its memory stays at four times or more. */
constexpr double RETURN_FACTOR = 2.5;
constexpr int RETURN_STEP_MS = 100;

/** Idle TLS users of the memory measurement, and the resident memory each
 *  may cost, in kB: a stack page, some 2 kB of the daemon's own records and
 *  some 14 kB of OpenSSL's session come to 21 kB on a quiet machine. The
 *  bound is generous; a session on P-384 keys, or the allocator's
 *  per-thread cache holding what the handshake freed, is over it. */
constexpr int IDLE_TLS_USERS = 300;
constexpr double IDLE_TLS_KB = 25.0;
/** Steps of the wait for the idle connections' memory to settle: each
 *  gives back its stack pages a quarter of a second after its last turn. */
constexpr int IDLE_SETTLE_STEPS = 40;
constexpr int IDLE_SETTLE_STEP_MS = 50;

TEST(HostileTls, AnIdleTlsUserCostsLittleMoreThanItsSession) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime keeps memory of its own for every thread";
#endif
    qbt::raise_fd_limit(4 * IDLE_TLS_USERS);
    qbt::TlsDaemon t;
    ASSERT_TRUE(t.start()) << t.d.log();
    // What any TLS connection touches once (code, tables, the first
    // thread's pools) is in the level before the users.
    std::vector<qb::Conn> users;
    {
        std::string err;
        users.push_back(t.conn(t.tlsuserport, t.client(), &err));
        ASSERT_TRUE(users.back().ok()) << err;
        qbt::sign_on(users.back(), "first");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long before = qbt::proc_rss_kb(t.d.pid());
    for (int i = 0; i < IDLE_TLS_USERS; i++) {
        std::string err;
        users.push_back(t.conn(t.tlsuserport, t.client(), &err));
        ASSERT_TRUE(users.back().ok()) << i << ": " << err;
        qbt::sign_on(users.back(), "idle" + std::to_string(i));
    }
    double kb = 0;
    for (int i = 0; i < IDLE_SETTLE_STEPS; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(IDLE_SETTLE_STEP_MS));
        kb = static_cast<double>(qbt::proc_rss_kb(t.d.pid()) - before) / IDLE_TLS_USERS;
        if (kb <= IDLE_TLS_KB) break;
    }
    printf("resident memory: %.2f kB per idle TLS user\n", kb);
    EXPECT_GT(kb, 0);
    EXPECT_LE(kb, IDLE_TLS_KB);
    EXPECT_TRUE(qbh::relays(t.d));
    EXPECT_EQ(t.d.stop(), 0);
}

TEST(HostileTls, MemoryComesBackAfterABurstOfTlsConnectionsCloses) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory on purpose";
#endif
    qbt::raise_fd_limit(4 * (BURST_USERS + BURST_UNFINISHED));
    qbt::TlsDaemon t;
    ASSERT_TRUE(t.start("tlshandshaketimeout 120\n")) << t.d.log();
    // One TLS user first, so that what any TLS connection touches once (the
    // library's code and tables) is in the level before the burst.
    {
        std::string err;
        qb::Conn first = t.conn(t.tlsuserport, t.client(), &err);
        ASSERT_TRUE(first.ok()) << err;
        qbt::sign_on(first, "first");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const long before = qbt::proc_rss_kb(t.d.pid());

    std::vector<qb::Conn> users;
    for (int i = 0; i < BURST_USERS; i++) {
        std::string err;
        users.push_back(t.conn(t.tlsuserport, t.client(), &err));
        ASSERT_TRUE(users.back().ok()) << i << ": " << err;
        qbt::sign_on(users.back(), "burst" + std::to_string(i));
    }
    std::vector<std::unique_ptr<qb::TlsClient>> hellos;
    std::vector<int> hello_fds;
    for (int i = 0; i < BURST_UNFINISHED; i++) {
        std::string err;
        int fd = qb::connect_tcp("127.0.0.1", t.tlsuserport, &err);
        ASSERT_NE(fd, -1) << err;
        hello_fds.push_back(fd);
        auto tls = std::make_unique<qb::TlsClient>();
        int events = 0;
        ASSERT_TRUE(tls->begin(fd, t.client(), "localhost", &err)) << err;
        ASSERT_GE(tls->handshake(&events, &err), 0) << err;
        hellos.push_back(std::move(tls));
    }
    // Every one of them has its thread, and has read its first flight.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const long peak = qbt::proc_rss_kb(t.d.pid());
    EXPECT_GT(peak - before, BURST_GROWTH_MIN_KB) << "the burst cost nothing to see";

    users.clear();
    hellos.clear();
    for (int fd : hello_fds) close(fd);
    const long bound = static_cast<long>(RETURN_FACTOR * static_cast<double>(before));
    long after = peak;
    for (int waited = 0; waited < RETURN_WAIT_MS && after > bound; waited += RETURN_STEP_MS) {
        std::this_thread::sleep_for(std::chrono::milliseconds(RETURN_STEP_MS));
        after = qbt::proc_rss_kb(t.d.pid());
    }
    printf("resident memory: %ld kB before the burst, %ld kB at its peak, %ld kB after it\n",
           before, peak, after);
    EXPECT_LE(after, bound) << "before " << before << " kB, peak " << peak << " kB";
    EXPECT_TRUE(qbh::relays(t.d));
    EXPECT_EQ(t.d.stop(), 0);
}

}  // namespace
