// tls_common.h: the TLS set-up that both ends of a connection share: the
// daemon's server contexts (tls_files.cpp) and the client library's
// contexts (qbclient.cpp). The settings every context has, the loading of a
// certificate with its key, the verification of the peer, and the texts of
// OpenSSL's errors. It depends on OpenSSL alone, so that quelbyctl, the
// tests and the benchmarks link it without any of the daemon.
//
// The loaders leave OpenSSL's error queue to the caller, which turns it into
// the text of its own line with tls_error_text.
#pragma once

#include <string>

struct ssl_st;
struct ssl_ctx_st;

/** The reason of the oldest error on this thread's OpenSSL error queue,
 *  or fallback when there is none; the queue is emptied. */
std::string tls_error_text(const char *fallback);

/** " (reason)" when the session's peer certificate failed verification,
 *  else nothing: the handshake's own error says only that it failed. */
std::string tls_verify_note(const ssl_st *s);

/** The settings of every context: TLS 1.2 at least; no compression (it
 *  leaks the length of secrets), no renegotiation (a peer could make the
 *  other end repeat handshakes at will), and an end of input without a
 *  close alert read as a plain close (frames carry their own lengths, so a
 *  cut stream is seen as an incomplete frame anyway). A write may return
 *  after one record and be retried from another copy of the same bytes,
 *  and idle sessions give their buffers back. */
void tls_context_defaults(ssl_ctx_st *ctx);

/** What tls_use_pair found unusable. */
enum tls_pair_result {
    TLS_PAIR_OK,    // both loaded, and the key is the certificate's
    TLS_PAIR_CERT,  // the certificate chain of certfile
    TLS_PAIR_KEY    // the key of keyfile, or a key of another certificate
};
/** Loads the certificate chain of certfile and the private key of keyfile
 *  (both PEM) into ctx, and checks that the key is the certificate's. */
tls_pair_result tls_use_pair(ssl_ctx_st *ctx, const char *certfile, const char *keyfile);

/** Makes ctx verify the peer's certificate against the CA certificates of
 *  cafile, or with an empty cafile against the system's trust store. With
 *  require set (a server asking for client certificates) the peer must send
 *  one, and the names of cafile's CAs are sent in the request. 1, or 0 when
 *  the CAs cannot be loaded. */
int tls_verify_peer(ssl_ctx_st *ctx, const char *cafile, int require);
