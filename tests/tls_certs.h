// tls_certs.h: certificates made at test time with OpenSSL's API, in the
// test's own directory: a small CA and the certificates it signs. Keys are
// P-256 (quick to make); nothing secret lives in the source tree.
#pragma once

#include <string>

struct evp_pkey_st;
struct x509_st;

namespace qbt {

/** The two files of one certificate. */
struct cert_files {
    std::string cert;  // PEM: the certificate, then the issuing CA's
    std::string key;   // PEM: its private key, no passphrase
};

/** Seconds in a day, for validity periods. */
constexpr long DAY_SECONDS = 86400;

/** Keys of the certificates a CA issues: P-256 (quick to make), or RSA as
 *  many operators still use, whose handshakes take other code paths. */
enum key_kind { KEY_EC, KEY_RSA };
/** Bits of an RSA key. */
constexpr unsigned RSA_BITS = 3072;

/** One CA with its key, able to sign certificates. */
class test_ca {
  public:
    /** Makes the CA "name" and writes its certificate to dir/name.pem. */
    test_ca(const std::string &dir, const std::string &name);
    ~test_ca();
    test_ca(const test_ca &) = delete;
    test_ca &operator=(const test_ca &) = delete;

    /** The CA certificate file, for tlscafile and --cafile. */
    const std::string &cert_path() const { return path_; }

    /** Signs a certificate for common name cn with the subject alternative
     *  names san (e.g. "DNS:localhost,IP:127.0.0.1"; empty for none), valid
     *  from now + from_s to now + to_s seconds, and writes dir/file.pem and
     *  dir/file.key. */
    cert_files issue(const std::string &file, const std::string &cn, const std::string &san,
                     long from_s = -DAY_SECONDS, long to_s = DAY_SECONDS,
                     key_kind kind = KEY_EC) const;

  private:
    std::string dir_;
    std::string path_;
    ::evp_pkey_st *key_ = nullptr;
    ::x509_st *cert_ = nullptr;
};

/** The names every test server certificate carries: the host names and
 *  the address the tests connect to. */
#define QBT_SERVER_SAN "DNS:localhost,IP:127.0.0.1"

}  // namespace qbt
