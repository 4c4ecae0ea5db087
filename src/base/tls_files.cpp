// tls_files.cpp: the server contexts made from the certificate files, and
// the checks the daemon (at every start and restart) and quelbyctl checkconf
// make on those files: each problem is one line naming the option, the file
// and the reason.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "tls_files.h"

namespace {

/** Session id context of the server port's context: needed by OpenSSL
 *  whenever client certificates are verified, even without resumption. */
const unsigned char SESSION_ID_CONTEXT[] = "quelbysrvd";
/** Room for a certificate date as text ("2026-12-22 08:15:26 UTC"). */
constexpr size_t DATE_TEXT_SIZE = 32;

/** Refuses to ask for a passphrase: a detached daemon has no terminal, and
 *  a prompt at a restart would hang it. */
int no_passphrase(char *, int, int, void *) { return 0; }

/** A certificate time as "YYYY-MM-DD HH:MM:SS UTC". */
std::string date_text(const ASN1_TIME *t) {
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "an unreadable date";
    char buf[DATE_TEXT_SIZE];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

/** "ERROR: <option> '<file>' <what>". */
std::string file_problem(const char *option, const char *file, const std::string &what) {
    return std::string("ERROR: ") + option + " '" + file + "' " + what;
}

/** 1 when file can be opened for reading; else a problem line. */
int readable(const char *option, const char *file, std::vector<std::string> *problems) {
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        problems->push_back(file_problem(option, file, "cannot be read: " + errtext(errno)));
        return 0;
    }
    close(fd);
    return 1;
}

/** The first object of a PEM file, read with read (PEM_read_X509 or
 *  PEM_read_PrivateKey); null, with a problem line when the file cannot be
 *  opened and *opened false, or without one when it holds no such object. */
template <typename T>
T *read_pem(const char *option, const char *file,
            T *(*read)(FILE *, T **, pem_password_cb *, void *), std::vector<std::string> *problems,
            bool *opened) {
    FILE *f = fopen(file, "re");
    *opened = f != nullptr;
    if (!f) {
        problems->push_back(file_problem(option, file, "cannot be read: " + errtext(errno)));
        return nullptr;
    }
    ERR_clear_error();
    T *x = read(f, nullptr, no_passphrase, nullptr);
    fclose(f);
    return x;
}

/** The first certificate of tlscertfile, or null with a problem line. */
X509 *read_certificate(std::vector<std::string> *problems) {
    bool opened;
    X509 *x = read_pem("tlscertfile", OPT_TLSCERTFILE, PEM_read_X509, problems, &opened);
    if (!x && opened)
        problems->push_back(
            file_problem("tlscertfile", OPT_TLSCERTFILE,
                         "holds no usable certificate: " + tls_error_text("no certificate found")));
    return x;
}

/** The private key of tlskeyfile, or null with a problem line. */
EVP_PKEY *read_key(std::vector<std::string> *problems) {
    bool opened;
    EVP_PKEY *k = read_pem("tlskeyfile", OPT_TLSKEYFILE, PEM_read_PrivateKey, problems, &opened);
    if (!k && opened) {
        // The key decoders say only "unsupported" for a file without a PEM
        // key in it.
        std::string why = tls_error_text("no key found");
        if (why == "unsupported") why = "no PEM private key found";
        problems->push_back(file_problem(
            "tlskeyfile", OPT_TLSKEYFILE,
            "holds no usable private key (a key with a passphrase cannot be read): " + why));
    }
    return k;
}

/** Checks the certificate and the key together: both readable, the key
 *  the certificate's own, the certificate valid now. */
int check_pair(std::vector<std::string> *problems) {
    X509 *cert = read_certificate(problems);
    EVP_PKEY *key = read_key(problems);
    int ok = cert && key;
    if (ok && X509_check_private_key(cert, key) != 1) {
        ERR_clear_error();
        problems->push_back(file_problem(
            "tlskeyfile", OPT_TLSKEYFILE,
            std::string("does not match the certificate in '") + OPT_TLSCERTFILE + "'"));
        ok = 0;
    }
    if (cert) {
        const ASN1_TIME *not_after = X509_get0_notAfter(cert);
        const ASN1_TIME *not_before = X509_get0_notBefore(cert);
        if (X509_cmp_current_time(not_after) <= 0) {
            problems->push_back(
                file_problem("tlscertfile", OPT_TLSCERTFILE,
                             "holds a certificate that expired on " + date_text(not_after)));
            ok = 0;
        } else if (X509_cmp_current_time(not_before) >= 0) {
            problems->push_back(file_problem(
                "tlscertfile", OPT_TLSCERTFILE,
                "holds a certificate that is not valid before " + date_text(not_before)));
            ok = 0;
        }
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

/** One server context from the files; null with a problem line. */
SSL_CTX *make_context(int ask_client_cert, std::vector<std::string> *problems) {
    ERR_clear_error();
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        problems->push_back("ERROR: Can't create a TLS context: " +
                            tls_error_text("out of memory"));
        return nullptr;
    }
    tls_context_defaults(ctx);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    // Peers connect seldom and stay long: resumption would save little and
    // cost a cache and tickets.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_default_passwd_cb(ctx, no_passphrase);
    SSL_CTX_set_session_id_context(ctx, SESSION_ID_CONTEXT, sizeof SESSION_ID_CONTEXT - 1);

    auto refuse = [&](const char *option, const char *file, const std::string &what) {
        problems->push_back(file_problem(option, file, what));
        SSL_CTX_free(ctx);
        return nullptr;
    };
    switch (tls_use_pair(ctx, OPT_TLSCERTFILE, OPT_TLSKEYFILE)) {
        case TLS_PAIR_OK: break;
        case TLS_PAIR_CERT:
            return refuse("tlscertfile", OPT_TLSCERTFILE,
                          "holds no usable certificate chain: " + tls_error_text("unreadable"));
        case TLS_PAIR_KEY:
            return refuse("tlskeyfile", OPT_TLSKEYFILE,
                          "cannot be used with the certificate: " + tls_error_text("unusable"));
    }
    if (ask_client_cert && !tls_verify_peer(ctx, OPT_TLSCAFILE, 1))
        return refuse("tlscafile", OPT_TLSCAFILE,
                      "holds no usable CA certificate: " + tls_error_text("no certificate found"));
    return ctx;
}

}  // namespace

int tls_load(tls_contexts *out, std::vector<std::string> *problems) {
    // Detached connection threads may still end (and OpenSSL's per-thread
    // state with them) while the process exits: its global state must not
    // be torn down at exit under them.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
    *out = tls_contexts();
    if (OPT_TLSUSERPORT == -1 && OPT_TLSSERVERPORT == -1 && OPT_TLSWEBPORT == -1) return 1;
    size_t before = problems->size();
    if (OPT_TLSCERTFILE[0] == '\0' || OPT_TLSKEYFILE[0] == '\0') {
        problems->push_back(
            OPT_TLSWEBPORT != -1 && OPT_TLSUSERPORT == -1 && OPT_TLSSERVERPORT == -1
                ? "ERROR: tlswebport needs tlscertfile and tlskeyfile"
                : "ERROR: tlsuserport and tlsserverport need tlscertfile and tlskeyfile");
        return 0;
    }
    if (OPT_TLSHANDSHAKETIMEOUT < 1)
        problems->push_back("ERROR: tlshandshaketimeout " +
                            std::to_string(OPT_TLSHANDSHAKETIMEOUT) +
                            ": a handshake needs at least 1 second");
    int files = readable("tlscertfile", OPT_TLSCERTFILE, problems);
    files &= readable("tlskeyfile", OPT_TLSKEYFILE, problems);
    if (OPT_TLSCAFILE[0] != '\0' && OPT_TLSSERVERPORT != -1)
        files &= readable("tlscafile", OPT_TLSCAFILE, problems);
    if (!files || !check_pair(problems)) return 0;
    if (problems->size() != before) return 0;

    tls_contexts made;
    // The TLS web port serves browsers as the TLS user port serves users.
    if ((OPT_TLSUSERPORT != -1 || OPT_TLSWEBPORT != -1) && !(made.user = make_context(0, problems)))
        return 0;
    if (OPT_TLSSERVERPORT != -1 &&
        !(made.server = make_context(OPT_TLSCAFILE[0] != '\0', problems))) {
        tls_release(&made);
        return 0;
    }
    *out = made;
    return 1;
}

void tls_release(tls_contexts *c) {
    SSL_CTX_free(c->user);
    SSL_CTX_free(c->server);
    *c = tls_contexts();
}
