// listener_web.cpp: a connection of a web port on its own thread. It reads
// one request head within its limits, answers it (a file of the page, a
// refusal, or the WebSocket upgrade), and either closes or goes on as a user
// connection whose turn reads and sends through the WebSocket session. The
// socket's bytes pass through the TLS session on the TLS web port, exactly
// as on the TLS user port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "conn.h"
#include "netaddr.h"
#include "stats.h"
#include "tls.h"
#include "web.h"

/** Who writes to the socket of a plain web connection. */
enum web_writer {
    WEB_WRITER_OWNER,  // its own thread only
    WEB_WRITER_ANY,    // the session stands between messages: a queuing
                       // thread may also send one, whole, under sq_mutex
    WEB_WRITER_REST,   // its own thread, which sends first the rest of a
                       // message that a queuing thread began
};

struct web_conn {
    web_session *ws = nullptr;  // the WebSocket, once upgraded
    int metrics_only = 0;       // a connection of the metrics port
    int quiet = 0;              // 1 while saying goodbye: a failed write is
                                // no news then and is not logged
    /** A web_writer. Changed under the record's sq_mutex; its own thread,
     *  the only one that sets it from WEB_WRITER_OWNER, reads it without. */
    std::atomic<int> writer{WEB_WRITER_OWNER};
    std::string rest;  // WEB_WRITER_REST: the bytes still to go; sq_mutex
};

namespace {

using clock_type = std::chrono::steady_clock;

/** Bytes one read of the request head takes. */
constexpr int HEAD_READ_CHUNK = 2048;
/** WebSocket close codes (RFC 6455): the server goes away (a stop or a
 *  restart), the peer broke a rule (a kick, a send queue it did not read),
 *  and a plain end. */
constexpr int WS_CLOSE_GOING_AWAY = 1001;
constexpr int WS_CLOSE_POLICY = 1008;
constexpr int WS_CLOSE_NORMAL = 1000;

/** "address:port" of the peer, for the web lines. */
std::string peer_text(const CLIENT *client) {
    return netaddr_peer_text(reinterpret_cast<const struct sockaddr *>(&client->clientaddr));
}

/** The line of a failed send, naming the connection as the plain socket's
 *  and the TLS one's do. */
void send_failed(const CLIENT *client, int err) {
    print2log("ERROR: Can't send to client socket of %s: %s", client_conn_name(client).c_str(),
              errtext(err).c_str());
}

int io_read(void *cookie, unsigned char *buf, int n) {
    CLIENT *client = static_cast<CLIENT *>(cookie);
    if (client->tls) return client_tls_read(client, buf, n);
    return read_data(client->clientsocket, buf, n, &client->reason, MSG_DONTWAIT, client);
}

long io_writev(void *cookie, const struct iovec *iov, int n) {
    CLIENT *client = static_cast<CLIENT *>(cookie);
    long r = queue_send_iov(client->clientsocket, iov, n);
    if (r < 0 && !client->web->quiet) send_failed(client, errno);
    return r;
}

int io_write(void *cookie, const unsigned char *buf, int n) {
    CLIENT *client = static_cast<CLIENT *>(cookie);
    struct iovec iov = {const_cast<unsigned char *>(buf), static_cast<size_t>(n)};
    if (client->tls) return static_cast<int>(client_tls_send(client, &iov, 1));
    return static_cast<int>(io_writev(cookie, &iov, 1));
}

/** Waits until the socket is ready for `events` or the deadline passes; a
 *  stop, restart or kick wakes it at once. 1 ready (or woken for nothing),
 *  0 the deadline passed, -1 to close (reason set). */
int wait_socket(CLIENT *client, int events, clock_type::time_point deadline) {
    long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    if (left <= 0) return 0;
    // Messages queued meanwhile wait for the first turn, which looks at the
    // queue before it sleeps.
    if (client_wait(client, client->clientsocket, events, left, CLIENT_WAIT_PLAIN) < 0) return -1;
    return 1;
}

/** The event a TLS session waits for, or the plain one. */
int wait_event(const CLIENT *client, int plain, int tls_wait) {
    return client->tls && tls_wait ? tls_wait : plain;
}

/** Writes all of bytes before the deadline: 1 done, 0 to close. */
int write_all(CLIENT *client, const std::string &bytes, clock_type::time_point deadline) {
    size_t off = 0;
    while (off < bytes.size()) {
        int n = io_write(client, reinterpret_cast<const unsigned char *>(bytes.data() + off),
                         static_cast<int>(std::min<size_t>(bytes.size() - off, INT_MAX)));
        if (n < 0) return 0;
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        int w = wait_socket(client, wait_event(client, POLLOUT, client->tls_write_wait), deadline);
        if (w == 0) {
            print2log("ERROR: Web answer to %s not taken within %i s", peer_text(client).c_str(),
                      WEB_ANSWER_TIMEOUT_S);
            return 0;
        }
        if (w < 0) return 0;
    }
    return 1;
}

/** After an answer without an upgrade: the end of our output, then what the
 *  browser still sends is read and dropped until it closes, for a while. */
void linger(CLIENT *client) {
    if (!client->tls) shutdown(client->clientsocket, SHUT_WR);
    clock_type::time_point deadline = clock_type::now() + std::chrono::milliseconds(WEB_LINGER_MS);
    client->web->quiet = 1;
    std::string sink(HEAD_READ_CHUNK, '\0');
    for (;;) {
        int n = io_read(client, reinterpret_cast<unsigned char *>(&sink[0]), HEAD_READ_CHUNK);
        if (n < 0) return;
        if (n > 0) continue;
        if (wait_socket(client, wait_event(client, POLLIN, client->tls_read_wait), deadline) != 1)
            return;
    }
}

/** The counters as GET /metrics shows them: the STATS reply, read back as
 *  quelbyctl reads it. Asking counts no query. */
std::string metrics_text() { return stats_prometheus_text(stats_parse_reply(stats_reply_text())); }

/** What this connection's requests are answered as (web_site). */
web_site own_names(const CLIENT *client) {
    web_site names;
    struct sockaddr_storage local {};
    socklen_t len = sizeof local;
    if (getsockname(client->clientsocket, reinterpret_cast<struct sockaddr *>(&local), &len) == 0)
        names.local = netaddr_host_text(reinterpret_cast<const struct sockaddr *>(&local));
    char host[HOST_NAME_MAX + 1];
    if (gethostname(host, sizeof host) == 0) {
        host[HOST_NAME_MAX] = '\0';
        names.hostname = host;
    }
    names.hosts = OPT_WEBHOSTS;
    names.metrics_only = client->web->metrics_only;
    // Every entry is an address or a prefix: the configuration's check
    // refuses a list with anything else.
    std::vector<net_prefix> allowed;
    std::string bad;
    netaddr_parse_list(OPT_METRICSADDRESSES[0] ? OPT_METRICSADDRESSES : WEB_METRICS_LOOPBACK,
                       &allowed, &bad);
    if (netaddr_in_list(netaddr_key(reinterpret_cast<const struct sockaddr *>(&client->clientaddr)),
                        allowed))
        names.metrics = metrics_text;
    return names;
}

/** Sends a refusal or a file and closes, with the refusal's line. */
int answer_and_close(CLIENT *client, const web_reply &reply, close_reason reason) {
    if (!reply.problem.empty())
        print2log("ERROR: Web request from %s refused (%i): %s", peer_text(client).c_str(),
                  reply.status, reply.problem.c_str());
    clock_type::time_point deadline =
        clock_type::now() + std::chrono::seconds(WEB_ANSWER_TIMEOUT_S);
    if (write_all(client, reply.bytes, deadline)) linger(client);
    // A browser that closes after the answer has done what it should; a
    // stop, restart or kick keeps its own reason.
    close_reason now = client->reason.load();
    if (now == CLOSE_NONE || now == CLOSE_NO_DATA) client->reason = reason;
    return 0;
}

}  // namespace

web_conn *web_conn_new(int metrics_only) {
    web_conn *w = new (std::nothrow) web_conn;
    if (w) w->metrics_only = metrics_only;
    return w;
}

void web_conn_free(web_conn *w) {
    if (!w) return;
    web_session_free(w->ws);
    delete w;
}

int client_web_serve(CLIENT *client) {
    // Every socket call of the web port waits in poll, never in the call.
    int flags = fcntl(client->clientsocket, F_GETFL);
    if (flags == -1 || fcntl(client->clientsocket, F_SETFL, flags | O_NONBLOCK) == -1) {
        print2log("ERROR: Can't set web connection non-blocking: %s", errtext(errno).c_str());
        return 0;
    }
    clock_type::time_point deadline = clock_type::now() + std::chrono::seconds(WEB_HEAD_TIMEOUT_S);
    std::string head;
    long end = 0;
    while (end == 0) {
        // Read straight into the head: the thread's stack stays small, and
        // what it touches stays resident for the life of the connection.
        size_t held = head.size();
        head.resize(held + HEAD_READ_CHUNK);
        int n = io_read(client, reinterpret_cast<unsigned char *>(&head[held]), HEAD_READ_CHUNK);
        head.resize(held + static_cast<size_t>(n > 0 ? n : 0));
        if (n < 0) return 0;  // closed or failed: the reason is set or logged
        if (n > 0) {
            end = web_head_end(head.data(), head.size());
            if (end < 0)
                return answer_and_close(
                    client,
                    web_refusal(400,
                                "request head over " + std::to_string(WEB_HEAD_MAX) + " bytes"),
                    CLOSE_WEB_REQUEST_REFUSED);
            continue;
        }
        int w = wait_socket(client, wait_event(client, POLLIN, client->tls_read_wait), deadline);
        if (w < 0) return 0;
        if (w == 0)
            return answer_and_close(client,
                                    web_refusal(408, "request head not complete within " +
                                                         std::to_string(WEB_HEAD_TIMEOUT_S) + " s"),
                                    CLOSE_WEB_REQUEST_TIMEOUT);
    }
    web_reply reply = web_answer(head.data(), static_cast<size_t>(end), client->tls != nullptr,
                                 OPT_WEBORIGINS, own_names(client));
    // A monitor that scrapes the counters every few seconds leaves the log
    // alone; every other request's accept line is written now.
    if (reply.status == 200 && reply.path == WEB_METRICS_PATH)
        client->opening_quiet = 1;
    else
        log_write_held();
    if (reply.status != 101)
        return answer_and_close(
            client, reply, reply.status == 200 ? CLOSE_WEB_PAGE_SERVED : CLOSE_WEB_REQUEST_REFUSED);

    // The upgrade: the answer goes out, then the connection is a user's.
    clock_type::time_point answer_deadline =
        clock_type::now() + std::chrono::seconds(WEB_ANSWER_TIMEOUT_S);
    if (!write_all(client, reply.bytes, answer_deadline)) return 0;
    // A plain socket takes the frames of a burst in one gathered write; TLS
    // makes its records of bytes gathered first.
    web_io io = {io_read, io_write, client, client->tls ? nullptr : io_writev, &client->clientaddr};
    client->web->ws =
        web_session_new(io, head.data() + end, head.size() - static_cast<size_t>(end));
    if (!client->web->ws) return 0;
    print2log("INFO: WebSocket user connection from %s", peer_text(client).c_str());
    return 1;
}

namespace {

/** Takes the socket back for the connection's own thread before it writes
 *  or reads (a read may answer a ping): a queuing thread that sends now
 *  holds sq_mutex until its message is out, and the rest of a message cut
 *  by a full socket goes out before anything the session makes. */
void writer_claim(CLIENT *client) {
    if (client->web->writer.load(std::memory_order_acquire) == WEB_WRITER_OWNER) return;
    queue_claim_socket(client, [](CLIENT *c) {
        web_conn *w = c->web;
        if (!w->rest.empty()) {
            web_session_put_made(w->ws, w->rest.data(), w->rest.size());
            std::string().swap(w->rest);
        }
        w->writer.store(WEB_WRITER_OWNER, std::memory_order_release);
    });
}

/** Lets queuing threads send to a plain socket once the session stands
 *  between messages (nothing made waits, nothing is owed, no close). Only
 *  a record with nothing queued gets such a send (see direct_send_fits),
 *  so its message is the next on the stream whoever sends it. */
void writer_open(CLIENT *client) {
    web_conn *w = client->web;
    if (client->tls || w->writer.load(std::memory_order_relaxed) != WEB_WRITER_OWNER ||
        !web_session_idle(w->ws))
        return;
    queue_share_socket(client, client_web_send_direct, [](CLIENT *c) {
        c->web->writer.store(WEB_WRITER_ANY, std::memory_order_release);
    });
}

}  // namespace

int client_web_read(CLIENT *client, unsigned char *buffer, int bufsize, size_t wire_max) {
    writer_claim(client);
    return web_session_read(client->web->ws, buffer, bufsize, wire_max, &client->reason);
}

uint64_t client_web_wire(const CLIENT *client) {
    return client->web ? web_session_wire(client->web->ws) : 0;
}

long client_web_send(CLIENT *client, const struct iovec *iov, int n) {
    writer_claim(client);
    long r = web_session_send(client->web->ws, iov, n);
    if (r > 0) writer_open(client);
    return r;
}

int client_web_flush(CLIENT *client) {
    writer_claim(client);
    if (!web_session_flush(client->web->ws)) return 0;
    writer_open(client);
    return 1;
}

long client_web_send_direct(CLIENT *client, const unsigned char *buf1, int len1,
                            const unsigned char *buf2, int len2) {
    web_conn *w = client->web;
    if (!buf2) len2 = 0;
    size_t size =
        static_cast<size_t>(len1 > 0 ? len1 : 0) + static_cast<size_t>(len2 > 0 ? len2 : 0);
    // Each frame is a message of its own: a piece of several frames (a
    // round of presence notices) is queued whole, and its owner cuts it.
    if (len2 <= 0 && len1 > 0) {
        long first = frame_total(buf1, len1);
        if (first > 0 && first < len1) return 0;
    }
    unsigned char head[WEB_FRAME_HEAD_MAX];
    struct iovec iov[3];
    int n = 0;
    iov[n++] = {head, web_frame_head(head, size)};
    if (len1 > 0) iov[n++] = {const_cast<unsigned char *>(buf1), static_cast<size_t>(len1)};
    if (buf2 && len2 > 0) iov[n++] = {const_cast<unsigned char *>(buf2), static_cast<size_t>(len2)};
    long r = queue_send_iov(client->clientsocket, iov, n);
    // Nothing went: the message is queued whole, and its owner frames it.
    if (r <= 0) return r;
    size_t wire = iov[0].iov_len + size;
    if (static_cast<size_t>(r) < wire) {
        // Cut by a full socket: its rest must follow at once, before any
        // other byte, so the owner takes it over and is woken for it.
        size_t skip = static_cast<size_t>(r);
        for (int i = 0; i < n; i++) {
            size_t len = iov[i].iov_len;
            if (skip >= len) {
                skip -= len;
                continue;
            }
            try {
                w->rest.append(static_cast<const char *>(iov[i].iov_base) + skip, len - skip);
            } catch (const std::bad_alloc &) {
                // Part of a message went out: the stream cannot go on.
                client->reason = CLOSE_NO_MEMORY;
                client->need2break = 1;
            }
            skip = 0;
        }
        queue_claim_socket_locked(client);
        w->writer.store(WEB_WRITER_REST, std::memory_order_release);
        client_wake(client);
    }
    return static_cast<long>(size);
}

int client_web_pending(const CLIENT *client) {
    return client->web && web_session_pending(client->web->ws);
}

int client_web_wants_write(const CLIENT *client) {
    return client->web && web_session_wants_write(client->web->ws);
}

void client_web_goodbye(CLIENT *client) {
    if (!client->web || !client->web->ws) return;
    close_reason why = client->reason.load();
    // A peer that closed or failed hears nothing more.
    if (why == CLOSE_NO_DATA) return;
    int code = WS_CLOSE_NORMAL;
    if (why == CLOSE_EXIT || why == CLOSE_RESTART) code = WS_CLOSE_GOING_AWAY;
    if (why == CLOSE_KICKED || why == CLOSE_SEND_QUEUE_OVERFLOW) code = WS_CLOSE_POLICY;
    client->web->quiet = 1;
    writer_claim(client);
    web_session_close(client->web->ws, code, close_reason_text(why));
}
