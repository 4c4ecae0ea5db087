// The TLS module on its own: the checks of the certificate files, one line
// per problem naming the file and the reason, and the read and write
// helpers' contract over a socket pair with a client session on the other
// end (a write retried after the socket filled, reads smaller than a record),
// and the connection's send through its session: after a wait it offers the
// same bytes again with more queued behind them, and the peer gets every
// message whole and in order.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/uio.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "conn.h"
#include "qbclient.h"
#include "tls.h"
#include "tls_certs.h"
#include "unit_env.h"

namespace {

struct tls_dir {
    std::string path;
    tls_dir() {
        char tmpl[] = "/tmp/quelbytls.XXXXXX";
        if (mkdtemp(tmpl)) path = tmpl;
    }
    ~tls_dir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

void set(char *opt, const std::string &v) { snprintf(opt, OPT_PATH_SIZE, "%s", v.c_str()); }

void write_text(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
}

TEST(TlsLoad, EachProblemNamesItsFileAndReason) {
    tls_dir d;
    qbt::test_ca ca(d.path, "ca");
    qbt::test_ca other(d.path, "other");
    qbt::cert_files good = ca.issue("server", "localhost", QBT_SERVER_SAN);
    qbt::cert_files stranger = ca.issue("stranger", "localhost", QBT_SERVER_SAN);
    qbt::cert_files expired =
        ca.issue("expired", "localhost", QBT_SERVER_SAN, -10 * qbt::DAY_SECONDS, -qbt::DAY_SECONDS);
    qbt::cert_files early =
        ca.issue("early", "localhost", QBT_SERVER_SAN, qbt::DAY_SECONDS, 2 * qbt::DAY_SECONDS);
    const std::string garbage = d.path + "/garbage.pem";
    write_text(garbage, "not a certificate\n");
    const std::string missing = d.path + "/missing.pem";
    const std::string under_file = garbage + "/cert.pem";

    struct Case {
        const char *what;
        int userport, serverport;
        std::string cert, key, ca;
        int ok;
        std::string line;  // the one problem line, or empty
    };
    const std::vector<Case> cases = {
        {"no TLS port: nothing is read", -1, -1, missing, missing, missing, 1, ""},
        {"a TLS port needs the files", 7000, -1, "", good.key, "", 0,
         "ERROR: tlsuserport and tlsserverport need tlscertfile and tlskeyfile"},
        {"missing certificate", 7000, -1, missing, good.key, "", 0,
         "ERROR: tlscertfile '" + missing + "' cannot be read: No such file or directory"},
        {"certificate below a file", -1, 7001, under_file, good.key, "", 0,
         "ERROR: tlscertfile '" + under_file + "' cannot be read: Not a directory"},
        {"missing key", 7000, -1, good.cert, missing, "", 0,
         "ERROR: tlskeyfile '" + missing + "' cannot be read: No such file or directory"},
        {"garbage certificate", 7000, -1, garbage, good.key, "", 0,
         "ERROR: tlscertfile '" + garbage + "' holds no usable certificate: no start line"},
        {"garbage key", 7000, -1, good.cert, garbage, "", 0,
         "ERROR: tlskeyfile '" + garbage +
             "' holds no usable private key (a key with a passphrase cannot be read): no PEM "
             "private key found"},
        {"key of another certificate", 7000, 7001, good.cert, stranger.key, "", 0,
         "ERROR: tlskeyfile '" + stranger.key + "' does not match the certificate in '" +
             good.cert + "'"},
        {"expired certificate", 7000, -1, expired.cert, expired.key, "", 0,
         "ERROR: tlscertfile '" + expired.cert + "' holds a certificate that expired on "},
        {"certificate not valid yet", 7000, -1, early.cert, early.key, "", 0,
         "ERROR: tlscertfile '" + early.cert + "' holds a certificate that is not valid before "},
        {"missing CA file", -1, 7001, good.cert, good.key, missing, 0,
         "ERROR: tlscafile '" + missing + "' cannot be read: No such file or directory"},
        {"garbage CA file", -1, 7001, good.cert, good.key, garbage, 0,
         "ERROR: tlscafile '" + garbage + "' holds no usable CA certificate: "},
        {"CA file unused without a TLS server port", 7000, -1, good.cert, good.key, missing, 1, ""},
        {"good files", 7000, 7001, good.cert, good.key, other.cert_path(), 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        OPT_TLSUSERPORT = c.userport;
        OPT_TLSSERVERPORT = c.serverport;
        set(OPT_TLSCERTFILE, c.cert);
        set(OPT_TLSKEYFILE, c.key);
        set(OPT_TLSCAFILE, c.ca);
        tls_contexts ctx;
        std::vector<std::string> problems;
        EXPECT_EQ(tls_load(&ctx, &problems), c.ok);
        if (c.line.empty()) {
            EXPECT_TRUE(problems.empty()) << problems.front();
        } else {
            ASSERT_EQ(problems.size(), 1u) << problems.back();
            EXPECT_EQ(problems[0].rfind(c.line, 0), 0u) << problems[0];
        }
        EXPECT_EQ(ctx.user != nullptr, c.ok && c.userport != -1);
        EXPECT_EQ(ctx.server != nullptr, c.ok && c.serverport != -1);
        tls_release(&ctx);
    }
    OPT_TLSUSERPORT = OPT_TLSSERVERPORT = -1;
}

TEST(TlsCommon, BothEndsLoadAPairAndTheirCasAlike) {
    tls_dir d;
    qbt::test_ca ca(d.path, "ca");
    qbt::cert_files good = ca.issue("server", "localhost", QBT_SERVER_SAN);
    qbt::cert_files stranger = ca.issue("stranger", "localhost", QBT_SERVER_SAN);
    const std::string garbage = d.path + "/garbage.pem";
    write_text(garbage, "not a certificate\n");
    const std::string missing = d.path + "/missing.pem";

    struct Case {
        const char *what;
        std::string cert, key;
        tls_pair_result result;
    };
    const std::vector<Case> pairs = {
        {"a certificate and its key", good.cert, good.key, TLS_PAIR_OK},
        {"a missing certificate", missing, good.key, TLS_PAIR_CERT},
        {"no certificate in the file", garbage, good.key, TLS_PAIR_CERT},
        {"a missing key", good.cert, missing, TLS_PAIR_KEY},
        {"the key of another certificate", good.cert, stranger.key, TLS_PAIR_KEY},
    };
    struct CaCase {
        const char *what;
        std::string cafile;
        int require;
        int ok;
        int mode;  // the verify mode the context then has
    };
    const std::vector<CaCase> cas = {
        {"a CA file", ca.cert_path(), 0, 1, SSL_VERIFY_PEER},
        {"a CA file, a certificate required", ca.cert_path(), 1, 1,
         SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT},
        {"a missing CA file", missing, 0, 0, SSL_VERIFY_NONE},
        {"no CA in the file", garbage, 1, 0, SSL_VERIFY_NONE},
    };
    for (const SSL_METHOD *method : {TLS_server_method(), TLS_client_method()}) {
        for (const Case &c : pairs) {
            SCOPED_TRACE(c.what);
            SSL_CTX *ctx = SSL_CTX_new(method);
            ASSERT_NE(ctx, nullptr);
            tls_context_defaults(ctx);
            EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
            EXPECT_EQ(tls_use_pair(ctx, c.cert.c_str(), c.key.c_str()), c.result);
            // A failure leaves its reason for the caller's line.
            if (c.result != TLS_PAIR_OK) {
                EXPECT_NE(tls_error_text("none"), "none");
            }
            SSL_CTX_free(ctx);
        }
        for (const CaCase &c : cas) {
            SCOPED_TRACE(c.what);
            SSL_CTX *ctx = SSL_CTX_new(method);
            ASSERT_NE(ctx, nullptr);
            EXPECT_EQ(tls_verify_peer(ctx, c.cafile.c_str(), c.require), c.ok);
            EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), c.mode);
            tls_error_text("");
            SSL_CTX_free(ctx);
        }
    }
}

/** Opens the TLS user port alone, with a certificate for localhost that ca
 *  issues, and loads its contexts into *ctx. */
void load_user_port(qbt::test_ca &ca, tls_contexts *ctx) {
    qbt::cert_files files = ca.issue("server", "localhost", QBT_SERVER_SAN);
    OPT_TLSUSERPORT = 7000;
    OPT_TLSSERVERPORT = -1;
    set(OPT_TLSCERTFILE, files.cert);
    set(OPT_TLSKEYFILE, files.key);
    OPT_TLSCAFILE[0] = '\0';
    std::vector<std::string> problems;
    ASSERT_EQ(tls_load(ctx, &problems), 1);
}

/** A server session and a client session joined by a socket pair. */
class TlsPair : public ::testing::Test {
  protected:
    tls_dir d;
    qbt::test_ca ca{d.path, "ca"};
    tls_contexts ctx;
    int fds[2] = {-1, -1};
    ssl_st *server = nullptr;
    qb::TlsClient client;

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(load_user_port(ca, &ctx));
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        server = tls_session_new(ctx.user, fds[0]);
        ASSERT_NE(server, nullptr);
        qb::TlsConfig cfg;
        cfg.enabled = true;
        cfg.cafile = ca.cert_path();
        std::string err;
        ASSERT_TRUE(client.begin(fds[1], cfg, "localhost", &err)) << err;
        // Both ends on this thread: step each in turn until both are done.
        int server_done = 0, client_done = 0;
        for (int i = 0; i < 100 && !(server_done && client_done); i++) {
            int events;
            std::string why;
            if (!server_done) server_done = tls_handshake_step(server, &events, &why);
            ASSERT_NE(server_done, -1) << why;
            if (!client_done) client_done = client.handshake(&events, &err);
            ASSERT_NE(client_done, -1) << err;
        }
        ASSERT_TRUE(server_done && client_done);
    }
    void TearDown() override {
        tls_session_free(server);
        close(fds[0]);
        close(fds[1]);
        tls_release(&ctx);
        OPT_TLSUSERPORT = -1;
    }
};

TEST_F(TlsPair, TheKeyExchangeIsX25519WhateverTheSystemPutsFirst) {
    // Both ends' own settings, over any order in the system's configuration.
    EXPECT_EQ(SSL_get_negotiated_group(server), NID_X25519);
}

TEST(TlsGroups, PeersWithoutX25519StillConnect) {
    tls_dir d;
    qbt::test_ca ca{d.path, "ca"};
    tls_contexts ctx;
    ASSERT_NO_FATAL_FAILURE(load_user_port(ca, &ctx));
    struct Case {
        const char *offered;  // the client's groups
        int version;          // the highest version it speaks
        int group;            // the one agreed
    };
    const Case cases[] = {
        {"P-256", TLS1_3_VERSION, NID_X9_62_prime256v1},
        {"P-384", TLS1_3_VERSION, NID_secp384r1},
        {"P-521", TLS1_3_VERSION, NID_secp521r1},
        {"X448", TLS1_3_VERSION, NID_X448},
        // A client that sends its key for another group first is not asked
        // for a second one.
        {"P-384:X25519", TLS1_3_VERSION, NID_secp384r1},
        // Over TLS 1.2 the client's order decides too; it must name the
        // curve of the daemon's certificate (P-256) as well.
        {"P-384:P-256", TLS1_2_VERSION, NID_secp384r1},
        {"X25519:P-256", TLS1_2_VERSION, NID_X25519},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.offered) + (c.version == TLS1_2_VERSION ? " TLS 1.2" : ""));
        SSL_CTX *cctx = SSL_CTX_new(TLS_client_method());
        ASSERT_NE(cctx, nullptr);
        ASSERT_EQ(SSL_CTX_set1_groups_list(cctx, c.offered), 1);
        SSL_CTX_set_max_proto_version(cctx, c.version);
        SSL_CTX_set_verify(cctx, SSL_VERIFY_NONE, nullptr);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
        ssl_st *server = tls_session_new(ctx.user, fds[0]);
        SSL *client = SSL_new(cctx);
        ASSERT_TRUE(server && client);
        SSL_set_fd(client, fds[1]);
        SSL_set_connect_state(client);
        int server_done = 0, client_done = 0;
        for (int i = 0; i < 100 && !(server_done == 1 && client_done == 1); i++) {
            int events;
            std::string why;
            if (client_done != 1) client_done = SSL_do_handshake(client);
            if (server_done != 1) server_done = tls_handshake_step(server, &events, &why);
            ASSERT_NE(server_done, -1) << why;
        }
        EXPECT_EQ(server_done, 1);
        EXPECT_EQ(client_done, 1);
        EXPECT_EQ(SSL_get_negotiated_group(server), c.group);
        SSL_free(client);
        tls_session_free(server);
        SSL_CTX_free(cctx);
        close(fds[0]);
        close(fds[1]);
    }
    tls_release(&ctx);
    OPT_TLSUSERPORT = -1;
}

TEST_F(TlsPair, WriteRetriedAfterTheSocketFillsAndSmallReadsKeepOrder) {
    // Far more than a socket pair buffers: the server's writes stop with a
    // wait for room, and each retry offers the same bytes again.
    std::string sent;
    for (int i = 0; sent.size() < 4u << 20; i++) sent += std::to_string(i) + ",";
    std::string got;
    size_t off = 0;
    int waits = 0;
    for (int guard = 0; guard < 1000000 && got.size() < sent.size(); guard++) {
        // Write until the socket is full, then read it all.
        while (off < sent.size()) {
            int events = 0;
            int chunk = static_cast<int>(std::min<size_t>(TLS_RECORD_MAX, sent.size() - off));
            int n = tls_write(server, reinterpret_cast<const unsigned char *>(sent.data() + off),
                              chunk, &events);
            ASSERT_GE(n, 0);
            if (n == 0) {
                EXPECT_EQ(events, POLLOUT);
                waits++;
                break;
            }
            off += static_cast<size_t>(n);
        }
        // Read in pieces smaller than a record: the rest waits inside the
        // client session, where a poll cannot see it.
        char buf[1000];
        int events = 0;
        std::string err;
        int n;
        while ((n = client.read(buf, sizeof buf, &events, &err)) > 0) got.append(buf, n);
        ASSERT_EQ(n, 0) << err;
    }
    EXPECT_GT(waits, 0);
    EXPECT_TRUE(got == sent);
}

TEST_F(TlsPair, ReadsMapToThePlainReadContract) {
    std::atomic<close_reason> reason{CLOSE_NONE};
    unsigned char buf[64];
    int events = 0;
    // Nothing sent yet: nothing read, and the session waits for input.
    EXPECT_EQ(tls_read(server, buf, sizeof buf, &reason, &events), 0);
    EXPECT_EQ(events, POLLIN);
    // A record larger than the read: the rest is pending in the session.
    std::string err;
    std::string text(200, 'x');
    ASSERT_EQ(client.write(text.data(), text.size(), &events, &err), 200);
    struct pollfd p = {fds[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(tls_read(server, buf, sizeof buf, &reason, &events), 64);
    EXPECT_EQ(tls_pending(server), 1);
    EXPECT_EQ(tls_read(server, buf, sizeof buf, &reason, &events), 64);
    EXPECT_EQ(tls_read(server, buf, sizeof buf, &reason, &events), 64);
    EXPECT_EQ(tls_read(server, buf, sizeof buf, &reason, &events), 8);
    EXPECT_EQ(tls_pending(server), 0);
    // A buffer with no room reads as a closed peer, as a plain read of 0.
    EXPECT_EQ(tls_read(server, buf, 0, &reason, &events), -1);
    EXPECT_EQ(reason.load(), CLOSE_NO_DATA);
    // The peer's close alert, and a bare end of input, are a plain close.
    reason = CLOSE_NONE;
    client.close_notify();
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(tls_read(server, buf, sizeof buf, &reason, &events), -1);
    EXPECT_EQ(reason.load(), CLOSE_NO_DATA);
}

TEST_F(TlsPair, AConnectionsSendRetriesTheSameBytesWithMoreBehindThem) {
    qbt::listener_env env;
    env.open();
    struct sockaddr_storage addr = {};
    addr.ss_family = AF_INET;
    // A record around the server session made by the fixture.
    CLIENT *c = client_create(fds[0], &addr, CLIENT_USER);
    ASSERT_NE(c, nullptr);
    c->tls = server;
    server = nullptr;
    fds[0] = -1;  // the record owns the socket now

    std::deque<std::string> queue;  // messages not yet taken whole
    size_t head_taken = 0;          // bytes of queue.front() already taken
    std::string expected, got;
    int made = 0;
    auto add = [&](int k) {
        for (int i = 0; i < k; i++, made++) {
            std::string m = "<" + std::to_string(made) + std::string(made % 700, '.') + ">";
            queue.push_back(m);
            expected += m;
        }
    };
    auto drain = [&] {
        char buf[65536];
        int events = 0, n;
        std::string err;
        while ((n = client.read(buf, sizeof buf, &events, &err)) > 0) got.append(buf, n);
    };
    add(1500);  // far more than the socket pair buffers
    int waits = 0;
    for (int guard = 0; guard < 100000 && (!queue.empty() || got.size() < expected.size());
         guard++) {
        if (queue.empty()) {
            drain();
            continue;
        }
        constexpr int PIECES = 64;
        struct iovec iov[PIECES];
        int n = 0;
        for (auto it = queue.begin(); it != queue.end() && n < PIECES; ++it, ++n) {
            size_t skip = n == 0 ? head_taken : 0;
            iov[n].iov_base = const_cast<char *>(it->data() + skip);
            iov[n].iov_len = it->size() - skip;
        }
        long r = client_tls_send(c, iov, n);
        ASSERT_GE(r, 0);
        if (r == 0) {
            // The socket is full: more messages queue behind the ones the
            // session holds, then the peer reads, and the send is retried.
            waits++;
            if (made < 4000) add(20);
            drain();
            continue;
        }
        while (r > 0) {
            size_t rest = queue.front().size() - head_taken;
            if (static_cast<size_t>(r) < rest) {
                head_taken += static_cast<size_t>(r);
                break;
            }
            r -= static_cast<long>(rest);
            queue.pop_front();
            head_taken = 0;
        }
    }
    EXPECT_GT(waits, 0);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    client_clean(c);
    env.close();
}

}  // namespace
