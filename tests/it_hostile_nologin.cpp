// it_hostile_nologin.cpp: a server port peer that sends every word that
// needs a login before logging in gets one warning line a word, and nothing
// else happens: no message is relayed, nobody is kicked, the ban list and
// the log keep their text, the daemon does not restart, and the peer stays
// connected and gets nothing.
#include <gtest/gtest.h>

#include "it_hostile.h"
#include "it_lines.h"

namespace {

const char WARNING[] = "WARN: non-login message from unidentified server";

TEST(HostileNoLogin, EveryWordBeforeLoginOnlyWarns) {
    qbt::Daemon d;
    d.write_conf(d.default_conf());
    qbt::write_file(d.ban_path(), "10.9.9.9\n");
    ASSERT_TRUE(d.start());
    qb::Conn target = qbr::named_user(d, "target");
    const int before = static_cast<int>(qbt::log_lines(d).size());

    qb::Conn stranger = d.server_conn();
    ASSERT_TRUE(stranger.ok());
    const std::string t = qb::timestamp();
    const std::pair<const char *, std::string> words[] = {
        {"FORWARD", qb::user_frame("x", "target", "not for you")},
        {"FORWARD", qb::user_frame("x", "*", "nor for anybody")},
        {"CLIST", ""},
        {"KICK", "target"},
        {"BANLIST", ""},
        {"BANADD", "10.1.1.1\n"},
        {"BANDEL", "10.9.9.9\n"},
        {"LOG", "10"},
        {"LOG", "CLEAR"},
        {"RESTART", ""},
    };
    const int n = static_cast<int>(sizeof words / sizeof words[0]);
    for (const auto &w : words)
        ASSERT_TRUE(stranger.send(qb::server_frame("evil", t, w.first, w.second)));

    // After the last warning, a logged-in peer's CLIST is the marker: the
    // stranger's words were all handled before it.
    for (int waited = 0; qbt::line_count(d, WARNING) < n && waited < qbr::WAIT_MS; waited += 10)
        usleep(10 * 1000);
    ASSERT_EQ(qbt::line_count(d, WARNING), n) << d.log();
    std::vector<std::string> lines = qbt::log_lines(d);
    for (size_t i = static_cast<size_t>(before); i < lines.size(); i++) {
        if (lines[i].rfind("INFO: New client connection (0)", 0) == 0) continue;
        EXPECT_EQ(lines[i], WARNING) << "line " << i;
    }

    EXPECT_EQ(qbt::read_file(d.ban_path()), "10.9.9.9\n");
    EXPECT_NE(qbt::line_at(d, QBT_STARTED_LINE), -1) << "log was cleared";
    EXPECT_EQ(qbt::line_count(d, "INFO: Detected RESTART request"), 0);
    EXPECT_TRUE(d.running());

    // The target got nothing before a message sent after the words.
    qb::Conn other = qbr::named_user(d, "other");
    other.send(qb::user_frame("other", "target", "marker"));
    EXPECT_EQ(qbr::next_frame(target), qb::delivery_frame("marker"));

    // The stranger is still connected and got nothing: its first frame after
    // logging in is the reply to its CLIST.
    stranger.send(qb::server_frame("evil", qb::timestamp(), "LOGIN", d.password));
    stranger.send(qb::server_frame("evil", qb::timestamp(), "CLIST", ""));
    std::string reply = qbr::next_frame(stranger);
    auto fields = qb::split_body(qb::frame_body(reply), 4);
    ASSERT_TRUE(fields.has_value()) << reply;
    EXPECT_EQ((*fields)[2], "CLIST");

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
    // Ninety-nine are tolerated: a LOGIN still works after them.
    qb::Conn admin = qbr::peer(d, "ctl");
    EXPECT_FALSE(stranger.wait_closed(200));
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
