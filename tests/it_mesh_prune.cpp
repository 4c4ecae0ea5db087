// Relayed frames along one tree per origin (the peer word PRUNE), with real
// daemons and real link tools. Once the links have been still for a few
// seconds every broadcast crosses about N - 1 links (counted from STATS) on
// a ring, a full mesh and a random graph, and reaches every user once, as a
// named message reaches its recipient once. A link killed and restarted
// during the traffic duplicates nothing and loses only what was on its way
// around the kill; a daemon that does not speak prune is sent everything
// and loses nothing. The entry's bytes are checked on a connection of the
// test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mesh.h"
#include "relay_util.h"

using qbr::next_frame;
using qbr::peer;
using qbr::WAIT_MS;

namespace {

using clock_type = std::chrono::steady_clock;
using edge_list = std::vector<std::pair<int, int>>;

/** Longest wait for every daemon to relay along trees, in ms: the settle
 *  time and the entries' round, with room for a sanitizer build on a busy
 *  machine. */
constexpr int SETTLE_WAIT_MS = 30000;
/** Broadcasts each user sends in the crossings count. */
constexpr int MESSAGES = 20;
/** Longest wait for every broadcast to arrive, in ms. */
constexpr int ARRIVAL_MS = 20000;
/** Reading after the last expected broadcast, for late copies, in ms. */
constexpr int LATE_COPIES_MS = 500;
/** How long a daemon may take to close a STATS connection that the test
 *  closed, in ms. */
constexpr int STATS_GONE_MS = 300;
/** The bound on crossings per broadcast, against the minimum N - 1. */
constexpr double CROSSING_FACTOR = 1.25;

/** A ring of n daemons. */
edge_list ring(int n) {
    edge_list e;
    for (int i = 0; i < n; i++) e.push_back({i, (i + 1) % n});
    return e;
}

/** Every daemon of n linked to every other. */
edge_list full(int n) {
    edge_list e;
    for (int a = 0; a < n; a++)
        for (int b = a + 1; b < n; b++) e.push_back({a, b});
    return e;
}

/** A connected graph of n daemons and links links drawn with a fixed seed:
 *  a random tree, then random links more. The engine's raw output is the
 *  same everywhere, so the graph is too. */
edge_list random_graph(int n, int links, unsigned seed) {
    std::mt19937 rng(seed);
    std::set<std::pair<int, int>> have;
    edge_list e;
    auto add = [&](int a, int b) {
        auto k = std::minmax(a, b);
        if (a == b || !have.insert(k).second) return;
        e.push_back(k);
    };
    for (int i = 1; i < n; i++) add(i, static_cast<int>(rng() % static_cast<unsigned>(i)));
    while (static_cast<int>(e.size()) < links)
        add(static_cast<int>(rng() % static_cast<unsigned>(n)),
            static_cast<int>(rng() % static_cast<unsigned>(n)));
    return e;
}

/** The seed of the random graph. */
constexpr unsigned RANDOM_SEED = 20261231;

/** Starts the daemons and the links of edges; false on a failure. */
bool build(qbt::Mesh &mesh, const edge_list &edges, const std::vector<std::string> &opts = {}) {
    if (!mesh.start()) return false;
    for (auto [a, b] : edges) mesh.add_link(a, b, opts);
    for (int l = 0; l < static_cast<int>(mesh.links.size()); l++)
        if (!mesh.wait_link_up(l)) {
            ADD_FAILURE() << mesh.link_err(l);
            return false;
        }
    return true;
}

/** Waits until every daemon in which relays along trees over a view of
 *  want daemons; true when they all do in time. */
bool wait_trees(qbt::Mesh &mesh, const std::vector<int> &which, long want) {
    auto end = clock_type::now() + std::chrono::milliseconds(SETTLE_WAIT_MS);
    for (int d : which) {
        for (;;) {
            auto st = mesh.stats(d);
            if (st["mesh_tree"] == 1 && st["mesh_view_daemons"] == want) break;
            if (clock_type::now() >= end) {
                ADD_FAILURE() << "m" << d << " mesh_tree " << st["mesh_tree"]
                              << " mesh_view_daemons " << st["mesh_view_daemons"];
                return false;
            }
            mesh.collect(100);
        }
    }
    return true;
}

std::vector<int> all_daemons(const qbt::Mesh &mesh) {
    std::vector<int> v;
    for (int i = 0; i < mesh.size(); i++) v.push_back(i);
    return v;
}

/** Each user sends MESSAGES broadcasts "b U I"; every user must get each
 *  once. Returns the crossings per broadcast (forwards to servers over
 *  every daemon, from STATS, per broadcast). */
double broadcast_round(qbt::Mesh &mesh) {
    const int users = static_cast<int>(mesh.users.size());
    for (qbt::MeshUser &u : mesh.users) u.got.clear();
    long before = mesh.stats_sum("forwards_to_servers");
    // The connections that asked are gone before the count: a server
    // connection is sent every relayed frame while it is there.
    mesh.collect(STATS_GONE_MS);
    for (int i = 0; i < MESSAGES; i++)
        for (int u = 0; u < users; u++)
            mesh.send(u, "*", "b " + std::to_string(u) + " " + std::to_string(i));
    const size_t expected = static_cast<size_t>(users * MESSAGES);
    EXPECT_TRUE(mesh.collect(ARRIVAL_MS, [&] {
        for (const qbt::MeshUser &u : mesh.users)
            if (u.got.size() < expected) return false;
        return true;
    }));
    mesh.collect(LATE_COPIES_MS);
    for (const qbt::MeshUser &u : mesh.users) {
        for (int s = 0; s < users; s++)
            for (int i = 0; i < MESSAGES; i++) {
                std::string t = "b " + std::to_string(s) + " " + std::to_string(i);
                EXPECT_EQ(mesh.count(static_cast<int>(&u - mesh.users.data()), t), 1)
                    << u.name << " " << t;
            }
        EXPECT_EQ(u.got.size(), expected) << u.name;
    }
    long after = mesh.stats_sum("forwards_to_servers");
    return static_cast<double>(after - before) / static_cast<double>(expected);
}

struct Shape {
    const char *name;
    int daemons;
    edge_list links;
};

class MeshPrune : public ::testing::TestWithParam<Shape> {};

TEST_P(MeshPrune, ASettledMeshCrossesNearTheMinimumAndDeliversOnce) {
    const Shape &shape = GetParam();
    qbt::Mesh mesh(shape.daemons);
    ASSERT_TRUE(build(mesh, shape.links));
    for (int d = 0; d < shape.daemons; d++) ASSERT_EQ(mesh.add_user(d, "u" + std::to_string(d)), d);
    ASSERT_TRUE(wait_trees(mesh, all_daemons(mesh), shape.daemons));
    double crossings = broadcast_round(mesh);
    const double minimum = shape.daemons - 1;
    printf(
        "%s (%d daemons, %zu links): %.2f crossings per broadcast, minimum %.0f, "
        "%ld pruned\n",
        shape.name, shape.daemons, shape.links.size(), crossings, minimum,
        mesh.stats_sum("forwards_pruned"));
    EXPECT_LE(crossings, CROSSING_FACTOR * minimum);
    EXPECT_GE(crossings, minimum);
    // Named messages go along the same trees: each reaches its recipient on
    // the next daemon once, and nobody else.
    const int n = shape.daemons;
    for (int u = 0; u < n; u++)
        mesh.send(u, "u" + std::to_string((u + 1) % n), "n " + std::to_string(u));
    EXPECT_TRUE(mesh.collect(ARRIVAL_MS, [&] {
        for (int u = 0; u < n; u++)
            if (mesh.count((u + 1) % n, "n " + std::to_string(u)) < 1) return false;
        return true;
    }));
    mesh.collect(LATE_COPIES_MS);
    for (int r = 0; r < n; r++)
        for (int u = 0; u < n; u++)
            EXPECT_EQ(mesh.count(r, "n " + std::to_string(u)), r == (u + 1) % n ? 1 : 0)
                << r << " " << u;
    EXPECT_GT(mesh.stats_sum("forwards_pruned"), 0);
    EXPECT_EQ(mesh.stats_sum("mesh_tree"), shape.daemons);  // nothing moved meanwhile
    EXPECT_TRUE(mesh.stop_all());
}

INSTANTIATE_TEST_SUITE_P(Shapes, MeshPrune,
                         ::testing::Values(Shape{"ring", 5, ring(5)}, Shape{"full", 5, full(5)},
                                           Shape{"random", 8, random_graph(8, 12, RANDOM_SEED)}),
                         [](const ::testing::TestParamInfo<Shape> &i) { return i.param.name; });

// ---------------------------------------------------------------------------
// A link killed and restarted while every user broadcasts.

/** Pause between two rounds of broadcasts (one from each user), in ms. */
constexpr int PACE_MS = 20;
/** Load before the kill, while the link is down and after it is back, in
 *  ms: down longer than the settle time, so the rest of the mesh prunes
 *  along new trees before the link returns; after, long enough to settle
 *  again. */
constexpr int BEFORE_MS = 1500;
constexpr int DOWN_MS = 4500;
constexpr int AFTER_MS = 5000;
/** Reading after the load, in ms. */
constexpr int DRAIN_MS = 1500;
/** The window around the kill in which a broadcast may be lost, in ms.
 *  Before it: what the killed tool held (a frame crosses a tool in well
 *  under a millisecond; a sanitizer build on a loaded machine is slower).
 *  After it: until both ends have seen the close and their entries have
 *  crossed the mesh, which sends the daemons around back to flooding (a few
 *  hops of a millisecond; the bound is generous for a loaded machine). */
constexpr int LOSS_BEFORE_MS = 300;
constexpr int LOSS_AFTER_MS = 1000;

/** The first link whose loss leaves the graph connected. */
int cycle_link(int n, const edge_list &edges) {
    for (size_t cut = 0; cut < edges.size(); cut++) {
        std::vector<int> seen(static_cast<size_t>(n), 0);
        std::vector<int> todo = {0};
        seen[0] = 1;
        while (!todo.empty()) {
            int at = todo.back();
            todo.pop_back();
            for (size_t k = 0; k < edges.size(); k++) {
                if (k == cut) continue;
                auto [a, b] = edges[k];
                int other = a == at ? b : b == at ? a : -1;
                if (other >= 0 && !seen[static_cast<size_t>(other)]) {
                    seen[static_cast<size_t>(other)] = 1;
                    todo.push_back(other);
                }
            }
        }
        bool all = true;
        for (int s : seen) all = all && s;
        if (all) return static_cast<int>(cut);
    }
    return -1;
}

class MeshPruneFaults : public ::testing::TestWithParam<Shape> {};

TEST_P(MeshPruneFaults, AKilledLinkLosesOnlyAroundTheKillAndDuplicatesNothing) {
    const Shape &shape = GetParam();
    qbt::Mesh mesh(shape.daemons);
    ASSERT_TRUE(build(mesh, shape.links, {"--retry-min", "50", "--retry-max", "200"}));
    for (int d = 0; d < shape.daemons; d++) ASSERT_EQ(mesh.add_user(d, "u" + std::to_string(d)), d);
    ASSERT_TRUE(wait_trees(mesh, all_daemons(mesh), shape.daemons));
    const int cut = cycle_link(shape.daemons, shape.links);
    ASSERT_GE(cut, 0);

    struct Sent {
        std::string text;
        clock_type::time_point at;
    };
    std::vector<Sent> sent;
    long round = 0;
    auto load = [&](int ms) {
        auto end = clock_type::now() + std::chrono::milliseconds(ms);
        while (clock_type::now() < end) {
            for (int u = 0; u < shape.daemons; u++) {
                std::string t = "u" + std::to_string(u) + " " + std::to_string(round);
                mesh.send(u, "*", t);
                sent.push_back({t, clock_type::now()});
            }
            round++;
            mesh.collect(PACE_MS);
        }
    };
    load(BEFORE_MS);
    const auto killed = clock_type::now();
    mesh.cut(cut);
    load(DOWN_MS);
    // Around the gap the rest of the mesh settled on trees of its own.
    long trees_down = mesh.stats_sum("mesh_tree");
    size_t mark = mesh.link_mark(cut);
    mesh.restore(cut);
    load(AFTER_MS);
    EXPECT_TRUE(mesh.wait_link_up(cut, WAIT_MS, mark)) << mesh.link_err(cut);
    mesh.collect(DRAIN_MS);

    long lost_in_window = 0;
    for (int r = 0; r < shape.daemons; r++) {
        SCOPED_TRACE(mesh.user(r).name);
        std::map<std::string, int> got;
        for (const std::string &t : mesh.user(r).got) got[t]++;
        for (const Sent &s : sent) {
            int n = got.count(s.text) ? got[s.text] : 0;
            EXPECT_LE(n, 1) << s.text;
            if (n) continue;
            bool in_window = s.at >= killed - std::chrono::milliseconds(LOSS_BEFORE_MS) &&
                             s.at < killed + std::chrono::milliseconds(LOSS_AFTER_MS);
            EXPECT_TRUE(in_window) << "lost outside the kill's window: " << s.text;
            lost_in_window++;
        }
    }
    printf(
        "%s: %zu broadcasts to %d users, %ld lost around the kill; %ld of %d daemons on "
        "trees while the link was down\n",
        shape.name, sent.size(), shape.daemons, lost_in_window, trees_down, shape.daemons);
    // Back to trees over the whole mesh once the link has been back a while.
    EXPECT_TRUE(wait_trees(mesh, all_daemons(mesh), shape.daemons));
    EXPECT_EQ(mesh.stats_sum("dropped_link_full"), 0);
    EXPECT_TRUE(mesh.stop_all());
}

INSTANTIATE_TEST_SUITE_P(Shapes, MeshPruneFaults,
                         ::testing::Values(Shape{"ring", 5, ring(5)},
                                           Shape{"random", 8, random_graph(8, 12, RANDOM_SEED)}),
                         [](const ::testing::TestParamInfo<Shape> &i) { return i.param.name; });

// ---------------------------------------------------------------------------
// A daemon that does not speak prune, among daemons that do.

TEST(MeshPruneMixed, ADaemonWithoutPruneIsSentEverythingAndLosesNothing) {
    const int n = 4, old = 3;
    qbt::Mesh mesh(n);
    mesh.daemon(old).env = {{"QUELBY_TEST_NO_PRUNE", "1"}};
    ASSERT_TRUE(build(mesh, full(n)));
    for (int d = 0; d < n; d++) ASSERT_EQ(mesh.add_user(d, "u" + std::to_string(d)), d);
    // The others prune among themselves; the old one has no view to speak of.
    ASSERT_TRUE(wait_trees(mesh, {0, 1, 2}, n - 1));
    double crossings = broadcast_round(mesh);
    printf("mixed (%d daemons, one without prune): %.2f crossings per broadcast\n", n, crossings);
    auto st = mesh.stats(old);
    EXPECT_EQ(st["mesh_tree"], 0);
    EXPECT_EQ(st["mesh_view_daemons"], 1);
    // It was never sent a word it does not speak, and no tool had to drop one.
    EXPECT_EQ(mesh.daemon(old).log_count("Unknown query"), 0);
    for (int d = 0; d < old; d++)
        EXPECT_NE(mesh.daemon(d).log().find("reaches m3, which speaks: clock presence\n"),
                  std::string::npos)
            << mesh.daemon(d).log();
    for (int l = 0; l < static_cast<int>(mesh.links.size()); l++)
        EXPECT_EQ(mesh.link_err(l).find("ignored a PRUNE"), std::string::npos) << l;
    EXPECT_TRUE(mesh.stop_all());
}

// ---------------------------------------------------------------------------
// The entry's bytes, to a peer of the test's own.

TEST(MeshPruneWord, ANeighbourThatSpeaksPruneHearsTheEntryAndChangesTheView) {
    qbt::Daemon d;
    d.name = "alpha";
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn link = peer(d, "link0");
    link.send(qb::server_frame("link0", qb::timestamp(), "CLIST", "WORDS"));
    ASSERT_EQ(qbr::server_fields(next_frame(link)).at(2), "WORDS");
    ASSERT_EQ(qbr::server_fields(next_frame(link)).at(2), "CLIST");
    // The link says beta is behind it, speaking prune: alpha announces its
    // entry, which lists beta, with the digest of its view (alpha alone, as
    // beta has not listed it yet).
    link.send(qb::server_frame("beta", qb::timestamp(), "WORDS", "prune"));
    std::vector<std::string> f = qbr::server_fields(next_frame(link));
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0], "alpha");
    EXPECT_TRUE(qbr::is_stamp(f[1])) << f[1];
    EXPECT_EQ(f[2], "PRUNE");
    ASSERT_EQ(f[3].size(), 6 + 32 + 1 + 5) << f[3];
    EXPECT_EQ(f[3].substr(0, 6), std::string("LINKS\0", 6));
    const std::string alone = f[3].substr(6, 32);
    EXPECT_EQ(alone.find_first_not_of("0123456789abcdef"), std::string::npos) << alone;
    EXPECT_EQ(f[3].substr(38), std::string("\0beta\0", 6));
    const std::string first_stamp = f[1];

    // Beta's entry lists alpha: the edge counts now, the view is two
    // daemons, and alpha announces again with the new digest and a later
    // sequence.
    std::string payload = std::string("LINKS\0", 6) + std::string(32, '0') + '\0' + "alpha" + '\0';
    link.send(qb::server_frame("beta", qb::timestamp(), "PRUNE", payload));
    f = qbr::server_fields(next_frame(link));
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[2], "PRUNE");
    EXPECT_GT(f[1], first_stamp);
    ASSERT_EQ(f[3].size(), 6 + 32 + 1 + 5);
    EXPECT_NE(f[3].substr(6, 32), alone);
    link.send(qb::server_frame("x", qb::timestamp(), "STATS", ""));
    f = qbr::server_fields(next_frame(link));
    ASSERT_EQ(f.at(2), "STATS");
    EXPECT_NE(f[3].find("\nmesh_view_daemons 2\n"), std::string::npos) << f[3];
    // Beta reported another digest: alpha does not prune.
    EXPECT_NE(f[3].find("\nmesh_tree 0\n"), std::string::npos) << f[3];

    // A malformed entry closes the link, as a malformed FORWARD does.
    link.send(
        qb::server_frame("beta", qb::timestamp(), "PRUNE", std::string("LINKS\0short\0", 12)));
    EXPECT_TRUE(d.wait_log("ERROR: Malformed server frame from 'link0'", WAIT_MS)) << d.log();
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace
