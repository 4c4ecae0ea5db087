// A second link between the same two daemons is refused: every frame would
// cross twice. Both daemons log a line naming both links, the second link
// tool stands by, trying again now and then, and takes over when the first
// link goes; a broadcast crosses once all the while.
#include <gtest/gtest.h>

#include <string>

#include "mesh.h"
#include "relay_util.h"

using qbr::WAIT_MS;

namespace {

TEST(MeshSecondLink, TheSecondLinkBetweenTwoDaemonsIsRefusedAndStandsBy) {
    qbt::Mesh mesh(2);
    ASSERT_TRUE(mesh.start());
    const std::vector<std::string> fast = {"--retry-min", "50", "--retry-max", "300"};
    int first = mesh.add_link(0, 1, fast);
    ASSERT_TRUE(mesh.wait_link_up(first)) << mesh.link_err(first);
    for (int i = 0; i < 2; i++)
        ASSERT_TRUE(mesh.daemon(i).wait_log("INFO: Server link0 reaches m" + std::to_string(1 - i),
                                            WAIT_MS));
    int second = mesh.add_link(0, 1, fast);
    for (int i = 0; i < 2; i++) {
        std::string line = "WARN: Link link1 from 127.0.0.1:";
        EXPECT_TRUE(mesh.daemon(i).wait_log(line, WAIT_MS)) << mesh.daemon(i).log();
        std::string log = mesh.daemon(i).log();
        size_t at = log.find(line);
        ASSERT_NE(at, std::string::npos);
        std::string rest = log.substr(at, log.find('\n', at) - at);
        EXPECT_NE(rest.find(" refused: m" + std::to_string(i) + " and m" + std::to_string(1 - i) +
                            " are joined already by link link0 from 127.0.0.1:"),
                  std::string::npos)
            << rest;
    }
    EXPECT_TRUE(
        mesh.link(second).proc->wait_err("the daemon refused the link: a second link: ", WAIT_MS))
        << mesh.link_err(second);

    int u0 = mesh.add_user(0, "u0"), u1 = mesh.add_user(1, "u1");
    ASSERT_GE(std::min(u0, u1), 0);
    for (int i = 0; i < 20; i++) mesh.send(u0, "*", "once " + std::to_string(i));
    mesh.send(u0, "u1", "end");
    ASSERT_TRUE(mesh.collect(WAIT_MS, [&] { return mesh.count(u1, "end") == 1; }));
    mesh.collect(300);
    for (int i = 0; i < 20; i++) EXPECT_EQ(mesh.count(u1, "once " + std::to_string(i)), 1);

    // The first link goes: the second one comes up and carries the mesh.
    // One of its sides may have been logged in all along, refused only once
    // the other came up: the daemons' lines tell when it carries the mesh.
    size_t marks[2] = {mesh.daemon(0).log().size(), mesh.daemon(1).log().size()};
    mesh.cut(first);
    for (int i = 0; i < 2; i++)
        ASSERT_TRUE(mesh.daemon(i).wait_log("INFO: Server link1 reaches m" + std::to_string(1 - i),
                                            10000, marks[i]))
            << mesh.link_err(second);
    mesh.send(u0, "*", "after");
    ASSERT_TRUE(mesh.collect(WAIT_MS, [&] { return mesh.count(u1, "after") == 1; }));
    mesh.collect(300);
    EXPECT_EQ(mesh.count(u1, "after"), 1);
    EXPECT_TRUE(mesh.stop_all());
}

}  // namespace
