// Readiness for systemd: with NOTIFY_SOCKET set, the daemon sends READY=1
// once its ports are open, RELOADING=1 and READY=1 around a restart,
// STOPPING=1 when it stops, and a STATUS= line with the users and servers.
// A datagram socket of the test stands in for the service manager.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "query_reply.h"

#ifdef QUELBY_HAVE_SYSTEMD

using qbq::named_user;
using qbt::Daemon;

namespace {

/** How long a test waits for one message, in milliseconds. */
constexpr int NOTIFY_WAIT_MS = 10000;

/** The service manager's end: a datagram socket bound in the test's own
 *  directory, named to the daemon by NOTIFY_SOCKET while it starts. */
class NotifySocket {
  public:
    explicit NotifySocket(const std::string &dir) : path_(dir + "/notify") {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
        ok_ = fd_ != -1 && path_.size() < sizeof a.sun_path &&
              bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~NotifySocket() {
        if (fd_ != -1) close(fd_);
    }
    bool ok() const { return ok_; }
    const std::string &path() const { return path_; }

    /** Waits for a message holding needle; every message read is kept in
     *  seen. True when one came within timeout_ms. */
    bool wait_for(const std::string &needle, int timeout_ms = NOTIFY_WAIT_MS) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            for (; checked_ < seen.size(); checked_++)
                if (seen[checked_].find(needle) != std::string::npos) {
                    checked_++;
                    return true;
                }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) return false;
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[4096];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n > 0) seen.emplace_back(buf, static_cast<size_t>(n));
        }
    }
    std::vector<std::string> seen;

  private:
    std::string path_;
    int fd_ = -1;
    bool ok_ = false;
    size_t checked_ = 0;  // messages of seen already looked at
};

/** Whether a connection to port on loopback is taken at once. */
bool accepts(int port) {
    qb::Conn c;
    return c.open("127.0.0.1", port);
}

std::string all(const std::vector<std::string> &v) {
    std::string out;
    for (const std::string &s : v) out += "[" + s + "] ";
    return out;
}

}  // namespace

TEST(Notify, ReadyReloadingStatusAndStopping) {
    Daemon d;
    NotifySocket sm(d.dir);
    ASSERT_TRUE(sm.ok());
    d.write_conf(d.default_conf());
    setenv("NOTIFY_SOCKET", sm.path().c_str(), 1);
    bool started = d.start();
    unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(started) << d.log();

    // Ready means the ports take connections.
    ASSERT_TRUE(sm.wait_for("READY=1")) << all(sm.seen);
    EXPECT_TRUE(accepts(d.userport));
    EXPECT_TRUE(accepts(d.serverport));
    EXPECT_NE(sm.seen.back().find("STATUS=Serving 0 users and 0 server connections"),
              std::string::npos)
        << all(sm.seen);

    // The status follows the connections.
    qb::Conn ann = named_user(d, "ann");
    qb::Conn bob = named_user(d, "bob");
    qb::Conn admin = d.login(qbq::ADMIN);
    EXPECT_TRUE(sm.wait_for("STATUS=Serving 2 users and 1 server connection")) << all(sm.seen);

    // A restart: RELOADING first, then READY once the ports are open again.
    ASSERT_TRUE(d.signal(SIGHUP));
    ASSERT_TRUE(sm.wait_for("RELOADING=1")) << all(sm.seen);
    ASSERT_TRUE(sm.wait_for("READY=1")) << all(sm.seen);
    EXPECT_TRUE(accepts(d.userport));
    EXPECT_TRUE(d.wait_log("Server restarted successfully"));

    ASSERT_TRUE(d.signal(SIGTERM));
    EXPECT_TRUE(sm.wait_for("STOPPING=1")) << all(sm.seen);
    EXPECT_EQ(d.wait_exit(10000), 0);
    // Nothing but the notify protocol's own words.
    for (const std::string &m : sm.seen)
        EXPECT_TRUE(m.rfind("READY=1", 0) == 0 || m.rfind("RELOADING=1", 0) == 0 ||
                    m.rfind("STOPPING=1", 0) == 0 || m.rfind("STATUS=", 0) == 0)
            << m;
}

#else

TEST(Notify, ReadyReloadingStatusAndStopping) {
    GTEST_SKIP() << "built without libsystemd (libsystemd-dev): the daemon tells no service "
                    "manager anything";
}

#endif
