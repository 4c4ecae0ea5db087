// it_hostile_replies.cpp: what a connection asked for reaches it. A script
// that writes its queries and closes its sending side gets its replies, and
// a user that sends to itself and half-closes gets its copy. An
// administrator that asks for big replies and does not read them holds its
// own input back instead of growing the daemon, loses none of them, and is
// not cut off for them nor for the relayed frames that arrive meanwhile.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "it_hostile.h"
#include "it_lines.h"
#include "query_reply.h"

namespace {

using qbr::next_frame;

TEST(HostileReplies, OutputBeforeAHalfCloseIsDelivered) {
    qbt::Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start());
    qb::Conn ann = qbr::named_user(d, "ann");

    // LOGIN and CLIST in one write, then the end of input, as a pipe into a
    // command-line client does it.
    qb::Conn script = d.server_conn();
    ASSERT_TRUE(script.send(qb::server_frame("script", qb::timestamp(), "LOGIN", d.password) +
                            qb::server_frame("script", qb::timestamp(), "CLIST", "")));
    ASSERT_EQ(shutdown(script.fd(), SHUT_WR), 0);
    std::vector<std::string> f = qbr::server_fields(next_frame(script));
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[2], "CLIST");
    EXPECT_EQ(f[3], "ann 127.0.0.1 0\n");
    EXPECT_TRUE(script.wait_closed(qbr::WAIT_MS));
    EXPECT_NE(qbt::wait_line(d, "INFO: Close connection for script (reason: no data)"), -1)
        << d.log();

    // A user's own copy of what it sent before its end of input.
    qb::Conn self = d.user_conn();
    ASSERT_TRUE(
        self.send(qb::user_frame("self", "self", "to me") + qb::user_frame("self", "*", "to all")));
    ASSERT_EQ(shutdown(self.fd(), SHUT_WR), 0);
    EXPECT_EQ(next_frame(self), qb::delivery_frame("to me"));
    EXPECT_EQ(next_frame(self), qb::delivery_frame("to all"));
    EXPECT_EQ(next_frame(ann), qb::delivery_frame("to all"));
    EXPECT_TRUE(self.wait_closed(qbr::WAIT_MS));
    EXPECT_NE(qbt::wait_line(d, "INFO: Close connection for self (reason: no data)"), -1);
    EXPECT_TRUE(qbh::relays(d));
    EXPECT_EQ(d.stop(), 0);
}

TEST(HostileReplies, AHalfClosedPeerThatNeverReadsIsClosedSoon) {
    qbt::Daemon d;
    // Room for all its replies, more than the kernel's socket buffers hold.
    d.write_conf(d.default_conf("maxsendqueue 67108864\n"));
    ASSERT_TRUE(d.start());
    std::string text;
    for (int i = 0; i < 20000; i++) text += "line " + std::to_string(i) + " of a long log\n";
    qbt::write_file(d.log_path(), text);
    // A small receive window, so that the replies cannot all go out.
    qb::Conn sink = qbr::small_window_conn(d.serverport);
    ASSERT_TRUE(sink.ok());
    std::string frames = qb::server_frame("sink", qb::timestamp(), "LOGIN", d.password);
    for (int i = 0; i < 40; i++)
        frames += qb::server_frame("sink", qb::timestamp(), "LOG", "20000");
    ASSERT_TRUE(sink.send(frames));
    ASSERT_EQ(shutdown(sink.fd(), SHUT_WR), 0);
    // It does not hold its thread for ever: a warning, then the close.
    EXPECT_TRUE(d.wait_log(" not sent within 5 s of the end of its input, closing\n", 15000))
        << d.log();
    EXPECT_NE(qbt::wait_line(d, "INFO: Close connection for sink (reason: no data)"), -1);
    EXPECT_TRUE(qbh::relays(d));
    EXPECT_EQ(d.stop(), 0);
}

/** Queries sent without reading a reply. */
constexpr int QUERIES = 100;
/** Frames relayed to the administrator while its replies wait. */
constexpr int RELAYED = 20;
/** Lines of the log each LOG query lists. */
constexpr int LOG_LINES = 4000;
/** The reply bound of the test daemon, in bytes. */
constexpr int QUEUE_BOUND = 262144;
/** Growth of the daemon's resident memory allowed, in kB: the bound, a
 *  reply or two beyond it and a sanitizer's bookkeeping, well below the
 *  QUERIES replies that unbounded replies would hold (about 20 MB). */
constexpr long RSS_GROWTH_KB = 8 * 1024;

TEST(HostileReplies, UnreadRepliesHoldTheAskerBackAndAllArrive) {
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan + ":quarantine_size_mb=4").c_str(), 1);
    qbt::Daemon d;
    d.write_conf(d.default_conf("maxsendqueue " + std::to_string(QUEUE_BOUND) + "\n"));
    ASSERT_TRUE(d.start());
    qb::Conn ann = qbr::named_user(d, "ann");
    std::string text;
    for (int i = 0; i < LOG_LINES; i++) text += "line " + std::to_string(i) + " of a log text\n";
    qbt::write_file(d.log_path(), text);

    qb::Conn admin = d.login(qbq::ADMIN);
    ASSERT_EQ(qbq::ask(d, admin, "CLIST"), "ann 127.0.0.1 0\n");
    const long rss_before = qbt::proc_rss_kb(d.pid());
    std::string queries;
    for (int i = 0; i < QUERIES; i++) queries += qbq::query("LOG", std::to_string(LOG_LINES));
    ASSERT_TRUE(admin.send(queries));
    // Relayed frames meanwhile keep their own bound: the admin is not cut.
    for (int i = 0; i < RELAYED; i++)
        ann.send(qb::user_frame("ann", "nobody", "relayed " + std::to_string(i)));
    usleep(500 * 1000);
    const long rss_held = qbt::proc_rss_kb(d.pid());
    printf("unread replies: resident memory %+ld kB\n", rss_held - rss_before);
    EXPECT_LT(rss_held - rss_before, RSS_GROWTH_KB);

    // Read everything: every reply whole, none dropped, the connection open.
    int replies = 0, relayed = 0;
    for (int i = 0; i < QUERIES + RELAYED && (replies < QUERIES || relayed < RELAYED); i++) {
        auto r = qbq::recv_reply(admin, 10000);
        ASSERT_TRUE(r.has_value()) << replies << " replies, " << relayed << " relayed";
        if (r->cmd == "LOG") {
            // Whole: the last lines of the log, which the daemon appends to.
            EXPECT_EQ(std::count(r->payload.begin(), r->payload.end(), '\n'), LOG_LINES);
            replies++;
        } else {
            relayed++;
        }
    }
    EXPECT_EQ(replies, QUERIES);
    EXPECT_EQ(relayed, RELAYED);
    EXPECT_FALSE(admin.closed());
    EXPECT_EQ(d.log_count("exceeded ("), 0) << d.log();
    EXPECT_EQ(qbq::ask(d, admin, "CLIST"), "ann 127.0.0.1 0\n");
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace
