// it_hostile_websocket.cpp: browsers that abuse the WebSocket's own frames,
// on the plain web port and on the TLS one. One pings as fast as it can and
// reads nothing back: the answers it is owed are bounded as they are queued,
// it is closed with one line, and the daemon's memory stays flat. One opens a
// message and follows it with empty continuation frames for ever: the
// fragments of one message are capped, the connection is closed with a code
// that says why, and the daemon spends little processor time on it. One
// pings and reads the pongs: its frame heads and control frames are bytes
// its input meter counts, so it is held back as any other sender.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>

#include "it_hostile.h"
#include "it_lines.h"
#include "it_tls.h"

namespace {

using clock_type = std::chrono::steady_clock;

/** Receive buffer the flooding browser asks for, in bytes: a small window,
 *  so that the daemon's answers back up at once. */
constexpr int FLOOD_RCVBUF = 4096;
/** The longest payload of a control frame, in bytes. */
constexpr size_t CONTROL_PAYLOAD_MAX = 125;
/** Frames written in one piece of a flood. */
constexpr int FRAMES_PER_PIECE = 64;
/** How long a flood lasts at most, in ms: the five seconds. */
constexpr int FLOOD_MS = 5000;
/** Time between two looks at the daemon's memory during a flood, in ms. */
constexpr int SAMPLE_MS = 20;
/** Growth of the daemon's resident memory allowed during a ping flood, in
 *  kB: a connection's thread and the bounded answers with room to spare,
 *  far below the hundreds of MB a second that unbounded pongs take. A
 *  sanitizer keeps shadow and bookkeeping memory beside every block. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long RSS_GROWTH_KB = 16 * 1024;
#else
constexpr long RSS_GROWTH_KB = 4 * 1024;
#endif
/** Processor time the daemon may spend on a stream of empty fragments, in
 *  seconds: the cap closes it within a few hundred frames, while an
 *  uncapped stream keeps a core busy for the whole stream. */
constexpr double FRAGMENT_CPU_BOUND_S = 1.0;
/** The input meter of the metered case, in bytes a second, and how long
 *  its pinger pings, in ms. */
constexpr int METER_BYTES = 4000;
constexpr int METER_PING_MS = 3000;
/** The meter's burst (METER_BURST_SECONDS in the daemon), in seconds. */
constexpr int METER_BURST_S = 4;
/** How long the test waits for a close or a line, in ms. */
constexpr int WAIT_MS = 5000;

/** Which web port a browser reaches. */
struct Port {
    const char *name;
    bool tls;
};
void PrintTo(const Port &p, std::ostream *os) { *os << p.name; }

/** A daemon with the web port of the case. */
struct WebPortDaemon {
    qbt::TlsDaemon t;
    int port = qbt::free_port();
    bool tls;
    explicit WebPortDaemon(bool secure) : tls(secure) {}
    bool start(const std::string &extra = "") {
        std::string conf = (tls ? "tlswebport " : "webport ") + std::to_string(port) + "\n" + extra;
        return t.start(conf) && t.d.wait_log(tls ? "Listening for web browsers over TLS: "
                                                 : "Listening for web browsers: ");
    }
    std::string origin() const {
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
    }
    qbt::Daemon &d() { return t.d; }
};

/** One masked frame from a browser, payload at most 125 bytes. */
std::string masked_frame(unsigned char first, const std::string &payload) {
    std::string f = {static_cast<char>(first), static_cast<char>(0x80 | payload.size())};
    const char mask[4] = {0x5a, 0x13, 0x7e, 0x21};
    f.append(mask, 4);
    for (size_t k = 0; k < payload.size(); k++) f += static_cast<char>(payload[k] ^ mask[k % 4]);
    return f;
}

/** WebSocket first bytes: a ping, a binary frame that is not final, and a
 *  continuation that is not final. */
constexpr unsigned char PING = 0x89;
constexpr unsigned char BINARY_NOT_FINAL = 0x02;
constexpr unsigned char CONTINUATION_NOT_FINAL = 0x00;

/** A browser on a socket with a small receive buffer that writes without
 *  ever waiting longer than its deadline, over plain TCP or TLS. */
struct RawBrowser {
    qb::Conn conn;
    std::string in;  // bytes read and not yet looked at

    bool open(const WebPortDaemon &w, std::string *err) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd == -1) return false;
        int rcv = FLOOD_RCVBUF;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
        struct sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(w.port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        conn = qb::Conn(fd);
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
            *err = "connect failed";
            return false;
        }
        if (w.tls) {
            qb::TlsConfig cfg = w.t.client();
            if (!conn.start_tls(cfg, "localhost", err)) return false;
        }
        std::string req = "GET /chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(w.port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\nOrigin: " +
                          w.origin() + "\r\n\r\n";
        if (!conn.send(req)) {
            *err = "request not sent";
            return false;
        }
        size_t end = std::string::npos;
        for (int i = 0; i < 100 && (end = in.find("\r\n\r\n")) == std::string::npos; i++)
            if (!read_some(50)) break;
        if (end == std::string::npos || in.compare(0, 12, "HTTP/1.1 101") != 0) {
            *err = "no upgrade: " + in.substr(0, in.find("\r\n"));
            return false;
        }
        in.erase(0, end + 4);
        if (!w.tls) {
            // Writes below wait in poll, never in the call.
            struct timeval tv = {0, 1000};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        }
        return true;
    }

    /** Reads what comes within timeout_ms; false once the daemon closed. */
    bool read_some(int timeout_ms) {
        if (!conn.pending()) {
            struct pollfd p = {conn.fd(), POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0) return true;
        }
        char buf[16384];
        ssize_t n = conn.read_some(buf, sizeof buf);
        if (n > 0) in.append(buf, static_cast<size_t>(n));
        return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
    }

    /** Writes bytes[*off..] as far as the socket takes them now: false once
     *  the connection is gone. */
    bool write_some(const std::string &bytes, size_t *off) {
        if (conn.is_tls()) {
            int events = 0;
            std::string why;
            int r = conn.tls()->write(bytes.data() + *off, bytes.size() - *off, &events, &why);
            if (r < 0) return false;
            *off += static_cast<size_t>(r);
            return true;
        }
        ssize_t r =
            send(conn.fd(), bytes.data() + *off, bytes.size() - *off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        *off += static_cast<size_t>(r);
        return true;
    }

    /** The code of the close frame that begins the input (frames before it
     *  are skipped), 0 while none has come. */
    int close_code() const {
        size_t at = 0;
        while (at + 2 <= in.size()) {
            unsigned char op = static_cast<unsigned char>(in[at]) & 0x0f;
            size_t len = static_cast<unsigned char>(in[at + 1]) & 0x7f, head = 2;
            if (len == 126) {
                if (at + 4 > in.size()) return 0;
                len = static_cast<size_t>(static_cast<unsigned char>(in[at + 2])) << 8 |
                      static_cast<unsigned char>(in[at + 3]);
                head = 4;
            }
            if (at + head + len > in.size()) return 0;
            if (op == 0x8)
                return len < 2 ? 1005
                               : static_cast<unsigned char>(in[at + head]) << 8 |
                                     static_cast<unsigned char>(in[at + head + 1]);
            at += head + len;
        }
        return 0;
    }
};

/** What a flood did. */
struct Flood {
    bool closed = false;  // the daemon closed the connection
    size_t sent = 0;      // bytes the socket took
    long peak_kb = 0;     // the daemon's largest resident memory seen
    int ms = 0;           // how long it lasted
};

/** Writes piece after piece (what next() makes) for up to FLOOD_MS, reading
 *  nothing unless read is set, and looks at the daemon's memory meanwhile.
 *  It ends early once the daemon has closed the connection, or has sent a
 *  close frame. */
template <typename Next>
Flood flood(RawBrowser &b, pid_t daemon, bool read, Next next) {
    Flood f;
    auto start = clock_type::now();
    auto deadline = start + std::chrono::milliseconds(FLOOD_MS);
    auto next_sample = start;
    std::string piece = next();
    size_t off = 0;
    while (clock_type::now() < deadline) {
        if (clock_type::now() >= next_sample) {
            f.peak_kb = std::max(f.peak_kb, qbt::proc_rss_kb(daemon));
            next_sample += std::chrono::milliseconds(SAMPLE_MS);
        }
        size_t before = off;
        if (!b.write_some(piece, &off)) {
            f.closed = true;
            break;
        }
        const bool moved = off > before;
        f.sent += off - before;
        if (off == piece.size()) {
            piece = next();
            off = 0;
        }
        if (read) {
            // What the daemon says, waiting a little when there is no room.
            if (!b.read_some(moved ? 0 : 1)) {
                f.closed = true;
                break;
            }
            if (b.close_code() != 0) break;
        } else if (!moved) {
            struct pollfd p = {b.conn.fd(), POLLOUT, 0};
            poll(&p, 1, 1);
        }
    }
    f.ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count());
    return f;
}

class HostileWebSocket : public ::testing::TestWithParam<Port> {
  protected:
    void SetUp() override {
        // The checker's own hold on freed memory must not count as the daemon's.
        std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
        setenv("ASAN_OPTIONS", (asan + ":quarantine_size_mb=4").c_str(), 1);
    }
};

TEST_P(HostileWebSocket, PingsWithoutReadingAreBoundedAsTheyAreQueued) {
    WebPortDaemon w(GetParam().tls);
    ASSERT_TRUE(w.start()) << w.d().log();
    RawBrowser b;
    std::string err;
    ASSERT_TRUE(b.open(w, &err)) << err << "\n" << w.d().log();
    // The connection's thread and session exist before the first look.
    ASSERT_TRUE(w.d().wait_log("INFO: WebSocket user connection from 127.0.0.1:"));
    usleep(200 * 1000);
    const long rss_before = qbt::proc_rss_kb(w.d().pid());
    const std::string ping = masked_frame(PING, std::string(CONTROL_PAYLOAD_MAX, 'p'));
    std::string piece;
    for (int i = 0; i < FRAMES_PER_PIECE; i++) piece += ping;
    Flood f = flood(b, w.d().pid(), false, [&] { return piece; });
    const long rss_after = qbt::proc_rss_kb(w.d().pid());
    const long growth = std::max(f.peak_kb, rss_after) - rss_before;
    printf("%s: %zu bytes of pings in %d ms, resident memory %+ld kB (peak), closed: %s\n",
           GetParam().name, f.sent, f.ms, growth, f.closed ? "yes" : "no");
    EXPECT_LT(growth, RSS_GROWTH_KB) << rss_before << " kB before";
    // One line, while the pinger is still there: it is closed for it.
    const std::string line = "ERROR: WebSocket answers not read: over 262144 bytes held. Closing";
    EXPECT_NE(qbt::wait_line(w.d(), line), -1) << w.d().log();
    EXPECT_EQ(qbt::line_count(w.d(), line), 1);
    EXPECT_TRUE(f.closed || b.conn.wait_closed(WAIT_MS)) << "still open after the flood";
    EXPECT_TRUE(qbh::relays(w.d()));
    EXPECT_EQ(w.d().stop(), 0);
}

TEST_P(HostileWebSocket, EndlessEmptyFragmentsAreCapped) {
    WebPortDaemon w(GetParam().tls);
    ASSERT_TRUE(w.start()) << w.d().log();
    RawBrowser b;
    std::string err;
    ASSERT_TRUE(b.open(w, &err)) << err << "\n" << w.d().log();
    const long cpu_before = qbt::proc_cpu_ticks(w.d().pid());
    // One byte of a binary message, then empty continuations, none final.
    bool first = true;
    const std::string empty = masked_frame(CONTINUATION_NOT_FINAL, "");
    std::string piece;
    for (int i = 0; i < FRAMES_PER_PIECE; i++) piece += empty;
    Flood f = flood(b, w.d().pid(), true, [&] {
        if (!first) return piece;
        first = false;
        return masked_frame(BINARY_NOT_FINAL, "1") + piece;
    });
    for (int i = 0; i < WAIT_MS / 10 && b.close_code() == 0 && b.read_some(10); i++) {
    }
    const double cpu =
        static_cast<double>(qbt::proc_cpu_ticks(w.d().pid()) - cpu_before) / sysconf(_SC_CLK_TCK);
    printf("%s: %zu bytes of empty fragments in %d ms, %.2f s of the daemon's processor time\n",
           GetParam().name, f.sent, f.ms, cpu);
    EXPECT_LT(cpu, FRAGMENT_CPU_BOUND_S);
    int code = b.close_code();
    EXPECT_TRUE(code == 1008 || code == 1009) << "close code " << code;
    const std::string line = "ERROR: WebSocket message in over 256 frames. Closing";
    EXPECT_NE(qbt::wait_line(w.d(), line), -1) << w.d().log();
    EXPECT_EQ(qbt::line_count(w.d(), line), 1);
    EXPECT_TRUE(b.conn.wait_closed(WAIT_MS));
    EXPECT_TRUE(qbh::relays(w.d()));
    EXPECT_EQ(w.d().stop(), 0);
}

TEST_P(HostileWebSocket, PingsAreBytesTheMeterCounts) {
    WebPortDaemon w(GetParam().tls);
    ASSERT_TRUE(w.start("maxuserbytes " + std::to_string(METER_BYTES) + "\n")) << w.d().log();
    RawBrowser b;
    std::string err;
    ASSERT_TRUE(b.open(w, &err)) << err << "\n" << w.d().log();
    // Pings read back as they come: nothing is owed, only the meter holds.
    const std::string ping = masked_frame(PING, std::string(CONTROL_PAYLOAD_MAX, 'm'));
    const size_t pong_size = 2 + CONTROL_PAYLOAD_MAX;
    auto start = clock_type::now();
    size_t sent = 0, off = 0, pongs = 0;
    while (clock_type::now() < start + std::chrono::milliseconds(METER_PING_MS)) {
        size_t before = off;
        ASSERT_TRUE(b.write_some(ping, &off));
        const bool moved = off > before;
        sent += off - before;
        if (off == ping.size()) off = 0;
        ASSERT_TRUE(b.read_some(moved ? 0 : 1));
        // Only pongs of the same payload come back.
        pongs += b.in.size() / pong_size;
        b.in.erase(0, b.in.size() - b.in.size() % pong_size);
    }
    // What the meter allows in that time, at most: its burst and its rate,
    // with a quarter for a read that resumes, and each ping's wire bytes.
    const double secs = static_cast<double>(METER_PING_MS) / 1000;
    const double allowed = METER_BYTES * (METER_BURST_S + secs) * 5 / 4;
    const double pongs_max = allowed / static_cast<double>(ping.size());
    printf(
        "%s: %zu bytes of pings sent in %.1f s, %zu pongs back under a meter of %d bytes a "
        "second (at most %.0f allowed)\n",
        GetParam().name, sent, secs, pongs, METER_BYTES, pongs_max);
    EXPECT_GT(pongs, 0u);
    EXPECT_LT(static_cast<double>(pongs), pongs_max);
    EXPECT_GT(static_cast<double>(sent), allowed) << "the pings never reached the meter";
    EXPECT_NE(
        qbt::wait_line(w.d(), "INFO: Input of unidentified held back by its meter (maxuserbytes " +
                                  std::to_string(METER_BYTES) +
                                  ", maxuserframes 0): reading waits, nothing is dropped"),
        -1)
        << w.d().log();
    EXPECT_GT(static_cast<double>(sent), allowed) << "the flood never filled the socket";
    EXPECT_EQ(qbt::line_count(w.d(),
                              "ERROR: WebSocket answers not read: over 262144 bytes held. "
                              "Closing"),
              0);
    EXPECT_EQ(w.d().stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ports, HostileWebSocket,
                         ::testing::Values(Port{"web", false}, Port{"tlsweb", true}),
                         [](const ::testing::TestParamInfo<Port> &i) {
                             return std::string(i.param.name);
                         });

}  // namespace
