// bench_common.h: what the broadcast benchmarks share beside the daemon
// runner (tests/runner.h): stamped texts, listeners over the plain, TLS and
// web user ports, threads that receive their deliveries and record
// latencies, the drain of a sender's own copies, and percentiles.
#pragma once

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qbclient.h"
#include "ws_client.h"

namespace qbbench {

/** Most receiving threads of a bench: enough to keep up with the daemon
 *  without taking the cores it runs on. */
constexpr int MAX_RECEIVERS = 8;
/** Broadcast frames a flat-out sender writes in one call. */
constexpr int SEND_BATCH = 64;
/** A run gives up after this long without a delivery, in seconds. */
constexpr int STALL_SECONDS = 20;
/** Bytes read from the sockets in one call. */
constexpr size_t READ_CHUNK = 1 << 18;
/** Queue bound given to the daemons: a flat-out sender must not have its
 *  listeners or links cut off while they catch up. */
constexpr long BENCH_MAXSENDQUEUE = 1L << 30;
/** Bytes of a text that carry its send time: 16 hex digits. */
constexpr size_t STAMP_DIGITS = 16;
/** Deliveries aimed at in one flat-out run when the messages are not given. */
constexpr long TARGET_DELIVERIES = 5000000;
/** Events taken from an epoll set in one call. */
constexpr int EPOLL_BATCH = 64;
/** Longest wait of a receiving thread, in ms, so that stop is seen. */
constexpr int RECEIVE_POLL_MS = 100;
/** Bytes of the word FORWARD and its NUL before a delivered text. */
constexpr size_t FORWARD_PREFIX = 8;
/** A chat protocol delivery: the word MSG with its NUL, and the NULs before
 *  its text (after MSG, FROM, ORIGIN and TO). */
constexpr size_t CHAT_MSG_WORD = 4;
constexpr int CHAT_MSG_NULS = 4;

inline void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

inline uint64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

/** The value below which a share p of v lies (v is reordered). */
inline double percentile(std::vector<uint32_t> &v, double p) {
    if (v.empty()) return 0;
    size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k];
}

/** A send time as the STAMP_DIGITS hex digits that open a text. */
inline std::string stamp_hex(uint64_t stamp) {
    char hex[STAMP_DIGITS + 1];
    snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(stamp));
    return std::string(hex, STAMP_DIGITS);
}

/** One user's socket and the unread rest of its stream. */
struct Listener {
    int fd = -1;
    std::string buf;
    long got = 0;
    std::string out;                     // bytes not yet written
    std::unique_ptr<qb::TlsClient> tls;  // the session of a user of the TLS port
    std::unique_ptr<qbt::WsClient> ws;   // the WebSocket of a user of the web port;
                                         // it owns fd
};

/** Reads what has arrived for l and appends it to l.buf: bytes read, 0 when
 *  the peer closed, -1 with errno (EAGAIN: nothing yet). Under TLS every
 *  byte the session holds is taken, since the socket no longer shows it. */
inline ssize_t user_read(Listener &l, std::vector<char> &chunk) {
    if (l.ws) {
        // Every message is one delivery frame: the frame cutter below takes
        // them as from a user port.
        std::vector<std::string> msgs;
        bool alive = l.ws->poll_messages(msgs, 0);
        ssize_t total = 0;
        for (const std::string &m : msgs) {
            l.buf += m;
            total += static_cast<ssize_t>(m.size());
        }
        if (total > 0) return total;
        if (!alive) return 0;
        errno = EAGAIN;
        return -1;
    }
    if (!l.tls) {
        ssize_t r = recv(l.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (r > 0) l.buf.append(chunk.data(), static_cast<size_t>(r));
        return r;
    }
    ssize_t total = 0;
    for (;;) {
        int events = 0;
        std::string err;
        int r = l.tls->read(chunk.data(), chunk.size(), &events, &err);
        if (r > 0) {
            l.buf.append(chunk.data(), static_cast<size_t>(r));
            total += r;
            continue;
        }
        if (total > 0) return total;
        if (r == 0) {
            errno = EAGAIN;
            return -1;
        }
        if (err.empty()) return 0;
        errno = EPROTO;
        return -1;
    }
}

/** Cuts the delivery frames out of l's buffer and counts them; for each
 *  whose text opens with a stamp, on_latency(us, index) is called with its
 *  latency in microseconds and the frame's number at l, from 0. */
template <class F>
void take_frames(Listener &l, uint64_t now, F &&on_latency) {
    size_t at = 0;
    for (;;) {
        const char *nulp =
            static_cast<const char *>(memchr(l.buf.data() + at, '\0', l.buf.size() - at));
        if (!nulp) break;
        size_t nul = static_cast<size_t>(nulp - l.buf.data());
        size_t len = std::strtoul(l.buf.c_str() + at, nullptr, 10);
        size_t total = nul - at + 1 + len;
        if (l.buf.size() - at < total) break;
        // Body: FORWARD, NUL, then the text; the text opens with the stamp.
        // A user of the chat protocol gets MSG and three fields before it,
        // and notices, which are not deliveries.
        const char *body = l.buf.data() + nul + 1;
        const char *text = body + FORWARD_PREFIX;
        size_t head = FORWARD_PREFIX;
        if (len >= CHAT_MSG_WORD && memcmp(body, "MSG", CHAT_MSG_WORD) == 0) {
            head = 0;
            for (int field = 0; field < CHAT_MSG_NULS && head < len; field++) {
                const void *e = memchr(body + head, '\0', len - head);
                head = e ? static_cast<size_t>(static_cast<const char *>(e) - body) + 1 : len;
            }
            text = body + head;
        } else if (len < FORWARD_PREFIX || memcmp(body, "FORWARD", FORWARD_PREFIX) != 0) {
            at += total;
            continue;
        }
        if (len >= head + STAMP_DIGITS) {
            uint64_t sent = std::strtoull(std::string(text, STAMP_DIGITS).c_str(), nullptr, 16);
            on_latency(static_cast<uint32_t>((now - sent) / 1000), l.got);
        }
        l.got++;
        at += total;
    }
    l.buf.erase(0, at);
}

/** Waits until count reaches want, for as long as it keeps rising; false
 *  (said on standard error, with what) once it stood still for
 *  STALL_SECONDS. */
inline bool wait_count(const std::atomic<long> &count, long want, const char *what) {
    long last = -1;
    uint64_t last_change = now_ns();
    while (count < want) {
        long t = count;
        if (t != last) {
            last = t;
            last_change = now_ns();
        } else if (now_ns() - last_change > STALL_SECONDS * 1000000000ull) {
            fprintf(stderr, "%s: stalled at %ld of %ld deliveries\n", what, t, want);
            return false;
        }
        sleep_ms(1);
    }
    return true;
}

/** Receiving threads over a set of listeners: each thread owns a share,
 *  reads what arrives and records latencies, until every listener has
 *  `target` frames or stop is set. The latencies of each listener's frames
 *  numbered below `split` go to the first list, the rest to the second. */
struct receivers {
    std::vector<std::thread> threads;
    std::vector<std::vector<uint32_t>> lat[2];
    std::atomic<long> total{0};
    std::atomic<bool> stop{false};

    void start(std::vector<Listener *> users, long target, long split = LONG_MAX) {
        size_t R = users.size();
        int T = static_cast<int>(std::min<size_t>(MAX_RECEIVERS, R));
        for (auto &l : lat) l.resize(static_cast<size_t>(T));
        for (int t = 0; t < T; t++) {
            std::vector<Listener *> mine;
            for (size_t i = static_cast<size_t>(t); i < R; i += static_cast<size_t>(T))
                mine.push_back(users[i]);
            threads.emplace_back([this, mine, t, target, split] {
                int ep = epoll_create1(EPOLL_CLOEXEC);
                for (Listener *l : mine) {
                    struct epoll_event ev = {};
                    ev.events = EPOLLIN;
                    ev.data.ptr = l;
                    epoll_ctl(ep, EPOLL_CTL_ADD, l->fd, &ev);
                }
                std::vector<uint32_t> &early = lat[0][static_cast<size_t>(t)];
                std::vector<uint32_t> &late = lat[1][static_cast<size_t>(t)];
                std::vector<char> chunk(READ_CHUNK);
                size_t done = 0;
                struct epoll_event evs[EPOLL_BATCH];
                while (done < mine.size() && !stop) {
                    int n = epoll_wait(ep, evs, EPOLL_BATCH, RECEIVE_POLL_MS);
                    for (int i = 0; i < n; i++) {
                        Listener *l = static_cast<Listener *>(evs[i].data.ptr);
                        ssize_t r = user_read(*l, chunk);
                        if (r <= 0) {
                            if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                                epoll_ctl(ep, EPOLL_CTL_DEL, l->fd, nullptr);
                                done++;
                            }
                            continue;
                        }
                        long before = l->got;
                        take_frames(*l, now_ns(), [&](uint32_t us, long index) {
                            (index < split ? early : late).push_back(us);
                        });
                        total += l->got - before;
                        if (before < target && l->got >= target) done++;
                    }
                }
                close(ep);
            });
        }
    }

    /** Waits until `want` frames arrived in all; false on a stall. */
    bool wait_for(long want) { return wait_count(total, want, "receivers"); }

    /** Stops the threads; the latencies of the first list, or of the second
     *  with late. */
    std::vector<uint32_t> finish(bool late = false) {
        stop = true;
        for (std::thread &t : threads) t.join();
        threads.clear();
        std::vector<uint32_t> all;
        for (auto &v : lat[late ? 1 : 0]) all.insert(all.end(), v.begin(), v.end());
        return all;
    }

    ~receivers() { finish(); }
};

/** Reads and drops what comes back to a sender (its own copies of its
 *  broadcasts) until it goes. */
class drain {
  public:
    explicit drain(int fd)
        : thread_([this, fd] {
              std::vector<char> chunk(READ_CHUNK);
              while (!stop_) {
                  struct pollfd pf = {fd, POLLIN, 0};
                  if (poll(&pf, 1, RECEIVE_POLL_MS) > 0 &&
                      recv(fd, chunk.data(), chunk.size(), 0) <= 0)
                      break;
              }
          }) {}
    ~drain() {
        stop_ = true;
        thread_.join();
    }
    drain(const drain &) = delete;
    drain &operator=(const drain &) = delete;

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace qbbench
