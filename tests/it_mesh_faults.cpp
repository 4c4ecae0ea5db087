// Faults on a full mesh of four daemons (six links) carrying a steady load:
// a link tool killed, a daemon stopped for ten seconds and continued, a
// daemon restarted by a HUP. Three users on three daemons broadcast at a
// steady pace; one user on every daemon receives. Each case prints what was
// delivered, duplicated and lost. Duplicates are zero in every case; users
// that another road reaches lose nothing; and the daemon the fault struck
// is reached again within a few seconds.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "mesh.h"

namespace {

using clock_type = std::chrono::steady_clock;

/** The daemon or link a fault strikes, and the others. */
constexpr int STRUCK = 3;
/** Pause between two rounds of broadcasts (one from each sender), in ms. */
constexpr int PACE_MS = 10;
/** Load before the fault, in ms. */
constexpr int BEFORE_MS = 1500;
/** Load after the fault has been undone, in ms: enough for the links to come
 *  back, and then a stretch that must reach every user. */
constexpr int AFTER_MS = 6000;
/** The last part of the load that must reach the struck daemon's user too,
 *  in ms: the links came back before it began. */
constexpr int REACHED_MS = 2000;
/** Reading after the load for what is still on the way, in ms. */
constexpr int DRAIN_MS = 1500;
/** Options of the links: a stopped daemon is found out and reconnected soon. */
const std::vector<std::string> LINK_OPTIONS = {"--timeout", "3000",        "--retry-min",
                                               "50",        "--retry-max", "400"};

enum fault_kind { KILL_LINK_TOOL, STOP_DAEMON, HUP_DAEMON };

struct Fault {
    const char *name;
    fault_kind kind;
    int hold_ms;  // how long the fault stands before it is undone
};

/** One sent broadcast: its text and when it went out. */
struct Sent {
    std::string text;
    clock_type::time_point at;
};

struct Tally {
    long delivered = 0, duplicated = 0, lost = 0;
};

/** What user u made of the broadcasts in sent that went out in [from, to). */
Tally tally(const qbt::MeshUser &u, const std::vector<Sent> &sent, clock_type::time_point from,
            clock_type::time_point to) {
    std::map<std::string, int> got;
    for (const std::string &t : u.got) got[t]++;
    Tally t;
    for (const Sent &s : sent) {
        if (s.at < from || s.at >= to) continue;
        int n = got.count(s.text) ? got[s.text] : 0;
        if (n == 0) t.lost++;
        if (n >= 1) t.delivered++;
        if (n > 1) t.duplicated += n - 1;
    }
    return t;
}

void run_fault(const Fault &fault) {
    SCOPED_TRACE(fault.name);
    qbt::Mesh mesh(4);
    ASSERT_TRUE(mesh.start());
    int struck_link = -1;
    for (int a = 0; a < 4; a++) {
        for (int b = a + 1; b < 4; b++) {
            int l = mesh.add_link(a, b, LINK_OPTIONS);
            if (a == 0 && b == 1) struck_link = l;
        }
    }
    for (size_t l = 0; l < mesh.links.size(); l++)
        ASSERT_TRUE(mesh.wait_link_up(static_cast<int>(l))) << mesh.link_err(static_cast<int>(l));
    std::vector<int> senders, receivers;
    for (int d = 0; d < 3; d++) senders.push_back(mesh.add_user(d, "s" + std::to_string(d)));
    for (int d = 0; d < 4; d++) receivers.push_back(mesh.add_user(d, "r" + std::to_string(d)));
    for (int u : senders) ASSERT_GE(u, 0);
    for (int u : receivers) ASSERT_GE(u, 0);

    std::vector<Sent> sent;
    long round = 0;
    auto load = [&](int ms) {
        auto end = clock_type::now() + std::chrono::milliseconds(ms);
        while (clock_type::now() < end) {
            for (int s : senders) {
                std::string text = mesh.user(s).name + " " + std::to_string(round);
                mesh.send(s, "*", text);
                sent.push_back({text, clock_type::now()});
            }
            round++;
            mesh.collect(PACE_MS);
        }
    };

    const auto start = clock_type::now();
    load(BEFORE_MS);
    switch (fault.kind) {
        case KILL_LINK_TOOL:
            mesh.cut(struck_link);
            load(fault.hold_ms);
            break;
        case STOP_DAEMON:
            ASSERT_TRUE(mesh.pause(STRUCK));
            load(fault.hold_ms);
            ASSERT_TRUE(mesh.resume(STRUCK));
            break;
        case HUP_DAEMON: {
            size_t from = mesh.daemon(STRUCK).log().size();
            ASSERT_TRUE(mesh.daemon(STRUCK).signal(SIGHUP));
            ASSERT_TRUE(mesh.daemon(STRUCK).wait_log("SIGNAL: HUP", 10000, from));
            // Its users were closed by the restart and connect again.
            int again = -1;
            for (int i = 0; i < 100 && again < 0; i++) {
                again = mesh.add_user(STRUCK, "r3");
                if (again < 0) mesh.collect(PACE_MS);
            }
            ASSERT_GE(again, 0);
            receivers[STRUCK] = again;
            load(fault.hold_ms);
            break;
        }
    }
    const auto undone_at = clock_type::now();
    load(AFTER_MS);
    const auto end = clock_type::now();
    mesh.collect(DRAIN_MS);

    printf("%s: %zu broadcasts in %.1f s\n", fault.name, sent.size(),
           std::chrono::duration<double>(end - start).count());
    for (int d = 0; d < 4; d++) {
        const qbt::MeshUser &u = mesh.user(receivers[static_cast<size_t>(d)]);
        // The user that the restart replaced counts from its reconnection.
        auto from = fault.kind == HUP_DAEMON && d == STRUCK ? undone_at : start;
        Tally all = tally(u, sent, from, end);
        Tally late = tally(u, sent, end - std::chrono::milliseconds(REACHED_MS), end);
        printf("  %s on m%d: %ld delivered, %ld duplicated, %ld lost\n", u.name.c_str(), d,
               all.delivered, all.duplicated, all.lost);
        EXPECT_EQ(all.duplicated, 0) << u.name;
        // Another road reaches every user but the struck daemon's.
        bool struck = d == STRUCK && fault.kind != KILL_LINK_TOOL;
        if (!struck) {
            EXPECT_EQ(all.lost, 0) << u.name;
        }
        // The struck daemon is reached again within a few seconds: its links
        // came back (or another road took over) before the last stretch.
        EXPECT_EQ(late.lost, 0) << u.name;
        EXPECT_GT(late.delivered, 0) << u.name;
    }
    EXPECT_EQ(mesh.stats_sum("mesh_memory_evicted"), 0);
    EXPECT_TRUE(mesh.stop_all());
}

TEST(MeshFaults, AKilledLinkToolLosesNothing) {
    run_fault({"link tool killed", KILL_LINK_TOOL, 2000});
}

TEST(MeshFaults, ADaemonStoppedForTenSecondsIsReachedAgain) {
    run_fault({"daemon stopped 10 s", STOP_DAEMON, 10000});
}

TEST(MeshFaults, AHupedDaemonsLinksAndUsersComeBack) {
    run_fault({"daemon HUP", HUP_DAEMON, 1000});
}

}  // namespace
