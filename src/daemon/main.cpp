// main.cpp: the process as a whole. Detaches from the terminal, installs the
// signal plan and runs the restart cycle: read the configuration, open the
// log, create the lists, open the listening sockets, name the daemon, write
// the pid file, wait for connections; then drain and release the cycle.
#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon.h"
#include "netaddr.h"
#include "tls.h"
#include "notify.h"
#include "stats.h"

#ifndef QUELBYSRV_CONFIG_FILE
#define QUELBYSRV_CONFIG_FILE QUELBYSRV_DEFAULT_CONFIG
#endif
#ifndef QUELBY_VERSION
#define QUELBY_VERSION "unknown"
#endif

namespace {

/** Interface records asked for when the daemon names itself. */
constexpr int IFREQ_COUNT = 10;
/** Host name buffer; gethostname is offered one byte less. */
constexpr int HOSTNAME_SIZE = 128;
/** Poll entries of the wait: the listening sockets and the wake pipe. */
constexpr int POLL_ENTRIES = ACCEPT_SLOTS + 1;
/** How long the launching parent waits for the daemon's start report, in
 *  milliseconds: far more than reading a file and binding two ports takes. */
constexpr int START_WAIT_MS = 10000;
/** The byte by which the daemon tells the waiting parent that it serves. */
constexpr char START_READY_BYTE = 'R';
/** Buffer for a pid as text and its line feed. */
constexpr size_t PID_TEXT_SIZE = 32;
/** Opens of the pid file when its holder removes it under us each time. */
constexpr int PIDFILE_TRIES = 3;
/** Mode of a new pid file: readable by all, written by the daemon. */
constexpr mode_t PIDFILE_MODE = 0644;

int restarted = 0;
/** The ports, one of each kind (process.h): the option of its number, the
 *  address option it listens on, what its connections are (a user's or a
 *  server's, over TLS or not, web or metrics) and who its "Listening for"
 *  line names. */
struct port_def {
    int *port;
    char *address;
    int user;
    int tls;
    int web;
    const char *listening;
};
const port_def PORTS[PORT_KINDS] = {
    {&OPT_USERPORT, OPT_USERADDRESS, 1, 0, 0, "users"},
    {&OPT_SERVERPORT, OPT_SERVERADDRESS, 0, 0, 0, "servers"},
    {&OPT_TLSUSERPORT, OPT_USERADDRESS, 1, 1, 0, "users over TLS"},
    {&OPT_TLSSERVERPORT, OPT_SERVERADDRESS, 0, 1, 0, "servers over TLS"},
    {&OPT_WEBPORT, OPT_USERADDRESS, 1, 0, ACCEPT_WEB, "web browsers"},
    {&OPT_TLSWEBPORT, OPT_USERADDRESS, 1, 1, ACCEPT_WEB, "web browsers over TLS"},
    {&OPT_METRICSPORT, OPT_USERADDRESS, 1, 0, ACCEPT_METRICS, "metrics"},
};
static_assert(PORT_KINDS == 7, "a socket and a line for every port kind");
/** The listening socket of each kind, -1 while it is not open, and the
 *  address it is bound to. */
int listen_socket[PORT_KINDS] = {-1, -1, -1, -1, -1, -1, -1};
struct sockaddr_storage listen_addr[PORT_KINDS];

void install(int signo, void (*handler)(int)) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(signo, &sa, nullptr);
}

// The handlers change their own signal's disposition and wake the main
// thread through the pipe; the main thread then writes the signal's line and
// only after it sets the request flag, so the line precedes every effect.
void sig_hup_hndlr(int) {
    install(SIGHUP, SIG_IGN);
    wake_write(WAKE_BYTE_HUP);
}

void sig_term_hndlr(int) {
    install(SIGTERM, sig_term_hndlr);
    wake_write(WAKE_BYTE_TERM);
}

// Operators send USR1 after rotating the log, by habit: the daemon reopens
// its log by name and touches no connection.
void sig_usr1_hndlr(int) { wake_write(WAKE_BYTE_USR1); }

void sig_segv_hndlr(int) {
    install(SIGSEGV, SIG_IGN);
    wake_write(WAKE_BYTE_SEGV);
}

/** Reads every pending byte of the wake pipe and acts on the signals among
 *  them: their line first, then their flag. */
void take_wakeups() {
    char bytes[64];
    ssize_t n;
    while ((n = read(wake_readfd, bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < n; i++) {
            switch (bytes[i]) {
                case WAKE_BYTE_HUP:
                    print2log("SIGNAL: HUP");
                    restart_requested = 1;
                    break;
                case WAKE_BYTE_TERM:
                    print2log("SIGNAL: TERM");
                    need2exit = 1;
                    break;
                case WAKE_BYTE_USR1: reopen_log(); break;
                case WAKE_BYTE_SEGV:
                    print2log("SIGNAL: SEGV");
                    need2exit = 1;
                    break;
                default:  // a plain wake-up: the flags tell what to do
                    break;
            }
        }
    }
}

/** Opens a listening socket on the address text (IPv4, IPv6, or "::" for
 *  both families) and the port; -1 after logging why not. */
int opensocket(int port, const char *address, struct sockaddr_storage *addr) {
    socklen_t addrlen;
    bool dual;
    if (!netaddr_listen_sockaddr(address, port, addr, &addrlen, &dual)) {
        print2log("ERROR: Invalid listen address (port: %i): '%s' is no IPv4 or IPv6 address", port,
                  log_escape(address).c_str());
        return -1;
    }
    int s = socket(addr->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s == -1) {
        print2log("ERROR: Socket creating error (port: %i): %s", port, errtext(errno).c_str());
        return -1;
    }
    if (OPT_REUSEADDR) {
        int on = 1;
        if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
            print2log("ERROR: Call to setsockopt failed (port: %i): %s", port,
                      errtext(errno).c_str());
            close(s);
            return -1;
        }
    }
    if (addr->ss_family == AF_INET6) {
        // "::" takes both families whatever the system's default; any other
        // IPv6 address only its own.
        int only = dual ? 0 : 1;
        if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) {
            print2log("ERROR: Call to setsockopt failed (port: %i): %s", port,
                      errtext(errno).c_str());
            close(s);
            return -1;
        }
    }
    if (bind(s, reinterpret_cast<struct sockaddr *>(addr), addrlen) != 0) {
        print2log("ERROR: Error binding socket (port: %i): %s", port, errtext(errno).c_str());
        close(s);
        return -1;
    }
    // The largest backlog: a burst of users reconnecting after a restart
    // must not lose connection attempts to a short kernel queue.
    if (listen(s, SOMAXCONN) != 0) {
        print2log("ERROR: Error listening socket (port: %i): %s", port, errtext(errno).c_str());
        close(s);
        return -1;
    }
    return s;
}

/** Names the daemon "address/hostname" from the last of at most ten
 *  interface records; 0 after logging the failure. */
int name_daemon() {
    struct ifreq req[IFREQ_COUNT];
    struct ifconf conf;
    memset(req, 0, sizeof req);
    memset(&conf, 0, sizeof conf);
    conf.ifc_len = sizeof req;
    conf.ifc_req = req;
    // Any socket answers the query: the TLS server port's serves a daemon
    // that has no plain one.
    int s = listen_socket[PORT_SERVER] != -1 ? listen_socket[PORT_SERVER]
                                             : listen_socket[PORT_TLSSERVER];
    if (ioctl(s, SIOCGIFCONF, &conf) == -1) {
        print2log("ERROR: Unable to query interface addresses: %s", errtext(errno).c_str());
        return 0;
    }
    int last = conf.ifc_len / static_cast<int>(sizeof(struct ifreq));
    if (last == 0) {
        print2log("ERROR: There are no available interface addresses");
        return 0;
    }
    if (last > IFREQ_COUNT) last = IFREQ_COUNT;
    char hostname[HOSTNAME_SIZE];
    memset(hostname, 0, sizeof hostname);
    if (gethostname(hostname, sizeof hostname - 1) != 0) {
        print2log("ERROR: Can't obtain host name: %s", errtext(errno).c_str());
        return 0;
    }
    struct sockaddr_in sin;
    memcpy(&sin, &req[last - 1].ifr_addr, sizeof sin);
    char addrtext[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sin.sin_addr, addrtext, sizeof addrtext);
    // A host name of more than 111 characters is cut to fit the 127-byte name.
    std::string name = std::string(addrtext) + "/" + hostname;
    size_t keep = std::min(name.size(), sizeof OPT_SERVERNAME - 1);
    memcpy(OPT_SERVERNAME, name.data(), keep);
    OPT_SERVERNAME[keep] = '\0';
    print2log("INFO: Generated server name is: %s", OPT_SERVERNAME);
    return 1;
}

// The pid file, held with an exclusive lock for the daemon's whole life, so
// that a second daemon with the same pid file sees the first and leaves the
// file alone. Only its holder writes it, and removes it at the stop.
int pidfile_fd = -1;
std::string pidfile_path;

/** The pid that a pid file names, as text; "?" when it cannot be read. */
std::string pid_in(int fd) {
    char buf[PID_TEXT_SIZE];
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return "?";
    std::string text(buf, static_cast<size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text.empty() ? "?" : log_escape(text.c_str());
}

/** Takes and writes the pid file at path: 1 held, 0 not written (the
 *  location cannot be written: the daemon runs without one, and *why says
 *  what stopped it), -1 another daemon holds it (logged). */
int pidfile_take(const char *path, std::string *why) {
    for (int tries = 0; tries < PIDFILE_TRIES; tries++) {
        int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, PIDFILE_MODE);
        if (fd < 0) {
            *why = errtext(errno);
            return 0;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            if (err == EWOULDBLOCK) {
                print2log("ERROR: quelbysrvd is already running as pid %s (pid file %s)",
                          pid_in(fd).c_str(), path);
                close(fd);
                return -1;
            }
            close(fd);
            *why = "cannot lock it: " + errtext(err);
            return 0;
        }
        // The holder may have removed the file between our open and our
        // lock: then we hold a file nobody can see, so open the path again.
        struct stat held, named;
        if (fstat(fd, &held) != 0 || stat(path, &named) != 0 || held.st_ino != named.st_ino ||
            held.st_dev != named.st_dev) {
            close(fd);
            *why = "it was removed while being taken";
            continue;
        }
        char text[PID_TEXT_SIZE];
        int n = snprintf(text, sizeof text, "%u\n", static_cast<unsigned>(getpid()));
        if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(n), 0) != n) {
            *why = errtext(errno);
            close(fd);
            return 0;
        }
        pidfile_fd = fd;
        pidfile_path = path;
        return 1;
    }
    return 0;
}

/** Removes the pid file this daemon holds, then lets go of it. */
void pidfile_release() {
    if (pidfile_fd == -1) return;
    unlink(pidfile_path.c_str());
    close(pidfile_fd);
    pidfile_fd = -1;
    pidfile_path.clear();
}

/** The pid file of a cycle: kept when the path stays, moved when a restart
 *  names another one and nobody holds that; 0 when another daemon holds
 *  the one named (logged). A pid file that cannot be written is no reason
 *  to stop, but it is said, on standard error too at the start: whoever
 *  means to signal the daemon by it would otherwise find nothing. */
int pidfile_settle() {
    if (pidfile_fd != -1 && pidfile_path == OPT_PIDFILE) return 1;
    int held_before = pidfile_fd;
    std::string old_path = pidfile_path;
    pidfile_fd = -1;
    std::string why = "unknown reason";
    int r = pidfile_take(OPT_PIDFILE, &why);
    if (held_before == -1) {
        if (r == 0)
            print2log("ERROR (non-fatal): Can't write pid file '%s': %s; running without one",
                      log_escape(OPT_PIDFILE).c_str(), why.c_str());
        return r != -1;
    }
    if (r == 1) {
        unlink(old_path.c_str());
        close(held_before);
        return 1;
    }
    // The new one cannot be had: go on holding the old one.
    print2log("WARN: pid file %s cannot be taken; keeping %s", OPT_PIDFILE, old_path.c_str());
    pidfile_fd = held_before;
    pidfile_path = old_path;
    return 1;
}

void cleanup() {
    for (int &s : listen_socket) {
        if (s != -1) {
            close(s);
            s = -1;
        }
    }
    // Every connection has closed: the presence rounds end before the lists.
    presence_stop();
    if (userlist) {
        clist_clean(userlist);
        delete userlist;
        userlist = nullptr;
    }
    if (serverlist) {
        clist_clean(serverlist);
        delete serverlist;
        serverlist = nullptr;
    }
    if (timelist) {
        // No connection thread uses a list any more: no lock is needed.
        time_release_all(timelist);
        clist_clean(timelist);
        delete timelist;
        timelist = nullptr;
    }
    // Sessions still being released keep their own reference to a context.
    tls_cycle_close();
    // Its watcher writes to the log: stopped while the log is open.
    banlist_stop();
    close_log();
    // The pid file stays: it is held across restarts and removed at the stop.
}

/** Ends the daemon: closes what the cycle opened, removes the pid file and
 *  gives the exit status. */
int stop_with(int status) {
    cleanup();
    pidfile_release();
    return status;
}

/** A cycle that cannot start ends the daemon with status 1. */
int start_failed() { return stop_with(1); }

/** Allocates and initialises one guarded list; null after logging. */
CLIST *make_list(const char *name) {
    CLIST *l = new (std::nothrow) CLIST;
    if (!l) {
        print2log("ERROR: Can't allocate memory for %s", name);
        return nullptr;
    }
    clist_init(l);
    return l;
}

/** Takes the wake-ups noted so far; true, with the accept loop's result in
 *  *end (0 to stop, -1 to restart), when they ask the loop to end. */
bool accept_loop_ends(int *end) {
    take_wakeups();
    if (need2exit) {
        print2log("INFO: Detected EXIT request");
        *end = 0;
        return true;
    }
    if (restart_requested) {
        print2log("INFO: Detected RESTART request");
        *end = -1;
        return true;
    }
    return false;
}

int pollall() {
    struct pollfd pfd[POLL_ENTRIES];
    int sockets[POLL_ENTRIES];
    int userflag[POLL_ENTRIES];
    int tlsflag[POLL_ENTRIES];
    int webflag[POLL_ENTRIES];
    for (;;) {
        // A request taken before this wait began (during start-up, or during
        // the drain of a restart) is acted on now, not at some later wake-up.
        if (int end; accept_loop_ends(&end)) return end;
        int pfdcount = 0;
        int timeout = -1;
        long long now = monotonic_ms();
        auto add = [&](int s, int user, int tls, int web = 0) {
            const int slot = accept_slot(user, tls, web);
            if (accept_rest_until[slot] > now) {
                // This socket rests on its own until its time is up; the
                // other is waited on meanwhile as usual.
                long long left = accept_rest_until[slot] - now;
                if (timeout == -1 || left < timeout) timeout = static_cast<int>(left);
                return;
            }
            accept_rest_until[slot] = 0;
            pfd[pfdcount] = {s, POLLIN, 0};
            sockets[pfdcount] = s;
            userflag[pfdcount] = user;
            tlsflag[pfdcount] = tls;
            webflag[pfdcount] = web;
            pfdcount++;
        };
        for (int k = 0; k < PORT_KINDS; k++)
            if (*PORTS[k].port != -1)
                add(listen_socket[k], PORTS[k].user, PORTS[k].tls, PORTS[k].web);
        // Memory comes back once a burst of connections has closed.
        long trim = memory_trim_due();
        if (trim >= 0 && trim < INT_MAX && (timeout == -1 || trim + 1 < timeout)) {
            timeout = static_cast<int>(trim) + 1;
        }
        // A lock-out ends on time, with its line, even while nobody connects.
        long unlock = guard_next_unlock_ms();
        if (unlock >= 0 && unlock < INT_MAX && (timeout == -1 || unlock + 1 < timeout)) {
            timeout = static_cast<int>(unlock) + 1;
        }
        // Relayed frames go along trees once the mesh has settled.
        long prune = prune_due_ms();
        if (prune >= 0 && prune < INT_MAX && (timeout == -1 || prune + 1 < timeout)) {
            timeout = static_cast<int>(prune) + 1;
        }
        pfd[pfdcount] = {wake_readfd, POLLIN, 0};
        sockets[pfdcount] = wake_readfd;
        userflag[pfdcount] = -1;
        tlsflag[pfdcount] = 0;
        webflag[pfdcount] = 0;
        pfdcount++;

        int r = poll(pfd, pfdcount, timeout);
        if (r == -1 && errno != EINTR) {
            print2log("ERROR: Can't poll sockets: %s", errtext(errno).c_str());
            return 1;
        }
        if (int end; accept_loop_ends(&end)) return end;
        prune_tick();
        if (r <= 0) continue;
        for (int i = 0; i < pfdcount; i++) {
            if (!(pfd[i].revents & POLLIN)) continue;
            if (userflag[i] == -1) {
                // A wake-up: a connection may have released descriptors, so
                // resting sockets are tried again at once.
                for (long long &until : accept_rest_until) until = 0;
                continue;
            }
            if (!client_accept(sockets[i], userflag[i], tlsflag[i], webflag[i])) return 1;
        }
    }
}

/** Lets the descriptors of a busy daemon reach the hard limit. */
void raise_descriptor_limit() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

/** Drains the cycle: every connection thread is woken, sees the flag and
 *  closes, and the lists become empty. */
void drain() {
    // The connection threads sleep until something concerns them: tell
    // each one that the request does.
    client_wake_all(userlist);
    client_wake_all(serverlist);
    clist_waitempty(userlist);
    clist_waitempty(serverlist);
    // Signals taken during the drain get their line while the log is open.
    take_wakeups();
}

// ---------------------------------------------------------------------------
// Loading and checking a configuration.

/** Logs each line of text that is not empty, escaped (a file may hold any
 *  byte); at the start ERROR lines also reach standard error. */
void log_lines(const std::string &text) {
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty()) print2log("%s", log_escape(line.c_str()).c_str());
        at = end + 1;
    }
}

/** The validator on a loaded set, its refusals logged; 1 when it may serve. */
int validate_logged(const option_set &s) {
    config_report report;
    int ok = options_validate(s, quelby_config_path, report);
    for (const std::string &e : report.errors) log_lines(e);
    return ok;
}

/** A restart's load: the file read into s from base with its messages
 *  gathered into the log, then checked. 1 when it may serve. */
int load_for_restart(option_set &s, const option_set &base) {
    s = base;
    std::string messages;
    int ok = options_load_gathered(s, quelby_config_path, &messages);
    log_lines(messages);
    if (!ok || !validate_logged(s)) return 0;
    // The certificate files that the new file names, read before anything
    // is closed.
    std::vector<std::string> problems;
    ok = options_check_tls(s, problems);
    for (const std::string &p : problems) log_lines(p);
    return ok;
}

/** Opens the listening sockets of the loaded ports; 0 after logging, with
 *  none of them left open. */
int open_listeners() {
    for (int k = 0; k < PORT_KINDS; k++) {
        if (*PORTS[k].port <= 0) continue;
        listen_socket[k] = opensocket(*PORTS[k].port, PORTS[k].address, &listen_addr[k]);
        if (listen_socket[k] != -1) continue;
        for (int &o : listen_socket) {
            if (o != -1) close(o);
            o = -1;
        }
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// The start report: the launching parent waits until the detached daemon
// has read its configuration, opened its log and bound its ports.

/** Write end of the pipe to the waiting parent; -1 when nobody waits. */
int report_fd = -1;

/** Tells the parent that the daemon serves, then lets go of the caller's
 *  terminal or pipe: the standard streams point at /dev/null from now on. */
void report_ready() {
    log_echo_errors(0);
    if (report_fd == -1) return;
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null != -1) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        if (null > STDERR_FILENO) close(null);
    }
    char ok = START_READY_BYTE;
    ssize_t r = write(report_fd, &ok, 1);
    (void)r;
    close(report_fd);
    report_fd = -1;
    // Last: whoever reads our standard error to its end knows that the
    // start, descriptors included, is over when that end comes.
    if (null != -1) dup2(STDIN_FILENO, STDERR_FILENO);
}

/** The parent's side: its exit status once the daemon has served (0), or
 *  failed (1: its reasons are already on the standard error they share). */
int wait_for_start(int fd, pid_t child) {
    struct pollfd p = {fd, POLLIN, 0};
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(START_WAIT_MS);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char byte = 0;
        ssize_t n = read(fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        return n == 1 && byte == START_READY_BYTE ? 0 : 1;
    }
    fprintf(stderr,
            "quelbysrvd: no start report from the daemon (pid %d) within %d s; see its log\n",
            static_cast<int>(child), START_WAIT_MS / 1000);
    return 1;
}

// ---------------------------------------------------------------------------
// The command line.

const char USAGE[] =
    "usage: quelbysrvd [-f | --foreground] [-c | --config FILE]\n"
    "       quelbysrvd -t | --check [FILE]\n"
    "       quelbysrvd --version | --help\n";

const char HELP[] =
    "\n"
    "Relay daemon for text chat. With no argument it detaches, reads " QUELBYSRV_CONFIG_FILE
    "\n"
    "and serves; the launching command returns 0 once it serves, or 1 with the\n"
    "reason on standard error.\n"
    "\n"
    "  -f, --foreground  do everything but detach (the log still goes to its file)\n"
    "  -c, --config FILE read FILE instead of " QUELBYSRV_CONFIG_FILE
    ", at the start and at\n"
    "                    every restart; a FILE that cannot be read is an error\n"
    "  -t, --check [FILE]\n"
    "                    check FILE (default: the -c FILE, else " QUELBYSRV_CONFIG_FILE
    ")\n"
    "                    as quelbyctl checkconf does and exit: 0 when the daemon\n"
    "                    would start with it, 1 if not\n"
    "  --version         print the version and exit\n"
    "  --help            print this help and exit\n"
    "\n"
    "HUP or a RESTART query rereads the file; a file with errors is refused and\n"
    "the daemon goes on with its previous settings. TERM stops it.\n";

enum run_mode { MODE_DETACH, MODE_FOREGROUND, MODE_CHECK, MODE_DONE, MODE_USAGE };

/** What the command line asks for. */
struct command_line {
    run_mode mode = MODE_DETACH;
    std::string config;  // the file to read; the compiled-in one when not named
    bool named = false;  // config was named on the command line
};

/** A FILE argument: not empty, and no option by mistake. */
bool file_word(const char *arg) { return arg && arg[0] != '\0' && arg[0] != '-'; }

command_line read_command_line(int argc, char **argv) {
    command_line c;
    c.config = QUELBYSRV_CONFIG_FILE;
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("quelbysrvd %s\n", QUELBY_VERSION);
        c.mode = MODE_DONE;
        return c;
    }
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        printf("%s%s", USAGE, HELP);
        c.mode = MODE_DONE;
        return c;
    }
    bool foreground = false, check = false, config = false;
    std::string check_file;
    bool usage = false;
    for (int i = 1; i < argc && !usage; i++) {
        std::string arg = argv[i];
        if ((arg == "-f" || arg == "--foreground") && !foreground) {
            foreground = true;
        } else if ((arg == "-c" || arg == "--config") && !config && file_word(argv[i + 1])) {
            config = true;
            c.config = argv[++i];
        } else if (arg.rfind("--config=", 0) == 0 && !config && file_word(arg.c_str() + 9)) {
            config = true;
            c.config = arg.substr(9);
        } else if ((arg == "-t" || arg == "--check") && !check) {
            check = true;
            if (i + 1 < argc && file_word(argv[i + 1])) check_file = argv[++i];
        } else {
            usage = true;
        }
    }
    // A check starts nothing, and one file at a time is checked.
    if (usage || (check && foreground) || (check && config && !check_file.empty())) {
        fputs(USAGE, stderr);
        c.mode = MODE_USAGE;
        return c;
    }
    c.named = config;
    if (check && !check_file.empty()) {
        c.config = check_file;
        c.named = true;
    }
    c.mode = check ? MODE_CHECK : foreground ? MODE_FOREGROUND : MODE_DETACH;
    return c;
}

/** One setting of the C library for GLIBC_TUNABLES. */
struct thread_tunable {
    const char *name;
    const char *value;
};
/** The settings a connection thread is cheaper with. The two loader
 *  settings let an idle connection thread's stack share one page with its
 *  thread descriptor and thread-local storage: without them the C library
 *  keeps, at the top of every thread's stack, a reserve of thread-local
 *  storage for libraries loaded later, which the daemon never loads, and
 *  each idle connection costs a page more. The allocator keeps no
 *  per-thread cache: a TLS handshake frees dozens of blocks, which the
 *  cache of every connection thread would otherwise hold for as long as
 *  the connection lives (some 10 kB each with the C library's default,
 *  1.3 kB with small blocks alone), where no other thread can use them and
 *  no trim can give them back; the heaps' own free lists serve a thread as
 *  fast for the daemon's few allocations a message. The stacks of
 *  ended threads kept for new ones are 4 MiB (16 stacks) instead of 40 MiB:
 *  each keeps its top pages resident, so that after a burst of connections
 *  the kept stacks alone would hold megabytes. */
const thread_tunable THREAD_TUNABLES[] = {
    {"glibc.rtld.optional_static_tls", "0"},
    {"glibc.rtld.nns", "1"},
    {"glibc.malloc.tcache_count", "0"},
    {"glibc.pthread.stack_cache_size", "4194304"},
};
/** The link to the running program, whose target is started again. */
const char SELF_EXE[] = "/proc/self/exe";

/** True when the tunables text (NAME=VALUE:NAME=VALUE...) sets name: names
 *  are compared whole, so a setting whose name merely holds it counts not. */
bool tunables_name(const std::string &tunables, const char *name) {
    size_t at = 0;
    while (at <= tunables.size()) {
        size_t end = tunables.find(':', at);
        if (end == std::string::npos) end = tunables.size();
        std::string item = tunables.substr(at, end - at);
        if (item.substr(0, item.find('=')) == name) return true;
        at = end + 1;
    }
    return false;
}

/** The program's own file, read from SELF_EXE: executed by that name the
 *  process keeps its name (ps, pgrep and the like see "quelbysrvd", not the
 *  link's "exe"). Empty when the link cannot be read or names a file that
 *  is gone (replaced on disk while running). */
std::string self_path() {
    char buf[PATH_MAX];
    ssize_t n = readlink(SELF_EXE, buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string path(buf, static_cast<size_t>(n));
    if (access(path.c_str(), X_OK) != 0) return "";
    return path;
}

/** Starts the daemon again, once, with THREAD_TUNABLES added to
 *  GLIBC_TUNABLES: the C library reads them only as a program starts. An
 *  environment that names any of the settings already (the systemd unit
 *  sets them all, a user may choose otherwise) is left as it is, and so is
 *  the environment of the daemon started again, so it never starts a third
 *  time. The arguments, argv[0] included, go on unchanged. Returns only
 *  when the daemon runs on as it is. */
void start_again_with_thread_tunables(char **argv) {
    const char *old = getenv("GLIBC_TUNABLES");
    std::string have = old ? old : "";
    std::string want = have;
    for (const thread_tunable &t : THREAD_TUNABLES) {
        if (tunables_name(have, t.name)) return;
        if (!want.empty()) want += ':';
        want += std::string(t.name) + "=" + t.value;
    }
    if (setenv("GLIBC_TUNABLES", want.c_str(), 1) != 0) return;
    std::string self = self_path();
    // The link itself still starts the same program, under the name "exe".
    execv(self.empty() ? SELF_EXE : self.c_str(), argv);
    int err = errno;
    fprintf(stderr,
            "quelbysrvd: cannot start again with the loader's thread settings (%s): running "
            "without them, with a page more of memory for each idle connection\n",
            errtext(err).c_str());
    if (old) {
        setenv("GLIBC_TUNABLES", have.c_str(), 1);
    } else {
        unsetenv("GLIBC_TUNABLES");
    }
}

}  // namespace

int main(int argc, char **argv) {
#ifdef QUELBY_TEST_BUILD
    // The test copy alone takes a clock offset, so that tests can run a
    // daemon whose clock is ahead or behind.
    if (const char *skew = getenv("QUELBY_TEST_CLOCK_SKEW_MS")) wall_clock_skew_ms = atoll(skew);
    // And may speak no prune, as an older daemon.
    if (getenv("QUELBY_TEST_NO_PRUNE")) peer_words_withhold(PEER_WORD_PRUNE);
#endif
    command_line cl = read_command_line(argc, argv);
    // Read at the start and at every restart; set once, before any thread.
    quelby_config_path = cl.config.c_str();
    quelby_config_named = cl.named;
    switch (cl.mode) {
        case MODE_DONE: return 0;
        case MODE_USAGE: return 2;
        case MODE_CHECK: {
            std::string messages;
            int ok = options_check(quelby_config_path, nullptr, messages);
            fputs(messages.c_str(), stderr);
            return ok ? 0 : 1;
        }
        case MODE_DETACH:
        case MODE_FOREGROUND: break;
    }
    // Before anything that a new start would have to undo.
    start_again_with_thread_tunables(argv);
    memory_init();
    bool foreground = cl.mode == MODE_FOREGROUND;

    // The wake pipe comes before the handlers, so that no signal can arrive
    // while there is nowhere to note it.
    if (!wake_init()) {
        perror("Error creating the wake pipe");
        return 1;
    }
    install(SIGHUP, sig_hup_hndlr);
    install(SIGTERM, sig_term_hndlr);
    install(SIGPIPE, SIG_IGN);
    install(SIGINT, SIG_IGN);
    install(SIGALRM, SIG_IGN);
    install(SIGSEGV, sig_segv_hndlr);
    install(SIGUSR1, sig_usr1_hndlr);
    install(SIGUSR2, SIG_IGN);
    // Wakes connection threads; their waits alone let it through.
    install(client_wake_signal(), client_wake_handler);

    if (!foreground && getppid() != 1) {
        install(SIGTTOU, SIG_IGN);
        install(SIGTTIN, SIG_IGN);
        install(SIGTSTP, SIG_IGN);
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0) {
            perror("Error creating the start report pipe");
            return 1;
        }
        fflush(stdout);
        fflush(stderr);
        pid_t pid = fork();
        if (pid < 0) return 1;
        if (pid > 0) {
            close(report[1]);
            return wait_for_start(report[0], pid);
        }
        close(report[0]);
        report_fd = report[1];
        setsid();
    }
    raise_descriptor_limit();
    log_echo_errors(1);

    // The options of the running cycle, and those a restart has read and
    // checked before closing anything.
    option_set current, next;
    options_capture(current);
    next = current;
    // Before the log is open the loader's messages go to standard error.
    if (!options_load(next, quelby_config_path)) return 1;

    for (;;) {
        need2restart = 0;
        restart_requested = 0;
        bool first = !restarted;
        options_apply(next);
        if (!open_log()) {
            if (first) return 1;
            // Checked before the drain; if it went away since, the previous
            // log takes the lines.
            snprintf(OPT_LOGFILE, sizeof OPT_LOGFILE, "%s",
                     current.text[option_index(OPT_LOGFILE)].c_str());
            if (!open_log()) {
                pidfile_release();
                return 1;
            }
            print2log("ERROR: Can't open the new log file; writing to %s again", OPT_LOGFILE);
        }
        if (first && !validate_logged(next)) {
            close_log();
            return 1;
        }
        if (!pidfile_settle()) {
            close_log();
            return 1;
        }
        {
            // Every start and restart takes the stamp file afresh; one that
            // cannot be written is said once, and the daemon goes on.
            std::string why;
            if (!stamp_file_open(OPT_STAMPFILE, &why))
                print2log(
                    "ERROR (non-fatal): Can't write the stamp file %s: %s; this daemon's stamps "
                    "may fall below those of its last run after a clock step, and peers drop "
                    "its frames as too old meanwhile",
                    log_escape(OPT_STAMPFILE).c_str(), why.c_str());
        }

        if (!(userlist = make_list("userlist")) || !(serverlist = make_list("serverlist")) ||
            !(timelist = make_list("timelist"))) {
            return start_failed();
        }
        install(SIGHUP, sig_hup_hndlr);
        install(SIGSEGV, sig_segv_hndlr);

        if (std::string problem = port_values_problem(); !problem.empty()) {
            print2log("%s", problem.c_str());
            return start_failed();
        }
        // The certificate files are read afresh in every cycle, so a HUP
        // takes a renewed certificate (checked before the drain).
        if (!tls_cycle_open()) {
            return start_failed();
        }
        if (!open_listeners()) {
            bool again = false;
            // By port kind (process.h).
            int *ports[PORT_KINDS];
            for (int k = 0; k < PORT_KINDS; k++) ports[k] = PORTS[k].port;
            char *addresses[] = {OPT_USERADDRESS, OPT_SERVERADDRESS};
            bool moved = false;
            for (int *p : ports) moved |= *p != current.number[option_index(p)];
            for (char *a : addresses) moved |= current.text[option_index(a)] != a;
            if (!first && moved) {
                // The new settings were good but their ports cannot be had:
                // serve on the previous ports and addresses rather than not
                // at all.
                for (int *p : ports) *p = current.number[option_index(p)];
                for (char *a : addresses)
                    snprintf(a, OPT_ADDRESS_SIZE, "%s", current.text[option_index(a)].c_str());
                print2log(
                    "ERROR: Can't bind the new ports; binding the previous ports "
                    "(userport %d, serverport %d, tlsuserport %d, tlsserverport %d, "
                    "webport %d, tlswebport %d) again",
                    OPT_USERPORT, OPT_SERVERPORT, OPT_TLSUSERPORT, OPT_TLSSERVERPORT, OPT_WEBPORT,
                    OPT_TLSWEBPORT);
                again = open_listeners();
            }
            if (!again) {
                return start_failed();
            }
        }
        if (OPT_SERVERNAME[0] == '\0' && !name_daemon()) {
            return start_failed();
        }
        {
            // In force before the first admission. A list that cannot be
            // read leaves this cycle without bans, and its line says so.
            signals_blocked blocked;
            banlist_start();
            presence_start();
        }
        stats_cycle_started(restarted);
        // Scripts match this line byte for byte: the version is told by
        // --version, STATS and checkconf instead.
        print2log("Server %s successfully", restarted ? "restarted" : "started");
        // a.b.c.d:port, or [v6]:port for an IPv6 listen address.
        auto bound = [](const struct sockaddr_storage &a) {
            return netaddr_peer_text(reinterpret_cast<const struct sockaddr *>(&a));
        };
        for (int k = 0; k < PORT_KINDS; k++)
            if (*PORTS[k].port != -1)
                print2log("Listening for %s: %s", PORTS[k].listening,
                          bound(listen_addr[k]).c_str());
        restarted = 1;
        notify_ready();
        options_capture(current);
        report_ready();

        int pollresult;
        for (;;) {
            pollresult = pollall();
            if (pollresult != -1) break;
            // Read and check the new file completely before closing anything.
            if (load_for_restart(next, current)) break;
            print2log("ERROR: Restart refused: %s has errors; going on with the previous settings",
                      quelby_config_path);
            restart_requested = 0;
            install(SIGHUP, sig_hup_hndlr);
        }
        if (pollresult == -1) {
            notify_reloading();
            need2restart = 1;
            drain();
            if (need2exit) {
                // A stop taken during the drain ends the daemon here, with
                // status 0, rather than in a cycle that nothing may wake.
                print2log("INFO: Detected EXIT request");
                notify_stopping();
                return stop_with(0);
            }
            cleanup();
            continue;
        }
        notify_stopping();
        need2exit = 1;
        drain();
        return stop_with(pollresult);
    }
}
