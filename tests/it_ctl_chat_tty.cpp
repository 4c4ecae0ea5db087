// quelbyctl chat on a terminal: a pseudo-terminal stands for it, so the
// line editor runs as a person meets it: a prompt, a text that arrives
// while a line is half typed printed above that line (which is then drawn
// again, unbroken), and the history.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "harness.h"
#include "relay_util.h"

using qbr::named_user;
using qbr::next_frame;
using qbt::Daemon;

namespace {

/** quelbyctl with a pseudo-terminal as its standard input, output and
 *  error, stopped by its pid. */
class TtyCtl {
  public:
    explicit TtyCtl(const std::vector<std::string> &args) {
        struct winsize ws = {};
        ws.ws_row = 24;
        ws.ws_col = 100;
        int slave;
        if (openpty(&master_, &slave, nullptr, nullptr, &ws) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(slave, 2);
            if (slave > 2) close(slave);
            close(master_);
            setenv("TERM", "vt100", 1);
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>("quelbyctl"));
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(QUELBY_CTL_PATH, argv.data());
            _exit(127);
        }
        close(slave);
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~TtyCtl() {
        if (pid_ > 0 && status_ == -1) {
            kill(pid_, SIGKILL);
            int st;
            waitpid(pid_, &st, 0);
        }
        if (master_ != -1) close(master_);
    }
    TtyCtl(const TtyCtl &) = delete;
    TtyCtl &operator=(const TtyCtl &) = delete;

    bool type(const std::string &keys) {
        return write(master_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
    }
    /** Reads the terminal until it shows needle at or after from. */
    bool wait_screen(const std::string &needle, size_t from = 0, int timeout_ms = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            if (screen.find(needle, from) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            struct pollfd p = {master_, POLLIN, 0};
            poll(&p, 1, 20);
            char buf[4096];
            ssize_t n;
            while ((n = read(master_, buf, sizeof buf)) > 0)
                screen.append(buf, static_cast<size_t>(n));
        }
    }
    int wait(int timeout_ms = 10000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (status_ == -1) {
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() >= end) return -1;
            wait_screen("\x01never", 0, 20);
        }
        return status_;
    }

    std::string screen;  // every byte written to the terminal so far

  private:
    int master_ = -1;
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace

TEST(CtlChatTty, TextsArriveAboveTheLineBeingTypedWhichStaysWhole) {
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn bob = named_user(d, "bob");
    TtyCtl alice({"chat", "alice", "--port", std::to_string(d.userport)});
    ASSERT_TRUE(alice.wait_screen("* here (2): alice, bob")) << alice.screen;
    ASSERT_TRUE(alice.wait_screen("alice> ")) << alice.screen;

    // Half a line typed, then a text arrives.
    ASSERT_TRUE(alice.type("I am typ"));
    ASSERT_TRUE(alice.wait_screen("I am typ")) << alice.screen;
    size_t typed = alice.screen.size();
    bob.send(qb::user_frame("bob", "*", "incoming"));
    ASSERT_TRUE(alice.wait_screen("bob: incoming", typed)) << alice.screen;
    ASSERT_TRUE(alice.wait_screen("I am typ", alice.screen.find("bob: incoming", typed)))
        << alice.screen;
    // The text stands on a line of its own, cleared first, and the prompt
    // with the half-typed line is drawn again below it.
    size_t shown = alice.screen.find("\r\033[Kbob: incoming\r\n", typed);
    ASSERT_NE(shown, std::string::npos) << testing::PrintToString(alice.screen);
    EXPECT_NE(alice.screen.find("alice> I am typ", shown), std::string::npos) << alice.screen;
    EXPECT_EQ(alice.screen.find("typincoming"), std::string::npos) << alice.screen;
    EXPECT_EQ(next_frame(bob), qb::delivery_frame("incoming"));

    // The line goes whole; the history gives it again (arrow up).
    ASSERT_TRUE(alice.type("ing\r"));
    EXPECT_EQ(next_frame(bob), qb::delivery_frame("I am typing"));
    ASSERT_TRUE(alice.type("\033[A\r"));
    EXPECT_EQ(next_frame(bob), qb::delivery_frame("I am typing"));
    // Editing: the cursor goes back a word, and a word goes in there.
    ASSERT_TRUE(alice.type("@bob see\033[Dyou \r"));
    EXPECT_EQ(next_frame(bob), qb::delivery_frame("seyou e"));
    ASSERT_TRUE(alice.type("/quit\r"));
    EXPECT_EQ(alice.wait(), 0) << alice.screen;
    EXPECT_EQ(d.stop(), 0);
}
