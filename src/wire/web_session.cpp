// web_session.cpp: the WebSocket messages of one user connection of a web
// port. The framing library (wslay's event API) reads the browser's frames,
// answers pings and makes the close; this file gives it the connection's
// I/O and holds the user frames between it and the turn:
//   in:  every binary message must hold exactly one user frame; its bytes
//        are queued for the turn, whose frame cutter takes them as from a
//        user port. Any other message ends the connection with one line.
//        The library's context (some 9 kB) is made when input arrives and
//        released once it has read whole frames and owes nothing, so an
//        idle browser holds none.
//   out: the send queue holds whole delivery frames; each goes out as one
//        unmasked binary frame, whose head web_frame_head makes (the same
//        bytes as the library's frame writer, which a test checks), and the
//        bytes of a burst are gathered so that it goes out in one write. The
//        control frames the library answers with (pongs, the close) are
//        gathered the same way, always before the next message.
#include <sys/uio.h>
#include <wslay/wslay.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "wire.h"
#include "web.h"

/** The session: the library's context, the connection's I/O, and the bytes
 *  held on either side of it. Owned by the connection's thread. */
struct web_session {
    wslay_event_context_ptr ctx = nullptr;  // messages in, control frames out;
                                            // null between frames (see above)
    web_io io{};
    std::string early;        // bytes that came behind the request head
    size_t early_off = 0;     // how much of them the library has read
    std::string in;           // user frames received, not yet taken
    size_t in_off = 0;        // start of the bytes not yet taken
    std::string out;          // WebSocket bytes made, not yet written
    size_t out_off = 0;       // start of the bytes not yet written
    uint64_t fed = 0;         // bytes the context has read since it was made
    uint64_t framed = 0;      // bytes of the whole frames it has read of them
    uint64_t frame_size = 0;  // head and payload of the frame it reads now
    uint64_t wire = 0;        // bytes read off the I/O in all, for the meter
    size_t budget = 0;        // bytes the read under way may still take off it
    int in_message = 0;       // a message in several frames is not complete
    int frames = 0;           // frames of the message read now, so far
    int io_failed = 0;        // the I/O ended (its reason is set)
    int refused = 0;          // a message was refused (logged)
};

namespace {

/** Gives back the room of a buffer once it is empty, so an idle connection
 *  does not keep the room of its last burst. */
void release_if_done(std::string &buf, size_t &off) {
    if (off < buf.size()) return;
    off = 0;
    std::string().swap(buf);
}

/** Bytes the session owes the browser: made and not yet written, and the
 *  frames the library has queued and not made yet. */
size_t owed_bytes(const web_session *s) {
    size_t owed = s->out.size() - s->out_off;
    if (s->ctx)
        owed += wslay_event_get_queued_msg_length(s->ctx) +
                wslay_event_get_queued_msg_count(s->ctx) * WEB_QUEUED_FRAME_COST;
    return owed;
}

/** Ends a connection that owes its browser more than WEB_CONTROL_MAX bytes,
 *  with one line. */
void answers_not_read(web_session *s) {
    if (!s->io_failed)
        print2log("ERROR: WebSocket answers not read: over %i bytes held. Closing",
                  WEB_CONTROL_MAX);
    s->io_failed = 1;
}

ssize_t on_recv(wslay_event_context_ptr ctx, uint8_t *buf, size_t len, int, void *user) {
    web_session *s = static_cast<web_session *>(user);
    // Each frame read may queue an answer (a ping's pong), and the library
    // reads on for as long as input comes: the bound is checked here, as
    // they are queued, not once they are made.
    if (owed_bytes(s) >= WEB_CONTROL_MAX) {
        answers_not_read(s);
        wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
        return -1;
    }
    if (s->early_off < s->early.size()) {
        size_t n = std::min(len, s->early.size() - s->early_off);
        memcpy(buf, s->early.data() + s->early_off, n);
        s->early_off += n;
        release_if_done(s->early, s->early_off);
        s->fed += n;
        s->wire += n;
        return static_cast<ssize_t>(n);
    }
    // Frames enough for the turn, or the bytes this read may take: read on
    // once the turn has taken them (and counted them off the meter).
    if (s->in.size() - s->in_off >= WEB_IN_AHEAD || s->refused || s->budget == 0) {
        wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
        return -1;
    }
    int want = static_cast<int>(std::min({len, s->budget, static_cast<size_t>(INT_MAX)}));
    int n = s->io.read(s->io.cookie, buf, want);
    if (n > 0) {
        s->fed += static_cast<uint64_t>(n);
        s->wire += static_cast<uint64_t>(n);
        s->budget -= static_cast<size_t>(n);
        return n;
    }
    if (n == 0) {
        wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
    } else {
        s->io_failed = 1;
        wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
    }
    return -1;
}

/** Gathers made bytes for flush_out, always whole: a frame is never cut
 *  between the two writers. Only the control frames can grow it beyond
 *  WEB_OUT_AHEAD, and only for a browser that pings without reading. */
ssize_t gather(web_session *s, const uint8_t *data, size_t len) {
    if (s->out.size() - s->out_off >= WEB_CONTROL_MAX) {
        answers_not_read(s);
        return -1;
    }
    s->out.append(reinterpret_cast<const char *>(data), len);
    return static_cast<ssize_t>(len);
}

ssize_t on_send(wslay_event_context_ptr ctx, const uint8_t *data, size_t len, int, void *user) {
    ssize_t r = gather(static_cast<web_session *>(user), data, len);
    if (r < 0) wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
    return r;
}

/** Bytes of the head of a frame from a browser with this payload: two, the
 *  longer length if any, and the mask a browser's frame always has. A head
 *  with a longer length field than needed makes the sum short, which only
 *  keeps the context. */
uint64_t browser_head_size(uint64_t payload) {
    uint64_t head = 2 + 4;
    if (payload > WEB_PAYLOAD_LEN7_MAX) head += payload > WEB_PAYLOAD_LEN16_MAX ? 8 : 2;
    return head;
}

void refuse(web_session *s, int code, const char *line);

void on_frame_start(wslay_event_context_ptr, const struct wslay_event_on_frame_recv_start_arg *arg,
                    void *user) {
    web_session *s = static_cast<web_session *>(user);
    s->frame_size = browser_head_size(arg->payload_length) + arg->payload_length;
    // Control frames may come between the frames of one message.
    if (wslay_is_ctrl_frame(arg->opcode)) return;
    s->in_message = !arg->fin;
    s->frames = arg->opcode == WSLAY_CONTINUATION_FRAME ? s->frames + 1 : 1;
    // Empty frames cost no bytes of the message but a turn of the reader
    // each: a message comes in a few frames or not at all.
    if (s->frames > WEB_MESSAGE_FRAMES_MAX && !s->refused) {
        log_limited("websocket frames", s->io.peer,
                    "ERROR: WebSocket message in over %i frames. Closing", WEB_MESSAGE_FRAMES_MAX);
        refuse(s, WSLAY_CODE_POLICY_VIOLATION, nullptr);
    }
}

void on_frame_end(wslay_event_context_ptr, void *user) {
    web_session *s = static_cast<web_session *>(user);
    s->framed += s->frame_size;
    s->frame_size = 0;
}

/** Refuses what the browser sent, with its line (null: logged already), and
 *  queues the close with code. */
void refuse(web_session *s, int code, const char *line) {
    if (line) print2log("%s", line);
    s->refused = 1;
    wslay_event_queue_close(s->ctx, static_cast<uint16_t>(code), nullptr, 0);
    wslay_event_shutdown_read(s->ctx);
}

void on_message(wslay_event_context_ptr, const struct wslay_event_on_msg_recv_arg *arg,
                void *user) {
    web_session *s = static_cast<web_session *>(user);
    if (s->refused) return;
    if (wslay_is_ctrl_frame(arg->opcode)) return;  // pongs and closes: the library's
    if (arg->opcode != WSLAY_BINARY_FRAME) {
        refuse(s, WSLAY_CODE_UNSUPPORTED_DATA,
               "ERROR: WebSocket text message refused: frames travel in binary messages");
        return;
    }
    // Exactly one frame: its length text says the message's own size.
    long total = arg->msg_length == 0 || arg->msg_length > static_cast<size_t>(INT_MAX)
                     ? -1
                     : frame_total(arg->msg, static_cast<int>(arg->msg_length));
    if (total != static_cast<long>(arg->msg_length)) {
        char line[128];
        snprintf(line, sizeof line,
                 "ERROR: WebSocket message of %zu bytes does not hold exactly one frame",
                 arg->msg_length);
        refuse(s, WSLAY_CODE_INVALID_FRAME_PAYLOAD_DATA, line);
        return;
    }
    s->in.append(reinterpret_cast<const char *>(arg->msg), arg->msg_length);
}

/** Writes the bytes made as far as the socket takes them: 1 go on, 0 the
 *  I/O failed. */
int flush_out(web_session *s) {
    while (s->out_off < s->out.size()) {
        size_t left = s->out.size() - s->out_off;
        int n = s->io.write(s->io.cookie,
                            reinterpret_cast<const unsigned char *>(s->out.data() + s->out_off),
                            left > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(left));
        if (n < 0) {
            s->io_failed = 1;
            return 0;
        }
        if (n == 0) return 1;
        s->out_off += static_cast<size_t>(n);
    }
    release_if_done(s->out, s->out_off);
    return 1;
}

/** Whether the library owes the browser frames (pongs, a close). */
bool owes(const web_session *s) { return s->ctx && wslay_event_want_write(s->ctx); }

/** Whether messages may still go out: no close has been queued. */
bool may_write(const web_session *s) { return !s->ctx || wslay_event_get_write_enabled(s->ctx); }

/** Lets the library make the frames of what it has queued, then writes. */
int make_and_write(web_session *s) {
    if (owes(s)) {
        int r = wslay_event_send(s->ctx);
        if (r != 0 && r != WSLAY_ERR_WOULDBLOCK) return 0;
    }
    return flush_out(s);
}

/** Makes the library's context for input that has arrived, or for a close:
 *  1 done, 0 no memory (logged). */
int make_context(web_session *s) {
    if (s->ctx) return 1;
    struct wslay_event_callbacks cb;
    memset(&cb, 0, sizeof cb);
    cb.recv_callback = on_recv;
    cb.send_callback = on_send;
    cb.on_frame_recv_start_callback = on_frame_start;
    cb.on_frame_recv_end_callback = on_frame_end;
    cb.on_msg_recv_callback = on_message;
    if (wslay_event_context_server_init(&s->ctx, &cb, s) != 0) {
        s->ctx = nullptr;
        print2log("ERROR: Unable to allocate memory for WebSocket session");
        return 0;
    }
    // A message holds one frame, so no message may be longer than a frame;
    // the library refuses a longer one before it holds all of it.
    wslay_event_config_set_max_recv_msg_length(
        s->ctx, static_cast<uint64_t>(OPT_MAXMSGSIZE > 0 ? OPT_MAXMSGSIZE : 0));
    s->fed = s->framed = s->frame_size = 0;
    s->in_message = s->frames = 0;
    return 1;
}

/** Releases the library's context when it holds nothing a fresh one would
 *  not: every byte it read belongs to a whole frame, no message is half
 *  read, it owes nothing, and no close has come or gone. */
void release_context(web_session *s) {
    if (!s->ctx || s->refused || s->io_failed || s->fed != s->framed || s->in_message ||
        wslay_event_want_write(s->ctx) || !wslay_event_get_read_enabled(s->ctx) ||
        !wslay_event_get_write_enabled(s->ctx) || wslay_event_get_close_received(s->ctx) ||
        wslay_event_get_close_sent(s->ctx))
        return;
    wslay_event_context_free(s->ctx);
    s->ctx = nullptr;
}

/** The total size of the delivery frame that starts at data (avail bytes
 *  held), or avail when no whole frame can be read there. */
size_t frame_span(const unsigned char *data, size_t avail) {
    int held = avail > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(avail);
    long total = frame_total(data, held);
    if (total <= 0 || static_cast<size_t>(total) > avail) return avail;
    return static_cast<size_t>(total);
}

}  // namespace

size_t web_frame_head(unsigned char *head, size_t payload) {
    head[0] = WEB_FIN_BIT | WSLAY_BINARY_FRAME;
    if (payload <= WEB_PAYLOAD_LEN7_MAX) {
        head[1] = static_cast<unsigned char>(payload);
        return 2;
    }
    size_t bytes = payload <= WEB_PAYLOAD_LEN16_MAX ? 2 : 8;
    head[1] = bytes == 2 ? WEB_PAYLOAD_LEN16 : WEB_PAYLOAD_LEN64;
    for (size_t i = 0; i < bytes; i++)
        head[2 + i] =
            static_cast<unsigned char>(static_cast<uint64_t>(payload) >> (8 * (bytes - 1 - i)));
    return 2 + bytes;
}

web_session *web_session_new(const web_io &io, const char *early, size_t early_len) {
    web_session *s = new (std::nothrow) web_session;
    if (!s) {
        print2log("ERROR: Unable to allocate memory for WebSocket session");
        return nullptr;
    }
    s->io = io;
    s->early.assign(early, early_len);
    return s;
}

void web_session_free(web_session *s) {
    if (!s) return;
    if (s->ctx) wslay_event_context_free(s->ctx);
    delete s;
}

int web_session_read(web_session *s, unsigned char *buf, int n, size_t wire_max,
                     std::atomic<close_reason> *reason) {
    s->budget = std::min(wire_max, static_cast<size_t>(WEB_READ_MAX));
    if (s->in_off == s->in.size() && !s->refused && !s->io_failed) {
        if (!make_context(s)) {
            s->refused = 1;
            return -1;
        }
        if (wslay_event_get_read_enabled(s->ctx)) {
            int r = wslay_event_recv(s->ctx);
            if (!s->io_failed && !s->refused &&
                (r != 0 || (!wslay_event_get_read_enabled(s->ctx) &&
                            !wslay_event_get_close_received(s->ctx)))) {
                // The library's own refusal: a frame that breaks the protocol
                // or a message over the largest frame. It has queued the
                // close, whose code it tells once the close is out.
                make_and_write(s);
                uint16_t code = wslay_event_get_status_code_sent(s->ctx);
                if (code == WSLAY_CODE_MESSAGE_TOO_BIG)
                    print2log("ERROR: WebSocket message over %i bytes. Discarding", OPT_MAXMSGSIZE);
                else
                    print2log("ERROR: WebSocket protocol error (close code %u)",
                              static_cast<unsigned>(code));
                s->refused = 1;
            }
        }
    }
    size_t avail = s->in.size() - s->in_off;
    if (avail > 0 && n > 0) {
        size_t take = std::min(avail, static_cast<size_t>(n));
        memcpy(buf, s->in.data() + s->in_off, take);
        s->in_off += take;
        release_if_done(s->in, s->in_off);
        release_context(s);
        return static_cast<int>(take);
    }
    if (avail > 0) return 0;
    if (s->io_failed) return -1;  // the I/O has set the reason or logged
    if (s->refused || (s->ctx && wslay_event_get_close_received(s->ctx))) {
        // The close answer (the library queues it) goes out if it can.
        make_and_write(s);
        if (!s->refused) *reason = CLOSE_NO_DATA;
        return -1;
    }
    // Pings are answered at once.
    if (owes(s) && !make_and_write(s)) return -1;
    release_context(s);
    return 0;
}

namespace {

/** Sends whole frames of the n pieces with one gathered write, each behind
 *  the head made for it: the payload bytes taken (the frames written whole,
 *  and one cut by the socket, whose rest waits in `out` to go first), 0 for
 *  no room, -1 failure. */
long send_gathered(web_session *s, const struct iovec *pieces, int n) {
    unsigned char heads[WEB_WRITEV_FRAMES][WEB_FRAME_HEAD_MAX];
    struct iovec iov[2 * WEB_WRITEV_FRAMES];
    int frames = 0;
    for (int p = 0; p < n && frames < WEB_WRITEV_FRAMES; p++) {
        const unsigned char *data = static_cast<const unsigned char *>(pieces[p].iov_base);
        size_t len = pieces[p].iov_len;
        for (size_t at = 0; at < len && frames < WEB_WRITEV_FRAMES; frames++) {
            size_t span = frame_span(data + at, len - at);
            iov[2 * frames] = {heads[frames], web_frame_head(heads[frames], span)};
            iov[2 * frames + 1] = {const_cast<unsigned char *>(data + at), span};
            at += span;
        }
    }
    if (frames == 0) return 0;
    long r = s->io.writev(s->io.cookie, iov, 2 * frames);
    if (r < 0) {
        s->io_failed = 1;
        return -1;
    }
    size_t left = static_cast<size_t>(r);
    long taken = 0;
    for (int f = 0; f < frames && left > 0; f++) {
        const struct iovec &head = iov[2 * f];
        const struct iovec &body = iov[2 * f + 1];
        taken += static_cast<long>(body.iov_len);
        if (left >= head.iov_len + body.iov_len) {
            left -= head.iov_len + body.iov_len;
            continue;
        }
        // Cut by the socket: the rest of this frame goes out first next time.
        const char *h = static_cast<const char *>(head.iov_base);
        const char *b = static_cast<const char *>(body.iov_base);
        if (left < head.iov_len) {
            s->out.append(h + left, head.iov_len - left);
            s->out.append(b, body.iov_len);
        } else {
            s->out.append(b + (left - head.iov_len), body.iov_len - (left - head.iov_len));
        }
        break;
    }
    return taken;
}

/** Makes whole frames of the n pieces into `out`, up to WEB_OUT_AHEAD bytes
 *  made (at least one frame), and writes them: the payload bytes taken, -1
 *  failure. */
long send_made(web_session *s, const struct iovec *pieces, int n) {
    size_t total = 0;
    for (int p = 0; p < n; p++) total += pieces[p].iov_len;
    // Room for the burst at once, within what the session makes ahead.
    s->out.reserve(
        s->out.size() +
        std::min(total + total / WEB_FRAME_HEAD_SHARE, static_cast<size_t>(WEB_OUT_AHEAD)) +
        WEB_FRAME_HEAD_MAX);
    long taken = 0;
    // Whole frames only, so the offset into the send queue always stands at
    // the start of a frame; at least one, however big.
    bool full = false;
    for (int p = 0; p < n && !full; p++) {
        const unsigned char *data = static_cast<const unsigned char *>(pieces[p].iov_base);
        size_t len = pieces[p].iov_len;
        for (size_t at = 0; at < len;) {
            full = taken > 0 && s->out.size() - s->out_off >= WEB_OUT_AHEAD;
            if (full) break;
            size_t span = frame_span(data + at, len - at);
            unsigned char head[WEB_FRAME_HEAD_MAX];
            s->out.append(reinterpret_cast<const char *>(head), web_frame_head(head, span));
            s->out.append(reinterpret_cast<const char *>(data + at), span);
            at += span;
            taken += static_cast<long>(span);
        }
    }
    if (!flush_out(s)) return -1;
    return taken;
}

}  // namespace

long web_session_send(web_session *s, const struct iovec *iov, int n) {
    if (!flush_out(s)) return -1;
    if (s->out_off < s->out.size() || n <= 0) return 0;
    if (!may_write(s)) {
        // Closed on our side already: what is left goes nowhere.
        return static_cast<long>(iov[0].iov_len);
    }
    // The answers the library owes go first, whole.
    if (owes(s) && wslay_event_send(s->ctx) != 0) return -1;
    // Nothing may follow a close.
    if (!may_write(s)) {
        if (!flush_out(s)) return -1;
        return static_cast<long>(iov[0].iov_len);
    }
    if (s->out_off < s->out.size()) {
        // The answers wait for room: the messages wait behind them.
        if (!flush_out(s)) return -1;
        if (s->out_off < s->out.size()) return 0;
    }
    long taken = s->io.writev ? send_gathered(s, iov, n) : send_made(s, iov, n);
    if (taken < 0) return -1;
    release_if_done(s->out, s->out_off);
    release_context(s);
    return taken;
}

int web_session_flush(web_session *s) {
    if (!make_and_write(s)) return 0;
    release_context(s);
    return 1;
}

uint64_t web_session_wire(const web_session *s) { return s ? s->wire : 0; }

int web_session_pending(const web_session *s) { return s && s->in_off < s->in.size(); }

int web_session_wants_write(const web_session *s) {
    return s && (s->out_off < s->out.size() || owes(s));
}

int web_session_idle(const web_session *s) {
    return s && !s->io_failed && !s->refused && s->out_off == s->out.size() && !owes(s) &&
           may_write(s);
}

void web_session_put_made(web_session *s, const char *bytes, size_t len) {
    s->out.append(bytes, len);
}

void web_session_close(web_session *s, int code, const char *reason) {
    if (!s || !may_write(s) || s->io_failed || !make_context(s)) return;
    size_t len = strnlen(reason, WEB_CLOSE_REASON_MAX);
    wslay_event_queue_close(s->ctx, static_cast<uint16_t>(code),
                            reinterpret_cast<const uint8_t *>(reason), len);
    make_and_write(s);
}
