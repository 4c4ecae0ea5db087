// relay_util.h: small steps shared by the relay tests: users that have named
// themselves, peers that have logged in, and the check that a connection got
// nothing before a marker frame sent after the action under test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace qbr {

/** How long a test waits for a frame or a log line that must come. */
constexpr int WAIT_MS = 5000;

/** A name that no test user holds: frames to it reach only the peers. */
inline const std::string NOBODY = "nobody-here";

/** A user connection named by a first frame to NOBODY. Call it before any
 *  peer logs in, or that peer receives the naming frame. */
inline qb::Conn named_user(const qbt::Daemon &d, const std::string &name) {
    size_t from = d.log().size();
    qb::Conn c = d.user_conn();
    EXPECT_TRUE(c.ok());
    c.send(qb::user_frame(name, NOBODY, ""));
    EXPECT_TRUE(d.wait_log("INFO: User information discovered: " + name + "\n", WAIT_MS, from))
        << d.log();
    return c;
}

/** A server port connection logged in under name. */
inline qb::Conn peer(const qbt::Daemon &d, const std::string &name) {
    size_t from = d.log().size();
    qb::Conn c = d.login(name);
    EXPECT_TRUE(d.wait_log("INFO: Server information discovered: " + name + "\n", WAIT_MS, from))
        << d.log();
    return c;
}

/** The next frame of c, or a text that no frame can be. */
inline std::string next_frame(qb::Conn &c, int timeout_ms = WAIT_MS) {
    auto f = c.recv_frame(timeout_ms);
    return f ? *f : std::string("<no frame>");
}

/** The frame a FORWARD from origin carries: a server frame around a user
 *  frame. */
inline std::string forward_frame(const std::string &origin, const std::string &time,
                                 const std::string &from, const std::string &to,
                                 const std::string &text) {
    return qb::server_frame(origin, time, "FORWARD", qb::user_frame(from, to, text));
}

/** The fields of a server frame: SERVER, TIME, CMD and payload. */
inline std::vector<std::string> server_fields(const std::string &whole) {
    auto f = qb::split_body(qb::frame_body(whole), 4);
    return f ? *f : std::vector<std::string>{};
}

/** True when s is a 17-digit time stamp. */
inline bool is_stamp(const std::string &s) {
    if (s.size() != 17) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace qbr
