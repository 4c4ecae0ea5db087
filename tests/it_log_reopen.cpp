// Rotating the log: USR1 makes the daemon let go of a renamed log file and
// open a new one by its name, under load, with no connection touched and no
// line lost; USR2 does nothing.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "harness.h"
#include "it_lines.h"
#include "log_text.h"
#include "query_reply.h"

using qbq::named_user;
using qbq::WAIT_MS;
using qbt::Daemon;

namespace {

/** Messages relayed in the rotation test: each gives one log line. */
constexpr int MESSAGES = 3000;

/** The log line of message i (logmessages 1 logs one per relayed message). */
std::string message_line(int i) { return "INFO: m" + std::to_string(i) + " -> bob (recv: "; }

}  // namespace

TEST(LogReopen, Usr1UnderLoadLosesNoLineAndClosesNoConnection) {
    Daemon d;
    d.write_conf(d.default_conf("logmessages 1\n"));
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn alice = named_user(d, "alice");
    qb::Conn bob = named_user(d, "bob");

    // Alice sends flat out; each frame names another sender, so that every
    // message has a log line of its own.
    std::atomic<bool> send_failed{false};
    std::thread sender([&] {
        for (int i = 0; i < MESSAGES; i++)
            if (!alice.send(qb::user_frame("m" + std::to_string(i), "bob", "x"))) {
                send_failed = true;
                return;
            }
    });
    const std::string rotated = d.log_path() + ".1";
    int got = 0;
    for (; got < MESSAGES; got++) {
        auto f = bob.recv_frame(WAIT_MS * 2);
        if (!f || *f != qb::delivery_frame("x")) break;
        if (got == MESSAGES / 3) {
            // What logrotate does: rename, then tell the daemon.
            ASSERT_EQ(rename(d.log_path().c_str(), rotated.c_str()), 0);
            ASSERT_TRUE(d.signal(SIGUSR1));
        }
    }
    sender.join();
    EXPECT_FALSE(send_failed);
    EXPECT_EQ(got, MESSAGES) << "bob lost messages";
    ASSERT_TRUE(d.wait_log("INFO: Log reopened\n")) << d.log();
    // The daemon writes each line when it has relayed the message, just
    // before its turn ends: the last one may follow the delivery by a moment.
    ASSERT_TRUE(d.wait_log(message_line(MESSAGES - 1)));

    std::string old_text = qbt::read_file(rotated), new_text = d.log();
    EXPECT_EQ(old_text.find("INFO: Log reopened"), std::string::npos);
    EXPECT_EQ(old_text.find("Close connection"), std::string::npos) << old_text;
    EXPECT_EQ(new_text.find("Close connection"), std::string::npos) << new_text;
    int in_old = 0, in_new = 0, missing = 0, twice = 0;
    for (int i = 0; i < MESSAGES; i++) {
        const std::string want = message_line(i);
        bool a = old_text.find(want) != std::string::npos;
        bool b = new_text.find(want) != std::string::npos;
        in_old += a;
        in_new += b;
        missing += !a && !b;
        twice += a && b;
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(twice, 0);
    // The signal came while the daemon relayed: both files hold some.
    EXPECT_GT(in_old, 0);
    EXPECT_GT(in_new, 0);
    // Every line of both files is whole.
    for (const std::string &text : {old_text, new_text}) {
        EXPECT_EQ(text.back(), '\n');
        for (const std::string &m : qbt::log_messages(text))
            EXPECT_TRUE(m.rfind("INFO: ", 0) == 0 || m.rfind("Server ", 0) == 0 ||
                        m.rfind("Listening ", 0) == 0 || m.rfind("WARN: ", 0) == 0)
                << m;
    }

    // The users are still there and still relayed to.
    ASSERT_TRUE(alice.send(qb::user_frame("alice", "bob", "after")));
    EXPECT_EQ(bob.recv_frame(WAIT_MS), qb::delivery_frame("after"));
    EXPECT_EQ(d.stop(), 0);
}

TEST(LogReopen, Usr1WithAnUnopenableLogKeepsTheOldOne) {
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn u = named_user(d, "ann");
    // The log is moved away and a directory takes its name: no file can be
    // opened by that name.
    const std::string old_log = d.log_path() + ".1";
    ASSERT_EQ(rename(d.log_path().c_str(), old_log.c_str()), 0);
    ASSERT_EQ(mkdir(d.log_path().c_str(), 0700), 0);
    ASSERT_TRUE(d.signal(SIGUSR1));
    bool logged = false;
    for (int i = 0; i < 500 && !logged; i++) {
        logged = qbt::read_file(old_log).find("ERROR: Can't reopen log file " + d.log_path() +
                                              ": Is a directory\n") != std::string::npos;
        if (!logged) usleep(10 * 1000);
    }
    EXPECT_TRUE(logged) << qbt::read_file(old_log);
    // It goes on writing to the file it has.
    ASSERT_TRUE(u.send(qb::user_frame("ann", "ann", "still")));
    EXPECT_EQ(u.recv_frame(WAIT_MS), qb::delivery_frame("still"));
    EXPECT_EQ(d.stop(), 0);
    EXPECT_NE(qbt::read_file(old_log).find("INFO: Detected EXIT request"), std::string::npos);
    rmdir(d.log_path().c_str());
}

TEST(LogReopen, Usr2IsIgnored) {
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn u = named_user(d, "ann");
    size_t from = d.log().size();
    ASSERT_TRUE(d.signal(SIGUSR2));
    // Relays as before, and the signal left no trace: the first line after
    // it is the one of the TERM that follows.
    ASSERT_TRUE(u.send(qb::user_frame("ann", "ann", "still")));
    EXPECT_EQ(u.recv_frame(WAIT_MS), qb::delivery_frame("still"));
    EXPECT_EQ(d.log().substr(from), "");
    EXPECT_EQ(d.stop(), 0);
    std::vector<std::string> after = qbt::log_messages(d.log().substr(from));
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front(), "SIGNAL: TERM");
}
