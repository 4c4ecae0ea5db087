// it_hostile_holders.cpp: five hundred connections that each hold a partial
// header (fewer bytes than the header is judged by) cost the daemon a thread
// each and nothing more: other users chat unhindered, and the holders stay
// connected.
#include <poll.h>

#include <gtest/gtest.h>

#include <vector>

#include "it_hostile.h"
#include "it_lines.h"

namespace {

/** Connections that hold a partial header. */
constexpr int HOLDERS = 500;

TEST(HostileHolders, PartialHeadersDoNotHinderOthers) {
    qbt::raise_fd_limit();
    qbt::Daemon d;
    d.write_conf(qbt::conf_without_banlist(d));
    ASSERT_TRUE(d.start());
    std::vector<qb::Conn> holders;
    for (int i = 0; i < HOLDERS; i++) {
        qb::Conn c = d.user_conn();
        ASSERT_TRUE(c.ok()) << "holder " << i;
        // Eleven bytes without a NUL, or the start of a real frame: one byte
        // short of being judged either way.
        c.send(i % 2 ? std::string("12345678901") : std::string("17\0a\0FOR", 9));
        holders.push_back(std::move(c));
    }
    // Admission lines of one address are limited, so the daemon's own list
    // tells when every holder is in.
    qb::Conn admin = qbr::peer(d, "ctl");
    ASSERT_EQ(qbh::wait_listed(admin, HOLDERS), HOLDERS);

    EXPECT_TRUE(qbh::relays(d));
    EXPECT_TRUE(qbh::relays(d));

    // No holder was closed or sent anything.
    for (int i = 0; i < HOLDERS; i++) {
        struct pollfd p = {holders[i].fd(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 0), 0) << "holder " << i;
    }
    EXPECT_EQ(d.log_count("INFO: Close unidentified connection"), 0);
    holders.clear();
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace
