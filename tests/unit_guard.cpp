// The guard's lock-out of an address that guesses passwords: how many
// tries pass, that LOGINs in flight count, and the lines at its start and end.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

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

}  // namespace
