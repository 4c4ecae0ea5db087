// relay_util.h: small steps shared by the relay tests: users that have named
// themselves, peers that have logged in, and the check that a connection got
// nothing before a marker frame sent after the action under test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace qbr {

/** How long a test waits for a frame or a log line that must come. */
constexpr int WAIT_MS = 5000;

/** A name that no test user holds: frames to it reach only the peers. */
inline const std::string NOBODY = "nobody-here";

/** Bytes of a slow peer's receive buffer: what the daemon sends it soon
 *  piles up in the daemon's queue. */
constexpr int SMALL_WINDOW = 4096;

/** A connection to port on 127.0.0.1 with a receive buffer of SMALL_WINDOW
 *  bytes; not ok() when it cannot connect. */
inline qb::Conn small_window_conn(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) return qb::Conn();
    int small = SMALL_WINDOW;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return qb::Conn();
    }
    return qb::Conn(fd);
}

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
