// it_hostile_logquery.cpp: LOG with a huge count on a 300 MB log. The reply
// holds at most maxlogreply bytes of the newest lines, the daemon's memory
// stays within a few times that bound, and a user chatting meanwhile is
// still served.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "it_hostile.h"
#include "it_lines.h"
#include "query_reply.h"

namespace {

using namespace std::string_literals;
using qbq::ask;
using qbt::Daemon;

/** The daemon's default maxlogreply, in bytes. */
constexpr size_t REPLY_BOUND = 4 * 1024 * 1024;
/** Size of the log the queries run on, in bytes. */
constexpr size_t LOG_BYTES = 300u * 1024 * 1024;
/** The log is written in chunks of this many bytes. */
constexpr size_t CHUNK_BYTES = 1024 * 1024;
/** Growth of the daemon's peak resident memory allowed over the queries, in
 *  kB: 32 times the reply bound, far below the log (the first build took the
 *  daemon to 1 GB here), and room for a sanitizer's quarantine of freed
 *  blocks. */
constexpr long PEAK_GROWTH_KB = 32 * static_cast<long>(REPLY_BOUND / 1024);
/** Chat round trips made while the queries run, at most. */
constexpr int MAX_PINGS = 100000;

/** Longest wait for one LOG reply, in milliseconds: a sanitizer build takes
 *  seconds to scan the whole file for a text it never finds. */
constexpr int LOG_REPLY_WAIT_MS = 45000;

/** Appends LOG_BYTES of log-like lines to path, then a last marker line. */
bool fill_log(const std::string &path, const std::string &marker) {
    std::string chunk;
    for (int i = 0; chunk.size() + 100 < CHUNK_BYTES; i++) {
        chunk += "Tue Dec 22 08:00:00 2026 QuelbySrv[1]: INFO: filler line " + std::to_string(i) +
                 " " + std::string(static_cast<size_t>(i % 40), 'f') + "\n";
    }
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd == -1) return false;
    bool ok = true;
    for (size_t written = 0; ok && written < LOG_BYTES; written += chunk.size())
        ok = write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
    ok = ok && write(fd, marker.data(), marker.size()) == static_cast<ssize_t>(marker.size());
    close(fd);
    return ok;
}

}  // namespace

TEST(HostileLog, HugeCountOnAHugeLogStaysBounded) {
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    // Named before the administrator logs in, so that it gets no copy of the
    // naming frames.
    qb::Conn a = qbr::named_user(d, "pinger");
    qb::Conn b = qbr::named_user(d, "ponger");
    qb::Conn admin = d.login(qbq::ADMIN);
    ASSERT_NE(ask(d, admin, "CLIST"), "");
    // The connection's opening lines are written a moment after its login.
    ASSERT_TRUE(d.wait_log("INFO: Server information discovered: " + qbq::ADMIN + "\n")) << d.log();

    const std::string marker = "the newest line\n";
    ASSERT_TRUE(fill_log(d.log_path(), marker));
    const long peak_before = qbt::proc_status_kb(d.pid(), "VmHWM");
    ASSERT_GT(peak_before, 0);

    // A user chats the whole time; its slowest round trip is reported.
    std::atomic<bool> stop{false};
    std::atomic<int> lost{0}, pings{0};
    double slowest_ms = 0;
    std::thread chat([&] {
        for (int i = 0; i < MAX_PINGS && !stop; i++) {
            auto t0 = std::chrono::steady_clock::now();
            std::string text = "ping " + std::to_string(i);
            a.send(qb::user_frame("pinger", "ponger", text));
            if (qbr::next_frame(b) != qb::delivery_frame(text)) {
                lost++;
                break;
            }
            pings++;
            std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - t0;
            slowest_ms = std::max(slowest_ms, took.count());
        }
    });

    struct Case {
        const char *what;
        std::string payload;
    };
    const Case cases[] = {
        {"a count far beyond the file", "100000000"},
        {"a filter nothing matches: the whole file is scanned", "100000000\0no such text"s},
        {"a filter on the filler", "100000000\0filler line 1"s},
    };
    std::string newest;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto t0 = std::chrono::steady_clock::now();
        admin.send(qbq::query("LOG", c.payload));
        std::optional<qbq::Reply> r = qbq::recv_reply(admin, LOG_REPLY_WAIT_MS);
        if (!r || r->cmd != "LOG") {
            ADD_FAILURE() << "no reply";
            break;  // the chat thread is stopped below
        }
        const std::string &got = r->payload;
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
        printf("[ figure ] LOG on a %zu MB log, %s: %zu bytes in %.2f s, daemon peak RSS %ld kB\n",
               LOG_BYTES >> 20, c.what, got.size(), took.count(),
               qbt::proc_status_kb(d.pid(), "VmHWM"));
        EXPECT_LE(got.size(), REPLY_BOUND);
        if (newest.empty()) newest = got;
    }
    stop = true;
    chat.join();

    // The newest lines, ending with the last one written, and close to the
    // bound: the lines are at most about 100 bytes each.
    ASSERT_GE(newest.size(), marker.size());
    EXPECT_EQ(newest.substr(newest.size() - marker.size()), marker);
    EXPECT_GT(newest.size(), REPLY_BOUND - 200);
    EXPECT_TRUE(newest[0] == 'T') << "the listing starts inside a line";

    const long peak_after = qbt::proc_status_kb(d.pid(), "VmHWM");
    printf(
        "[ figure ] daemon peak RSS %ld kB before the queries, %ld kB after (bound +%ld kB); "
        "%d chat round trips meanwhile, the slowest %.1f ms\n",
        peak_before, peak_after, PEAK_GROWTH_KB, pings.load(), slowest_ms);
    EXPECT_LE(peak_after - peak_before, PEAK_GROWTH_KB);
    EXPECT_EQ(lost, 0);
    EXPECT_GT(pings, 0);
    // The log goes at once: 300 MB is not left for the rest of the suite.
    EXPECT_EQ(truncate(d.log_path().c_str(), 0), 0);
    EXPECT_EQ(d.stop(), 0);
}
