// it_hostile_nologin.cpp: the login requirement of the server port. A peer
// that sends each word of the server port before logging in gets the same
// refusal for every one of them: one warning line a frame, and nothing else
// happens: no message is relayed, nobody is kicked, the ban list and the log
// keep their text, the daemon does not restart, no query is answered or
// counted, and the peer stays connected and can still log in.
#include <gtest/gtest.h>

#include <string>

#include "it_hostile.h"
#include "it_lines.h"
#include "query_reply.h"

namespace {

using namespace std::string_literals;

const char WARNING[] = "WARN: non-login message from unidentified server";

TEST(LoginRequirement, EveryServerWordBeforeLoginGetsTheSameRefusal) {
    qbt::Daemon d;
    d.write_conf(d.default_conf());
    qbt::write_file(d.ban_path(), "10.9.9.9\n");
    ASSERT_TRUE(d.start());
    qb::Conn target = qbr::named_user(d, "target");
    qb::Conn other = qbr::named_user(d, "other");
    const std::string log_before = d.log();
    const int before = static_cast<int>(qbt::log_lines(d).size());

    // Every word of the server port but LOGIN itself; each would relay,
    // reply, change the ban list, empty the log, kick target or restart the
    // daemon, had the connection logged in.
    struct Word {
        const char *word;
        std::string payload;
    };
    const Word words[] = {
        {"FORWARD", qb::user_frame("x", "target", "not for you")},
        {"FORWARD", qb::user_frame("x", "*", "nor for anybody")},
        {"CLIST", ""},
        {"KICK", "target"},
        {"KICK", ""},
        {"BANLIST", ""},
        {"BANADD", "10.1.1.1\n"},
        {"BANDEL", "10.9.9.9\n"},
        {"LOG", "10"},
        {"LOG", "CLEAR"},
        {"LOG", "CLEAR\0tail"s},
        {"RESTART", ""},
        {"STATS", ""},
    };
    const int n = static_cast<int>(sizeof words / sizeof words[0]);
    qb::Conn stranger = d.server_conn();
    ASSERT_TRUE(stranger.ok());
    const std::string t = qb::timestamp();
    for (const Word &w : words)
        ASSERT_TRUE(stranger.send(qb::server_frame("evil", t, w.word, w.payload)));

    ASSERT_EQ(qbt::wait_line_count(d, WARNING, n, qbr::WAIT_MS), n) << d.log();
    std::vector<std::string> lines = qbt::log_lines(d);
    for (size_t i = static_cast<size_t>(before); i < lines.size(); i++) {
        if (lines[i].rfind("INFO: New client connection (0)", 0) == 0) continue;
        EXPECT_EQ(lines[i], WARNING) << "line " << i;
    }
    EXPECT_EQ(d.log().compare(0, log_before.size(), log_before), 0) << "log was emptied";
    EXPECT_EQ(qbt::read_file(d.ban_path()), "10.9.9.9\n");
    EXPECT_EQ(qbt::line_count(d, "INFO: Detected RESTART request"), 0);
    EXPECT_EQ(d.log_count("KICK: found"), 0);
    EXPECT_TRUE(d.running());

    // The target is still connected and got nothing before a message sent
    // after the words.
    other.send(qb::user_frame("other", "target", "marker"));
    EXPECT_EQ(qbr::next_frame(target), qb::delivery_frame("marker"));

    // The peer can still log in, and nothing was answered: its first frame
    // after the login is the reply to its CLIST, which lists both users.
    ASSERT_TRUE(stranger.send(qb::server_frame("evil", qb::timestamp(), "LOGIN", d.password)));
    ASSERT_TRUE(d.wait_log("INFO: Server information discovered: evil\n", qbr::WAIT_MS)) << d.log();
    EXPECT_EQ(qbt::line_count(d, WARNING), n) << d.log();
    auto ask = [&](const char *word) -> std::string {
        EXPECT_TRUE(stranger.send(qb::server_frame("evil", qb::timestamp(), word, "")));
        std::optional<qbq::Reply> r = qbq::recv_reply(stranger);
        if (!r) return "<no reply>";
        EXPECT_EQ(r->cmd, word);
        return r->payload;
    };
    std::string listed = ask("CLIST");
    EXPECT_NE(listed.find("target 127.0.0.1 "), std::string::npos) << listed;
    EXPECT_NE(listed.find("other 127.0.0.1 "), std::string::npos) << listed;
    // The refused STATS was not counted as a query; this one is.
    std::string stats = ask("STATS");
    EXPECT_NE(stats.find("\nqueries_stats 1\n"), std::string::npos) << stats;
    // Logged in now, the same connection relays.
    ASSERT_TRUE(stranger.send(qb::server_frame("evil", qb::timestamp(), "FORWARD",
                                               qb::user_frame("x", "target", "after"))));
    EXPECT_EQ(qbr::next_frame(target), qb::delivery_frame("after"));

    EXPECT_TRUE(qbh::relays(d));
    EXPECT_EQ(d.stop(), 0);
}

TEST(HostileNoLogin, AHundredRefusedFramesInARowClose) {
    qbt::Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start());
    qb::Conn stranger = d.server_conn();
    const std::string t = qb::timestamp();
    std::string burst;
    for (int i = 0; i < 99; i++) burst += qb::server_frame("evil", t, "CLIST", "");
    ASSERT_TRUE(stranger.send(burst));
    // Ninety-nine are tolerated: the hundredth is read and refused too (the
    // count of its warnings below says so), and only then the connection
    // closes. Another peer's login still works meanwhile.
    qb::Conn admin = qbr::peer(d, "ctl");
    EXPECT_TRUE(stranger.send(qb::server_frame("evil", t, "CLIST", "")));
    EXPECT_TRUE(stranger.wait_closed(qbr::WAIT_MS));
    EXPECT_NE(qbt::wait_line(d,
                             "INFO: Close unidentified connection (reason: too many refused "
                             "frames)"),
              -1)
        << d.log();
    // The first twenty of a second were written as they came; the rest are
    // summed up, at the latest when the log closes.
    EXPECT_EQ(d.stop(), 0);
    int written = 0;
    long summed = 0;
    const std::string summary = "more 'non-login message' lines from 127.0.0.1 not written";
    for (const std::string &l : qbt::log_lines(d)) {
        written += l == WARNING;
        if (l.rfind("WARN: ", 0) == 0 && l.find(summary) != std::string::npos)
            summed += atol(l.c_str() + 6);
    }
    EXPECT_GE(written, 20);
    EXPECT_LT(written, 100);
    EXPECT_EQ(written + summed, 100) << d.log();
}

}  // namespace
