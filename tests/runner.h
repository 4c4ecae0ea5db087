// runner.h: runs the real daemon, for the integration tests and the
// benchmarks alike. Every Daemon has a directory of its own holding its
// configuration, log, pid file and ban list, and two free loopback ports. The
// running process becomes a child subreaper, so the detached daemon becomes
// its child and its exit status can be collected. Also the readers of a
// process's descriptors, processor time and memory in /proc.
//
// Nothing here needs a test framework: the tests' harness.h adds what they
// share, and reports a sanitizer's findings as test failures.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

#include "qbclient.h"

namespace qbt {

/** A TCP port on 127.0.0.1 that nothing listens on at the moment. */
int free_port();

/** Reads a whole file; empty when it cannot be read. */
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);
/** Waits until the file at path holds needle at or after byte offset from;
 *  true when it does. */
bool file_wait_for(const std::string &path, const std::string &needle, int timeout_ms,
                   size_t from = 0);

/** The test copy of the daemon of this build, which reads "quelbysrv.conf"
 *  from its working directory. */
std::string default_daemon();

/** Where a Daemon's end reports what a sanitizer found in the daemon: text
 *  holds the reports. Without a hook they go to standard error. */
using report_fn = void (*)(void *cookie, const std::string &text);
void runner_set_report(report_fn fn, void *cookie);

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
    std::string binary = default_daemon();
    /** Arguments given to the binary after its name (none by default). */
    std::vector<std::string> args;
    /** Variables set in the daemon's environment (QUELBY_TEST_CLOCK_SKEW_MS
     *  moves the test copy's clock). */
    std::vector<std::pair<std::string, std::string>> env;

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

/** The daemon's configuration without a ban list. */
std::string conf_without_banlist(const Daemon &d, const std::string &extra = "");

/** Exit status of a waitpid status word: the code, or 128 + the signal. */
int decode_status(int st);

// A child process known by its pid; *status is -1 until it has been reaped,
// then its exit status (or 128 + the signal).

/** True while the child runs; reaps it once it has ended. */
bool child_running(pid_t pid, int *status);
/** Waits for the child to end; its exit status, -1 on timeout. */
int child_wait_exit(pid_t pid, int *status, int timeout_ms);
/** Kills a child that was not reaped yet, and reaps it. */
void child_kill(pid_t pid, int *status);

// What /proc tells of a process.

/** The descriptor numbers that process pid holds open. */
std::set<int> proc_fd_numbers(pid_t pid);
/** Open descriptors of pid; -1 when they cannot be read. */
int proc_fd_count(pid_t pid);
/** User plus system processor time of every thread of pid, alive or gone,
 *  in clock ticks; -1 when it cannot be read. */
long proc_cpu_ticks(pid_t pid);
/** The same in seconds. */
double proc_cpu_seconds(pid_t pid);
/** A field of /proc/PID/status given in kB ("VmRSS", "VmHWM", "VmSize");
 *  -1 when unknown. */
long proc_status_kb(pid_t pid, const char *field);
/** Resident memory of pid in kB, -1 when unknown. */
inline long proc_rss_kb(pid_t pid) { return proc_status_kb(pid, "VmRSS"); }

/** Raises this process's descriptor limit (which a daemon it starts
 *  inherits) to hold need descriptors, the hard limit too where that is
 *  allowed, and at least to the hard limit. The soft limit now in force. */
long raise_fd_limit(long need = 0);

}  // namespace qbt
