// it_lines.h: exact matching of the daemon's log lines, and connections from
// a chosen loopback address, for the integration tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"
#include "log_text.h"

namespace qbt {

/** The messages of the daemon's log, without the time and process tag. */
inline std::vector<std::string> log_lines(const Daemon &d) { return log_messages(d.log()); }

/** Index of the first log line equal to want at or after from; -1 if none. */
inline int line_at(const Daemon &d, const std::string &want, int from = 0) {
    std::vector<std::string> lines = log_lines(d);
    for (size_t i = static_cast<size_t>(from < 0 ? 0 : from); i < lines.size(); i++)
        if (lines[i] == want) return static_cast<int>(i);
    return -1;
}

/** Number of log lines equal to want. */
inline int line_count(const Daemon &d, const std::string &want) {
    int n = 0;
    for (const std::string &l : log_lines(d)) n += l == want;
    return n;
}

/** Waits until a log line at or after from equals want; its index, or -1. */
inline int wait_line(const Daemon &d, const std::string &want, int timeout_ms = 5000,
                     int from = 0) {
    for (int waited = 0;; waited += 10) {
        int i = line_at(d, want, from);
        if (i != -1 || waited >= timeout_ms) return i;
        usleep(10 * 1000);
    }
}

/** Waits until at least n log lines equal want; the number there is then
 *  (below n on timeout). */
inline int wait_line_count(const Daemon &d, const std::string &want, int n, int timeout_ms = 5000) {
    for (int waited = 0;; waited += 10) {
        int got = line_count(d, want);
        if (got >= n || waited >= timeout_ms) return got;
        usleep(10 * 1000);
    }
}

/** Whether line is the daemon's send queue overflow line for the connection
 *  named name under the bound maxsendqueue, with the bytes then queued
 *  (at most the bound). */
inline bool is_overflow_line(const std::string &line, const std::string &name, long bound) {
    const std::string head = "WARN: send queue of " + name + " exceeded (";
    const std::string tail = " bytes queued, bound " + std::to_string(bound) + "), closing";
    if (line.size() <= head.size() + tail.size() || line.compare(0, head.size(), head) != 0 ||
        line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    const std::string bytes = line.substr(head.size(), line.size() - head.size() - tail.size());
    if (bytes.find_first_not_of("0123456789") != std::string::npos) return false;
    return std::stol(bytes) <= bound;
}

/** Number of overflow lines for name under bound (is_overflow_line). */
inline int overflow_line_count(const Daemon &d, const std::string &name, long bound) {
    int n = 0;
    for (const std::string &l : log_lines(d)) n += is_overflow_line(l, name, bound);
    return n;
}

/** Waits until the overflow line for name under bound is logged: true once
 *  it is, false after timeout_ms. */
inline bool wait_overflow_line(const Daemon &d, const std::string &name, long bound,
                               int timeout_ms = 5000) {
    for (int waited = 0;; waited += 10) {
        if (overflow_line_count(d, name, bound) > 0) return true;
        if (waited >= timeout_ms) return false;
        usleep(10 * 1000);
    }
}

/** Lines equal to want, and those of its kind from addr that the daemon's
 *  limit on repeatable lines held back and counted in its summary lines
 *  ("WARN: 30 more 'close' lines from 127.0.0.1 not written ..."). The
 *  summaries are all written once the daemon has stopped. */
inline long limited_count(const Daemon &d, const std::string &want, const std::string &kind,
                          const std::string &addr = "127.0.0.1") {
    const std::string summary = " more '" + kind + "' lines from " + addr + " not written";
    long n = 0;
    for (const std::string &l : log_lines(d)) {
        if (l == want) n++;
        if (l.rfind("WARN: ", 0) == 0 && l.find(summary) != std::string::npos)
            n += atol(l.c_str() + 6);
    }
    return n;
}

/** A connection to port on 127.0.0.1 from the loopback address src; the
 *  local port is stored in *srcport. */
inline qb::Conn connect_from(const std::string &src, int port, int *srcport = nullptr) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, src.c_str(), &a.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (fd == -1 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        if (fd != -1) close(fd);
        return qb::Conn();
    }
    if (srcport) {
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        *srcport = ntohs(a.sin_port);
    }
    return qb::Conn(fd);
}

/** The admission line of a peer. */
inline std::string admitted_line(int user, const std::string &addr, int port) {
    return "INFO: New client connection (" + std::to_string(user) + ") from " + addr + ":" +
           std::to_string(port);
}

}  // namespace qbt
