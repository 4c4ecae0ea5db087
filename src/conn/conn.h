// conn.h: the interface of the conn layer: a connection's transports (the
// plain read, a TLS session, a WebSocket) and its record's turn. It stands
// on the admin layer.
#pragma once

#include "admin.h"

// ---------------------------------------------------------------------------
// Transports (listener_tls.cpp, listener_web.cpp, whose functions web.h
// declares): a connection's bytes through the plain socket, a TLS session or
// a WebSocket. Call the queue (its wait), frames (the WebSocket's messages)
// and the base; the web port's file calls the TLS one.
//
// TLS connections (listener_tls.cpp). Only the connection's own thread uses
// its session: no other thread ever sends on a TLS connection's socket.

/** One receive call with flags (MSG_DONTWAIT for a read that must not
 *  wait); a failure's line names the connection. */
int read_data(int clientsocket, unsigned char *buffer, int bufsize,
              std::atomic<close_reason> *reason, int flags, const CLIENT *client);
/** read_data for a TLS connection: decrypted bytes, 0 for nothing yet (the
 *  event the session waits for is kept in the record), -1 to close. */
int client_tls_read(CLIENT *client, unsigned char *buffer, int bufsize);
/** The send of a TLS connection: the first bytes of the n pieces, at most
 *  one record, through the session. Bytes taken, 0 when the session waits
 *  (and the same bytes must be offered again), -1 on a failure (logged). */
long client_tls_send(CLIENT *client, const struct iovec *iov, int n);

// ---------------------------------------------------------------------------
// The connection turn (listener_client.cpp). Calls every layer below it.

/** The turn's wait. With wantinput 0 the socket is not watched for input
 *  (held back by the reply bound or the meter); waitms bounds the sleep
 *  (until the meter allows again). -1 to close (reason set or logged),
 *  else the socket's POLLIN and POLLOUT, 0 for neither. */
int poll_data(CLIENT *client, int checkforsendalso, int wantinput = 1,
              int waitms = CLIENT_WAIT_FOREVER);
/** Tells a user of the chat protocol why its connection closes (a name in
 *  use, a frame too big, a kick and by whom, a restart or a stop), with a
 *  notice sent as far as the socket takes it at once, before the close. */
void client_chat_goodbye(CLIENT *client);
/** Monotonic clock in milliseconds, for the deadlines of connections. */
long client_now_ms();
/** Writes the line of an accepted connection of the user (1) or server (0)
 *  port, limited per address. A server port connection's line is held by
 *  its thread instead (opening_held set before the thread starts): written
 *  before its next line, or a moment after its last frame, and never for a
 *  connection that only logged in and asked STATS (and CLIST), so that a
 *  monitor asking every few seconds leaves the log alone. */
void client_log_accepted(const struct sockaddr_storage *addr, int user);
/** 1 when the connection's held lines are to be dropped as it closes, with
 *  its close line: it logged in and asked STATS, and did nothing else. */
int client_opening_quiet(const CLIENT *client);
/** Gives back the pages of the calling connection thread's stack below the
 *  one in use, as a wait's before_sleep (the cookie is unused): a TLS
 *  handshake left unfinished by its peer would otherwise hold the pages its
 *  first steps touched for as long as its time limit. */
void client_stack_rest(void *cookie);
int client_process_data(CLIENT *client);
/** The server port's words beyond the link's own, which the framing hands
 *  to the server processor: the queries, replied to with send_reply. */
extern const server_words server_queries;
/** Whether the next whole frame may be processed now: not while the
 *  connection closes, its unsent replies exceed maxsendqueue, or its input
 *  meter is empty (a frame taken is counted off the meter). */
int frame_may_go(CLIENT *client);
