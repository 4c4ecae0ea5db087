// query_reply.h: what the query tests share: sending a query as an
// administrative peer, taking its reply apart, and bringing users to the
// point where the daemon knows their names.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "harness.h"
#include "it_lines.h"

namespace qbq {

/** The name the query tests log in with. */
inline const std::string ADMIN = "ctl";
/** Longest wait for a reply or a log line, in milliseconds. */
constexpr int WAIT_MS = 5000;

/** A query reply cut into its four fields. */
struct Reply {
    std::string server;
    std::string time;
    std::string cmd;
    std::string payload;
};

/** A query frame from the administrative peer. */
inline std::string query(const std::string &cmd, const std::string &payload = "") {
    return qb::server_frame(ADMIN, qb::timestamp(), cmd, payload);
}

/** Waits for the next frame on c and cuts it as a server frame; nullopt on
 *  timeout, close or a frame that is not one. */
inline std::optional<Reply> recv_reply(qb::Conn &c, int timeout_ms = WAIT_MS) {
    std::optional<std::string> f = c.recv_frame(timeout_ms);
    if (!f) return std::nullopt;
    auto fields = qb::split_body(qb::frame_body(*f), 4);
    if (!fields) return std::nullopt;
    return Reply{(*fields)[0], (*fields)[1], (*fields)[2], (*fields)[3]};
}

/** Sends cmd with payload on c and expects a reply with that word from the
 *  daemon d, stamped with a time stamp; returns its payload. */
inline std::string ask(const qbt::Daemon &d, qb::Conn &c, const std::string &cmd,
                       const std::string &payload = "") {
    EXPECT_TRUE(c.send(query(cmd, payload)));
    std::optional<Reply> r = recv_reply(c);
    if (!r) {
        ADD_FAILURE() << "no reply to " << cmd;
        return "<no reply>";
    }
    EXPECT_EQ(r->server, d.name);
    EXPECT_EQ(r->cmd, cmd);
    EXPECT_EQ(r->time.size(), 17u);
    EXPECT_EQ(r->time.find_first_not_of("0123456789"), std::string::npos) << r->time;
    return r->payload;
}

/** A user connection from the loopback address src that has named itself:
 *  it sends itself a message and waits for it to come back, so the daemon
 *  has listed and named it. */
inline qb::Conn named_user(const qbt::Daemon &d, const std::string &name,
                           const std::string &src = "127.0.0.1") {
    qb::Conn u = qbt::connect_from(src, d.userport);
    EXPECT_TRUE(u.send(qb::user_frame(name, name, "hello")));
    EXPECT_EQ(u.recv_frame(WAIT_MS), qb::delivery_frame("hello")) << name;
    return u;
}

}  // namespace qbq
