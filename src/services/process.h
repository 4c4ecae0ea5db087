// process.h: the process-wide state that main_state.cpp keeps for the
// daemon's cycle: the wake pipe, the kinds of port and their rests, and the
// signal mask of new threads.
#pragma once

#include <netinet/in.h>

#include "quelbyserv.h"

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
    PORT_METRICS,    // metricsport
    PORT_KINDS
};
/** The web flag of a listening socket: a web port's, or the metrics
 *  port's, which answers GET /metrics alone. */
#define ACCEPT_WEB 1
#define ACCEPT_METRICS 2
/** Listening sockets: one of each kind. */
#define ACCEPT_SLOTS PORT_KINDS
/** The kind of a listening socket from its flags: user is the port flag
 *  (1 for users, 0 for servers), tls 1 for a TLS port, web ACCEPT_WEB for a
 *  web port (whose connections are users') or ACCEPT_METRICS. */
inline int accept_slot(int user, int tls, int web = 0) {
    if (web == ACCEPT_METRICS) return PORT_METRICS;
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
