// web_session.cpp: the WebSocket messages of one user connection of a web
// port. The framing library (wslay's event API) cuts and makes the
// WebSocket frames, answers pings and closes; this file gives it the
// connection's I/O and holds the user frames between it and the turn:
//   in:  every binary message must hold exactly one user frame; its bytes
//        are queued for the turn, whose frame cutter takes them as from a
//        user port. Any other message ends the connection with one line.
//   out: the send queue holds whole delivery frames; the library's frame
//        writer makes each one binary message straight from the queue's
//        bytes, and the bytes of a burst are gathered so that it goes out in
//        one write. The control frames the library answers with (pongs, the
//        close) are gathered the same way, always before the next message.
#include <sys/uio.h>
#include <wslay/wslay.h>

#include <cstring>
#include <new>

#include "listener.h"
#include "web.h"

/** The session: the library's context, the connection's I/O, and the bytes
 *  held on either side of it. Owned by the connection's thread. */
struct web_session {
    wslay_event_context_ptr ctx = nullptr;     // messages in, control frames out
    wslay_frame_context_ptr frames = nullptr;  // the binary messages out, made
                                               // for one send and released:
                                               // an idle browser keeps none
    web_io io{};
    std::string early;     // bytes that came behind the request head
    size_t early_off = 0;  // how much of them the library has read
    std::string in;        // user frames received, not yet taken
    size_t in_off = 0;     // start of the bytes not yet taken
    std::string out;       // WebSocket bytes made, not yet written
    size_t out_off = 0;    // start of the bytes not yet written
    int io_failed = 0;     // the I/O ended (its reason is set)
    int refused = 0;       // a message was refused (logged)
};

namespace {

/** Gives back the room of a buffer once it is empty, so an idle connection
 *  does not keep the room of its last burst. */
void release_if_done(std::string &buf, size_t &off) {
    if (off < buf.size()) return;
    off = 0;
    if (buf.capacity() > WEB_OUT_AHEAD / 4) {
        std::string().swap(buf);
    } else {
        buf.clear();
    }
}

ssize_t on_recv(wslay_event_context_ptr ctx, uint8_t *buf, size_t len, int, void *user) {
    web_session *s = static_cast<web_session *>(user);
    if (s->early_off < s->early.size()) {
        size_t n = std::min(len, s->early.size() - s->early_off);
        memcpy(buf, s->early.data() + s->early_off, n);
        s->early_off += n;
        release_if_done(s->early, s->early_off);
        return static_cast<ssize_t>(n);
    }
    // Frames enough for the turn: read on once it has taken them.
    if (s->in.size() - s->in_off >= WEB_IN_AHEAD || s->refused) {
        wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
        return -1;
    }
    int want = len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
    int n = s->io.read(s->io.cookie, buf, want);
    if (n > 0) return n;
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
        if (!s->io_failed)
            print2log("ERROR: WebSocket answers not read: over %i bytes held. Closing",
                      WEB_CONTROL_MAX);
        s->io_failed = 1;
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

ssize_t on_frame_send(const uint8_t *data, size_t len, int, void *user) {
    return gather(static_cast<web_session *>(user), data, len);
}

ssize_t on_frame_recv(uint8_t *, size_t, int, void *) { return -1; }  // never reads

void refuse(web_session *s, int code, const char *line) {
    print2log("%s", line);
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

/** Lets the library make the frames of what it has queued, then writes. */
int make_and_write(web_session *s) {
    if (wslay_event_want_write(s->ctx)) {
        int r = wslay_event_send(s->ctx);
        if (r != 0 && r != WSLAY_ERR_WOULDBLOCK) return 0;
    }
    return flush_out(s);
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

web_session *web_session_new(const web_io &io, const char *early, size_t early_len) {
    web_session *s = new (std::nothrow) web_session;
    if (!s) {
        print2log("ERROR: Unable to allocate memory for WebSocket session");
        return nullptr;
    }
    s->io = io;
    s->early.assign(early, early_len);
    struct wslay_event_callbacks cb;
    memset(&cb, 0, sizeof cb);
    cb.recv_callback = on_recv;
    cb.send_callback = on_send;
    cb.on_msg_recv_callback = on_message;
    if (wslay_event_context_server_init(&s->ctx, &cb, s) != 0) {
        print2log("ERROR: Unable to allocate memory for WebSocket session");
        web_session_free(s);
        return nullptr;
    }
    // A message holds one frame, so no message may be longer than a frame;
    // the library refuses a longer one before it holds all of it.
    wslay_event_config_set_max_recv_msg_length(
        s->ctx, static_cast<uint64_t>(OPT_MAXMSGSIZE > 0 ? OPT_MAXMSGSIZE : 0));
    return s;
}

void web_session_free(web_session *s) {
    if (!s) return;
    if (s->ctx) wslay_event_context_free(s->ctx);
    if (s->frames) wslay_frame_context_free(s->frames);
    delete s;
}

int web_session_read(web_session *s, unsigned char *buf, int n, std::atomic<const char *> *reason) {
    if (s->in_off == s->in.size() && !s->refused && !s->io_failed &&
        wslay_event_get_read_enabled(s->ctx)) {
        int r = wslay_event_recv(s->ctx);
        if (!s->io_failed && !s->refused &&
            (r != 0 ||
             (!wslay_event_get_read_enabled(s->ctx) && !wslay_event_get_close_received(s->ctx)))) {
            // The library's own refusal: a frame that breaks the protocol or
            // a message over the largest frame. It has queued the close,
            // whose code it tells once the close is out.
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
    size_t avail = s->in.size() - s->in_off;
    if (avail > 0 && n > 0) {
        size_t take = std::min(avail, static_cast<size_t>(n));
        memcpy(buf, s->in.data() + s->in_off, take);
        s->in_off += take;
        release_if_done(s->in, s->in_off);
        return static_cast<int>(take);
    }
    if (avail > 0) return 0;
    if (s->io_failed) return -1;  // the I/O has set the reason or logged
    if (s->refused || wslay_event_get_close_received(s->ctx)) {
        // The close answer (the library queues it) goes out if it can.
        make_and_write(s);
        if (!s->refused) *reason = "no data";
        return -1;
    }
    // Pings are answered at once.
    if (wslay_event_want_write(s->ctx) && !make_and_write(s)) return -1;
    return 0;
}

long web_session_send(web_session *s, const struct iovec *iov, int n) {
    if (!flush_out(s)) return -1;
    if (s->out_off < s->out.size() || n <= 0) return 0;
    if (!wslay_event_get_write_enabled(s->ctx)) {
        // Closed on our side already: what is left goes nowhere.
        return static_cast<long>(iov[0].iov_len);
    }
    // The answers the library owes go first, whole.
    if (wslay_event_want_write(s->ctx) && wslay_event_send(s->ctx) != 0) return -1;
    // Nothing may follow a close.
    if (!wslay_event_get_write_enabled(s->ctx)) {
        if (!flush_out(s)) return -1;
        return static_cast<long>(iov[0].iov_len);
    }
    const unsigned char *data = static_cast<const unsigned char *>(iov[0].iov_base);
    size_t len = iov[0].iov_len;
    size_t taken = 0;
    struct wslay_frame_callbacks fcb;
    memset(&fcb, 0, sizeof fcb);
    fcb.send_callback = on_frame_send;
    fcb.recv_callback = on_frame_recv;
    if (wslay_frame_context_init(&s->frames, &fcb, s) != 0) {
        print2log("ERROR (non-fatal): Can't allocate memory for message");
        return 0;
    }
    // Whole frames only, so the offset into the send queue always stands at
    // the start of a frame; at least one, however big.
    while (taken < len && (taken == 0 || s->out.size() - s->out_off < WEB_OUT_AHEAD)) {
        size_t span = frame_span(data + taken, len - taken);
        struct wslay_frame_iocb iocb;
        memset(&iocb, 0, sizeof iocb);
        iocb.fin = 1;
        iocb.opcode = WSLAY_BINARY_FRAME;
        iocb.payload_length = span;
        iocb.data = data + taken;
        iocb.data_length = span;
        ssize_t r = wslay_frame_send(s->frames, &iocb);
        if (r < 0 || static_cast<size_t>(r) != span) {
            s->io_failed = 1;
            break;
        }
        taken += span;
    }
    wslay_frame_context_free(s->frames);
    s->frames = nullptr;
    if (s->io_failed || !flush_out(s)) return -1;
    return static_cast<long>(taken);
}

int web_session_flush(web_session *s) { return make_and_write(s); }

int web_session_pending(const web_session *s) { return s && s->in_off < s->in.size(); }

int web_session_wants_write(const web_session *s) {
    return s && (s->out_off < s->out.size() || wslay_event_want_write(s->ctx));
}

void web_session_close(web_session *s, int code, const char *reason) {
    if (!s || !wslay_event_get_write_enabled(s->ctx) || s->io_failed) return;
    size_t len = strnlen(reason, WEB_CLOSE_REASON_MAX);
    wslay_event_queue_close(s->ctx, static_cast<uint16_t>(code),
                            reinterpret_cast<const uint8_t *>(reason), len);
    make_and_write(s);
}
