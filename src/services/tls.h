// tls.h: TLS on the daemon's TLS ports (tls_files.h: the contexts and the
// checks of their files, in the base layer; tls.cpp: the cycle's
// contexts and the sessions; tls_common.h: the set-up and error texts that
// the client library shares). The server contexts of one cycle are
// made from tlscertfile, tlskeyfile and tlscafile after the options are
// loaded; each TLS connection has one session, used only by the thread that
// holds the right to send on its socket. The read and write helpers keep the
// socket helpers' contract, so that the connection turn calls them in place
// of recv and sendmsg.
//
// Result contracts:
//   tls_load, tls_cycle_open: 1 usable / 0 refused (the lines say why).
//   tls_handshake_step: 1 done, 0 waiting (events say for what), -1 failed.
//   tls_read, tls_write: -1 failure or close, 0 nothing yet, n bytes. Their
//   failure lines are the plain socket's, naming the connection conn when
//   one is given, limited per peer address like every line a peer can cause
//   again and again.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "quelbyserv.h"
#include "tls_common.h"
#include "tls_files.h"

struct ssl_st;
struct ssl_ctx_st;

// The options (tlsuserport, tlsserverport, tlscertfile, tlskeyfile,
// tlscafile, tlshandshaketimeout) are in the option table of quelbyserv.h.
// tlscafile names the CAs that sign the client certificates asked for on the
// TLS server port (empty: none asked for); tlshandshaketimeout is in
// seconds: a real client finishes in a few round trips, while a peer that
// stalls holds a thread and a descriptor.

// ---------------------------------------------------------------------------
// The cycle's contexts (tls_files.h makes and checks them).

/** The contexts of the running cycle, made by tls_cycle_open on the main
 *  thread before any connection exists, released by tls_cycle_close. */
int tls_cycle_open();
void tls_cycle_close();
/** The running cycle's context for a port: user 1 for the user port, 0 for
 *  the server port; null when that TLS port is not served. */
ssl_ctx_st *tls_cycle_context(int user);

// ---------------------------------------------------------------------------
// Sessions.

/** A server session on the connected socket fd, which is switched to
 *  non-blocking mode; null after logging when none can be made. */
ssl_st *tls_session_new(ssl_ctx_st *ctx, int fd);
/** Sends a close alert if the socket takes it at once, and frees the session. */
void tls_session_free(ssl_st *s);

/** One step of the server handshake. 1: done. 0: waiting; *events is the
 *  poll event (POLLIN or POLLOUT) the handshake waits for. -1: failed; the
 *  reason OpenSSL gives (or the system's text) is in *why. */
int tls_handshake_step(ssl_st *s, int *events, std::string *why);

/** One read of at most bufsize decrypted bytes into buffer. n > 0: bytes
 *  read. 0: nothing yet; *events is the poll event the session waits for.
 *  -1: the peer closed ("no data"), a signal came (the same reasons as a
 *  plain read), or the session failed ("ERROR: Can't read client socket: %s"
 *  is logged with the reason). */
/** How a failure line names its connection: called only when a line is
 *  written, so that a read or write that succeeds formats nothing. */
struct tls_conn_name {
    std::string (*name)(const void *cookie);
    const void *cookie;
};
int tls_read(ssl_st *s, unsigned char *buffer, int bufsize, std::atomic<close_reason> *reason,
             int *events, const struct sockaddr_storage *peer = nullptr,
             const tls_conn_name *conn = nullptr);
/** One write of the first n bytes of data. n > 0: bytes taken (one record
 *  at most). 0: nothing taken; *events is the poll event to wait for, and
 *  the next call must offer at least the same bytes again. -1: failed,
 *  "ERROR: Can't send to client socket: %s" logged. */
int tls_write(ssl_st *s, const unsigned char *data, int n, int *events,
              const struct sockaddr_storage *peer = nullptr, const tls_conn_name *conn = nullptr);
/** 1 when the session's peer sent a certificate that verified; else 0. */
int tls_peer_verified(ssl_st *s);
/** 1 when the session's peer sent a certificate that verified and whose
 *  subject's one common name is exactly cn (not empty); else 0. */
int tls_peer_cn_is(ssl_st *s, const char *cn);

/** Gives back what OpenSSL keeps for the calling thread (its random
 *  generators, its error queue), once a handshake is done: an idle session
 *  needs neither, and each costs kilobytes on every connection thread. */
void tls_thread_settle();

/** 1 when decrypted bytes wait inside the session, which a poll of the
 *  socket cannot see. */
int tls_pending(ssl_st *s);
/** Bytes the session has read off its socket so far: records, the
 *  handshake and alerts included, which is what the input meter counts. */
uint64_t tls_bytes_read(ssl_st *s);

/** Most bytes one tls_write takes: one TLS record. */
#define TLS_RECORD_MAX 16384
