// Meshes of four daemons in three shapes, joined by real link tools: a tree,
// a ring and a full mesh (six links). Every user broadcasts and sends named
// messages to a user of the next daemon; each broadcast reaches every user of
// every daemon exactly once, each named message its recipient exactly once.
// Along a tree a sender's messages arrive in order; with several roads a
// message may overtake an earlier one, which is counted and printed. No
// daemon passes a frame on more than once to each of its other peers.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "mesh.h"

namespace {

/** Daemons of every shape. */
constexpr int DAEMONS = 4;
/** Users on each daemon. */
constexpr int USERS_PER_DAEMON = 2;
/** Broadcasts and named messages each user sends. */
constexpr int MESSAGES = 15;
/** Longest wait for every message to arrive, in ms. */
constexpr int ARRIVAL_MS = 20000;
/** How long the test goes on reading after the last expected message, for
 *  copies that would come late by a longer road, in ms. */
constexpr int LATE_COPIES_MS = 500;

struct Shape {
    const char *name;
    std::vector<std::pair<int, int>> links;
    bool tree;
};

/** The texts user u sends: broadcasts "b U I" and named ones "n U I". */
std::string text_of(char kind, int u, int i) {
    return std::string(1, kind) + " " + std::to_string(u) + " " + std::to_string(i);
}

/** The user that u's named messages go to: the same place on the next
 *  daemon, so every named message crosses at least one link. */
int named_peer(int u) { return (u + USERS_PER_DAEMON) % (DAEMONS * USERS_PER_DAEMON); }

void run_shape(const Shape &shape) {
    SCOPED_TRACE(shape.name);
    qbt::Mesh mesh(DAEMONS);
    ASSERT_TRUE(mesh.start());
    std::vector<int> links;
    for (auto [a, b] : shape.links) links.push_back(mesh.add_link(a, b));
    for (int l : links) ASSERT_TRUE(mesh.wait_link_up(l)) << mesh.link_err(l);
    const int users = DAEMONS * USERS_PER_DAEMON;
    for (int u = 0; u < users; u++) {
        ASSERT_EQ(mesh.add_user(u / USERS_PER_DAEMON, "u" + std::to_string(u)), u);
    }

    for (int i = 0; i < MESSAGES; i++) {
        for (int u = 0; u < users; u++) {
            ASSERT_TRUE(mesh.send(u, "*", text_of('b', u, i)));
            ASSERT_TRUE(mesh.send(u, mesh.user(named_peer(u)).name, text_of('n', u, i)));
        }
    }
    // Each user receives every broadcast and the named messages of one user.
    const size_t expected = static_cast<size_t>(users * MESSAGES + MESSAGES);
    bool all = mesh.collect(ARRIVAL_MS, [&] {
        for (const qbt::MeshUser &u : mesh.users)
            if (u.got.size() < expected) return false;
        return true;
    });
    mesh.collect(LATE_COPIES_MS);
    EXPECT_TRUE(all);

    long reorderings = 0;
    for (int r = 0; r < users; r++) {
        const qbt::MeshUser &u = mesh.user(r);
        std::map<std::string, int> seen;
        std::map<std::pair<char, int>, int> last;  // (kind, sender) -> last index
        for (const std::string &t : u.got) {
            seen[t]++;
            char kind;
            int from, i;
            if (sscanf(t.c_str(), "%c %d %d", &kind, &from, &i) != 3) continue;
            auto key = std::make_pair(kind, from);
            auto it = last.find(key);
            if (it != last.end() && i < it->second) reorderings++;
            last[key] = i;
        }
        for (int s = 0; s < users; s++) {
            for (int i = 0; i < MESSAGES; i++) {
                EXPECT_EQ(seen[text_of('b', s, i)], 1) << u.name << " " << text_of('b', s, i);
                int want = named_peer(s) == r ? 1 : 0;
                EXPECT_EQ(seen[text_of('n', s, i)], want) << u.name << " " << text_of('n', s, i);
            }
        }
        EXPECT_EQ(u.got.size(), expected) << u.name;
    }
    if (shape.tree) {
        EXPECT_EQ(reorderings, 0);
    }

    // Each daemon passes a frame on once to each peer but the one it came
    // from (its origin to all): per frame 2L - N + 1 forwards in all.
    const long frames = static_cast<long>(users) * MESSAGES * 2;
    const long per_frame = 2 * static_cast<long>(shape.links.size()) - DAEMONS + 1;
    const long forwards = mesh.stats_sum("forwards_to_servers");
    const long copies = mesh.stats_sum("dropped_duplicate");
    printf(
        "%s: %ld frames, %ld forwards (%.2f a frame, bound %ld), %ld copies dropped, "
        "%ld reorderings\n",
        shape.name, frames, forwards, static_cast<double>(forwards) / frames, per_frame, copies,
        reorderings);
    EXPECT_GT(forwards, 0);
    EXPECT_LE(forwards, frames * per_frame);
    // Copies come only where there are several roads.
    EXPECT_EQ(copies == 0, shape.tree) << copies;
    EXPECT_EQ(mesh.stats_sum("mesh_memory_evicted"), 0);
    EXPECT_TRUE(mesh.stop_all());
}

TEST(MeshShapes, ATreeDeliversEveryMessageOnceAndInOrder) {
    run_shape({"tree", {{0, 1}, {1, 2}, {1, 3}}, true});
}

TEST(MeshShapes, ARingOfFourDeliversEveryMessageOnce) {
    run_shape({"ring of 4", {{0, 1}, {1, 2}, {2, 3}, {3, 0}}, false});
}

TEST(MeshShapes, AFullMeshOfFourDeliversEveryMessageOnce) {
    run_shape({"full mesh of 4", {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}, false});
}

}  // namespace
