// Presence on a loop of links: three daemons joined in a ring (m0 - m1 - m2
// - m0) by real link tools, a watcher of the chat protocol on each. Every
// watcher hears of a user on any daemon once, of its leaving once, and a
// link of the loop that is cut and restored leaves every roster right: no
// name stays after its holder left, none is missing, and no notice
// contradicts what the watcher was told before (a JOIN of a name it has, a
// LEAVE of one it has not).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "mesh.h"
#include "relay_util.h"

using qbr::named_user;
using qbr::WAIT_MS;

namespace {

using name_set = std::set<std::pair<std::string, std::string>>;

/** Longest wait for the rosters to agree with what should be, in ms. */
constexpr int SETTLE_WAIT_MS = 10000;
/** After the rosters agreed, how long the watchers are read on (several
 *  presence rounds), in ms, for a notice that comes late or twice. */
constexpr int QUIET_MS = 800;

/** A watcher: its connection and the roster its notices make. */
struct Watcher {
    std::string name;
    qb::Conn conn;
    name_set roster;
    std::vector<std::string> errors;  // notices that contradict the roster

    /** Takes one frame into the roster; false when none came in time. */
    bool take(int timeout_ms) {
        auto raw = conn.recv_frame(timeout_ms);
        if (!raw) return false;
        auto f = qb::parse_chat(*raw);
        if (!f) {
            errors.push_back("not a chat frame");
            return true;
        }
        if (f->word == "NAMES") {
            roster.clear();
            for (size_t i = 0; i + 1 < f->fields.size(); i += 2)
                if (!roster.insert({f->fields[i], f->fields[i + 1]}).second)
                    errors.push_back("NAMES lists " + f->fields[i + 1] + " twice");
            return true;
        }
        if (f->fields.size() != 2) {
            errors.push_back(f->word + " without one pair");
            return true;
        }
        std::pair<std::string, std::string> key(f->fields[0], f->fields[1]);
        if (f->word == "JOIN" && !roster.insert(key).second)
            errors.push_back("JOIN of " + key.first + "/" + key.second + ", listed already");
        if (f->word == "LEAVE" && !roster.erase(key))
            errors.push_back("LEAVE of " + key.first + "/" + key.second + ", not listed");
        return true;
    }
};

std::string show(const name_set &s) {
    std::string out;
    for (const auto &[origin, name] : s) out += " " + origin + "/" + name;
    return out.empty() ? " (none)" : out;
}

/** Reads every watcher until each roster is want, then QUIET_MS more;
 *  true when every roster is want at the end and nothing contradicted. */
bool settle(std::vector<Watcher> &ws, const name_set &want, std::string *why) {
    why->clear();
    auto all_right = [&] {
        for (const Watcher &w : ws)
            if (w.roster != want) return false;
        return true;
    };
    for (int waited = 0; !all_right() && waited < SETTLE_WAIT_MS;) {
        bool any = false;
        for (Watcher &w : ws) any = w.take(0) || any;
        if (!any) {
            usleep(10000);
            waited += 10;
        }
    }
    for (int waited = 0; waited < QUIET_MS; waited += 10) {
        for (Watcher &w : ws)
            while (w.take(0)) {
            }
        usleep(10000);
    }
    bool ok = true;
    for (const Watcher &w : ws) {
        if (w.roster != want) {
            *why += w.name + " has" + show(w.roster) + "; ";
            ok = false;
        }
        for (const std::string &e : w.errors) {
            *why += w.name + ": " + e + "; ";
            ok = false;
        }
    }
    if (!ok) *why += "want" + show(want);
    return ok;
}

/** Signs a chat watcher w0, w1, w2 on to each of the mesh's first daemons
 *  (one per entry of ws), adds each to want and asks each who is here.
 *  False with the reason when a daemon did not welcome its watcher. */
bool watchers_start(qbt::Mesh &mesh, std::vector<Watcher> *ws, name_set *want, std::string *why) {
    for (size_t i = 0; i < ws->size(); i++) {
        Watcher &w = (*ws)[i];
        const int d = static_cast<int>(i);
        w.name = "w" + std::to_string(i);
        w.conn = mesh.daemon(d).user_conn();
        if (!w.conn.ok()) {
            *why = "no connection to " + mesh.daemon(d).name;
            return false;
        }
        w.conn.send(qb::chat_hello(w.name));
        auto welcome = w.conn.recv_frame(WAIT_MS);
        if (!welcome || welcome->find("welcome") == std::string::npos) {
            *why = mesh.daemon(d).name + " did not welcome " + w.name + "\n" + mesh.daemon(d).log();
            return false;
        }
        want->insert({mesh.daemon(d).name, w.name});
    }
    for (Watcher &w : *ws) w.conn.send(qb::chat_who(w.name));
    return true;
}

}  // namespace

TEST(PresenceRing, EveryRosterStaysRightAroundALoopOfLinks) {
    qbt::Mesh mesh(3);
    ASSERT_TRUE(mesh.start());
    const std::string m[3] = {mesh.daemon(0).name, mesh.daemon(1).name, mesh.daemon(2).name};
    // The loop: m0 - m1, m1 - m2, m2 - m0.
    int ring[3] = {mesh.add_link(0, 1), mesh.add_link(1, 2), mesh.add_link(2, 0)};
    for (int l : ring) ASSERT_TRUE(mesh.wait_link_up(l)) << mesh.link_err(l);

    std::vector<Watcher> ws(3);
    name_set want;
    std::string why;
    ASSERT_TRUE(watchers_start(mesh, &ws, &want, &why)) << why;
    ASSERT_TRUE(settle(ws, want, &why)) << "with every link up: " << why;

    // A user on one daemon comes and goes: once each, everywhere.
    {
        qb::Conn dave = named_user(mesh.daemon(2), "dave");
        name_set with_dave = want;
        with_dave.insert({m[2], "dave"});
        EXPECT_TRUE(settle(ws, with_dave, &why)) << "dave came: " << why;
    }
    EXPECT_TRUE(settle(ws, want, &why)) << "dave went: " << why;

    // frank is on m2 before the loop is cut between m2 and m0; m2 is still
    // reached through m1, so nobody goes from any roster.
    qb::Conn frank = named_user(mesh.daemon(2), "frank");
    want.insert({m[2], "frank"});
    EXPECT_TRUE(settle(ws, want, &why)) << "frank came: " << why;
    mesh.cut(ring[2]);
    EXPECT_TRUE(settle(ws, want, &why)) << "m2 - m0 cut: " << why;

    // While it is cut, frank leaves m2 and erin comes to m0: the news goes
    // the long way round, and nothing of frank stays behind.
    frank.close();
    want.erase({m[2], "frank"});
    qb::Conn erin = named_user(mesh.daemon(0), "erin");
    want.insert({m[0], "erin"});
    EXPECT_TRUE(settle(ws, want, &why)) << "frank went, erin came, during the cut: " << why;

    // Back up: the loop is whole again and the rosters stay as they are.
    size_t mark = mesh.link_mark(ring[2]);
    mesh.restore(ring[2]);
    ASSERT_TRUE(mesh.wait_link_up(ring[2], 10000, mark)) << mesh.link_err(ring[2]);
    EXPECT_TRUE(settle(ws, want, &why)) << "m2 - m0 restored: " << why;

    // And a name leaves and comes back over the whole loop.
    erin.close();
    want.erase({m[0], "erin"});
    EXPECT_TRUE(settle(ws, want, &why)) << "erin went: " << why;
    qb::Conn erin_again = named_user(mesh.daemon(0), "erin");
    want.insert({m[0], "erin"});
    EXPECT_TRUE(settle(ws, want, &why)) << "erin came back: " << why;
    EXPECT_TRUE(mesh.stop_all());
}

TEST(PresenceRing, TheNamesOfADaemonCutOffFromTheLoopGoEverywhere) {
    // m3 hangs off the loop m0 - m1 - m2 - m0 by its one link to m0: when
    // that link is cut, m3 is reached by no road, and its names must go
    // from every roster of the loop, though each daemon of the loop heard
    // of them from the other two as well.
    qbt::Mesh mesh(4);
    ASSERT_TRUE(mesh.start());
    const std::string m3 = mesh.daemon(3).name;
    int ring[3] = {mesh.add_link(0, 1), mesh.add_link(1, 2), mesh.add_link(2, 0)};
    int spur = mesh.add_link(3, 0);
    for (int l : ring) ASSERT_TRUE(mesh.wait_link_up(l)) << mesh.link_err(l);
    ASSERT_TRUE(mesh.wait_link_up(spur)) << mesh.link_err(spur);
    qb::Conn zed = named_user(mesh.daemon(3), "zed");

    std::vector<Watcher> ws(3);
    name_set want = {{m3, "zed"}};
    std::string why;
    ASSERT_TRUE(watchers_start(mesh, &ws, &want, &why)) << why;
    ASSERT_TRUE(settle(ws, want, &why)) << "with every link up: " << why;

    mesh.cut(spur);
    want.erase({m3, "zed"});
    EXPECT_TRUE(settle(ws, want, &why)) << "m3 cut off: " << why;

    size_t mark = mesh.link_mark(spur);
    mesh.restore(spur);
    ASSERT_TRUE(mesh.wait_link_up(spur, 10000, mark)) << mesh.link_err(spur);
    want.insert({m3, "zed"});
    EXPECT_TRUE(settle(ws, want, &why)) << "m3 back: " << why;
    EXPECT_TRUE(mesh.stop_all());
}
