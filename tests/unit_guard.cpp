// The guard's lock-out of an address that guesses passwords: how many
// tries pass, that LOGINs in flight count, the lines at its start and end,
// and that a table of tens of thousands of addresses keeps its room for
// newcomers and its cost per connection (processor time read from /proc).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "log_text.h"
#include "quelbyserv.h"
#include "unit_env.h"

namespace {

/** A peer of either family, as accept gives it. */
sockaddr_storage address(const char *text) {
    sockaddr_storage ss{};
    if (strchr(text, ':')) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &a->sin6_addr);
        a->sin6_port = htons(40122);
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, text, &a->sin_addr);
        a->sin_port = htons(40122);
    }
    return ss;
}

/** The i-th address of 10.0.0.0/8, one per LOGIN of a crowd of guessers. */
sockaddr_storage crowd_address(long i) {
    const std::string text = "10." + std::to_string((i >> 16) & 255) + "." +
                             std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
    return address(text.c_str());
}

/** This process's processor time so far (user and system), in seconds. */
double cpu_seconds() {
    FILE *f = fopen("/proc/self/stat", "r");
    if (!f) return -1;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    // The fields after the command's closing parenthesis: state is field 3,
    // utime and stime are fields 14 and 15.
    const char *p = strrchr(buf, ')');
    unsigned long utime = 0, stime = 0;
    if (!p ||
        sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string log_text(const qbt::listener_env &env) {
    std::string text;
    FILE *f = fopen((env.dir + "/log").c_str(), "r");
    if (!f) return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

TEST(GuardLogin, ElevenRefusalsInAMinuteLockTheAddressForAMinute) {
    qbt::listener_env env;
    env.open();
    const sockaddr_storage guesser = address("192.0.2.7");
    const sockaddr_storage admin = address("192.0.2.8");
    // Ten refusals and one more pass the check; the eleventh locks.
    for (int i = 0; i < 11; i++) {
        ASSERT_EQ(guard_login_begin(&guesser), 1) << i;
        guard_login_end(&guesser, 0);
    }
    EXPECT_EQ(guard_login_begin(&guesser), 0);
    // The same address reaching an IPv6 socket is the same guesser.
    const sockaddr_storage mapped = address("::ffff:192.0.2.7");
    EXPECT_EQ(guard_login_begin(&mapped), 0);
    EXPECT_EQ(guard_admit(&mapped, 0), 0);
    EXPECT_EQ(guard_admit(&guesser, 0), 0);  // its server port connections too
    EXPECT_EQ(guard_admit(&guesser, 1), 1);  // not its user port ones
    guard_release(&guesser, 1);
    // Another address logs in meanwhile, and a good login is no refusal.
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(guard_login_begin(&admin), 1);
        guard_login_end(&admin, 1);
    }
    long left = guard_next_unlock_ms();
    EXPECT_GT(left, 55 * 1000);
    EXPECT_LE(left, 60 * 1000);

    guard_clock_skew_ms += 61 * 1000;
    EXPECT_EQ(guard_next_unlock_ms(), -1);
    EXPECT_EQ(guard_login_begin(&guesser), 1);
    guard_login_end(&guesser, 1);
    guard_clock_skew_ms -= 61 * 1000;

    std::vector<std::string> lines = qbt::log_messages(log_text(env));
    int starts = 0, ends = 0;
    for (const std::string &l : lines) {
        starts += l ==
                  "WARN: More than 10 invalid passwords from 192.0.2.7 in 60 s: its server "
                  "port connections are refused for 60 s";
        ends += l == "INFO: Server port connections from 192.0.2.7 are accepted again";
    }
    EXPECT_EQ(starts, 1) << log_text(env);
    EXPECT_EQ(ends, 1) << log_text(env);
    env.close();
}

TEST(GuardLogin, LoginsInFlightCountBeforeTheirOutcome) {
    qbt::listener_env env;
    env.open();
    const sockaddr_storage guesser = address("192.0.2.9");
    // Many connections send their LOGIN at once: only eleven get compared.
    int passed = 0;
    for (int i = 0; i < 50; i++) passed += guard_login_begin(&guesser);
    EXPECT_EQ(passed, 11);
    for (int i = 0; i < passed; i++) guard_login_end(&guesser, 0);
    EXPECT_EQ(guard_login_begin(&guesser), 0);
    guard_clock_skew_ms += 61 * 1000;
    EXPECT_EQ(guard_next_unlock_ms(), -1);
    guard_clock_skew_ms -= 61 * 1000;
    env.close();
}

TEST(GuardLogin, TheLockOutFollowsItsOptionsAndPassesExemptPeersBy) {
    qbt::listener_env env;
    env.open();
    OPT_LOCKOUTREFUSALS = 2;
    OPT_LOCKOUTSECONDS = 5;
    snprintf(OPT_LOCKOUTEXEMPT, sizeof OPT_LOCKOUTEXEMPT, "%s", "192.0.2.40, 2001:db8:40::/48");
    const struct {
        const char *peer;
        int verified;  // the LOGINs come with a verified client certificate
        bool locks;    // three refusals lock it out
    } cases[] = {
        {"192.0.2.41", 0, true},        {"192.0.2.40", 0, false},  // exempt address
        {"2001:db8:40:7::1", 0, false},                            // inside an exempt prefix
        {"2001:db8:41::1", 0, true},                               // beside it
        {"192.0.2.42", 1, false},                                  // a verified certificate
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.peer);
        const sockaddr_storage peer = address(c.peer);
        for (int i = 0; i < 3; i++) {
            ASSERT_EQ(guard_login_begin(&peer, c.verified), 1) << i;
            guard_login_end(&peer, 0, c.verified);
        }
        EXPECT_EQ(guard_login_begin(&peer, c.verified), c.locks ? 0 : 1);
        if (!c.locks) guard_login_end(&peer, 1, c.verified);
        EXPECT_EQ(guard_admit(&peer, 0), c.locks ? 0 : 1);
        if (!c.locks) guard_release(&peer, 0);
    }
    // A locked address's TLS connection waits for its certificate, which
    // lets its LOGIN through.
    const sockaddr_storage locked = address("192.0.2.41");
    EXPECT_EQ(guard_admit(&locked, 0, 1), 1);
    EXPECT_EQ(guard_login_begin(&locked, 1), 1);
    guard_login_end(&locked, 1, 1);
    EXPECT_EQ(guard_login_begin(&locked, 0), 0);
    guard_release(&locked, 0);
    long left = guard_next_unlock_ms();
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 5000);
    // lockoutrefusals 0: nobody is locked out, not even a locked address.
    OPT_LOCKOUTREFUSALS = 0;
    EXPECT_EQ(guard_login_begin(&locked, 0), 1);
    OPT_LOCKOUTREFUSALS = 2;

    guard_clock_skew_ms += 6 * 1000;
    EXPECT_EQ(guard_next_unlock_ms(), -1);
    guard_clock_skew_ms -= 6 * 1000;
    EXPECT_NE(log_text(env).find("WARN: More than 2 invalid passwords from 192.0.2.41 in 60 s: "
                                 "its server port connections are refused for 5 s"),
              std::string::npos)
        << log_text(env);
    EXPECT_NE(log_text(env).find("WARN: More than 2 invalid passwords from 2001:db8:41::/64"),
              std::string::npos)
        << log_text(env);
    OPT_LOCKOUTREFUSALS = OPT_LOCKOUTREFUSALS_DEFAULT;
    OPT_LOCKOUTSECONDS = OPT_LOCKOUTSECONDS_DEFAULT;
    OPT_LOCKOUTEXEMPT[0] = '\0';
    env.close();
}

/** Addresses that each have one refused LOGIN: more than the table holds. */
constexpr long CROWD = 70000;
/** Server port connections and admin LOGINs measured beside the full table. */
constexpr int CONNECTIONS = 5000;

TEST(GuardLogin, AFullTableForgetsItsOldestAndCostsLittlePerConnection) {
    qbt::listener_env env;
    env.open();
    // An early guesser uses ten of its eleven tries, then a crowd of
    // addresses fills the table past its room.
    const sockaddr_storage early = address("192.0.2.20");
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(guard_login_begin(&early), 1) << i;
        guard_login_end(&early, 0);
    }
    double cpu0 = cpu_seconds();
    for (long i = 0; i < CROWD; i++) {
        const sockaddr_storage peer = crowd_address(i);
        ASSERT_EQ(guard_login_begin(&peer), 1) << "a newcomer refused at " << i;
        guard_login_end(&peer, 0);
    }
    double fill_cpu = cpu_seconds() - cpu0;

    // Beside the full table: server port connections, the accept loop's
    // question about the next unlock, and an administrator's LOGINs.
    const sockaddr_storage admin = address("192.0.2.8");
    cpu0 = cpu_seconds();
    for (int i = 0; i < CONNECTIONS; i++) {
        ASSERT_EQ(guard_admit(&admin, 0), 1) << i;
        EXPECT_EQ(guard_next_unlock_ms(), -1);
        ASSERT_EQ(guard_login_begin(&admin), 1) << i;
        guard_login_end(&admin, 1);
        guard_release(&admin, 0);
    }
    double conn_cpu = cpu_seconds() - cpu0;
    printf(
        "%ld LOGINs into the table: %.1f us of CPU each; %d connections beside it: %.1f us "
        "each\n",
        CROWD, 1e6 * fill_cpu / CROWD, CONNECTIONS, 1e6 * conn_cpu / CONNECTIONS);
    // Generous bounds (a sanitizer build runs many times slower): a walk
    // over the table per call would cost milliseconds each.
    EXPECT_LT(fill_cpu, 20.0);
    EXPECT_LT(conn_cpu, 2.0);

    // The early guesser was the oldest, so it was forgotten: it has its
    // eleven tries again. The newest of the crowd is still remembered and
    // is locked out at its eleventh refusal.
    for (int i = 0; i < 11; i++) {
        ASSERT_EQ(guard_login_begin(&early), 1) << i;
        guard_login_end(&early, 0);
    }
    EXPECT_EQ(guard_login_begin(&early), 0);
    const sockaddr_storage newest = crowd_address(CROWD - 1);
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(guard_login_begin(&newest), 1) << i;
        guard_login_end(&newest, 0);
    }
    EXPECT_EQ(guard_login_begin(&newest), 0);
    EXPECT_EQ(guard_admit(&newest, 0), 0);
    EXPECT_GT(guard_next_unlock_ms(), 0);

    // A minute on, every lock-out has ended and the table is empty again.
    guard_clock_skew_ms += 61 * 1000;
    EXPECT_EQ(guard_next_unlock_ms(), -1);
    EXPECT_EQ(guard_login_begin(&newest), 1);
    guard_login_end(&newest, 1);
    guard_clock_skew_ms -= 61 * 1000;
    env.close();
}

}  // namespace
