// harness.h: runs the real daemon for integration tests. Every Daemon has a
// directory of its own holding its configuration, log, pid file and ban list,
// and two free loopback ports. The test process is a child subreaper, so the
// detached daemon becomes its child and its exit status can be collected.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "qbclient.h"

/** The daemon's start lines, as its log writes them. */
#define QBT_STARTED_LINE "Server started successfully (quelbysrvd " QUELBY_VERSION ")"
#define QBT_RESTARTED_LINE "Server restarted successfully (quelbysrvd " QUELBY_VERSION ")"

namespace qbt {

/** Descriptors the daemon holds for one served connection: its socket (a
 *  signal wakes the connection's thread). */
constexpr int DAEMON_DESCRIPTORS_PER_CONNECTION = 1;

/** A TCP port on 127.0.0.1 that nothing listens on at the moment. */
int free_port();

/** Reads a whole file; empty when it cannot be read. */
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);

class Daemon {
  public:
    Daemon();
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    std::string dir;  // working directory of the daemon
    int userport;     // chosen free ports, written by default_conf
    int serverport;   // -1 for a daemon without a server port
    std::string name = "alpha";
    std::string password = "secret";
    /** The daemon binary: the test copy of this build unless a caller (a
     *  benchmark) names another. */
    std::string binary = QUELBY_DAEMON_PATH;

    /** Configuration text with the ports, name, password, log, pid file and
     *  ban list in dir, followed by extra lines. */
    std::string default_conf(const std::string &extra = "") const;
    /** Writes quelbysrv.conf in dir. */
    void write_conf(const std::string &text) const;

    /** Starts the binary in dir and waits until the parent has returned and
     *  the daemon logged its listening lines. True on success; launch_status
     *  then holds the parent's exit status. */
    bool start(int timeout_ms = 10000);
    /** Starts the binary and waits for the daemon to end on its own (a
     *  start-up failure); returns its exit status, or -1 on timeout. */
    int start_expect_exit(int timeout_ms = 10000);
    int launch_status = -1;
    /** What the launch wrote to its standard error (parent and daemon). */
    std::string launch_err;

    pid_t pid() const { return pid_; }
    bool running();
    bool signal(int sig) const;
    /** Waits for the daemon to end; its exit status (or 128+signal), -1 on timeout. */
    int wait_exit(int timeout_ms);
    /** Sends TERM and waits for the end; the exit status, -1 on timeout. */
    int stop(int timeout_ms = 10000);

    std::string log_path() const { return dir + "/quelbysrvd.log"; }
    std::string pid_path() const { return dir + "/quelbysrvd.pid"; }
    std::string ban_path() const { return dir + "/banlist"; }
    std::string log() const { return read_file(log_path()); }
    /** Waits until the log holds needle at or after byte offset from; true
     *  when it does. */
    bool wait_log(const std::string &needle, int timeout_ms = 5000, size_t from = 0) const;
    /** Number of times needle occurs in the log. */
    int log_count(const std::string &needle) const;

    /** A connection to the user or server port. */
    qb::Conn user_conn() const;
    qb::Conn server_conn() const;
    /** A server port connection that has logged in as peer. */
    qb::Conn login(const std::string &peer = "ctl") const;

  private:
    pid_t launch();
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace qbt
