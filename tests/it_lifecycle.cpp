// The daemon's life as its operator sees it: start, pid file, TERM, HUP with
// a changed configuration, and start-up failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "harness.h"
#include "it_lines.h"

using qbt::Daemon;

// Runs real daemon processes and compares exit statuses, log text, the pid file and port behaviour
// with fixed expectations. Each test builds its own Daemon objects and writes a configuration
// before launching, because the launch depends on that file. Successful launches go through
// start() and finish with stop(), which must give 0; launches meant to fail go through
// start_expect_exit(), which must give 1. A signal takes effect asynchronously, so the restart
// tests wait for a log line before they check what the restart changed.
TEST(Lifecycle, StartWritesPidFileAndTermStopsCleanly) {
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    EXPECT_EQ(d.launch_status, 0);
    EXPECT_EQ(qbt::read_file(d.pid_path()), std::to_string(d.pid()) + "\n");

    std::string log = d.log();
    EXPECT_NE(log.find("Server started successfully"), std::string::npos);
    EXPECT_NE(log.find("Listening for users: 0.0.0.0:" + std::to_string(d.userport)),
              std::string::npos);
    EXPECT_NE(log.find("Listening for servers: 0.0.0.0:" + std::to_string(d.serverport)),
              std::string::npos);

    // A connection is accepted on each port.
    qb::Conn u = d.user_conn();
    qb::Conn s = d.server_conn();
    EXPECT_TRUE(u.ok());
    EXPECT_TRUE(s.ok());

    // Both connections are still open here, so the stop is also tested with peers attached, and
    // the user's side must then see its end closed.
    EXPECT_EQ(d.stop(), 0);
    EXPECT_TRUE(d.wait_log("SIGNAL: TERM", 100));
    EXPECT_TRUE(u.wait_closed(2000));
    EXPECT_NE(access(d.pid_path().c_str(), F_OK), 0) << "pid file left behind";
}

TEST(Lifecycle, StartAndRestartLinesAreExactlyTheDocumentedOnes) {
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    const std::string users = "Listening for users: 0.0.0.0:" + std::to_string(d.userport);
    const std::string servers = "Listening for servers: 0.0.0.0:" + std::to_string(d.serverport);
    ASSERT_TRUE(d.signal(SIGHUP));
    // The index of the restart line is the starting point of the next wait. The first start logged
    // an identical servers line, so a search from 0 would match that one and return before the
    // restart had finished logging.
    int again = qbt::wait_line(d, "Server restarted successfully");
    ASSERT_NE(again, -1) << d.log();
    ASSERT_NE(qbt::wait_line(d, servers, 5000, again), -1) << d.log();
    // Each start line is followed at once by the listening lines: the
    // sequence has no line more, and no line names the version.
    std::vector<std::string> lines = qbt::log_lines(d);
    // For a start line at index 0, the users line must be at 1 and the servers line at 2. The size
    // check comes first because both are read by index. The wait above ensures that the restart's
    // servers line is already in this snapshot.
    for (const char *start : {"Server started successfully", "Server restarted successfully"}) {
        int at = qbt::line_at(d, start);
        ASSERT_NE(at, -1) << start << " in\n" << d.log();
        ASSERT_LT(static_cast<size_t>(at + 2), lines.size()) << d.log();
        EXPECT_EQ(lines[static_cast<size_t>(at + 1)], users);
        EXPECT_EQ(lines[static_cast<size_t>(at + 2)], servers);
    }
    EXPECT_EQ(d.log().find(std::string("quelbysrvd ") + QUELBY_VERSION), std::string::npos)
        << d.log();
    EXPECT_EQ(d.stop(), 0);
}

TEST(Lifecycle, IgnoredSignalsChangeNothing) {
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    // Only text logged after this offset is examined, which leaves the start-up lines out of the
    // checks below.
    size_t from = d.log().size();
    for (int sig : {SIGINT, SIGPIPE, SIGALRM}) ASSERT_TRUE(d.signal(sig));
    // A daemon that took any of them for an end would not serve this user,
    // nor be there for the TERM after them, whose line comes first.
    qb::Conn u = d.user_conn();
    ASSERT_TRUE(u.send(qb::user_frame("ann", "ann", "still")));
    EXPECT_EQ(u.recv_frame(5000), qb::delivery_frame("still"));
    EXPECT_EQ(d.stop(), 0);
    std::string after = d.log().substr(from);
    EXPECT_NE(after.find("INFO: User information discovered: ann\n"), std::string::npos) << after;
    // Both searches must stop at the same offset. Had one of the ignored signals been logged as a
    // SIGNAL line, the first search would find it earlier than the TERM line and the offsets would
    // differ.
    EXPECT_EQ(after.find("SIGNAL: "), after.find("SIGNAL: TERM")) << after;
}

TEST(Lifecycle, HupRereadsConfiguration) {
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn before = d.user_conn();
    ASSERT_TRUE(before.ok());

    // The old port is saved before the field is overwritten, since default_conf() builds its text
    // from the current fields and the last check still needs the former number.
    int oldport = d.userport;
    d.userport = qbt::free_port();
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.signal(SIGHUP));
    ASSERT_TRUE(d.wait_log("Server restarted successfully")) << d.log();
    std::string log = d.log();
    size_t sig = log.find("SIGNAL: HUP");
    ASSERT_NE(sig, std::string::npos);
    EXPECT_LT(sig, log.find("INFO: Detected RESTART request"));
    EXPECT_NE(log.find("Listening for users: 0.0.0.0:" + std::to_string(d.userport)),
              std::string::npos);

    // The old connection was closed by the restart; the new port answers and
    // the old one no longer does.
    EXPECT_TRUE(before.wait_closed(2000));
    qb::Conn after = d.user_conn();
    EXPECT_TRUE(after.ok());
    qb::Conn old;
    EXPECT_FALSE(old.open("127.0.0.1", oldport));
    EXPECT_EQ(qbt::read_file(d.pid_path()), std::to_string(d.pid()) + "\n");
    EXPECT_EQ(d.stop(), 0);
}

// Each HUP is sent only after the previous restart has been logged. Pending signals of the same
// number merge into one, so three sent in a burst could cause fewer than three restarts.
TEST(Lifecycle, RepeatedHupKeepsServing) {
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    for (int i = 1; i <= 3; i++) {
        ASSERT_TRUE(d.signal(SIGHUP));
        size_t want = static_cast<size_t>(i);
        // Polls up to 500 times at 10 ms, about 5 seconds per round. The exact comparison
        // afterwards also catches a single HUP that restarts the daemon twice.
        for (int t = 0;
             t < 500 && static_cast<size_t>(d.log_count("Server restarted successfully")) < want;
             t++)
            usleep(10 * 1000);
        ASSERT_EQ(d.log_count("Server restarted successfully"), i) << d.log();
    }
    EXPECT_EQ(d.stop(), 0);
}

// One bad configuration and its expected report. The message is matched as a substring, so it may
// be just part of a line. A false logged flag skips the log check; it does not assert that the log
// lacks the message.
struct FailureCase {
    const char *what;
    std::string extra;    // appended to the working configuration
    std::string message;  // expected once on the launch's standard error
    bool logged;          // and in the log
};

TEST(Lifecycle, StartupFailuresEndWithStatusOne) {
    // The launching parent reports the failure: status 1 and the daemon's
    // own message, once, on its standard error.
    Daemon probe;  // only for its ports
    std::vector<FailureCase> cases = {
        {"equal ports", "serverport " + std::to_string(probe.userport) + "\n",
         "ERROR: Invalid port values specified", true},
        {"port zero", "userport 0\n", "ERROR: Invalid port values specified", true},
        {"port below -1", "serverport -2\n", "ERROR: Invalid port values specified", true},
        {"port above 65535", "serverport 70000\n", "ERROR: Invalid port values specified", true},
        {"unknown keyword", "frobnicate 1\n", "ERROR: Unknown option 'frobnicate'\n", false},
        {"value on the next line", "maxmsgsize\n100\n",
         "ERROR: Invalid parameter for 'maxmsgsize' option\n", false},
        {"unopenable log", "logfile /nonexistent-dir/q.log\n", "Error opening log file\n: ", false},
        {"size that fails every connection", "minheaderlength 0\n",
         "quelbysrv.conf:10: minheaderlength 0 is less than 1", true},
        {"ban list in a missing directory", "banlist /no/such/dir/bans\n",
         "ban list /no/such/dir/bans is unusable", true},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.what);
        Daemon d;
        // Needed by the equal ports case, whose appended serverport line carries the probe's user
        // port: if that is 40001, both options name 40001 only because this daemon takes the same
        // user port.
        d.userport = probe.userport;
        d.write_conf(d.default_conf(c.extra));
        EXPECT_EQ(d.start_expect_exit(), 1);
        EXPECT_EQ(d.launch_status, 1);
        size_t at = d.launch_err.find(c.message);
        EXPECT_NE(at, std::string::npos) << d.launch_err;
        // The second search starts one character after the first match, so finding the text again
        // means it was reported twice. The guard keeps a missing message from starting a search at
        // npos + 1, which wraps to 0.
        if (at != std::string::npos) {
            EXPECT_EQ(d.launch_err.find(c.message, at + 1), std::string::npos) << d.launch_err;
        }
        if (c.logged) {
            EXPECT_NE(d.log().find(c.message), std::string::npos) << d.log();
        }
        EXPECT_NE(access(d.pid_path().c_str(), F_OK), 0);
    }
}

TEST(Lifecycle, BusyPortEndsWithStatusOne) {
    Daemon first;
    first.write_conf(first.default_conf());
    ASSERT_TRUE(first.start()) << first.log();
    Daemon second;
    // Only the user port is shared, and the first daemon keeps running until the end of the test,
    // so the port stays taken while the second one tries to bind it.
    second.userport = first.userport;
    second.write_conf(second.default_conf());
    EXPECT_EQ(second.start_expect_exit(), 1);
    EXPECT_EQ(second.launch_status, 1);
    std::string bind_error =
        "ERROR: Error binding socket (port: " + std::to_string(first.userport) +
        "): " + strerror(EADDRINUSE) + "\n";
    // Standard error must hold this message and nothing else, whereas the log may contain other
    // lines and is only searched for it.
    EXPECT_EQ(second.launch_err, bind_error);
    EXPECT_NE(second.log().find(bind_error), std::string::npos) << second.log();
    EXPECT_EQ(first.stop(), 0);
}
