// What a connection costs the daemon while nothing happens: connected users
// that send nothing take no processor time, because every connection thread
// sleeps until its socket or a request concerns it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"
#include "it_hostile.h"
#include "relay_util.h"

namespace {

/** Idle users connected for the measurement: enough that a wait with a
 *  timer (ten wake-ups a second each) costs far more than the bound. */
constexpr int IDLE_USERS = 300;
/** Length of the measurement, in seconds. */
constexpr int IDLE_SECONDS = 2;

TEST(Cost, IdleUsersTakeNoProcessorTime) {
    qbh::raise_own_fd_limit();
    qbt::Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start());
    std::vector<qb::Conn> users;
    for (int i = 0; i < IDLE_USERS; i++) users.push_back(qbr::named_user(d, "idle" + std::to_string(i)));
    // Every thread has logged its user and sits in its wait.
    usleep(200 * 1000);
    const long before = qbh::cpu_ticks(d.pid());
    usleep(IDLE_SECONDS * 1000 * 1000);
    const long used = qbh::cpu_ticks(d.pid()) - before;
    const long tck = sysconf(_SC_CLK_TCK);
    printf("%d idle users, %d s: %.3f s of processor time\n", IDLE_USERS, IDLE_SECONDS,
           static_cast<double>(used) / static_cast<double>(tck));
    EXPECT_LE(used, tck / 20) << "ticks in " << IDLE_SECONDS << " s";

    // They still hear at once what concerns them: a kick, a message, a stop.
    qb::Conn admin = d.login();
    size_t from = d.log().size();
    admin.send(qb::server_frame("ctl", qb::timestamp(), "KICK", "idle7"));
    EXPECT_TRUE(d.wait_log("INFO: Close connection for idle7 (reason: kicked)\n", qbr::WAIT_MS, from))
        << d.log();
    qb::Conn sender = qbr::named_user(d, "sender");
    sender.send(qb::user_frame("sender", "idle42", "wake up"));
    EXPECT_EQ(qbr::next_frame(users[42]), qb::delivery_frame("wake up"));
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(d.log_count("(reason: need2exit)"), IDLE_USERS - 1 + 1 + 1) << d.log();
}

}  // namespace
