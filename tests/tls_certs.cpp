// tls_certs.cpp: see tls_certs.h.
#include "tls_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

namespace qbt {
namespace {

/** Serial numbers: unique within one test process. */
std::atomic<long> next_serial{1};

// The caller owns the returned key and frees it with EVP_PKEY_free.
EVP_PKEY *new_key(key_kind kind = KEY_EC) {
    EVP_PKEY *k = kind == KEY_RSA ? EVP_RSA_gen(RSA_BITS) : EVP_EC_gen("P-256");
    if (!k) throw std::runtime_error("key generation");
    return k;
}

// Builds one extension from OpenSSL's configuration-style text and appends it to x. The context
// carries both certificates because some values are computed from them: "hash" digests the public
// key of x, and "keyid" copies the issuer's subject key identifier. So x must already have its
// key.
void add_ext(X509 *x, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
    X509_EXTENSION *e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!e) throw std::runtime_error("X509V3_EXT_conf_nid");
    // X509_add_ext stores a copy, so e is still ours to free; -1 appends it at the end.
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
}

// Returns a certificate that is neither complete nor signed: the caller sets the issuer, adds the
// extensions and signs, in that order, then frees it.
X509 *new_cert(EVP_PKEY *key, const std::string &cn, long from_s, long to_s) {
    X509 *x = X509_new();
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), next_serial++);
    // Both times are offsets from now in seconds: -86400 makes the certificate valid since
    // yesterday.
    X509_gmtime_adj(X509_getm_notBefore(x), from_s);
    X509_gmtime_adj(X509_getm_notAfter(x), to_s);
    X509_set_pubkey(x, key);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
    return x;
}

// Null parts are skipped. The certificate goes before its chain, the order in which TLS libraries
// load a chain file.
void write_pem(const std::string &path, X509 *cert, X509 *chain, EVP_PKEY *key) {
    FILE *f = fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + path);
    if (cert) PEM_write_X509(f, cert);
    if (chain) PEM_write_X509(f, chain);
    if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
}

}  // namespace

test_ca::test_ca(const std::string &dir, const std::string &name)
    : dir_(dir), path_(dir + "/" + name + ".pem") {
    key_ = new_key();
    cert_ = new_cert(key_, name, -DAY_SECONDS, 30 * DAY_SECONDS);
    // Issuer and subject are the same name, as this certificate is signed with its own key.
    X509_set_issuer_name(cert_, X509_get_subject_name(cert_));
    add_ext(cert_, cert_, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
    // issue() needs this identifier here, since "keyid" reads it from the CA certificate.
    add_ext(cert_, cert_, NID_subject_key_identifier, "hash");
    if (!X509_sign(cert_, key_, EVP_sha256())) throw std::runtime_error("X509_sign");
    write_pem(path_, cert_, nullptr, nullptr);
}

test_ca::~test_ca() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
}

cert_files test_ca::issue(const std::string &file, const std::string &cn, const std::string &san,
                          long from_s, long to_s, key_kind kind) const {
    EVP_PKEY *key = new_key(kind);
    X509 *x = new_cert(key, cn, from_s, to_s);
    X509_set_issuer_name(x, X509_get_subject_name(cert_));
    add_ext(x, cert_, NID_basic_constraints, "critical,CA:FALSE");
    // An RSA key may also encrypt the premaster secret in older key exchanges; an EC key only
    // signs.
    add_ext(x, cert_, NID_key_usage,
            kind == KEY_RSA ? "critical,digitalSignature,keyEncipherment"
                            : "critical,digitalSignature");
    add_ext(x, cert_, NID_ext_key_usage, "serverAuth,clientAuth");
    add_ext(x, cert_, NID_subject_key_identifier, "hash");
    add_ext(x, cert_, NID_authority_key_identifier, "keyid");
    if (!san.empty()) add_ext(x, cert_, NID_subject_alt_name, san.c_str());
    // Signed with the CA's key, not the new one, and last, since the signature covers everything
    // set above.
    if (!X509_sign(x, key_, EVP_sha256())) throw std::runtime_error("X509_sign");
    cert_files out{dir_ + "/" + file + ".pem", dir_ + "/" + file + ".key"};
    write_pem(out.cert, x, cert_, nullptr);
    write_pem(out.key, nullptr, nullptr, key);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

}  // namespace qbt
