// main.cpp: the process as a whole. Detaches from the terminal, installs the
// signal plan and runs the restart cycle: read the configuration, open the
// log, create the lists, open the listening sockets, name the daemon, write
// the pid file, wait for connections; then drain and release the cycle.
#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "main.h"
#include "netaddr.h"
#include "tls.h"
#include "notify.h"
#include "stats.h"

#ifndef QUELBYSRV_CONFIG_FILE
#define QUELBYSRV_CONFIG_FILE QUELBYSRV_DEFAULT_CONFIG
#endif

namespace {

/** Interface records asked for when the daemon names itself. */
constexpr int IFREQ_COUNT = 10;
/** Host name buffer; gethostname is offered one byte less. */
constexpr int HOSTNAME_SIZE = 128;
/** Poll entries of the wait: the listening sockets and the wake pipe. */
constexpr int POLL_ENTRIES = ACCEPT_SLOTS + 1;

int restarted = 0;
int usersocket = -1;
int serversocket = -1;
int tlsusersocket = -1;
int tlsserversocket = -1;
struct sockaddr_storage useraddr;
struct sockaddr_storage serveraddr;
struct sockaddr_storage tlsuseraddr;
struct sockaddr_storage tlsserveraddr;
int websocket = -1;
int tlswebsocket = -1;
struct sockaddr_storage webaddr;
struct sockaddr_storage tlswebaddr;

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
                need2restart = 1;
                break;
            case WAKE_BYTE_TERM:
                print2log("SIGNAL: TERM");
                need2exit = 1;
                break;
            case WAKE_BYTE_USR1:
                reopen_log();
                break;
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
        print2log("ERROR: Invalid listen address (port: %i): '%s' is no IPv4 or IPv6 address",
                  port, log_escape(address).c_str());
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
    int s = serversocket != -1 ? serversocket : tlsserversocket;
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

void write_pidfile() {
    FILE *f = fopen(OPT_PIDFILE, "w+");
    if (!f) return;
    fprintf(f, "%u\n", static_cast<unsigned>(getpid()));
    fclose(f);
}

void cleanup() {
    if (usersocket != -1) {
        close(usersocket);
        usersocket = -1;
    }
    if (serversocket != -1) {
        close(serversocket);
        serversocket = -1;
    }
    for (int *s : {&tlsusersocket, &tlsserversocket, &websocket, &tlswebsocket}) {
        if (*s != -1) {
            close(*s);
            *s = -1;
        }
    }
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
    remove(OPT_PIDFILE);
}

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

int pollall() {
    struct pollfd pfd[POLL_ENTRIES];
    int sockets[POLL_ENTRIES];
    int userflag[POLL_ENTRIES];
    int tlsflag[POLL_ENTRIES];
    int webflag[POLL_ENTRIES];
    for (;;) {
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
        if (OPT_USERPORT != -1) add(usersocket, 1, 0);
        if (OPT_SERVERPORT != -1) add(serversocket, 0, 0);
        if (OPT_TLSUSERPORT != -1) add(tlsusersocket, 1, 1);
        if (OPT_TLSSERVERPORT != -1) add(tlsserversocket, 0, 1);
        if (OPT_WEBPORT != -1) add(websocket, 1, 0, 1);
        if (OPT_TLSWEBPORT != -1) add(tlswebsocket, 1, 1, 1);
        // A lock-out ends on time, with its line, even while nobody connects.
        long unlock = guard_next_unlock_ms();
        if (unlock >= 0 && unlock < INT_MAX && (timeout == -1 || unlock + 1 < timeout)) {
            timeout = static_cast<int>(unlock) + 1;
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
        take_wakeups();
        if (need2exit) {
            print2log("INFO: Detected EXIT request");
            return 0;
        }
        if (need2restart) {
            print2log("INFO: Detected RESTART request");
            return -1;
        }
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
 *  closes; the lists become empty; the cycle is released. */
void drain() {
    // The connection threads sleep until something concerns them: tell
    // each one that the request does.
    client_wake_all(userlist);
    client_wake_all(serverlist);
    clist_waitempty(userlist);
    clist_waitempty(serverlist);
    // Signals taken during the drain get their line while the log is open.
    take_wakeups();
    cleanup();
}

}  // namespace

int main(int, char **) {
    quelby_config_path = QUELBYSRV_CONFIG_FILE;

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

    if (getppid() != 1) {
        install(SIGTTOU, SIG_IGN);
        install(SIGTTIN, SIG_IGN);
        install(SIGTSTP, SIG_IGN);
        pid_t pid = fork();
        if (pid < 0) return 1;
        if (pid > 0) return 0;
        setsid();
    }
    if (!wake_init()) {
        perror("Error creating the wake pipe");
        return 1;
    }
    raise_descriptor_limit();

    for (;;) {
        need2restart = 0;
        if (!get_options()) return 1;
        if (!open_log()) return 1;

        if (!(userlist = make_list("userlist")) || !(serverlist = make_list("serverlist")) ||
            !(timelist = make_list("timelist"))) {
            cleanup();
            return 1;
        }
        install(SIGHUP, sig_hup_hndlr);
        install(SIGSEGV, sig_segv_hndlr);

        if (std::string problem = port_values_problem(); !problem.empty()) {
            print2log("%s", problem.c_str());
            cleanup();
            return 1;
        }
        if (OPT_USERPORT > 0 && (usersocket = opensocket(OPT_USERPORT, OPT_USERADDRESS, &useraddr)) == -1) {
            cleanup();
            return 1;
        }
        if (OPT_SERVERPORT > 0 &&
            (serversocket = opensocket(OPT_SERVERPORT, OPT_SERVERADDRESS, &serveraddr)) == -1) {
            cleanup();
            return 1;
        }
        // The certificate files are read afresh in every cycle, so a HUP
        // takes a renewed certificate.
        if (!tls_cycle_open()) {
            cleanup();
            return 1;
        }
        if (OPT_TLSUSERPORT > 0 &&
            (tlsusersocket = opensocket(OPT_TLSUSERPORT, OPT_USERADDRESS, &tlsuseraddr)) == -1) {
            cleanup();
            return 1;
        }
        if (OPT_TLSSERVERPORT > 0 &&
            (tlsserversocket = opensocket(OPT_TLSSERVERPORT, OPT_SERVERADDRESS, &tlsserveraddr)) == -1) {
            cleanup();
            return 1;
        }
        if (OPT_WEBPORT > 0 && (websocket = opensocket(OPT_WEBPORT, OPT_USERADDRESS, &webaddr)) == -1) {
            cleanup();
            return 1;
        }
        if (OPT_TLSWEBPORT > 0 &&
            (tlswebsocket = opensocket(OPT_TLSWEBPORT, OPT_USERADDRESS, &tlswebaddr)) == -1) {
            cleanup();
            return 1;
        }
        if (OPT_SERVERNAME[0] == '\0' && !name_daemon()) {
            cleanup();
            return 1;
        }
        {
            // In force before the first admission. A list that cannot be
            // read leaves this cycle without bans, and its line says so.
            signals_blocked blocked;
            banlist_start();
        }
        write_pidfile();
        stats_cycle_started(restarted);
        print2log("Server %s successfully", restarted ? "restarted" : "started");
        // a.b.c.d:port, or [v6]:port for an IPv6 listen address.
        auto bound = [](const struct sockaddr_storage &a) {
            return netaddr_peer_text(reinterpret_cast<const struct sockaddr *>(&a));
        };
        if (OPT_USERPORT != -1) print2log("Listening for users: %s", bound(useraddr).c_str());
        if (OPT_SERVERPORT != -1)
            print2log("Listening for servers: %s", bound(serveraddr).c_str());
        if (OPT_TLSUSERPORT != -1)
            print2log("Listening for users over TLS: %s", bound(tlsuseraddr).c_str());
        if (OPT_TLSSERVERPORT != -1)
            print2log("Listening for servers over TLS: %s", bound(tlsserveraddr).c_str());
        if (OPT_WEBPORT != -1)
            print2log("Listening for web browsers: %s", bound(webaddr).c_str());
        if (OPT_TLSWEBPORT != -1)
            print2log("Listening for web browsers over TLS: %s", bound(tlswebaddr).c_str());
        restarted = 1;
        notify_ready();

        int pollresult = pollall();
        if (pollresult == -1) {
            notify_reloading();
            need2restart = 1;
            drain();
            continue;
        }
        notify_stopping();
        need2exit = 1;
        drain();
        return pollresult;
    }
}
