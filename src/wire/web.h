// web.h: the web port. A browser loads the chat page and its files with
// HTTP/1.1 and then opens a WebSocket on /chat, which turns the connection
// into a user connection: each binary message it sends holds one user frame
// exactly as on the user port, and each frame the daemon delivers to it goes
// out as one binary message.
//
// Three pieces, each with its own file:
//   web_http.cpp     the request head reader and the answer to one request
//                    (pure: bytes in, bytes out), with the handshake's key.
//   web_session.cpp  the WebSocket messages of one connection over the
//                    caller's I/O, on top of the framing library.
//   listener_web.cpp the web connection on its own thread: the request, then
//                    the session inside the ordinary connection turn.
// The page's files are built into the binary (web_files.cpp, generated from
// the web/ folder).
//
// Result contracts:
//   web_head_end: bytes of the head, 0 not complete yet, -1 over the limit.
//   web_answer: always fills a reply; its status tells what it is.
//   web_session_*: -1 failure or close, 0 nothing yet, n bytes.
//   client_web_*: as the socket helpers they stand in for (conn.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "quelbyserv.h"

struct iovec;

// ---------------------------------------------------------------------------
// Named limits.

/** Longest request head (request line and header fields, the empty line
 *  included), in bytes: a browser's request is well under 2 kB, and the head
 *  is held in memory until it is complete. */
#define WEB_HEAD_MAX 8192
/** Time a request head has to arrive whole, in seconds: a browser sends its
 *  head in one piece at once; a peer that trickles holds a thread. */
#define WEB_HEAD_TIMEOUT_S 10
/** Time an answer has to go out, in seconds, for a peer that reads nothing. */
#define WEB_ANSWER_TIMEOUT_S 10
/** How long a connection waits for the browser to close after an answer
 *  without an upgrade, in milliseconds: closing at once with unread bytes
 *  would reset the connection and could lose the answer at the browser. */
#define WEB_LINGER_MS 1000
/** WebSocket bytes the session makes at most ahead of the socket, in bytes:
 *  the queued messages beyond it stay in the send queue, where its bound
 *  sees them. */
#define WEB_OUT_AHEAD 65536
/** Frames one gathered write takes at most: two pieces each (head and
 *  payload) on the stack of the connection's thread, well within the
 *  kernel's IOV_MAX, and enough that a burst of short frames costs a few
 *  system calls. */
#define WEB_WRITEV_FRAMES 256
/** Bytes owed to a browser at most (frames made and not written, and the
 *  control frames the library has queued and not made: pongs, a close),
 *  before its connection closes: one that pings without reading what comes
 *  back would otherwise grow them without bound. Checked before every read
 *  of its input, which is what queues them. */
#define WEB_CONTROL_MAX (4 * WEB_OUT_AHEAD)
/** What one control frame queued in the library costs beyond its payload,
 *  in bytes, for the bound above: its head and the library's record of it
 *  (an empty ping's pong costs nothing but these). */
#define WEB_QUEUED_FRAME_COST 64
/** Received frames held for the turn at most, in bytes, before the session
 *  stops reading the socket until the turn has taken them. */
#define WEB_IN_AHEAD 65536
/** Bytes one read of the session takes off its I/O at most, in bytes: the
 *  library reads on for as long as input comes, and between two reads the
 *  turn counts them off the meter, looks for a kick, stop or restart and
 *  writes the answers owed. */
#define WEB_READ_MAX 65536
/** Frames one message from a browser may come in, at most, before its
 *  connection closes: a message is never longer than maxmsgsize, and a
 *  browser sends it in one frame; empty frames would cost the reader a turn
 *  each and nothing of the message's bytes. */
#define WEB_MESSAGE_FRAMES_MAX 256
/** The path of the counters. */
#define WEB_METRICS_PATH "/metrics"
/** Who gets GET /metrics while metricsaddresses is empty: the machine
 *  itself, whose monitoring agent asks on loopback. */
#define WEB_METRICS_LOOPBACK "127.0.0.0/8,::1"
/** Longest close reason a WebSocket close frame carries, in bytes. */
#define WEB_CLOSE_REASON_MAX 123
/** The head of a WebSocket frame (RFC 6455): the final-frame bit of its
 *  first byte, the longest payload its 7-bit length holds, the length codes
 *  that say a 16-bit or a 64-bit length follows, the longest payload of the
 *  16-bit length, and the longest head a server's (unmasked) frame has, in
 *  bytes. */
#define WEB_FIN_BIT 0x80
#define WEB_PAYLOAD_LEN7_MAX 125
#define WEB_PAYLOAD_LEN16 126
#define WEB_PAYLOAD_LEN64 127
#define WEB_PAYLOAD_LEN16_MAX 65535
#define WEB_FRAME_HEAD_MAX 10
/** Room reserved for the heads of a burst, as a share of its bytes (one
 *  eighth): a hint for the buffer's first size, not a bound. */
#define WEB_FRAME_HEAD_SHARE 8

// ---------------------------------------------------------------------------
// Requests (web_http.cpp).

/** One built-in file of the page. */
struct web_file {
    const char *path;          // as requested, e.g. "/" or "/chat.js"
    const char *content_type;  // the Content-Type it is served with
    const unsigned char *data;
    size_t size;
};
/** The page's files and their number (web_files.cpp, generated). */
extern const web_file web_files[];
extern const size_t web_file_count;

/** Where the head of a request ends in the first len bytes of data (after
 *  its empty line), 0 while it is not complete, -1 when it is over
 *  WEB_HEAD_MAX bytes without an end. */
long web_head_end(const char *data, size_t len);

/** What a connection does with one request. */
struct web_reply {
    int status = 0;       // the HTTP status sent, 101 for an upgrade
    std::string bytes;    // the whole answer: status line, header, body
    std::string problem;  // for a refused request: why, for its log line
                          // (received text escaped); empty otherwise
    std::string path;     // the path asked for, escaped for the log
};

/** What a connection's requests are answered as, beside the page. The
 *  names are those a request's Host may give while weborigins is empty,
 *  when the page's own origin is the one allowed: the daemon's own. Another
 *  name that resolves to the daemon's address (DNS rebinding) would
 *  otherwise make a stranger's page the page's own origin. */
struct web_site {
    std::string local;       // the address the connection came in on
    std::string hostname;    // the machine's host name
    const char *hosts = "";  // the webhosts option: more names or
                             // addresses, separated by commas or blanks
    /** The body of GET /metrics (the counters in the Prometheus text
     *  format), asked for only when it is served; null where the peer's
     *  address is not in metricsaddresses (403). */
    std::string (*metrics)() = nullptr;
    int metrics_only = 0;  // 1 on the metrics port: nothing else (404)
};

/** The answer to one complete request head (head_len bytes). tls is 1 on the
 *  TLS web port (the page's origin is then https), origins the weborigins
 *  option (empty: the page's own origin only, and a Host that names the
 *  daemon: "localhost", one of site's names, in any case, with any port). */
web_reply web_answer(const char *head, size_t head_len, int tls, const char *origins,
                     const web_site &site);

/** The answer to a head that did not come whole: over WEB_HEAD_MAX (400) or
 *  not within WEB_HEAD_TIMEOUT_S (408). */
web_reply web_refusal(int status, const std::string &problem);

/** Sec-WebSocket-Accept for a client's Sec-WebSocket-Key (SHA-1 and base64
 *  from OpenSSL); empty when the key is not the base64 of 16 bytes. */
std::string web_accept_key(const std::string &key);

// ---------------------------------------------------------------------------
// WebSocket messages (web_session.cpp).

/** The I/O a session runs over: plain socket calls or TLS, or memory in the
 *  fuzz target. Each returns n > 0 bytes, 0 for nothing now (would block),
 *  -1 for the end (the callee has set the reason or logged). */
struct web_io {
    int (*read)(void *cookie, unsigned char *buf, int n);
    int (*write)(void *cookie, const unsigned char *buf, int n);
    void *cookie;
    /** Gathered write of n pieces, where the I/O has one (a plain socket):
     *  the frames of a burst then go out from the send queue's own bytes,
     *  uncopied. Null: they are gathered in the session and written. */
    long (*writev)(void *cookie, const struct iovec *iov, int n) = nullptr;
    /** The browser's address, for the lines limited per address; null for
     *  none. */
    const struct sockaddr_storage *peer = nullptr;
};

struct web_session;

/** A server session after a successful upgrade; `early` holds bytes that
 *  arrived behind the request head, read before the socket. Null when out
 *  of memory (logged). */
web_session *web_session_new(const web_io &io, const char *early, size_t early_len);
void web_session_free(web_session *s);

/** Up to n bytes of received user frames, each the whole payload of one
 *  binary message, reading at most wire_max bytes (and WEB_READ_MAX) off the
 *  I/O. n: bytes copied. 0: nothing yet. -1: the connection ends: *reason is
 *  "no data" when the peer closed or failed, and a refused message or a
 *  protocol error has logged its line. */
int web_session_read(web_session *s, unsigned char *buf, int n, size_t wire_max,
                     std::atomic<close_reason> *reason);
/** Bytes read off the I/O so far, frame heads and control frames and the
 *  bytes behind the request head included: what the input meter counts. */
uint64_t web_session_wire(const web_session *s);
/** Writes the head of one unmasked, final binary frame of `payload` bytes
 *  to head (WEB_FRAME_HEAD_MAX bytes of room) and returns its length. */
size_t web_frame_head(unsigned char *head, size_t payload);
/** Takes whole frames from the first of the n pieces and sends each as one
 *  binary message. n: bytes taken (one frame at least, whole frames only).
 *  0: the socket has no room yet, nothing taken. -1: failure. */
long web_session_send(web_session *s, const struct iovec *iov, int n);
/** Writes what the session has made and not yet written (control frames
 *  among it): 1 go on, 0 failure. */
int web_session_flush(web_session *s);
/** 1 while received frames wait for the turn (the socket shows none). */
int web_session_pending(const web_session *s);
/** 1 while bytes wait to be written: the turn then waits for room. */
int web_session_wants_write(const web_session *s);
/** 1 when the next bytes on the socket may be a new message: nothing made
 *  waits, nothing is owed, no close has been queued. */
int web_session_idle(const web_session *s);
/** Bytes made elsewhere (the rest of a message another thread began on the
 *  socket), which go out before anything the session makes after them. */
void web_session_put_made(web_session *s, const char *bytes, size_t len);
/** Queues a close frame with the code and reason and writes what the
 *  socket takes at once. */
void web_session_close(web_session *s, int code, const char *reason);

// ---------------------------------------------------------------------------
// The web connection (listener_web.cpp).

/** The state of a connection of a web port, owned by its thread. */
struct web_conn;

/** The state for a new connection of a web port, or of the metrics port
 *  (metrics_only 1); null when out of memory. */
web_conn *web_conn_new(int metrics_only = 0);
void web_conn_free(web_conn *w);

/** Serves the connection's request on its own thread, before its first turn:
 *  1 when it became a user connection (the turn goes on with the WebSocket),
 *  0 to close (after a page or a refusal, with its line, or a stop, restart
 *  or kick). */
int client_web_serve(CLIENT *client);
/** The turn's read, send and flush for a user connection of a web port; the
 *  read takes at most wire_max bytes off the socket. */
int client_web_read(CLIENT *client, unsigned char *buffer, int bufsize, size_t wire_max);
/** Bytes the WebSocket has read off the socket so far (see web_session_wire). */
uint64_t client_web_wire(const CLIENT *client);
long client_web_send(CLIENT *client, const struct iovec *iov, int n);
int client_web_flush(CLIENT *client);
/** 1 while received frames wait for the turn. */
int client_web_pending(const CLIENT *client);
/** 1 while WebSocket bytes wait for room in the socket. */
int client_web_wants_write(const CLIENT *client);
/** The straight send of a plain web connection (its queue's `straight`):
 *  sends buf1 then buf2, one delivery frame, as one binary message to the
 *  socket, from a queuing thread under sq_mutex while the connection's
 *  session stands between messages (it then sets direct_ok): the frame's bytes
 *  (all of them, also when the socket took only part: the connection's
 *  thread then sends the rest first and is woken for it), 0 when the socket
 *  took nothing (the frame is then queued whole), -1 failure (errno set). */
long client_web_send_direct(CLIENT *client, const unsigned char *buf1, int len1,
                            const unsigned char *buf2, int len2);
/** Tells the browser why the connection closes (a close frame with the
 *  record's reason), before the connection's TLS session goes. */
void client_web_goodbye(CLIENT *client);
