// mesh.h: a mesh of real daemons joined by real quelbyctl link processes on
// loopback, for the integration tests and the benchmarks. A Mesh starts N
// daemons (each a Daemon of harness.h, named m0, m1, ...), any list of links
// between them, and users on any daemon; it cuts and restores a link, stops
// and continues a daemon, and collects the texts each user receives. Every
// process it starts is stopped by its pid when the Mesh goes.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "qbclient.h"

namespace qbt {

/** One quelbyctl process whose standard error goes to a file, so that a
 *  busy process never waits for a reader. */
class CtlProc {
  public:
    /** Starts ctl with args and QUELBY_PASSWORD=password; errfile receives
     *  standard output and standard error. */
    CtlProc(const std::string &ctl, const std::vector<std::string> &args,
            const std::string &password, const std::string &errfile);
    ~CtlProc();
    CtlProc(const CtlProc &) = delete;
    CtlProc &operator=(const CtlProc &) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    bool signal(int sig) const;
    /** Waits for the end: the exit status (128+signal), -1 on timeout. */
    int wait_exit(int timeout_ms);
    /** Sends sig and waits for the end. */
    int stop(int sig = SIGTERM, int timeout_ms = 10000);

    /** What the process wrote so far. */
    std::string err() const { return read_file(errfile_); }
    /** Waits until err() holds needle at or after byte from. */
    bool wait_err(const std::string &needle, int timeout_ms = 5000, size_t from = 0) const;

  private:
    std::string errfile_;
    pid_t pid_ = -1;
    int status_ = -1;
};

/** A user connected to one daemon of a mesh. */
struct MeshUser {
    int daemon = 0;
    std::string name;
    qb::Conn conn;
    qb::FrameReader reader;        // delivery frames not cut yet
    std::vector<std::string> got;  // texts received, in order
};

/** One link of a mesh: the daemons it joins and its tool. */
struct MeshLink {
    int a = 0, b = 0;
    std::string name;               // the tool's --name
    std::string addr_a, addr_b;     // the addresses given to the tool
    std::vector<std::string> args;  // the tool's whole command line
    std::string errfile;
    std::unique_ptr<CtlProc> proc;  // null while cut
};

class Mesh {
  public:
    /** N daemons, each with the default test configuration and extra_conf. */
    explicit Mesh(int n, const std::string &extra_conf = "");
    ~Mesh();
    Mesh(const Mesh &) = delete;
    Mesh &operator=(const Mesh &) = delete;

    /** The quelbyctl binary for the links; this build's unless changed. */
    std::string ctl_path = QUELBY_CTL_PATH;

    std::vector<std::unique_ptr<Daemon>> daemons;
    std::vector<MeshLink> links;
    std::vector<MeshUser> users;

    Daemon &daemon(int i) { return *daemons.at(static_cast<size_t>(i)); }
    int size() const { return static_cast<int>(daemons.size()); }

    /** Writes every daemon's configuration and starts them; false if one
     *  did not start. */
    bool start();

    /** Starts a link tool between daemons a and b, named linkN, with the
     *  options extra after the addresses and the name (a later --name
     *  wins); host_b reaches b (another loopback address reaches the same
     *  daemon). Returns the link's index. */
    int add_link(int a, int b, const std::vector<std::string> &extra = {},
                 const std::string &host_b = "127.0.0.1");
    MeshLink &link(int l) { return links.at(static_cast<size_t>(l)); }
    /** Waits until link l has confirmed both logins after byte from of its
     *  output. */
    bool wait_link_up(int l, int timeout_ms = 10000, size_t from = 0);
    /** The link's output so far, and its size (a mark for wait_link_up). */
    std::string link_err(int l);
    size_t link_mark(int l) { return link_err(l).size(); }
    /** Cuts link l: its tool is killed, as a crash would. */
    void cut(int l);
    /** Starts link l's tool again after a cut. */
    void restore(int l);
    /** Freezes (SIGSTOP) or thaws (SIGCONT) link l's tool: a cut that
     *  closes no socket, so neither daemon sees the link go. */
    bool freeze(int l);
    bool thaw(int l);

    /** Stops (SIGSTOP) or continues (SIGCONT) daemon i. */
    bool pause(int i);
    bool resume(int i);

    /** Connects a user to daemon d and names it; its index, or -1 when the
     *  daemon did not name it in time. */
    int add_user(int d, const std::string &name);
    MeshUser &user(int u) { return users.at(static_cast<size_t>(u)); }
    /** User u sends text to the name to ('*' is everybody). */
    bool send(int u, const std::string &to, const std::string &text);
    /** Reads every user's connection for up to timeout_ms, appending texts
     *  to got, until done() holds (checked after every read); true when it
     *  did. Without done, reads until timeout_ms passed. */
    bool collect(int timeout_ms, const std::function<bool()> &done = nullptr);
    /** How often user u received text. */
    int count(int u, const std::string &text) const;

    /** Daemon i's STATS counters, asked on a server port connection of
     *  its own (logged in under a name of its own, so it replaces nothing);
     *  empty when no reply came. */
    std::map<std::string, long> stats(int i);
    /** The sum of one counter over every daemon. */
    long stats_sum(const std::string &counter);

    /** Stops every link tool that still runs and every daemon; true when
     *  all of them ended with status 0. */
    bool stop_all();

  private:
    std::string dir_;  // holds the link tools' output files
    std::string start_link(MeshLink &l);
};

// ---------------------------------------------------------------------------
// One fault on a full mesh of four daemons (six links) under a steady load:
// three users on three daemons broadcast at a steady pace, one user on every
// daemon receives, and the fault strikes daemon 3 (or the link m0-m1).

enum mesh_fault_kind { FAULT_KILL_LINK_TOOL, FAULT_STOP_DAEMON, FAULT_HUP_DAEMON };

struct MeshFault {
    std::string name;
    mesh_fault_kind kind = FAULT_STOP_DAEMON;
    int hold_ms = 0;                        // how long the fault stands before it is undone
    std::string extra_conf;                 // more configuration for every daemon
    std::vector<std::string> link_options;  // the link tools' options
    size_t pad_bytes = 0;                   // filler in every broadcast, so that a stop fills
                                            // the sockets' buffers and the time limits run out
};

/** What one receiver made of the broadcasts. */
struct MeshTally {
    long delivered = 0, duplicated = 0, lost = 0;
};

struct MeshFaultReport {
    std::string failure;             // empty when the case ran to its end
    size_t broadcasts = 0;           // sent in the whole run
    double seconds = 0;              // the whole load
    MeshTally all[4];                // per receiver, over the whole run (the
                                     // struck daemon's new user after a HUP:
                                     // from its reconnection)
    MeshTally late[4];               // per receiver, over the last stretch
    long reached_ms = -1;            // from the undoing of the fault until a broadcast
                                     // sent after it reached the struck daemon's user
    long relogin_ms = -1;            // from the undoing until every link of the struck
                                     // daemon had logged in again; -1 when they did not
                                     // (their tools may keep their connections)
    long rss_growth_kb[4] = {};      // most resident memory above the start, per
                                     // daemon, while the fault stood and after
    long servers_connected[4] = {};  // server connections of each daemon at
                                     // the end, the asking one included
    long evicted = 0;                // frames the duplicate memories forgot for room
    long link_full = 0;              // frames dropped for a full link queue
};

/** The daemon a stop or HUP strikes. */
constexpr int MESH_FAULT_STRUCK = 3;
/** The last part of the load that must reach every user, in ms: the
 *  struck daemon's links came back before it began. */
constexpr int MESH_FAULT_REACHED_MS = 2000;

/** Runs one fault case, printing nothing; the report tells what happened. */
MeshFaultReport run_mesh_fault(const MeshFault &fault);
/** Prints a report as the fault tests and the benchmark show it. */
void print_mesh_fault(const MeshFault &fault, const MeshFaultReport &r);

}  // namespace qbt
