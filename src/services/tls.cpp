// tls.cpp: the contexts of the running cycle, and the session helpers the
// connection turn calls in place of its socket calls.
#include "tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

/** The contexts of the running cycle. */
tls_contexts cycle_contexts;

/** The reason of a signal that cut a read short, as a plain read gives it. */
close_reason interrupted_reason() {
    if (need2exit) return CLOSE_EXIT;
    if (need2restart) return CLOSE_RESTART;
    return CLOSE_UNKNOWN_SIGNAL;
}

}  // namespace

int tls_cycle_open() {
    std::vector<std::string> problems;
    int ok = tls_load(&cycle_contexts, &problems);
    for (const std::string &line : problems) print2log("%s", line.c_str());
    return ok;
}

void tls_cycle_close() { tls_release(&cycle_contexts); }

ssl_ctx_st *tls_cycle_context(int user) {
    return user ? cycle_contexts.user : cycle_contexts.server;
}

ssl_st *tls_session_new(ssl_ctx_st *ctx, int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        print2log("ERROR: Unable to create TLS session: %s", errtext(errno).c_str());
        return nullptr;
    }
    ERR_clear_error();
    SSL *s = SSL_new(ctx);
    if (!s || SSL_set_fd(s, fd) != 1) {
        print2log("ERROR: Unable to create TLS session: %s",
                  tls_error_text("out of memory").c_str());
        SSL_free(s);
        return nullptr;
    }
    SSL_set_accept_state(s);
    return s;
}

void tls_session_free(ssl_st *s) {
    if (!s) return;
    // A close alert only for a session that was set up and never failed;
    // the socket does not block, so a full send buffer just skips it.
    if (SSL_is_init_finished(s) && !SSL_get_quiet_shutdown(s)) SSL_shutdown(s);
    ERR_clear_error();
    SSL_free(s);
}

int tls_handshake_step(ssl_st *s, int *events, std::string *why) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_do_handshake(s);
    int err = errno;
    if (r == 1) return 1;
    switch (SSL_get_error(s, r)) {
        case SSL_ERROR_WANT_READ: *events = POLLIN; return 0;
        case SSL_ERROR_WANT_WRITE: *events = POLLOUT; return 0;
        case SSL_ERROR_SYSCALL:
            if (err == EINTR || err == EAGAIN) {
                *events = POLLIN;
                return 0;
            }
            *why = tls_error_text(err ? errtext(err).c_str() : "connection closed by the peer");
            break;
        case SSL_ERROR_ZERO_RETURN:
            *why = "connection closed by the peer";
            ERR_clear_error();
            break;
        default: {
            *why = tls_error_text("handshake failure") + tls_verify_note(s);
            break;
        }
    }
    SSL_set_quiet_shutdown(s, 1);
    return -1;
}

/** " of NAME" for a failure line about the connection conn, or nothing. */
static std::string conn_note(const tls_conn_name *conn) {
    return conn ? " of " + conn->name(conn->cookie) : std::string();
}

int tls_read(ssl_st *s, unsigned char *buffer, int bufsize, std::atomic<close_reason> *reason,
             int *events, const struct sockaddr_storage *peer, const tls_conn_name *conn) {
    if (bufsize <= 0) {
        // As a plain read of nothing: the buffer can hold no more.
        *reason = CLOSE_NO_DATA;
        return -1;
    }
    ERR_clear_error();
    errno = 0;
    size_t got = 0;
    int r = SSL_read_ex(s, buffer, static_cast<size_t>(bufsize), &got);
    int err = errno;
    if (r == 1) return static_cast<int>(got);
    switch (SSL_get_error(s, r)) {
        case SSL_ERROR_WANT_READ: *events = POLLIN; return 0;
        case SSL_ERROR_WANT_WRITE: *events = POLLOUT; return 0;
        case SSL_ERROR_ZERO_RETURN:
            ERR_clear_error();
            *reason = CLOSE_NO_DATA;
            return -1;
        case SSL_ERROR_SYSCALL:
            if (err == EAGAIN || err == EWOULDBLOCK) {
                *events = POLLIN;
                return 0;
            }
            if (err == EINTR) {
                *reason = interrupted_reason();
                return -1;
            }
            if (err == 0 && ERR_peek_error() == 0) {
                *reason = CLOSE_NO_DATA;
                return -1;
            }
            log_limited("socket error", peer, "ERROR: Can't read client socket%s: %s",
                        conn_note(conn).c_str(), tls_error_text(errtext(err).c_str()).c_str());
            break;
        default:
            log_limited("socket error", peer, "ERROR: Can't read client socket%s: %s",
                        conn_note(conn).c_str(), tls_error_text("TLS failure").c_str());
            break;
    }
    SSL_set_quiet_shutdown(s, 1);
    return -1;
}

int tls_write(ssl_st *s, const unsigned char *data, int n, int *events,
              const struct sockaddr_storage *peer, const tls_conn_name *conn) {
    if (n <= 0) return 0;
    ERR_clear_error();
    errno = 0;
    size_t done = 0;
    int r = SSL_write_ex(s, data, static_cast<size_t>(n), &done);
    int err = errno;
    if (r == 1) return static_cast<int>(done);
    switch (SSL_get_error(s, r)) {
        case SSL_ERROR_WANT_WRITE: *events = POLLOUT; return 0;
        case SSL_ERROR_WANT_READ: *events = POLLIN; return 0;
        case SSL_ERROR_SYSCALL:
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
                *events = POLLOUT;
                return 0;
            }
            log_limited("socket error", peer, "ERROR: Can't send to client socket%s: %s",
                        conn_note(conn).c_str(),
                        tls_error_text(err ? errtext(err).c_str() : "connection closed").c_str());
            break;
        default:
            log_limited("socket error", peer, "ERROR: Can't send to client socket%s: %s",
                        conn_note(conn).c_str(), tls_error_text("TLS failure").c_str());
            break;
    }
    SSL_set_quiet_shutdown(s, 1);
    return -1;
}

int tls_peer_verified(ssl_st *s) {
    if (!s || SSL_get_verify_result(s) != X509_V_OK) return 0;
    X509 *cert = SSL_get1_peer_certificate(s);
    if (!cert) return 0;
    X509_free(cert);
    return 1;
}

int tls_peer_cn_is(ssl_st *s, const char *cn) {
    size_t want = strlen(cn);
    if (!s || want == 0 || SSL_get_verify_result(s) != X509_V_OK) return 0;
    X509 *cert = SSL_get1_peer_certificate(s);
    if (!cert) return 0;
    int ok = 0;
    X509_NAME *subject = X509_get_subject_name(cert);
    int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    // Exactly one common name: a subject with two would leave it to the
    // order of its parts which one counts.
    if (at >= 0 && X509_NAME_get_index_by_NID(subject, NID_commonName, at) < 0) {
        const ASN1_STRING *name = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
        // Compared over its whole length, so a NUL inside cannot cut it short.
        ok = name && static_cast<size_t>(ASN1_STRING_length(name)) == want &&
             memcmp(ASN1_STRING_get0_data(name), cn, want) == 0;
    }
    X509_free(cert);
    return ok;
}

void tls_thread_settle() {
    // The random generators and the error queue of this thread go; a later
    // call that needs one makes it again.
    OPENSSL_thread_stop();
}

int tls_pending(ssl_st *s) { return s && SSL_pending(s) > 0; }

uint64_t tls_bytes_read(ssl_st *s) {
    BIO *rbio = s ? SSL_get_rbio(s) : nullptr;
    return rbio ? BIO_number_read(rbio) : 0;
}
