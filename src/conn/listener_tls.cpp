// listener_tls.cpp: how a connection reads its socket: one plain receive,
// or, on a TLS port, through its TLS session. The handshake runs on the
// connection's own thread before its first turn, with a time limit;
// afterwards the turn reads and sends through the session in place of recv
// and sendmsg. Only the owner thread touches the session.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "conn.h"
#include "netaddr.h"
#include "tls.h"

namespace {

/** "address:port" of the peer, for the handshake lines. */
std::string peer_text(const CLIENT *client) {
    return netaddr_peer_text(reinterpret_cast<const struct sockaddr *>(&client->clientaddr));
}

}  // namespace

int read_data(int clientsocket, unsigned char *buffer, int bufsize,
              std::atomic<close_reason> *reason, int flags, const CLIENT *client) {
    ssize_t n = recv(clientsocket, buffer, static_cast<size_t>(bufsize), flags);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
        *reason = CLOSE_NO_DATA;
        return -1;
    }
    if (errno == EINTR) {
        if (need2exit) {
            *reason = CLOSE_EXIT;
        } else if (need2restart) {
            *reason = CLOSE_RESTART;
        } else {
            *reason = CLOSE_UNKNOWN_SIGNAL;
        }
        return -1;
    }
    if (errno == EAGAIN) return 0;
    int err = errno;
    log_limited("socket error", &client->clientaddr, "ERROR: Can't read client socket of %s: %s",
                client_conn_name(client).c_str(), errtext(err).c_str());
    return -1;
}

int client_tls_handshake(CLIENT *client, void (*before_sleep)(void *)) {
    using clock = std::chrono::steady_clock;
    const int limit_s =
        OPT_TLSHANDSHAKETIMEOUT > 0 ? OPT_TLSHANDSHAKETIMEOUT : OPT_TLSHANDSHAKETIMEOUT_DEFAULT;
    const clock::time_point deadline = clock::now() + std::chrono::seconds(limit_s);
    for (;;) {
        int events = POLLIN;
        std::string why;
        int r = tls_handshake_step(client->tls, &events, &why);
        if (r == 1) {
            // A verified certificate of the administrators' name stands in
            // for the admin password on the server port.
            if (client->type == CLIENT_INSERVER && tls_peer_cn_is(client->tls, OPT_TLSADMINCN))
                client->cert_admin = 1;
            // A peer the daemon's CAs vouch for is never locked out for
            // guesses made by others at its address.
            if (client->type == CLIENT_INSERVER && tls_peer_verified(client->tls))
                client->cert_verified = 1;
            tls_thread_settle();
            return 1;
        }
        if (r == -1) {
            log_limited("tls handshake", &client->clientaddr,
                        "ERROR: TLS handshake with %s failed: %s", peer_text(client).c_str(),
                        log_field(why.c_str()).c_str());
            client->reason = CLOSE_TLS_HANDSHAKE_FAILED;
            return 0;
        }
        // Wait for the socket until the deadline; a stop, restart or kick
        // wakes the thread, so it is seen at once.
        long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) {
            log_limited("tls handshake", &client->clientaddr,
                        "ERROR: TLS handshake with %s timed out after %i s",
                        peer_text(client).c_str(), limit_s);
            client->reason = CLOSE_TLS_HANDSHAKE_TIMEOUT;
            return 0;
        }
        // Messages queued meanwhile wait for the first turn, which looks at
        // the queue before it sleeps.
        if (client_wait(client, client->clientsocket, events, left, CLIENT_WAIT_PLAIN,
                        before_sleep) < 0)
            return 0;
    }
}

/** The name of the connection behind a cookie, for a TLS failure line. */
static std::string tls_client_name(const void *cookie) {
    return client_conn_name(static_cast<const CLIENT *>(cookie));
}

int client_tls_read(CLIENT *client, unsigned char *buffer, int bufsize) {
    const tls_conn_name conn = {tls_client_name, client};
    int events = 0;
    int n = tls_read(client->tls, buffer, bufsize, &client->reason, &events, &client->clientaddr,
                     &conn);
    client->tls_read_wait = n == 0 ? events : 0;
    return n;
}

long client_tls_send(CLIENT *client, const struct iovec *iov, int n) {
    if (n <= 0) return 0;
    // One record at a time. The bytes offered are always the first ones
    // still unsent, up to a record: after a wait the same bytes come again,
    // perhaps with more behind them, as the session requires.
    const unsigned char *data = static_cast<const unsigned char *>(iov[0].iov_base);
    size_t len = iov[0].iov_len;
    std::unique_ptr<unsigned char[]> gathered;
    if (n > 1 && len < TLS_RECORD_MAX) {
        gathered.reset(new (std::nothrow) unsigned char[TLS_RECORD_MAX]);
        if (gathered) {
            len = 0;
            for (int i = 0; i < n && len < TLS_RECORD_MAX; i++) {
                size_t take = std::min<size_t>(iov[i].iov_len, TLS_RECORD_MAX - len);
                memcpy(gathered.get() + len, iov[i].iov_base, take);
                len += take;
            }
            data = gathered.get();
        }
    }
    if (len > TLS_RECORD_MAX) len = TLS_RECORD_MAX;
    int events = 0;
    const tls_conn_name conn = {tls_client_name, client};
    int r =
        tls_write(client->tls, data, static_cast<int>(len), &events, &client->clientaddr, &conn);
    client->tls_write_wait = r == 0 ? events : 0;
    return r;
}
