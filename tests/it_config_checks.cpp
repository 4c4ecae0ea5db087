// it_config_checks.cpp: the daemon's one check of its configuration, at the
// start (the launching parent reports the refusal) and at a HUP while users
// chat (the refusal is logged, nobody is dropped, the previous settings
// stay). The cases are those that quelbyctl checkconf is tested with.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "harness.h"
#include "it_lines.h"
#include "relay_util.h"
#include "validate_cases.h"

using qbt::Daemon;

namespace {

// Strips every trailing line feed, not just one: "a\n\n" becomes "a", and a text of nothing but
// line feeds becomes empty. The emptiness test has to come first, since back() on an empty string
// is undefined.
std::string without_line_end(std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

/** The password never stands in anything the daemon wrote. */
void expect_no_password(const Daemon &d, const std::string &text) {
    EXPECT_EQ(text.find(d.password), std::string::npos) << text;
    EXPECT_EQ(text.find("PPPP"), std::string::npos) << text;
    EXPECT_EQ(text.find("wordsecret"), std::string::npos) << text;
}

}  // namespace

// Each case gets a daemon of its own, with the case's extra lines added to the default
// configuration, so that no log or pid file carries over from one case to the next. Refused cases
// must end the launch with status 1 and the expected text; accepted ones must start with nothing
// on the launcher's error output and stop cleanly.
TEST(ConfigChecks, StartRefusesWhatCannotWorkAndStaysSilentAboutOddNumbers) {
    for (const qbt::validate_case &v : qbt::validate_cases()) {
        SCOPED_TRACE(v.what);
        Daemon d;
        d.write_conf(d.default_conf(v.extra));
        if (v.refused) {
            EXPECT_EQ(d.start_expect_exit(), 1);
            EXPECT_EQ(d.launch_status, 1);
            // A case may have a text of its own for the start; when that is empty, the message the
            // hangup test also looks for is expected.
            std::string want = v.start_message.empty() ? v.message : v.start_message;
            EXPECT_NE(d.launch_err.find(want), std::string::npos) << d.launch_err;
            // A refused start must leave no pid file behind.
            EXPECT_NE(access(d.pid_path().c_str(), F_OK), 0);
        } else {
            ASSERT_TRUE(d.start()) << d.launch_err << d.log();
            EXPECT_EQ(d.launch_err, "");
            EXPECT_EQ(d.log().find("warning"), std::string::npos) << d.log();
            EXPECT_EQ(d.stop(), 0);
        }
        expect_no_password(d, d.launch_err);
        expect_no_password(d, d.log());
    }
}

// One daemon and the same two connections live through all refused cases, so damage done by an
// earlier refusal would show in a later round. Only at the end does a good file make it restart.
TEST(ConfigChecks, HangupWithABadFileKeepsEveryoneAndThePreviousSettings) {
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn alice = qbr::named_user(d, "alice");
    qb::Conn bob = qbr::named_user(d, "bob");
    int refusals = 0;
    for (const qbt::validate_case &v : qbt::validate_cases()) {
        if (!v.refused) continue;
        SCOPED_TRACE(v.what);
        d.write_conf(d.default_conf(v.extra));
        // Taken before the signal: every refusal logs the same line, and without this offset the
        // wait would be met by the line of an earlier round.
        size_t from = d.log().size();
        ASSERT_TRUE(d.signal(SIGHUP));
        refusals++;
        ASSERT_TRUE(
            d.wait_log("ERROR: Restart refused: quelbysrv.conf has errors; going on "
                       "with the previous settings",
                       qbr::WAIT_MS, from))
            << d.log();
        std::string since = d.log().substr(from);
        EXPECT_NE(since.find(without_line_end(v.message)), std::string::npos) << since;
        EXPECT_EQ(since.find("Close connection"), std::string::npos) << since;
        // Both still chat, with frames that only the previous settings take.
        std::string text(8000, static_cast<char>('a' + refusals % 26));
        // The letter changes with the count of refusals (1 gives 'b', 26 gives 'a'), so a delivery
        // left over from the round before cannot pass for this one.
        ASSERT_TRUE(alice.send(qb::user_frame("alice", "bob", text)));
        auto f = bob.recv_frame(qbr::WAIT_MS);
        ASSERT_TRUE(f.has_value()) << d.log();
        EXPECT_EQ(*f, qb::delivery_frame(text));
    }
    // Exactly one line for each SIGHUP sent with a bad file.
    EXPECT_EQ(qbt::line_count(d,
                              "ERROR: Restart refused: quelbysrv.conf has errors; going on "
                              "with the previous settings"),
              refusals);
    // Must stand before the good file is sent, because from then on a restart is expected.
    EXPECT_EQ(d.log().find("Server restarted successfully"), std::string::npos);
    // A good file restarts as before.
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.signal(SIGHUP));
    EXPECT_TRUE(d.wait_log(QBT_RESTARTED_LINE)) << d.log();
    // A real restart closes the connections, which the refusals above must not do.
    EXPECT_TRUE(alice.wait_closed(qbr::WAIT_MS));
    expect_no_password(d, d.log());
    EXPECT_EQ(d.stop(), 0);
}

// The new file is valid in itself, so the failure shows only when the daemon binds. It must then
// return to its old port, finish the restart and serve users there.
TEST(ConfigChecks, NewPortsThatCannotBeBoundGiveBackThePreviousOnes) {
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    Daemon other;  // holds the port the new file names
    other.write_conf(other.default_conf());
    ASSERT_TRUE(other.start()) << other.log();
    Daemon moved = Daemon();
    std::string conf = d.default_conf();
    size_t at = conf.find("userport " + std::to_string(d.userport));
    ASSERT_NE(at, std::string::npos);
    // The replaced length covers the keyword and the whole old number, so the two ports may differ
    // in their count of digits.
    conf.replace(at, ("userport " + std::to_string(d.userport)).size(),
                 "userport " + std::to_string(other.userport));
    d.write_conf(conf);
    ASSERT_TRUE(d.signal(SIGHUP));
    ASSERT_TRUE(d.wait_log("ERROR: Can't bind the new ports; binding the previous ports"))
        << d.log();
    ASSERT_TRUE(d.wait_log(QBT_RESTARTED_LINE)) << d.log();
    EXPECT_NE(d.log().find("Listening for users: 0.0.0.0:" + std::to_string(d.userport)),
              std::string::npos);
    qb::Conn c = qbr::named_user(d, "carol");
    EXPECT_TRUE(c.ok());
    EXPECT_EQ(other.stop(), 0);
    EXPECT_EQ(d.stop(), 0);
}

// The same fallback for a changed listening address and for an added web port, one after the other
// on one daemon.
TEST(ConfigChecks, NewAddressesAndWebPortsThatCannotBeBoundGiveBackThePreviousOnes) {
    Daemon d;
    std::string conf = d.default_conf() + "useraddress 127.0.0.1\n";
    d.write_conf(conf);
    ASSERT_TRUE(d.start()) << d.log();
    // Another program holds the user port on the address the new file names.
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_NE(holder, -1);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(d.userport));
    a.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    Daemon other;  // holds the port the new file names for the web page
    other.write_conf(other.default_conf());
    ASSERT_TRUE(other.start()) << other.log();
    struct {
        const char *what;
        std::string extra;
    } cases[] = {{"address", "useraddress 127.0.0.2\n"},
                 {"web port", "webport " + std::to_string(other.userport) + "\n"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        size_t from = d.log().size();
        // Built from the working configuration each time, so the cases do not add up. In the
        // address case the file has two useraddress lines, and the bind fails only if the appended
        // one is used.
        d.write_conf(conf + c.extra);
        ASSERT_TRUE(d.signal(SIGHUP));
        ASSERT_TRUE(
            d.wait_log("ERROR: Can't bind the new ports; binding the previous ports", 5000, from))
            << d.log();
        ASSERT_TRUE(d.wait_log(QBT_RESTARTED_LINE, 5000, from)) << d.log();
        qb::Conn u = qbr::named_user(d, "carol");
        EXPECT_TRUE(u.ok());
    }
    close(holder);
    EXPECT_EQ(other.stop(), 0);
    EXPECT_EQ(d.stop(), 0);
}

// A link is used rather than a file without read permission, which root could still read. Its
// relative target is resolved in the link's own directory, so it leads back to itself and opening
// it fails although the name exists.
TEST(ConfigChecks, UnreadableFileIsRefusedAtTheStart) {
    Daemon d;
    std::string path = d.dir + "/quelbysrv.conf";
    ASSERT_EQ(symlink("quelbysrv.conf", path.c_str()), 0);  // a loop: there, yet unreadable
    EXPECT_EQ(d.start_expect_exit(), 1);
    EXPECT_EQ(d.launch_status, 1);
    EXPECT_NE(d.launch_err.find("ERROR: Can't read config file 'quelbysrv.conf'"),
              std::string::npos)
        << d.launch_err;
}
