// it_hostile_guessing.cpp: password guessing on the server port. A refused
// LOGIN closes its connection a second later; an address with more than ten
// refusals in a minute is locked out of the server port for a minute, even
// for guesses already in flight on open connections; other addresses and
// the user port are not affected.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "it_hostile.h"
#include "it_lines.h"

namespace {

/** Connections that guess at once from one address. */
constexpr int GUESSERS = 40;
/** Refusals an address may have in a minute before the lock-out. */
constexpr int ALLOWED = 10;

int lines_starting(const qbt::Daemon &d, const std::string &prefix) {
    int n = 0;
    for (const std::string &l : qbt::log_lines(d)) n += l.rfind(prefix, 0) == 0;
    return n;
}

TEST(HostileGuessing, ARefusedLoginClosesAfterASecondAndNamesTheAddress) {
    qbt::Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start());
    int port = 0;
    qb::Conn g = qbt::connect_from("127.0.0.4", d.serverport, &port);
    ASSERT_TRUE(g.ok());
    auto start = std::chrono::steady_clock::now();
    g.send(qb::server_frame("g", qb::timestamp(), "LOGIN", "guess12345"));
    // A second try on the same connection is not even read.
    g.send(qb::server_frame("g", qb::timestamp(), "LOGIN", d.password));
    const std::string line =
        "ERROR: Invalid password from 'g' at 127.0.0.4:" + std::to_string(port) + " (10)";
    ASSERT_NE(qbt::wait_line(d, line), -1) << d.log();
    EXPECT_FALSE(g.wait_closed(500)) << "closed before its second";
    EXPECT_TRUE(g.wait_closed(qbr::WAIT_MS));
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    printf("refused LOGIN answered by a close after %.0f ms\n", ms);
    EXPECT_NE(qbt::wait_line(d, "INFO: Close unidentified connection (reason: invalid password)"),
              -1);
    EXPECT_EQ(qbt::line_count(d, "INFO: Server information discovered: g"), 0);
    EXPECT_EQ(d.stop(), 0);
}

TEST(HostileGuessing, ACrowdOfGuessesLocksItsAddressOut) {
    qbt::Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start());
    qb::Conn chat = qbr::named_user(d, "chatter");

    // All connections first, then every guess at once.
    std::vector<qb::Conn> guessers;
    for (int i = 0; i < GUESSERS; i++) {
        guessers.push_back(qbt::connect_from("127.0.0.5", d.serverport));
        ASSERT_TRUE(guessers.back().ok()) << i;
    }
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < GUESSERS; i++) {
        guessers[i].send(
            qb::server_frame("g", qb::timestamp(), "LOGIN", "guess" + std::to_string(i)));
    }
    for (int i = 0; i < GUESSERS; i++) EXPECT_TRUE(guessers[i].wait_closed(qbr::WAIT_MS)) << i;
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const int compared = lines_starting(d, "ERROR: Invalid password from 'g' at 127.0.0.5:");
    printf("%d guesses sent at once: %d compared, all answered within %.0f ms\n", GUESSERS,
           compared, ms);
    EXPECT_EQ(compared, ALLOWED + 1);
    EXPECT_EQ(qbt::line_count(d,
                              "WARN: More than 10 invalid passwords from 127.0.0.5 in 60 s: its "
                              "server port connections are refused for 60 s"),
              1)
        << d.log();

    // Locked out: a new connection from there is refused at once, and even
    // the right password on it would not count.
    int port = 0;
    qb::Conn late = qbt::connect_from("127.0.0.5", d.serverport, &port);
    ASSERT_TRUE(late.ok());
    late.send(qb::server_frame("g", qb::timestamp(), "LOGIN", d.password));
    EXPECT_TRUE(late.wait_closed(qbr::WAIT_MS));
    // Refused before admission (its refusal line may be one of those the
    // limit holds back, since the crowd's own refusals came first).
    EXPECT_EQ(qbt::line_count(d, qbt::admitted_line(0, "127.0.0.5", port)), 0) << d.log();
    EXPECT_GE(lines_starting(d, "WARN: Connection (0) from 127.0.0.5:"), 1) << d.log();
    EXPECT_EQ(qbt::line_count(d, "INFO: Server information discovered: g"), 0);

    // Another address logs in, and users on the locked address still chat.
    qb::Conn admin = qbt::connect_from("127.0.0.6", d.serverport);
    admin.send(qb::server_frame("ctl", qb::timestamp(), "LOGIN", d.password));
    EXPECT_EQ(qbh::listed_users(admin), 1);
    qb::Conn same = qbt::connect_from("127.0.0.5", d.userport);
    same.send(qb::user_frame("same", "chatter", "still here"));
    EXPECT_EQ(qbr::next_frame(chat), qb::delivery_frame("still here"));
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace
