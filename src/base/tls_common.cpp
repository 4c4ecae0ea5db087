// tls_common.cpp: the TLS set-up that the daemon and the client library share.
#include "tls_common.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

/** Room for OpenSSL's text of an error code that has no reason string. */
constexpr size_t TLS_ERROR_TEXT_SIZE = 256;

/** The key exchanges offered and accepted, most wanted first. X25519 costs
 *  a session a few hundred bytes where P-384 costs some 4 kB (each end's
 *  key with a copy of its curve, kept for the session's life); the NIST
 *  curves and X448 stay for peers that cannot do X25519. */
constexpr char TLS_GROUPS[] = "X25519:P-256:P-384:P-521:X448";

}  // namespace

std::string tls_error_text(const char *fallback) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    const char *reason = ERR_reason_error_string(code);
    if (reason) return reason;
    char buf[TLS_ERROR_TEXT_SIZE];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

std::string tls_verify_note(const ssl_st *s) {
    long verify = SSL_get_verify_result(s);
    if (verify == X509_V_OK) return "";
    return std::string(" (") + X509_verify_cert_error_string(verify) + ")";
}

void tls_context_defaults(ssl_ctx_st *ctx) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(
        ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                              SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A library built without one of the groups (a FIPS provider without
    // X25519) keeps the system's list.
    if (SSL_CTX_set1_groups_list(ctx, TLS_GROUPS) != 1) ERR_clear_error();
}

tls_pair_result tls_use_pair(ssl_ctx_st *ctx, const char *certfile, const char *keyfile) {
    if (SSL_CTX_use_certificate_chain_file(ctx, certfile) != 1) return TLS_PAIR_CERT;
    if (SSL_CTX_use_PrivateKey_file(ctx, keyfile, SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1)
        return TLS_PAIR_KEY;
    return TLS_PAIR_OK;
}

int tls_verify_peer(ssl_ctx_st *ctx, const char *cafile, int require) {
    if (cafile[0] == '\0') {
        if (SSL_CTX_set_default_verify_paths(ctx) != 1) return 0;
    } else if (SSL_CTX_load_verify_locations(ctx, cafile, nullptr) != 1) {
        return 0;
    }
    int mode = SSL_VERIFY_PEER;
    if (require) {
        STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(cafile);
        if (!names) return 0;
        SSL_CTX_set_client_CA_list(ctx, names);
        mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    }
    SSL_CTX_set_verify(ctx, mode, nullptr);
    return 1;
}
