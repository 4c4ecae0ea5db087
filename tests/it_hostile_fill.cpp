// it_hostile_fill.cpp: silent connections that try to take every descriptor
// of the daemon, from one address and from many (127.0.0.2 and up), are
// refused once a limit is reached, with a line and a count; users already
// in go on chatting and an administrator still logs in on the server port.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <vector>

#include "it_hostile.h"
#include "it_lines.h"

namespace {

/** Descriptor limit the daemon is given for the attack: small enough that
 *  the attack is quick, large enough for every reserve. */
constexpr rlim_t LIMIT = 300;
/** Connections the attacker tries, more than LIMIT allows. */
constexpr int ATTEMPTS = 420;

struct Case {
    const char *what;
    std::string conf;  // extra configuration lines
    int addresses;     // the attack comes from 127.0.0.2 and up, round robin
    int listed;        // attackers the daemon must hold at the end; -1: what descriptors allow
};

TEST(HostileFill, SilentConnectionsCannotLockOutUsersOrAdministrators) {
    qbt::raise_fd_limit();
    const Case cases[] = {
        {"defaults, one address", "", 1, -1},
        {"maxperaddress 16, one address", "maxperaddress 16\n", 1, 16},
        {"maxperaddress 16 and maxconnections 100, 140 addresses",
         "maxperaddress 16\nmaxconnections 100\n", 140, 100 - 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qbt::Daemon d;
        d.write_conf(qbt::conf_without_banlist(d, c.conf));
        ASSERT_TRUE(d.start());
        struct rlimit rl = {LIMIT, LIMIT};
        ASSERT_EQ(prlimit(d.pid(), RLIMIT_NOFILE, &rl, nullptr), 0);
        qb::Conn a = qbr::named_user(d, "a");
        qb::Conn b = qbr::named_user(d, "b");
        // One administrator is in before the attack, another comes during it.
        qb::Conn admin = qbr::peer(d, "ctl");

        std::vector<qb::Conn> attack;
        for (int i = 0; i < ATTEMPTS; i++) {
            std::string src = "127.0.0." + std::to_string(2 + i % c.addresses);
            attack.push_back(qbt::connect_from(src, d.userport));
        }
        int listed = 0;
        if (c.listed >= 0) {
            listed = qbh::wait_listed(admin, c.listed + 2) - 2;
            EXPECT_EQ(listed, c.listed);
        } else {
            // Until the attack's last connection is handled the count grows.
            for (int waited = 0, last = -1; waited < qbr::WAIT_MS; waited += 200) {
                listed = qbh::listed_users(admin) - 2;
                if (listed == last) break;
                last = listed;
                usleep(200 * 1000);
            }
            const int per = qbt::DAEMON_DESCRIPTORS_PER_CONNECTION;
            EXPECT_LT(listed, static_cast<int>(LIMIT) / per);
            EXPECT_GT(listed, static_cast<int>(LIMIT) / per / 2);
        }
        int fds = qbt::proc_fd_count(d.pid());
        printf("%s: %d of %d attackers held, daemon holds %d descriptors of %d\n", c.what, listed,
               ATTEMPTS, fds, static_cast<int>(LIMIT));
        EXPECT_LT(fds, static_cast<int>(LIMIT));
        EXPECT_TRUE(d.wait_log("WARN: Connection (1) from 127.0.0.")) << d.log();
        EXPECT_TRUE(d.wait_log(" refused so far)\n"));
        EXPECT_EQ(d.log_count("Can't accept client connection"), 0);

        // The users already in chat on.
        a.send(qb::user_frame("a", "b", "still chatting"));
        EXPECT_EQ(qbr::next_frame(b), qb::delivery_frame("still chatting"));
        // A second administrator logs in to the saturated daemon.
        qb::Conn admin2 = qbr::peer(d, "ctl2");
        EXPECT_EQ(qbh::listed_users(admin2), listed + 2);

        // Once the attack is gone, newcomers are served again.
        attack.clear();
        // Hundreds of closes: generous for a loaded machine under a sanitizer.
        // A connection still in the accept queue may be listed for a moment
        // after its peer has gone, so the count is read until it is right.
        int left = -1;
        for (int waited = 0; waited < 30000; waited += 20) {
            if ((left = qbh::listed_users(admin)) == 2) break;
            usleep(20 * 1000);
        }
        EXPECT_EQ(left, 2);
        EXPECT_TRUE(qbh::relays(d));
        EXPECT_EQ(d.stop(), 0);
    }
}

}  // namespace
