// it_readme_recipe.cpp: the README's one-machine link recipe, run line for
// line from the README itself (so that the text cannot drift from what
// works), beside a first daemon as "A first session" sets it up. Only the
// scratch directory, the ports and the path of quelbyctl are put in for the
// test's own, so that it never takes a fixed port or /tmp name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "harness.h"
#include "relay_util.h"

namespace {

const char RECIPE_MARK[] = "<!-- one-machine link recipe -->\n```sh\n";

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

/** Sends TERM to the process a pid file names and waits for it to go. */
void stop_by_pid(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 1000 && kill(pid, 0) == 0; i++) {
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid) return;
        usleep(10 * 1000);
    }
}

}  // namespace

TEST(ReadmeRecipe, TwoDaemonsOnOneMachineAreLinked) {
    std::string readme = qbt::read_file(QUELBY_SOURCE_DIR "/README.md");
    size_t at = readme.find(RECIPE_MARK);
    ASSERT_NE(at, std::string::npos) << "no recipe in README.md";
    at += sizeof RECIPE_MARK - 1;
    size_t end = readme.find("```", at);
    ASSERT_NE(end, std::string::npos);
    std::string recipe = readme.substr(at, end - at);

    // The first daemon, as "A first session" configures it.
    qbt::Daemon one;
    one.name = "one";
    one.password = "secret";
    one.write_conf(one.default_conf());
    ASSERT_TRUE(one.start()) << one.log();

    qbt::Daemon place;  // a scratch directory and two free ports for "two"
    const std::string dir = place.dir + "/two";
    recipe = replace_all(recipe, "/tmp/quelby-two", dir);
    recipe = replace_all(recipe, "7666", std::to_string(place.userport));
    recipe = replace_all(recipe, "7667", std::to_string(place.serverport));
    recipe = replace_all(recipe, "127.0.0.1:6667", "127.0.0.1:" + std::to_string(one.serverport));
    recipe = replace_all(recipe, " build/quelbyctl ", std::string(" ") + QUELBY_CTL_PATH + " ");
    // The daemon of this build: its test copy reads the file named by -c
    // as the daemon does.
    recipe = replace_all("\n" + recipe, "\nbuild/quelbysrvd ",
                         std::string("\n") + QUELBY_DAEMON_PATH + " ");
    ASSERT_NE(recipe.find(std::string(QUELBY_DAEMON_PATH) + " -c "), std::string::npos) << recipe;
    const std::string script = place.dir + "/recipe.sh";
    qbt::write_file(script, "set -e\ncd " QUELBY_SOURCE_DIR "\n" + recipe + "echo $! > " +
                                place.dir + "/link.pid\n");
    std::string cmd = "bash " + script + " > " + place.dir + "/recipe.out 2>&1";
    int rc = system(cmd.c_str());
    ASSERT_EQ(rc, 0) << qbt::read_file(place.dir + "/recipe.out");

    pid_t link = static_cast<pid_t>(atol(qbt::read_file(place.dir + "/link.pid").c_str()));
    std::string two_log = dir + "/quelbysrvd.log";
    auto two_has = [&](const std::string &needle) {
        for (int i = 0; i < 1000; i++) {
            if (qbt::read_file(two_log).find(needle) != std::string::npos) return true;
            usleep(10 * 1000);
        }
        return false;
    };
    EXPECT_TRUE(one.wait_log("INFO: Server information discovered: link-one-two", 10000))
        << one.log() << qbt::read_file(place.dir + "/recipe.out");
    EXPECT_TRUE(two_has("INFO: Server information discovered: link-one-two"))
        << qbt::read_file(two_log);

    // A message to everybody on one reaches a user of two.
    qb::Conn ben = place.user_conn();  // the port that two took
    ASSERT_TRUE(ben.ok());
    ben.send(qb::user_frame("ben", qbr::NOBODY, ""));
    EXPECT_TRUE(two_has("INFO: User information discovered: ben")) << qbt::read_file(two_log);
    qb::Conn ann = qbr::named_user(one, "ann");
    ASSERT_TRUE(ann.send(qb::user_frame("ann", "*", "hello from one")));
    auto f = ben.recv_frame(10000);
    ASSERT_TRUE(f.has_value()) << one.log() << qbt::read_file(two_log);
    EXPECT_EQ(*f, qb::delivery_frame("hello from one"));

    // Each daemon keeps a log of its own.
    EXPECT_EQ(one.log().find("User information discovered: ben"), std::string::npos);

    stop_by_pid(link);
    stop_by_pid(static_cast<pid_t>(atol(qbt::read_file(dir + "/quelbysrvd.pid").c_str())));
    EXPECT_EQ(one.stop(), 0);
}
