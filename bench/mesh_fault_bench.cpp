// mesh_fault_bench: long faults on a full mesh of four daemons (six links)
// under a steady load, with the daemons' and the link tools' own time limits
// (serverstalltimeout 30 s, the tool's 10 s): by default one daemon is
// stopped (SIGSTOP) for 40 s and then continued, once under a light load that
// the sockets' buffers hold and once under texts big enough to fill them, so
// that every time limit runs out while it stands still. Each case prints
// what every daemon's receiver got (delivered, duplicated, lost), the others'
// growth of resident memory, how soon the stopped daemon's user was reached
// again and its links logged in again, and the server connections of every
// daemon at the end (one per link and the asking one: no stale stream).
//
//   mesh_fault_bench [--hold S] [--pad BYTES]
//
// --hold sets the stop in seconds (default 40); --pad runs one case with
// that filler in every broadcast instead of the two default cases. The
// shorter cases run in the tests (it_mesh_faults).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mesh.h"

namespace {

/** The stop of the default cases, in seconds. */
constexpr int DEFAULT_HOLD_S = 40;
/** Filler of the case that fills the buffers: some 1.2 MB a second for each
 *  link to the stopped daemon. */
constexpr size_t FILL_PAD_BYTES = 4000;
/** Milliseconds in a second. */
constexpr int MS_PER_S = 1000;

}  // namespace

int main(int argc, char **argv) {
    int hold_s = DEFAULT_HOLD_S;
    long pad = -1;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--hold" && i + 1 < argc) {
            hold_s = std::atoi(argv[++i]);
        } else if (a == "--pad" && i + 1 < argc) {
            pad = std::atol(argv[++i]);
        } else {
            fprintf(stderr, "usage: %s [--hold S] [--pad BYTES]\n", argv[0]);
            return 2;
        }
    }
    std::vector<size_t> pads;
    if (pad >= 0)
        pads.push_back(static_cast<size_t>(pad));
    else
        pads = {0, FILL_PAD_BYTES};
    int status = 0;
    for (size_t p : pads) {
        qbt::MeshFault f;
        f.name = "daemon stopped " + std::to_string(hold_s) + " s, " +
                 (p ? std::to_string(p) + "-byte filler" : std::string("short texts"));
        f.kind = qbt::FAULT_STOP_DAEMON;
        f.hold_ms = hold_s * MS_PER_S;
        f.pad_bytes = p;
        qbt::MeshFaultReport r = qbt::run_mesh_fault(f);
        qbt::print_mesh_fault(f, r);
        long duplicated = 0;
        for (const qbt::MeshTally &t : r.all) duplicated += t.duplicated;
        if (!r.failure.empty() || duplicated != 0) status = 1;
    }
    return status;
}
