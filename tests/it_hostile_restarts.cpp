// it_hostile_restarts.cpp: five hang-up restarts while users chat. Every
// restart closes the connections and the users come back; afterwards the
// daemon holds exactly the descriptors it held before, and relays.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "it_hostile.h"
#include "it_lines.h"

namespace {

/** Restarts in the test. */
constexpr int RESTARTS = 5;
/** Upper bound of the chat's rounds, so that its loop ends in any case. */
constexpr int MAX_ROUNDS = 200000;

/** Two users that chat until told to stop, reconnecting whenever the
 *  daemon closes them; counts the messages that arrived. */
void chat(const qbt::Daemon &d, std::atomic<bool> &stop, std::atomic<int> &delivered) {
    qb::Conn a, b;
    for (int round = 0; !stop && round < MAX_ROUNDS; round++) {
        if (!a.ok() || !b.ok() || a.closed() || b.closed()) {
            a = d.user_conn();
            b = d.user_conn();
            if (!a.ok() || !b.ok()) {
                usleep(10 * 1000);  // the ports are being opened anew
                continue;
            }
            b.send(qb::user_frame("chat-b", qbr::NOBODY, ""));
            // b must be named before a's message can find it.
            b.send(qb::user_frame("chat-b", "chat-b", "named"));
            if (b.recv_frame(1000) != qb::delivery_frame("named")) {
                a.close();
                continue;
            }
        }
        std::string text = "round " + std::to_string(round);
        a.send(qb::user_frame("chat-a", "chat-b", text));
        auto got = b.recv_frame(1000);
        if (got == qb::delivery_frame(text)) {
            delivered++;
        } else {
            // A connection made while a restart drained went to the old
            // listening socket and was reset when it closed; a send on it may
            // even have seemed to succeed. Start over with both.
            a.close();
        }
    }
}

int wait_count(const qbt::Daemon &d, const std::string &line, int want) {
    for (int waited = 0; qbt::line_count(d, line) < want && waited < 10000; waited += 10)
        usleep(10 * 1000);
    return qbt::line_count(d, line);
}

TEST(HostileRestarts, HangupsUnderTrafficLeakNoDescriptor) {
    qbt::Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start());
    const int idle_fds = qbt::proc_fd_count(d.pid());
    ASSERT_GT(idle_fds, 0);

    std::atomic<bool> stop{false};
    std::atomic<int> delivered{0};
    std::thread chatter(chat, std::cref(d), std::ref(stop), std::ref(delivered));
    for (int i = 1; i <= RESTARTS; i++) {
        // Traffic flows before every restart.
        int seen = delivered;
        for (int waited = 0; delivered < seen + 3 && waited < 10000; waited += 10)
            usleep(10 * 1000);
        EXPECT_GE(delivered, seen + 3) << "no traffic before restart " << i;
        ASSERT_TRUE(d.signal(SIGHUP));
        ASSERT_EQ(wait_count(d, QBT_RESTARTED_LINE, i), i) << d.log();
    }
    int seen = delivered;
    for (int waited = 0; delivered < seen + 3 && waited < 10000; waited += 10) usleep(10 * 1000);
    EXPECT_GE(delivered, seen + 3) << "no traffic after the restarts";
    stop = true;
    chatter.join();

    // Every connection closes; then the daemon is idle again.
    int admitted = 0;
    for (int waited = 0; waited < 10000; waited += 10) {
        admitted = d.log_count("INFO: New client connection");
        if (d.log_count("INFO: Close ") >= admitted) break;
        usleep(10 * 1000);
    }
    EXPECT_EQ(d.log_count("INFO: Close "), admitted);
    int fds = 0;
    for (int waited = 0; waited < 5000; waited += 10) {
        fds = qbt::proc_fd_count(d.pid());
        if (fds == idle_fds) break;
        usleep(10 * 1000);
    }
    EXPECT_EQ(fds, idle_fds);
    EXPECT_TRUE(qbh::relays(d));
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace
