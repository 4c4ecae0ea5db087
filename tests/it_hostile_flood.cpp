// it_hostile_flood.cpp: one user broadcasts large frames flat out to readers
// that take about 100 kB a second each. With the input meter on (the sample
// configuration's 65536 bytes and 100 frames a second), the flooder's own
// input is held back instead: no reader is closed as a slow consumer, every
// reader gets every message whole and in order, and the log says how often
// the flooder was held back.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "it_hostile.h"
#include "it_lines.h"

namespace {

/** Readers of the flood. */
constexpr int READERS = 20;
/** Bytes of each broadcast text. */
constexpr size_t TEXT_SIZE = 1000;
/** How long the flooder sends, in milliseconds. */
constexpr int FLOOD_MS = 6000;
/** A reader takes at most READ_CHUNK bytes every READ_PAUSE_US: 100 kB/s. */
constexpr size_t READ_CHUNK = 1000;
constexpr int READ_PAUSE_US = 10000;
/** Socket buffers of the test's ends, in bytes: small, so that the
 *  daemon's queues and the meter, not the kernel, take the flood. */
constexpr int SMALL_BUFFER = 8192;
/** How long the readers may take for the rest once the flood stops. */
constexpr int DRAIN_MS = 30000;

std::string text(int i) {
    std::string t = "flood " + std::to_string(i) + " ";
    t.resize(TEXT_SIZE, static_cast<char>('a' + i % 26));
    return t;
}

/** A user connection with small socket buffers, named by a first frame. */
qb::Conn small_user(const qbt::Daemon &d, const std::string &name) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = SMALL_BUFFER;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(d.userport));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    qb::Conn c(fd);
    size_t from = d.log().size();
    c.send(qb::user_frame(name, qbr::NOBODY, ""));
    EXPECT_TRUE(
        d.wait_log("INFO: User information discovered: " + name + "\n", qbr::WAIT_MS, from));
    return c;
}

/** A paced reader: counts the frames that arrive whole and in order. */
struct Reader {
    qb::Conn conn;
    std::atomic<int> got{0};
    std::atomic<bool> wrong{false};
    std::atomic<bool> closed{false};
};

void read_paced(Reader &r, const std::atomic<int> &sent, const std::atomic<bool> &flooding) {
    qb::FrameReader frames;
    char buf[READ_CHUNK];
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(FLOOD_MS + DRAIN_MS);
    while (std::chrono::steady_clock::now() < end && !r.wrong) {
        if (!flooding && r.got >= sent) return;
        struct pollfd p = {r.conn.fd(), POLLIN, 0};
        if (poll(&p, 1, READ_PAUSE_US / 1000) > 0) {
            ssize_t n = recv(r.conn.fd(), buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) {
                r.closed = true;
                return;
            }
            if (n > 0) frames.feed(buf, static_cast<size_t>(n));
        }
        std::string f;
        while (frames.next(f) == 1) {
            if (f != qb::delivery_frame(text(r.got))) {
                r.wrong = true;
                return;
            }
            r.got++;
        }
        usleep(READ_PAUSE_US);
    }
}

TEST(HostileFlood, MeteredFlooderHoldsNoReaderUp) {
    qbt::Daemon d;
    d.write_conf(d.default_conf("maxuserbytes 65536\nmaxuserframes 100\n"));
    ASSERT_TRUE(d.start());
    std::vector<std::unique_ptr<Reader>> readers;
    for (int i = 0; i < READERS; i++) {
        readers.push_back(std::make_unique<Reader>());
        readers.back()->conn = small_user(d, "reader" + std::to_string(i));
    }
    qb::Conn flooder = small_user(d, "flooder");
    ASSERT_EQ(fcntl(flooder.fd(), F_SETFL, fcntl(flooder.fd(), F_GETFL) | O_NONBLOCK), 0);

    std::atomic<int> sent{0};
    std::atomic<bool> flooding{true};
    std::vector<std::thread> threads;
    for (auto &r : readers)
        threads.emplace_back(read_paced, std::ref(*r), std::cref(sent), std::cref(flooding));

    // Flat out: every frame the socket takes, and the flooder's own copies
    // read as fast as they come.
    std::string pending = qb::user_frame("flooder", "*", text(0));
    size_t off = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(FLOOD_MS);
    char sink[65536];
    while (std::chrono::steady_clock::now() < end) {
        struct pollfd p = {flooder.fd(), POLLIN | POLLOUT, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        if (p.revents & POLLIN) {
            ssize_t n = recv(flooder.fd(), sink, sizeof sink, 0);
            ASSERT_NE(n, 0) << "the flooder was closed";
        }
        if (p.revents & POLLOUT) {
            ssize_t n =
                send(flooder.fd(), pending.data() + off, pending.size() - off, MSG_NOSIGNAL);
            if (n > 0) off += static_cast<size_t>(n);
            if (off == pending.size()) {
                sent++;
                pending = qb::user_frame("flooder", "*", text(sent));
                off = 0;
            }
        }
    }
    // The rest of a frame cut in the middle goes out whole.
    while (off < pending.size()) {
        struct pollfd p = {flooder.fd(), POLLIN | POLLOUT, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        if (p.revents & POLLIN) recv(flooder.fd(), sink, sizeof sink, 0);
        ssize_t n = send(flooder.fd(), pending.data() + off, pending.size() - off, MSG_NOSIGNAL);
        if (n > 0) off += static_cast<size_t>(n);
    }
    if (off) sent++;
    flooding = false;
    // The flooder keeps reading its copies while the readers catch up.
    for (auto start = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - start < std::chrono::milliseconds(DRAIN_MS);) {
        bool all = true;
        for (auto &r : readers) all = all && (r->got >= sent || r->wrong || r->closed);
        if (all) break;
        struct pollfd p = {flooder.fd(), POLLIN, 0};
        if (poll(&p, 1, 10) > 0) recv(flooder.fd(), sink, sizeof sink, 0);
    }
    for (std::thread &t : threads) t.join();

    printf("flooder sent %d frames of %zu bytes in %d ms\n", sent.load(), TEXT_SIZE, FLOOD_MS);
    EXPECT_GT(sent, 100);
    for (int i = 0; i < READERS; i++) {
        SCOPED_TRACE("reader" + std::to_string(i));
        EXPECT_FALSE(readers[i]->closed);
        EXPECT_FALSE(readers[i]->wrong);
        EXPECT_EQ(readers[i]->got, sent);
    }
    EXPECT_EQ(d.log_count("exceeded ("), 0);
    EXPECT_NE(qbt::wait_line(d,
                             "INFO: Input of flooder held back by its meter (maxuserbytes "
                             "65536, maxuserframes 100): reading waits, nothing is dropped"),
              -1)
        << d.log();
    flooder.close();
    EXPECT_TRUE(d.wait_log("INFO: Input of flooder was held back by its meter ")) << d.log();
    EXPECT_TRUE(qbh::relays(d));
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace
