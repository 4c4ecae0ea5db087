// main.h: internal contract of the main module's files (the cycle in
// main.cpp, admission and the ban list check in main_admit.cpp, the
// process-wide state in main_state.cpp).
#pragma once

#include <netinet/in.h>

#include "quelbyserv.h"

/** How long a listening socket is left out of the wait after an accept
 *  failed for want of descriptors or memory, in milliseconds: long enough not
 *  to spin on the pending connection, short enough to serve again soon when
 *  the shortage ends without a connection of ours closing (ENFILE). */
#define ACCEPT_PAUSE_MS 100
/** Shortest time between two accept failure lines of one port, in
 *  milliseconds; the next line counts the failures in between. */
#define ACCEPT_LOG_INTERVAL_MS 1000

/** Stack of a connection thread, in bytes. The deepest path measured (a
 *  LOG query) takes 23 kB of it and a relayed frame about 8 kB; sanitizer
 *  builds take a few times that. The default (8 MB) would reserve 80 GB of
 *  address space for 10 000 connections; only the pages a thread touches
 *  are resident either way. */
#define CLIENT_THREAD_STACK (256 * 1024)

/** Read end of the wake pipe: signal handlers and main_wake write one byte
 *  to it, and the main thread's wait watches it. */
extern int wake_readfd;

/** Bytes written to the wake pipe. */
#define WAKE_BYTE_HUP 'H'
#define WAKE_BYTE_TERM 'T'
#define WAKE_BYTE_SEGV 'S'
#define WAKE_BYTE_WAKE 'W'
#define WAKE_BYTE_USR1 'U'

/** A restart asked for by HUP or the RESTART query; the main thread reads
 *  and checks the new file before it sets need2restart. */
extern std::atomic<int> restart_requested;

/** Creates the wake pipe once per process; 0 on failure. */
int wake_init();
/** Writes one byte to the wake pipe; safe inside a signal handler. */
void wake_write(char byte);

/** The kinds of listening socket. Every array indexed by port kind holds
 *  them in this order: the rests and the failure lines of accept (below,
 *  main_admit.cpp) and the listening sockets with their ports (main.cpp). */
enum port_kind {
    PORT_USER,       // userport
    PORT_SERVER,     // serverport
    PORT_TLSUSER,    // tlsuserport
    PORT_TLSSERVER,  // tlsserverport
    PORT_WEB,        // webport
    PORT_TLSWEB,     // tlswebport
    PORT_KINDS
};
/** Listening sockets: one of each kind. */
#define ACCEPT_SLOTS PORT_KINDS
/** The kind of a listening socket from its flags: user is the port flag
 *  (1 for users, 0 for servers), tls 1 for a TLS port, web 1 for a web
 *  port (whose connections are users'). */
inline int accept_slot(int user, int tls, int web = 0) {
    if (web) return tls ? PORT_TLSWEB : PORT_WEB;
    if (tls) return user ? PORT_TLSUSER : PORT_TLSSERVER;
    return user ? PORT_USER : PORT_SERVER;
}

/** When each listening socket may be waited on again, on the monotonic
 *  clock in milliseconds (0: it does not rest), indexed by accept_slot.
 *  Each rests on its own, out of the wait, so that ports short of
 *  descriptors never wake each other. Main thread only. */
extern long long accept_rest_until[ACCEPT_SLOTS];
/** 1 while a listening socket rests: the next connection thread that
 *  releases its descriptors wakes the main thread, which then tries again
 *  at once instead of at the end of the pause. */
extern std::atomic<int> accept_resting;

/** Whether an accept failure lets the daemon go on (1): a shortage of
 *  descriptors or memory, a signal, or a failure that concerns one pending
 *  connection only; 0 when the listening socket itself is unusable. */
int accept_error_passes(int err);
/** Whether an accept failure lasts until something is released (1): the
 *  socket then rests. */
int accept_error_lasts(int err);

/** The ban list check of one accepted connection: 1 not listed, 0 listed
 *  (the socket is then closed). Never touches the disk. */
int banlist_check(int clientsocket, const struct sockaddr_storage *clientaddr);

/** Blocks the signals that the main thread handles, for the threads created
 *  while it is in scope, so that a signal always reaches the main thread. */
class signals_blocked {
  public:
    signals_blocked();
    ~signals_blocked();
    signals_blocked(const signals_blocked &) = delete;
    signals_blocked &operator=(const signals_blocked &) = delete;

  private:
    sigset_t old_;
};
