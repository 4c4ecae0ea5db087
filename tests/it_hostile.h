// it_hostile.h: what the hostile-peer tests share: the users an
// administrator sees, and the check that the daemon still relays between two
// fresh users. The daemon's descriptors, processor time and memory are read
// with the runner's proc_* functions.
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"
#include "relay_util.h"

namespace qbh {

/** The users the daemon lists in a CLIST reply to an administrator logged
 *  in on admin, named or not; -1 without a reply. */
inline int listed_users(qb::Conn &admin) {
    if (!admin.send(qb::server_frame("ctl", qb::timestamp(), "CLIST", ""))) return -1;
    auto f = admin.recv_frame(qbr::WAIT_MS);
    if (!f) return -1;
    auto fields = qb::split_body(qb::frame_body(*f), 4);
    if (!fields) return -1;
    int n = 0;
    for (char c : (*fields)[3]) n += c == '\n';
    return n;
}

/** Waits until CLIST lists want users; the number last listed. */
inline int wait_listed(qb::Conn &admin, int want, int timeout_ms = 30000) {
    int n = -1;
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        n = listed_users(admin);
        if (n >= want) return n;
        usleep(20 * 1000);
    }
    return n;
}

/** Two fresh users: the first sends a text to the second, who must get it
 *  as a delivery frame. */
inline ::testing::AssertionResult relays(const qbt::Daemon &d) {
    static int round = 0;
    round++;
    std::string a = "fresh-a" + std::to_string(round), b = "fresh-b" + std::to_string(round);
    qb::Conn ca = qbr::named_user(d, a);
    qb::Conn cb = qbr::named_user(d, b);
    std::string text = "still relaying " + std::to_string(round);
    if (!ca.send(qb::user_frame(a, b, text))) return ::testing::AssertionFailure() << "send failed";
    std::string got = qbr::next_frame(cb);
    if (got != qb::delivery_frame(text))
        return ::testing::AssertionFailure() << "fresh user got '" << got << "'";
    return ::testing::AssertionSuccess();
}

}  // namespace qbh
