// The STATS query: the counters after a scripted session, their survival
// across a restart, and the login it needs like every query.
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "it_lines.h"
#include "query_reply.h"
#include "relay_util.h"

using qbq::named_user;
using qbq::WAIT_MS;
using qbt::Daemon;

namespace {

/** A STATS reply as name -> value. */
using Stats = std::map<std::string, std::string>;

Stats parse(const std::string &text) {
    Stats out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        EXPECT_NE(nl, std::string::npos) << "every line ends with a line feed";
        if (nl == std::string::npos) break;
        std::string line = text.substr(at, nl - at);
        size_t sp = line.find(' ');
        EXPECT_NE(sp, std::string::npos) << line;
        if (sp != std::string::npos) out[line.substr(0, sp)] = line.substr(sp + 1);
        at = nl + 1;
    }
    return out;
}

/** Counts what the test itself sent and received on the daemon's sockets,
 *  so that the byte counters can be checked exactly. */
struct Wire {
    long sent = 0;        // bytes the test wrote to the daemon
    long received = 0;    // bytes the daemon wrote to the test
    long last_reply = 0;  // bytes of the latest STATS reply, made before it was sent

    bool send(qb::Conn &c, const std::string &frame) {
        sent += static_cast<long>(frame.size());
        return c.send(frame);
    }
    std::string recv(qb::Conn &c) {
        auto f = c.recv_frame(WAIT_MS);
        if (!f) return "<no frame>";
        received += static_cast<long>(f->size());
        return *f;
    }
};

/** One STATS exchange on a logged-in connection, counted on the wire. */
Stats ask_stats(const Daemon &d, qb::Conn &admin, Wire &w, int &asked) {
    std::string q = qbq::query("STATS");
    w.sent += static_cast<long>(q.size());
    asked++;
    EXPECT_TRUE(admin.send(q));
    auto f = admin.recv_frame(WAIT_MS);
    if (!f) {
        ADD_FAILURE() << "no reply to STATS\n" << d.log();
        return {};
    }
    w.received += static_cast<long>(f->size());
    w.last_reply = static_cast<long>(f->size());
    auto fields = qb::split_body(qb::frame_body(*f), 4);
    EXPECT_TRUE(fields && (*fields)[2] == "STATS" && (*fields)[0] == d.name);
    return fields ? parse((*fields)[3]) : Stats{};
}

/** The expected values that differ from the reply's; empty when all hold. */
std::string mismatches(const Stats &got, const Stats &want) {
    std::string out;
    for (const auto &[name, value] : want) {
        auto it = got.find(name);
        std::string have = it == got.end() ? "<absent>" : it->second;
        if (have != value) out += name + ": " + have + ", expected " + value + "\n";
    }
    return out;
}

/** Asks STATS until the counters hold want(asked) (a counter is bumped just
 *  after the event a test can see, so it may lag by a moment); returns what
 *  still differs at the end. */
template <class Want>
std::string stats_until(const Daemon &d, qb::Conn &admin, Wire &w, int &asked, Want want,
                        Stats *last = nullptr) {
    std::string diff;
    for (int i = 0; i < 100; i++) {
        Stats got = ask_stats(d, admin, w, asked);
        diff = mismatches(got, want(asked));
        if (last) *last = got;
        if (diff.empty()) break;
        usleep(20 * 1000);
    }
    return diff;
}

/** A user connection with a small receive window, so that what the daemon
 *  sends it piles up in the daemon's queue soon. */
qb::Conn slow_user(const Daemon &d) { return qbr::small_window_conn(d.userport); }

/** Every counter at zero, with the few given values over it. */
Stats zeros_with(const Stats &values) {
    Stats out;
    for (const char *name : {"users_connected",
                             "users_peak",
                             "servers_connected",
                             "servers_peak",
                             "connections_accepted",
                             "connections_refused_banned",
                             "connections_refused_no_thread",
                             "connections_refused_maxconnections",
                             "connections_refused_maxperaddress",
                             "connections_refused_descriptors",
                             "connections_refused_locked_out",
                             "connections_accept_errors",
                             "logins_accepted",
                             "logins_refused",
                             "frames_from_users",
                             "frames_from_servers",
                             "deliveries_to_users",
                             "forwards_to_servers",
                             "dropped_too_old",
                             "dropped_no_recipient",
                             "dropped_bad_frame",
                             "dropped_bad_stamp",
                             "dropped_own_origin",
                             "dropped_duplicate",
                             "dropped_link_full",
                             "mesh_memory_evicted",
                             "clock_ahead_reports",
                             "mesh_tree",
                             "mesh_view_daemons",
                             "mesh_view_changes",
                             "forwards_pruned",
                             "bytes_received",
                             "bytes_sent",
                             "closed_peer",
                             "closed_kicked",
                             "closed_slow_consumer",
                             "closed_timeout",
                             "closed_error",
                             "closed_restart",
                             "queries_clist",
                             "queries_kick",
                             "queries_restart",
                             "queries_banlist",
                             "queries_banadd",
                             "queries_bandel",
                             "queries_log",
                             "queries_stats",
                             "queries_unknown",
                             "restarts"})
        out[name] = "0";
    for (const auto &[k, v] : values) out[k] = v;
    return out;
}

}  // namespace

TEST(StatsQuery, CountsAScriptedSession) {
    Daemon d;
    // A queue bound a slow reader reaches soon.
    d.write_conf(d.default_conf("maxsendqueue 65536\n"));
    ASSERT_TRUE(d.start()) << d.log();
    Wire w;

    // A failed login: refused and closed.
    {
        qb::Conn bad = d.server_conn();
        ASSERT_TRUE(w.send(bad, qb::server_frame("guess", qb::timestamp(), "LOGIN", "wrong")));
        EXPECT_TRUE(bad.wait_closed(WAIT_MS));
        ASSERT_NE(
            qbt::wait_line(d, "INFO: Close unidentified connection (reason: invalid password)"), -1)
            << d.log();
    }
    // Two users name themselves with a message to themselves.
    qb::Conn alice = d.user_conn(), bob = d.user_conn();
    ASSERT_TRUE(w.send(alice, qb::user_frame("alice", "alice", "hi")));
    EXPECT_EQ(w.recv(alice), qb::delivery_frame("hi"));
    ASSERT_TRUE(w.send(bob, qb::user_frame("bob", "bob", "hi")));
    EXPECT_EQ(w.recv(bob), qb::delivery_frame("hi"));
    // A broadcast reaches both; a named message reaches bob alone.
    ASSERT_TRUE(w.send(alice, qb::user_frame("alice", "*", "to all")));
    EXPECT_EQ(w.recv(alice), qb::delivery_frame("to all"));
    EXPECT_EQ(w.recv(bob), qb::delivery_frame("to all"));
    ASSERT_TRUE(w.send(alice, qb::user_frame("alice", "bob", "to bob")));
    EXPECT_EQ(w.recv(bob), qb::delivery_frame("to bob"));
    // An unknown recipient, with no server to forward to; the echo behind it
    // shows it was handled.
    ASSERT_TRUE(w.send(alice, qb::user_frame("alice", "nobody", "lost")));
    ASSERT_TRUE(w.send(alice, qb::user_frame("alice", "alice", "marker")));
    EXPECT_EQ(w.recv(alice), qb::delivery_frame("marker"));

    // An administrative peer logs in; a broadcast now goes to it too.
    qb::Conn admin = d.server_conn();
    ASSERT_TRUE(w.send(admin, qb::server_frame(qbq::ADMIN, qb::timestamp(), "LOGIN", d.password)));
    ASSERT_NE(qbt::wait_line(d, "INFO: Server information discovered: " + qbq::ADMIN), -1);
    ASSERT_TRUE(w.send(alice, qb::user_frame("alice", "*", "again")));
    EXPECT_EQ(w.recv(alice), qb::delivery_frame("again"));
    EXPECT_EQ(w.recv(bob), qb::delivery_frame("again"));
    std::string fwd = w.recv(admin);
    EXPECT_NE(fwd.find(qb::user_frame("alice", "*", "again")), std::string::npos);

    int asked = 0;
    auto table = [&](int k) {
        // Each STATS frame is counted before its reply is made; the replies
        // before this one are in the bytes sent.
        return zeros_with({
            {"users_connected", "2"},
            {"users_peak", "2"},
            {"servers_connected", "1"},
            {"servers_peak", "1"},
            {"connections_accepted", "4"},
            {"logins_accepted", "1"},
            {"logins_refused", "1"},
            {"frames_from_users", "7"},
            {"frames_from_servers", std::to_string(2 + k)},
            {"deliveries_to_users", "8"},
            {"forwards_to_servers", "1"},
            {"dropped_no_recipient", "1"},
            {"bytes_received", std::to_string(w.sent)},
            {"bytes_sent", std::to_string(w.received - w.last_reply)},
            {"closed_error", "1"},
            {"queries_stats", std::to_string(k)},
            {"mesh_view_daemons", "1"},  // this daemon alone, with no link
        });
    };
    Stats got;
    EXPECT_EQ(stats_until(d, admin, w, asked, table, &got), "");
    EXPECT_EQ(got["version"], "0.1");
    EXPECT_EQ(got["servername"], d.name);
    EXPECT_EQ(got["last_restart"], "-");
    EXPECT_EQ(got["started"].size(), std::string("2026-01-01T00:00:00Z").size()) << got["started"];
    EXPECT_EQ(got["started"].back(), 'Z');
    EXPECT_LT(std::stol(got["uptime_seconds"]), 600);

    // A slow consumer is cut off at the queue bound. Every text is counted
    // as a frame; those queued before the bound as deliveries. The texts
    // sent after carol is gone would go to the servers: the administrative
    // peer leaves meanwhile and comes back after.
    admin.close();
    ASSERT_NE(qbt::wait_line(d, "INFO: Close connection for " + qbq::ADMIN + " (reason: no data)"),
              -1);
    qb::Conn carol = slow_user(d);
    ASSERT_TRUE(carol.ok());
    size_t from = d.log().size();
    ASSERT_TRUE(carol.send(qb::user_frame("carol", "carol", "")));
    ASSERT_TRUE(d.wait_log("INFO: User information discovered: carol\n", WAIT_MS, from));
    const std::string big(8000, 'x');
    int flood = 0;
    for (; flood < 2000 && !d.wait_log("WARN: send queue of carol exceeded", 0, from); flood++)
        ASSERT_TRUE(alice.send(qb::user_frame("alice", "carol", big)));
    ASSERT_NE(qbt::wait_line(d, "INFO: Close connection for carol (reason: send queue overflow)"),
              -1)
        << d.log();
    // Alice's last frames are counted once an echo behind them is back.
    ASSERT_TRUE(alice.send(qb::user_frame("alice", "alice", "done")));
    EXPECT_EQ(w.recv(alice), qb::delivery_frame("done"));
    admin = d.login(qbq::ADMIN);
    Stats after;
    auto later = [&](int) {
        return Stats{
            {"users_connected", "2"},      {"users_peak", "3"},
            {"connections_accepted", "6"}, {"frames_from_users", std::to_string(7 + 1 + flood + 1)},
            {"closed_slow_consumer", "1"}, {"closed_peer", "1"},
            {"closed_error", "1"}};
    };
    EXPECT_EQ(stats_until(d, admin, w, asked, later, &after), "");
    long deliveries = std::stol(after["deliveries_to_users"]);
    // Carol's own echo and the "done" echo, and at least the texts that
    // filled her queue, but not all: the last one overflowed.
    EXPECT_GT(deliveries, 8 + 2 + 65536 / 8000 - 1);
    EXPECT_LT(deliveries, 8 + 2 + flood);
    EXPECT_GT(std::stol(after["bytes_received"]), w.sent + flood * 8000L);
    EXPECT_EQ(d.stop(), 0);
}

TEST(StatsQuery, CountersAreKeptAcrossARestart) {
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn u = named_user(d, "ann");
    qb::Conn admin = d.login(qbq::ADMIN);
    Stats before = parse(qbq::ask(d, admin, "STATS"));
    EXPECT_EQ(before["restarts"], "0");
    EXPECT_EQ(before["last_restart"], "-");

    size_t from = d.log().size();
    ASSERT_TRUE(d.signal(SIGHUP));
    ASSERT_TRUE(d.wait_log("Server restarted successfully", WAIT_MS * 2, from)) << d.log();
    ASSERT_TRUE(d.wait_log("Listening for servers", WAIT_MS, from));
    EXPECT_TRUE(u.wait_closed(WAIT_MS));
    EXPECT_TRUE(admin.wait_closed(WAIT_MS));

    qb::Conn again = d.login(qbq::ADMIN);
    Stats after = parse(qbq::ask(d, again, "STATS"));
    EXPECT_EQ(after["restarts"], "1");
    EXPECT_EQ(after["started"], before["started"]);
    EXPECT_NE(after["last_restart"], "-");
    EXPECT_GE(after["last_restart"], after["started"]) << "ISO 8601 texts sort in time order";
    // The restart closed the user and the administrative peer.
    EXPECT_EQ(after["closed_restart"], "2");
    EXPECT_EQ(after["connections_accepted"], "3");
    EXPECT_EQ(after["deliveries_to_users"], before["deliveries_to_users"]);
    EXPECT_EQ(after["users_peak"], "1");
    EXPECT_EQ(after["users_connected"], "0");
    EXPECT_EQ(d.stop(), 0);
}

TEST(StatsQuery, AnswersOnlyTheAsker) {
    // Its refusal before a login is the same as every other word's (see
    // LoginRequirement).
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn admin = d.login(qbq::ADMIN);
    qb::Conn other = d.login("other");
    std::string text = qbq::ask(d, admin, "STATS");
    // Bounded: a fixed set of short lines.
    EXPECT_LT(text.size(), 4096u);
    Stats s = parse(text);
    EXPECT_EQ(s["queries_stats"], "1");
    // No reply is broadcast: the other peer's first frame is the reply to
    // its own query.
    EXPECT_EQ(qbq::ask(d, other, "CLIST"), "");
    EXPECT_EQ(d.stop(), 0);
}

TEST(StatsQuery, RefusalsByALimitAndCloseByTimeAreCounted) {
    Daemon d;
    // Two connections an address, and a second to name oneself.
    d.write_conf(d.default_conf("maxperaddress 2\nnametimeout 1\n"));
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn a = qbt::connect_from("127.0.0.2", d.userport);
    qb::Conn b = qbt::connect_from("127.0.0.2", d.userport);
    qb::Conn c = qbt::connect_from("127.0.0.2", d.userport);
    EXPECT_TRUE(c.wait_closed(WAIT_MS)) << "the third is refused";
    // The two that never name themselves are closed in time.
    EXPECT_TRUE(a.wait_closed(WAIT_MS * 2));
    EXPECT_TRUE(b.wait_closed(WAIT_MS * 2));
    qb::Conn admin = d.login(qbq::ADMIN);
    Stats s;
    for (int i = 0; i < 100; i++) {
        s = parse(qbq::ask(d, admin, "STATS"));
        if (s["closed_timeout"] == "2") break;
        usleep(20 * 1000);
    }
    EXPECT_EQ(s["connections_refused_maxperaddress"], "1");
    EXPECT_EQ(s["closed_timeout"], "2");
    EXPECT_EQ(s["connections_accepted"], "4") << "the refused one is counted as accepted too";
    EXPECT_EQ(s["connections_refused_maxconnections"], "0");
    EXPECT_EQ(d.stop(), 0);
}

TEST(StatsQuery, DroppedForwardsAreCountedByReason) {
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn peer = d.login("peer");
    auto forward = [&](const std::string &origin, const std::string &stamp) {
        return qb::server_frame(origin, stamp, "FORWARD", qb::user_frame("x", "*", "t"));
    };
    const std::string now = qb::timestamp();
    // Frames of one connection are handled in order: the STATS behind them
    // sees them all.
    ASSERT_TRUE(peer.send(forward("origin", now)));
    ASSERT_TRUE(peer.send(forward("origin", "20000101000000000")));  // older than its latest
    ASSERT_TRUE(peer.send(forward("origin", "9")));                  // no stamp at all
    ASSERT_TRUE(peer.send(forward(d.name, now)));                    // came back round
    Stats s = parse(qbq::ask(d, peer, "STATS"));
    EXPECT_EQ(s["frames_from_servers"], "6") << "LOGIN, four FORWARDs and the STATS";
    EXPECT_EQ(s["dropped_too_old"], "1");
    EXPECT_EQ(s["dropped_bad_stamp"], "1");
    EXPECT_EQ(s["dropped_own_origin"], "1");
    EXPECT_EQ(s["dropped_bad_frame"], "0");
    EXPECT_EQ(d.stop(), 0);
}
