// ws_client.cpp: see ws_client.h.
#include "ws_client.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <wslay/wslay.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace qbt {

using clock_type = std::chrono::steady_clock;

namespace {

/** Bytes of one read from the socket. */
constexpr size_t READ_CHUNK = 65536;
/** Most bytes of an answer head the client waits for. */
constexpr size_t HEAD_LIMIT = 16384;

// Clamped at 0 because poll() takes a negative timeout as "wait for ever". The cast cuts off
// fractions, so the last part of a millisecond already counts as 0.
int ms_left(clock_type::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

/** Waits for input on c (or bytes inside its TLS session). */
bool wait_input(qb::Conn &c, int timeout_ms) {
    // Bytes the TLS layer has already taken off the socket are invisible to poll(), which could
    // then wait although input is ready.
    if (c.pending()) return true;
    struct pollfd p = {c.fd(), POLLIN, 0};
    // A hang-up or socket error also makes poll() return above 0, so the caller goes on to read
    // and finds the end there.
    return poll(&p, 1, timeout_ms) > 0;
}

}  // namespace

// The buffers between the socket and the library. Inbound, pump() fills rx, wslay_event_recv()
// draws on it through on_recv, and on_msg files the results. Outbound, queued messages pass
// through on_send into tx, and flush() writes tx to the socket. The library holds this object's
// address as its user pointer, so the object must stay where it is while ctx lives.
struct WsSession {
    qb::Conn conn;
    wslay_event_context_ptr ctx = nullptr;
    std::string rx;  // bytes read, not yet given to the library
    size_t rx_off = 0;
    std::string tx;                // bytes the library made, not yet written
    std::vector<std::string> got;  // binary messages received
    bool closed = false;           // the socket ended or a close frame came
    int close_code = 1006;
    std::string close_reason;
    int pongs = 0;

    ~WsSession() {
        if (ctx) wslay_event_context_free(ctx);
    }

    static ssize_t on_recv(wslay_event_context_ptr ctx, uint8_t *buf, size_t len, int, void *u) {
        WsSession *s = static_cast<WsSession *>(u);
        // With rx used up, WOULDBLOCK makes the library pause and keep a half-read frame until the
        // next pump(); a plain failure would end its reading for good.
        if (s->rx_off == s->rx.size()) {
            wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
            return -1;
        }
        size_t n = std::min(len, s->rx.size() - s->rx_off);
        memcpy(buf, s->rx.data() + s->rx_off, n);
        s->rx_off += n;
        return static_cast<ssize_t>(n);
    }
    // Takes all that is offered, so one wslay_event_send() empties the library's queue into tx
    // without touching the socket.
    static ssize_t on_send(wslay_event_context_ptr, const uint8_t *data, size_t len, int, void *u) {
        static_cast<WsSession *>(u)->tx.append(reinterpret_cast<const char *>(data), len);
        return static_cast<ssize_t>(len);
    }
    static int on_mask(wslay_event_context_ptr, uint8_t *buf, size_t len, void *) {
        return RAND_bytes(buf, static_cast<int>(len)) == 1 ? 0 : -1;
    }
    static void on_msg(wslay_event_context_ptr, const struct wslay_event_on_msg_recv_arg *a,
                       void *u) {
        WsSession *s = static_cast<WsSession *>(u);
        if (a->opcode == WSLAY_BINARY_FRAME) {
            s->got.emplace_back(reinterpret_cast<const char *>(a->msg), a->msg_length);
        } else if (a->opcode == WSLAY_CONNECTION_CLOSE) {
            s->closed = true;
            s->close_code = a->status_code;
            // The payload of a close frame starts with the two-byte code. A payload of 5 bytes
            // thus has a reason of 3; one of exactly 2 has none.
            if (a->msg_length > 2)
                s->close_reason.assign(reinterpret_cast<const char *>(a->msg) + 2,
                                       a->msg_length - 2);
        } else if (a->opcode == WSLAY_PONG) {
            s->pongs++;
        }
    }

    // Needs ctx, so it may run only after the upgrade. tx is cleared even when the send fails, so
    // those bytes are not tried again.
    bool flush() {
        if (wslay_event_want_write(ctx)) wslay_event_send(ctx);
        if (tx.empty()) return true;
        bool ok = conn.send(tx);
        tx.clear();
        return ok;
    }

    /** Reads once (waiting up to timeout_ms) and lets the library cut. */
    bool pump(int timeout_ms) {
        if (closed) return false;
        if (rx_off == rx.size()) {
            rx.clear();
            rx_off = 0;
        }
        if (wait_input(conn, timeout_ms)) {
            char buf[READ_CHUNK];
            ssize_t n = conn.read_some(buf, sizeof buf);
            // EAGAIN and EINTR mean nothing to read yet, as when only part of a TLS record has
            // come; 0 or another error ends the session.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                closed = true;
            } else if (n > 0) {
                rx.append(buf, static_cast<size_t>(n));
            }
        }
        if (rx_off < rx.size()) wslay_event_recv(ctx);
        // Reading can make the library queue frames of its own, a pong for a ping or the reply to
        // a close, and they go out here.
        flush();
        // The call that sees the close may have added messages to got as well, so callers look
        // there before giving up.
        return !closed;
    }
};

// The timeout covers the whole exchange after connecting, not each read. If connecting or sending
// fails, the answer keeps its defaults: status 0 and closed false. An empty request sends nothing
// and just listens.
HttpAnswer http_request(int port, const std::string &request, int timeout_ms,
                        const qb::TlsConfig *tls) {
    HttpAnswer a;
    qb::Conn c;
    if (!c.open("127.0.0.1", port, nullptr, tls)) return a;
    if (!request.empty() && !c.send(request)) return a;
    std::string all;
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (ms_left(deadline) > 0) {
        if (!wait_input(c, ms_left(deadline))) continue;
        char buf[READ_CHUNK];
        ssize_t n = c.read_some(buf, sizeof buf);
        if (n > 0) {
            all.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        a.closed = true;
        break;
    }
    size_t end = all.find("\r\n\r\n");
    if (end == std::string::npos) return a;
    // The head keeps the line end of its last field, and the blank line belongs to neither part.
    // With "\r\n\r\n" found at 21, the head is bytes 0 to 22 and the body starts at 25.
    a.head = all.substr(0, end + 2);
    a.body = all.substr(end + 4);
    if (a.head.compare(0, 9, "HTTP/1.1 ") == 0) a.status = atoi(a.head.c_str() + 9);
    return a;
}

// http_request() reads until the connection ends, so without "Connection: close" a daemon that
// keeps it open would cost the full 5 seconds.
HttpAnswer http_get(int port, const std::string &path, const qb::TlsConfig *tls) {
    return http_request(port,
                        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n",
                        5000, tls);
}

// These are defaulted here, where WsSession is complete, as unique_ptr needs that to delete it. A
// move hands over the pointer only, so the address the library holds stays valid.
WsClient::WsClient() = default;
WsClient::~WsClient() = default;
WsClient::WsClient(WsClient &&) noexcept = default;
WsClient &WsClient::operator=(WsClient &&) noexcept = default;

bool WsClient::ok() const { return s_ && !s_->closed; }
int WsClient::fd() const { return s_ ? s_->conn.fd() : -1; }

// Replaces any earlier session. Each failure drops s_, after which the other calls report failure,
// while status_ lives outside it and still tells how the daemon answered.
bool WsClient::open(int port, const std::string &origin, std::string *err, const qb::TlsConfig *tls,
                    const std::string &path) {
    s_ = std::make_unique<WsSession>();
    status_ = 0;
    std::string why;
    if (!s_->conn.open("127.0.0.1", port, &why, tls)) {
        if (err) *err = "connect: " + why;
        s_.reset();
        return false;
    }
    unsigned char raw[16];
    RAND_bytes(raw, sizeof raw);
    unsigned char key[32];
    // 16 bytes become 24 base64 characters plus a NUL, which fits the 32; klen leaves out the NUL.
    int klen = EVP_EncodeBlock(key, raw, sizeof raw);
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                      std::string(reinterpret_cast<char *>(key), static_cast<size_t>(klen)) +
                      "\r\nSec-WebSocket-Version: 13\r\n";
    if (!origin.empty()) req += "Origin: " + origin + "\r\n";
    req += "\r\n";
    if (!s_->conn.send(req)) {
        if (err) *err = "send failed";
        s_.reset();
        return false;
    }
    std::string head;
    auto deadline = clock_type::now() + std::chrono::seconds(5);
    size_t end = std::string::npos;
    while ((end = head.find("\r\n\r\n")) == std::string::npos && head.size() < HEAD_LIMIT) {
        if (ms_left(deadline) == 0 || !wait_input(s_->conn, ms_left(deadline))) {
            if (err) *err = "no answer to the upgrade";
            s_.reset();
            return false;
        }
        // One byte at a time: no frame byte behind the head is taken here.
        char c;
        // Only pump() fills rx, so a frame byte swallowed here would be lost to the library and
        // put its parsing out of step.
        ssize_t n = s_->conn.read_some(&c, 1);
        // The end of the connection only leaves the loop, so that a refusal's status line is still
        // read below.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        if (n == 1) head += c;
    }
    if (head.compare(0, 9, "HTTP/1.1 ") == 0) status_ = atoi(head.c_str() + 9);
    if (status_ != 101) {
        if (err) *err = "upgrade refused: " + head.substr(0, head.find("\r\n"));
        s_.reset();
        return false;
    }
    struct wslay_event_callbacks cb;
    memset(&cb, 0, sizeof cb);
    cb.recv_callback = WsSession::on_recv;
    cb.send_callback = WsSession::on_send;
    cb.genmask_callback = WsSession::on_mask;
    cb.on_msg_recv_callback = WsSession::on_msg;
    if (wslay_event_context_client_init(&s_->ctx, &cb, s_.get()) != 0) {
        if (err) *err = "no memory";
        s_.reset();
        return false;
    }
    return true;
}

namespace {

// Only queues; nothing reaches the socket before flush(). The library turns down a control frame,
// such as a ping, with a payload over 125 bytes.
bool queue(WsSession *s, uint8_t opcode, const std::string &payload) {
    struct wslay_event_msg m = {opcode, reinterpret_cast<const uint8_t *>(payload.data()),
                                payload.size()};
    return wslay_event_queue_msg(s->ctx, &m) == 0;
}

}  // namespace

bool WsClient::send_binary(const std::string &payload) {
    return s_ && queue(s_.get(), WSLAY_BINARY_FRAME, payload) && s_->flush();
}

bool WsClient::send_text(const std::string &payload) {
    return s_ && queue(s_.get(), WSLAY_TEXT_FRAME, payload) && s_->flush();
}

// If one message cannot be queued, nothing is written now, but those before it stay queued and
// leave with the next flush().
bool WsClient::send_binaries(const std::vector<std::string> &payloads) {
    if (!s_) return false;
    for (const std::string &p : payloads)
        if (!queue(s_.get(), WSLAY_BINARY_FRAME, p)) return false;
    return s_->flush();
}

bool WsClient::send_raw(const std::string &bytes) { return s_ && s_->conn.send(bytes); }

bool WsClient::send_ping(const std::string &payload) {
    return s_ && queue(s_.get(), WSLAY_PING, payload) && s_->flush();
}

std::optional<std::string> WsClient::recv_message(int timeout_ms) {
    if (!s_) return std::nullopt;
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (s_->got.empty()) {
        // Messages already received are handed out even after a close. A timeout of 0 still gets
        // one pump().
        if (!s_->pump(ms_left(deadline)) && s_->got.empty()) return std::nullopt;
        if (ms_left(deadline) == 0 && s_->got.empty()) return std::nullopt;
    }
    std::string m = std::move(s_->got.front());
    s_->got.erase(s_->got.begin());
    return m;
}

// Waits up to timeout_ms for input, so 0 is needed not to wait. Messages can arrive in out
// together with a false result.
bool WsClient::poll_messages(std::vector<std::string> &out, int timeout_ms) {
    if (!s_) return false;
    bool alive = s_->pump(timeout_ms);
    for (std::string &m : s_->got) out.push_back(std::move(m));
    s_->got.clear();
    return alive;
}

// Binary messages that come in meanwhile stay in got for a later recv_message(). Without a session
// it returns true and leaves code and reason untouched.
bool WsClient::wait_closed(int timeout_ms, int *code, std::string *reason) {
    if (!s_) return true;
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (!s_->closed && ms_left(deadline) > 0) s_->pump(ms_left(deadline));
    if (code) *code = s_->close_code;
    if (reason) *reason = s_->close_reason;
    return s_->closed;
}

int WsClient::pongs() const { return s_ ? s_->pongs : 0; }

// Sends code 1000 unless the session has already ended, and does not wait for the daemon's reply.
void WsClient::close() {
    if (!s_) return;
    if (!s_->closed) {
        wslay_event_queue_close(s_->ctx, 1000, nullptr, 0);
        s_->flush();
    }
    s_.reset();
}

// The first message back must be exactly the delivery of an empty text; another one arriving
// before it is used up and makes the sign-on fail.
bool ws_sign_on(WsClient &c, const std::string &name, int timeout_ms) {
    if (!c.send_binary(qb::user_frame(name, name, ""))) return false;
    auto echo = c.recv_message(timeout_ms);
    return echo && *echo == qb::delivery_frame("");
}

}  // namespace qbt
