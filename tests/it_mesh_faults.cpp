// Faults on a full mesh of four daemons (six links) carrying a steady load:
// a link tool killed, a daemon stopped for ten seconds and continued, the
// same stop outlasting every time limit of the links and the daemons, and a
// daemon restarted by a HUP. Each case prints what was delivered, duplicated
// and lost. Duplicates are zero in every case; users that another road
// reaches lose nothing; the daemon the fault struck is reached again within
// a few seconds; and every daemon ends with one connection per link.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mesh.h"

namespace {

/** Options of the links: a stopped daemon is found out and reconnected soon. */
const std::vector<std::string> LINK_OPTIONS = {"--timeout", "3000",        "--retry-min",
                                               "50",        "--retry-max", "400"};
/** How soon a broadcast must reach the struck daemon's user once the fault
 *  is undone, in ms: a few seconds, with room for a sanitizer build on a
 *  busy machine. */
constexpr long REACHED_AGAIN_MS = 4000;

/** Filler of each broadcast in the case that fills the buffers: some 1.2 MB
 *  a second for each link to the stopped daemon. */
constexpr size_t FILL_PAD_BYTES = 4000;

class MeshFaults : public ::testing::TestWithParam<qbt::MeshFault> {};

TEST_P(MeshFaults, NothingDuplicatedAndTheStruckDaemonReachedAgain) {
    const qbt::MeshFault &fault = GetParam();
    qbt::MeshFaultReport r = qbt::run_mesh_fault(fault);
    qbt::print_mesh_fault(fault, r);
    ASSERT_EQ(r.failure, "");
    for (int d = 0; d < 4; d++) {
        SCOPED_TRACE("r" + std::to_string(d));
        EXPECT_EQ(r.all[d].duplicated, 0);
        // Another road reaches every user but the struck daemon's.
        bool struck = d == qbt::MESH_FAULT_STRUCK && fault.kind != qbt::FAULT_KILL_LINK_TOOL;
        if (!struck) {
            EXPECT_EQ(r.all[d].lost, 0);
        }
        // The struck daemon is reached again within a few seconds: its links
        // came back (or another road took over) before the last stretch.
        EXPECT_EQ(r.late[d].lost, 0);
        EXPECT_GT(r.late[d].delivered, 0);
        // Three links and the connection that asks: no stale stream left.
        EXPECT_EQ(r.servers_connected[d], 4);
    }
    EXPECT_GE(r.reached_ms, 0);
    EXPECT_LT(r.reached_ms, REACHED_AGAIN_MS);
    EXPECT_EQ(r.evicted, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MeshFaults,
    ::testing::Values(
        qbt::MeshFault{"link tool killed", qbt::FAULT_KILL_LINK_TOOL, 2000, "", LINK_OPTIONS},
        qbt::MeshFault{"daemon stopped 10 s", qbt::FAULT_STOP_DAEMON, 10000, "", LINK_OPTIONS},
        // Texts big enough to fill the sockets' buffers in a few seconds:
        // the links' time limit (3 s) and the others' stall limit (4 s) run
        // out while the daemon stands still, as the defaults do in a stop
        // of 40 s (which the mesh fault benchmark runs).
        qbt::MeshFault{"daemon stopped past every time limit", qbt::FAULT_STOP_DAEMON, 10000,
                       "serverstalltimeout 4\n", LINK_OPTIONS, FILL_PAD_BYTES},
        qbt::MeshFault{"daemon HUP", qbt::FAULT_HUP_DAEMON, 1000, "", LINK_OPTIONS}),
    [](const ::testing::TestParamInfo<qbt::MeshFault> &i) {
        std::string n;
        for (char c : i.param.name) n += isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return n;
    });

}  // namespace
