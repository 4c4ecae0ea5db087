// What a connection costs the daemon while nothing happens: connected users
// that send nothing take no processor time, because every connection thread
// sleeps until its socket or a request concerns it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "harness.h"
#include "it_hostile.h"
#include "query_reply.h"
#include "relay_util.h"

namespace {

/** Idle users connected for the measurement: enough that a wait with a
 *  timer (ten wake-ups a second each) costs far more than the bound. */
constexpr int IDLE_USERS = 300;
/** Length of the measurement, in seconds. */
constexpr int IDLE_SECONDS = 2;

TEST(Cost, IdleUsersTakeNoProcessorTime) {
    qbt::raise_fd_limit();
    qbt::Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start());
    std::vector<qb::Conn> users;
    for (int i = 0; i < IDLE_USERS; i++)
        users.push_back(qbr::named_user(d, "idle" + std::to_string(i)));
    // Every thread has logged its user, sits in its wait and has given back
    // its stack pages, a quarter of a second after its last turn.
    usleep(600 * 1000);
    const long before = qbt::proc_cpu_ticks(d.pid());
    usleep(IDLE_SECONDS * 1000 * 1000);
    const long used = qbt::proc_cpu_ticks(d.pid()) - before;
    const long tck = sysconf(_SC_CLK_TCK);
    printf("%d idle users, %d s: %.3f s of processor time\n", IDLE_USERS, IDLE_SECONDS,
           static_cast<double>(used) / static_cast<double>(tck));
    EXPECT_LE(used, tck / 20) << "ticks in " << IDLE_SECONDS << " s";

    // They still hear at once what concerns them: a kick, a message, a stop.
    qb::Conn admin = d.login();
    size_t from = d.log().size();
    admin.send(qb::server_frame("ctl", qb::timestamp(), "KICK", "idle7"));
    EXPECT_TRUE(
        d.wait_log("INFO: Close connection for idle7 (reason: kicked)\n", qbr::WAIT_MS, from))
        << d.log();
    qb::Conn sender = qbr::named_user(d, "sender");
    sender.send(qb::user_frame("sender", "idle42", "wake up"));
    EXPECT_EQ(qbr::next_frame(users[42]), qb::delivery_frame("wake up"));
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(d.log_count("(reason: need2exit)"), IDLE_USERS - 1 + 1 + 1) << d.log();
}

/** Room left in the daemon's address space for the test: a few thread
 *  stacks, so that the connections after them find none. */
constexpr long SPACE_FOR_A_FEW_STACKS = 1L << 20;
/** Connections offered while the address space is short. */
constexpr int SHORT_CONNECTIONS = 40;

TEST(Cost, ConnectionWhoseThreadCannotStartIsClosedAndCounted) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime needs address space of its own";
#endif
    qbt::Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start());
    qb::Conn before = qbr::named_user(d, "before");
    // Short of address space, a new thread's stack cannot be mapped.
    struct rlimit old_limit;
    ASSERT_EQ(prlimit(d.pid(), RLIMIT_AS, nullptr, &old_limit), 0);
    long vm = qbt::proc_status_kb(d.pid(), "VmSize") * 1024;
    ASSERT_GT(vm, 0);
    struct rlimit tight = {static_cast<rlim_t>(vm + SPACE_FOR_A_FEW_STACKS), old_limit.rlim_max};
    ASSERT_EQ(prlimit(d.pid(), RLIMIT_AS, &tight, nullptr), 0);
    std::vector<qb::Conn> crowd;
    for (int i = 0; i < SHORT_CONNECTIONS; i++) crowd.push_back(d.user_conn());
    EXPECT_TRUE(d.wait_log("ERROR: Can't create client thread (1)\n", qbr::WAIT_MS)) << d.log();
    ASSERT_EQ(prlimit(d.pid(), RLIMIT_AS, &old_limit, nullptr), 0);
    // Each refused connection is closed; the daemon goes on serving.
    int closed = 0;
    for (qb::Conn &c : crowd) closed += c.wait_closed(100);
    const int lines = d.log_count("ERROR: Can't create client thread (1)");
    EXPECT_GE(closed, lines);
    EXPECT_GE(lines, 1);
    qb::Conn after = qbr::named_user(d, "after");
    after.send(qb::user_frame("after", "before", "still here"));
    EXPECT_EQ(qbr::next_frame(before), qb::delivery_frame("still here"));
    qb::Conn admin = d.login();
    std::string stats = qbq::ask(d, admin, "STATS");
    EXPECT_NE(stats.find("connections_refused_no_thread " + std::to_string(lines) + "\n"),
              std::string::npos)
        << stats;
    EXPECT_EQ(d.stop(), 0);
}

/** Idle users connected for the memory measurement. */
constexpr int MEMORY_USERS = 400;
/** Resident memory an idle connection may cost, in kB: its thread's stack
 *  page, which holds the thread's descriptor and thread-local storage too,
 *  and the heap's share. A page more (the C library's reserve of
 *  thread-local storage moving the stack onto a second page) is over it. */
constexpr double IDLE_CONNECTION_KB = 9.0;

/** Steps of the wait for the memory of idle connections to settle. */
constexpr int SETTLE_STEPS = 40;
constexpr int SETTLE_STEP_MS = 50;

/** Resident kB per idle connection of a daemon started with GLIBC_TUNABLES
 *  set to `tunables` (unset when null). */
double idle_connection_kb(const char *tunables) {
    const char *saved = getenv("GLIBC_TUNABLES");
    std::string old = saved ? saved : "";
    if (tunables) {
        setenv("GLIBC_TUNABLES", tunables, 1);
    } else {
        unsetenv("GLIBC_TUNABLES");
    }
    qbt::Daemon d;
    d.write_conf(d.default_conf());
    bool started = d.start();
    if (saved) {
        setenv("GLIBC_TUNABLES", old.c_str(), 1);
    } else {
        unsetenv("GLIBC_TUNABLES");
    }
    if (!started) {
        ADD_FAILURE() << d.log();
        return -1;
    }
    // The first connection's thread and buffers come from pools that the
    // next ones share: counted from there on.
    std::vector<qb::Conn> users;
    users.push_back(qbr::named_user(d, "first"));
    usleep(100 * 1000);
    const long before = qbt::proc_rss_kb(d.pid());
    for (int i = 0; i < MEMORY_USERS; i++)
        users.push_back(qbr::named_user(d, "idle" + std::to_string(i)));
    // A connection gives back the stack pages of its last turn a quarter of
    // a second after it: the figure falls until then.
    double kb = 0;
    for (int i = 0; i < SETTLE_STEPS; i++) {
        usleep(SETTLE_STEP_MS * 1000);
        kb = static_cast<double>(qbt::proc_rss_kb(d.pid()) - before) / MEMORY_USERS;
        if (kb <= IDLE_CONNECTION_KB) break;
    }
    EXPECT_EQ(d.stop(), 0);
    return kb;
}

TEST(Cost, AnIdleConnectionCostsAboutOnePageStartedWithOrWithoutTheUnitsSettings) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime keeps memory of its own for every thread";
#endif
    qbt::raise_fd_limit();
    struct memory_case {
        const char *tunables;  // GLIBC_TUNABLES the daemon is started with
        bool small;            // whether an idle connection fits the bound
    };
    const memory_case cases[] = {
        {nullptr, true},  // the daemon adds the settings itself
        // the systemd unit's
        {"glibc.rtld.optional_static_tls=0:glibc.rtld.nns=1:glibc.malloc.tcache_count=0:"
         "glibc.pthread.stack_cache_size=4194304",
         true},
        {"glibc.malloc.check=0", true},  // another setting: the daemon adds its own
        // The loader's defaults, named by the user: left as they are.
        {"glibc.rtld.optional_static_tls=512:glibc.rtld.nns=4", false},
    };
    for (const memory_case &c : cases) {
        double kb = idle_connection_kb(c.tunables);
        printf("GLIBC_TUNABLES=%s: %.2f kB per idle connection\n",
               c.tunables ? c.tunables : "(unset)", kb);
        ASSERT_GT(kb, 0);
        EXPECT_EQ(kb <= IDLE_CONNECTION_KB, c.small) << (c.tunables ? c.tunables : "(unset)");
    }
}

}  // namespace
