// TLS ports as users, peers and administrators meet them: the same frames
// and lines as on the plain ports once the handshake is done; refused
// handshakes (plain text, TLS 1.1, no or a foreign client certificate) each with one
// line naming the peer and the reason; certificate checks at start
// and in checkconf; a HUP that takes renewed certificate files; quelbyctl
// over TLS with host name verification.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "it_ctl_proc.h"
#include "it_lines.h"
#include "it_tls.h"
#include "tls_certs.h"

namespace {

using qbt::Daemon;
using qbt::sign_on;
using qbt::TlsDaemon;
using qbt::wait_line;

TEST(Tls, ChatBroadcastAndQueriesBetweenTlsAndPlainConnections) {
    TlsDaemon t;
    ASSERT_TRUE(t.start()) << t.d.log();
    std::string err;
    qb::Conn tina = t.conn(t.tlsuserport, t.client(), &err);
    ASSERT_TRUE(tina.ok() && tina.is_tls()) << err;
    qb::Conn pete = t.d.user_conn();
    sign_on(tina, "tina");
    sign_on(pete, "pete");
    EXPECT_NE(wait_line(t.d, "INFO: User information discovered: tina"), -1);

    // Named both ways, then a broadcast that reaches both, its sender too.
    ASSERT_TRUE(tina.send(qb::user_frame("tina", "pete", "hello pete")));
    EXPECT_EQ(pete.recv_frame(5000), qb::delivery_frame("hello pete"));
    ASSERT_TRUE(pete.send(qb::user_frame("pete", "tina", "hello tina")));
    EXPECT_EQ(tina.recv_frame(5000), qb::delivery_frame("hello tina"));
    // A frame of the largest size, in several records, arrives whole.
    std::string big(8000, 'b');
    ASSERT_TRUE(tina.send(qb::user_frame("tina", "*", big)));
    EXPECT_EQ(tina.recv_frame(5000), qb::delivery_frame(big));
    EXPECT_EQ(pete.recv_frame(5000), qb::delivery_frame(big));

    // An administrator over the TLS server port sees both users.
    qb::Conn admin = t.conn(t.tlsserverport, t.client(), &err);
    ASSERT_TRUE(admin.ok()) << err;
    admin.send(qb::server_frame("ctl", qb::timestamp(), "LOGIN", t.d.password) +
               qb::server_frame("ctl", qb::timestamp(), "CLIST", ""));
    auto reply = admin.recv_frame(5000);
    ASSERT_TRUE(reply.has_value());
    auto fields = qb::split_body(qb::frame_body(*reply), 4);
    ASSERT_TRUE(fields.has_value());
    EXPECT_EQ((*fields)[2], "CLIST");
    EXPECT_NE((*fields)[3].find("tina"), std::string::npos) << (*fields)[3];
    EXPECT_NE((*fields)[3].find("pete"), std::string::npos) << (*fields)[3];

    // Output before a half-close is delivered: a copy to itself, then the
    // close alert and the end of its output; the copy still arrives.
    {
        std::string err2;
        qb::Conn tom = t.conn(t.tlsuserport, t.client(), &err2);
        ASSERT_TRUE(tom.ok()) << err2;
        ASSERT_TRUE(tom.send(qb::user_frame("tom", "tom", "before the end")));
        tom.shutdown_write();
        EXPECT_EQ(tom.recv_frame(5000), qb::delivery_frame("before the end")) << t.d.log();
        EXPECT_TRUE(tom.wait_closed(5000));
    }
    // The same lines as on a plain port: admission, then the close.
    tina.close();
    EXPECT_NE(wait_line(t.d, "INFO: Close connection for tina (reason: no data)"), -1) << t.d.log();
    EXPECT_EQ(t.d.log_count("INFO: New client connection (1) from 127.0.0.1:"), 3);
    EXPECT_EQ(t.d.stop(), 0);
}

TEST(Tls, ASlowReaderIsClosedAsOnAPlainPortAndAFastOneGetsEverything) {
    // The same flood on each kind of port: the reader that reads nothing is
    // closed with the send queue's line and reason once its socket and its
    // queue are full; the one that reads gets every message whole and in
    // order.
    TlsDaemon t;
    ASSERT_TRUE(t.start("maxsendqueue 65536\n")) << t.d.log();
    qb::Conn sender = ctlt::named_user(t.d, "sender");
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        const std::string slow_name = tls ? "tslow" : "pslow", fast_name = tls ? "tfast" : "pfast";
        std::string err;
        qb::Conn slow = tls ? t.conn(t.tlsuserport, t.client(), &err) : t.d.user_conn();
        qb::Conn fast = tls ? t.conn(t.tlsuserport, t.client(), &err) : t.d.user_conn();
        ASSERT_TRUE(slow.ok() && fast.ok()) << err;
        sign_on(slow, slow_name);
        sign_on(fast, fast_name);
        const std::string chunk(4000, 'x');
        bool closed = false;
        int sent = 0;
        // At most 64 MB: far beyond any socket buffers and the queue bound.
        for (int i = 0; i < 16000 && !closed; i++) {
            ASSERT_TRUE(sender.send(qb::user_frame("sender", slow_name, chunk)));
            ASSERT_TRUE(sender.send(qb::user_frame("sender", fast_name, std::to_string(i))));
            sent++;
            auto f = fast.recv_frame(5000);
            ASSERT_TRUE(f.has_value()) << i;
            ASSERT_EQ(*f, qb::delivery_frame(std::to_string(i)));
            if (i % 64 == 0) closed = t.d.log_count("WARN: send queue of " + slow_name) > 0;
        }
        EXPECT_TRUE(closed) << "after " << sent << " messages";
        EXPECT_TRUE(slow.wait_closed(5000));
        EXPECT_TRUE(wait_overflow_line(t.d, slow_name, 65536)) << t.d.log();
        EXPECT_NE(wait_line(t.d, "INFO: Close connection for " + slow_name +
                                     " (reason: send queue overflow)"),
                  -1)
            << t.d.log();
    }
    EXPECT_EQ(t.d.stop(), 0);
}

TEST(Tls, QuelbyctlOverTlsChecksTheHostName) {
    TlsDaemon t;
    ASSERT_TRUE(t.start()) << t.d.log();
    const std::vector<std::pair<std::string, std::string>> env = {
        {"QUELBY_PASSWORD", t.d.password}};
    const std::string tport = std::to_string(t.tlsserverport);
    const std::string uport = std::to_string(t.tlsuserport);

    // Admin queries and chat over TLS, the CA given.
    ctlt::Ctl listen(
        {"listen", "lisa", "--tls", "--port", uport, "--cafile", t.ca.cert_path(), "--count", "1"});
    ASSERT_TRUE(listen.wait_err("listening as lisa")) << listen.err;
    {
        ctlt::Ctl clist({"clist", "--tls", "--port", tport, "--cafile", t.ca.cert_path()}, env);
        EXPECT_EQ(clist.wait(), 0) << clist.err;
        EXPECT_NE(clist.out.find("lisa"), std::string::npos) << clist.out;
    }
    {
        ctlt::Ctl send({"send", "--from", "sam", "--to", "lisa", "--tls", "--port", uport,
                        "--cafile", t.ca.cert_path(), "over tls"});
        EXPECT_EQ(send.wait(), 0) << send.err;
    }
    EXPECT_EQ(listen.wait(), 0) << listen.err;
    EXPECT_EQ(listen.out, "over tls\n");
    {
        // An interactive chat: a line to everybody comes back to its sender.
        ctlt::Ctl chat({"chat", "carl", "--tls", "--port", uport, "--cafile", t.ca.cert_path()});
        ASSERT_TRUE(t.d.wait_log("INFO: User information discovered: carl")) << chat.err;
        ASSERT_TRUE(chat.write("hello everybody\n"));
        EXPECT_TRUE(chat.wait_out("hello everybody\n")) << chat.out << chat.err;
        chat.close_input();
        EXPECT_EQ(chat.wait(), 0) << chat.err;
    }

    // A certificate for another name is refused, unless verification is
    // turned off, which warns.
    qbt::cert_files elsewhere =
        t.ca.issue("elsewhere", "elsewhere.example", "DNS:elsewhere.example");
    std::rename(elsewhere.cert.c_str(), t.server.cert.c_str());
    std::rename(elsewhere.key.c_str(), t.server.key.c_str());
    size_t mark = t.d.log().size();
    ASSERT_TRUE(t.d.signal(SIGHUP));
    ASSERT_TRUE(t.d.wait_log("Listening for servers over TLS", 10000, mark));
    {
        ctlt::Ctl clist({"clist", "--tls", "--port", tport, "--cafile", t.ca.cert_path()}, env);
        EXPECT_EQ(clist.wait(), 1);
        EXPECT_NE(clist.err.find("certificate verify failed"), std::string::npos) << clist.err;
    }
    {
        ctlt::Ctl clist({"clist", "--tls", "--port", tport, "--insecure"}, env);
        EXPECT_EQ(clist.wait(), 0) << clist.err;
        EXPECT_NE(clist.err.find("warning: --insecure"), std::string::npos) << clist.err;
    }
    EXPECT_EQ(t.d.stop(), 0);
}

/** A handshake from a client that offers TLS 1.0 and 1.1 only (with the
 *  security level that still allows them); true if it succeeded. */
bool old_protocol_handshake(int port) {
    qb::Conn c;
    if (!c.open("127.0.0.1", port)) return false;
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, c.fd());
    bool ok = SSL_connect(ssl) == 1;  // the socket blocks: one whole handshake
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return ok;
}

TEST(Tls, RefusedHandshakesGiveOneLineAndAClose) {
    TlsDaemon t;
    qbt::test_ca other(t.d.dir, "other");
    qbt::cert_files mine = t.ca.issue("client", "ctl", "");
    qbt::cert_files foreign = other.issue("foreign", "ctl", "");
    ASSERT_TRUE(t.start("tlscafile " + t.ca.cert_path() + "\n")) << t.d.log();

    // Plain text to a TLS port.
    {
        qb::Conn plain;
        ASSERT_TRUE(plain.open("127.0.0.1", t.tlsuserport));
        plain.send(qb::user_frame("p", "p", "clear text"));
        EXPECT_TRUE(plain.wait_closed(5000));
    }
    EXPECT_TRUE(t.d.wait_log("failed: wrong version number")) << t.d.log();

    // A client that offers nothing newer than TLS 1.1 finds no protocol.
    {
        size_t mark = t.d.log().size();
        EXPECT_FALSE(old_protocol_handshake(t.tlsuserport));
        EXPECT_TRUE(t.d.wait_log("failed: unsupported protocol", 5000, mark))
            << t.d.log().substr(mark);
    }

    struct Case {
        const char *what;
        const qbt::cert_files *cert;  // client certificate, or null
        bool admitted;
        std::string line;  // the daemon's reason, for a refusal
    };
    const std::vector<Case> cases = {
        {"no client certificate", nullptr, false, "failed: peer did not return a certificate"},
        {"a certificate of another CA", &foreign, false,
         "failed: certificate verify failed (self-signed certificate in certificate chain)"},
        {"a certificate of the daemon's CA", &mine, true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        size_t mark = t.d.log().size();
        qb::TlsConfig cfg = t.client();
        if (c.cert) {
            cfg.certfile = c.cert->cert;
            cfg.keyfile = c.cert->key;
        }
        std::string err;
        qb::Conn admin = t.conn(t.tlsserverport, cfg, &err);
        // Under TLS 1.3 the client finishes its handshake before the daemon
        // has judged its certificate: the refusal shows at the first read.
        if (admin.ok()) {
            admin.send(qb::server_frame("ctl", qb::timestamp(), "LOGIN", t.d.password) +
                       qb::server_frame("ctl", qb::timestamp(), "CLIST", ""));
            auto reply = admin.recv_frame(5000);
            EXPECT_EQ(reply.has_value(), c.admitted);
        }
        if (c.admitted) {
            EXPECT_TRUE(admin.ok()) << err;
            EXPECT_TRUE(t.d.wait_log("INFO: Server information discovered: ctl", 5000, mark));
            continue;
        }
        EXPECT_TRUE(t.d.wait_log("ERROR: TLS handshake with 127.0.0.1:", 5000, mark));
        EXPECT_TRUE(t.d.wait_log(c.line, 5000, mark)) << t.d.log().substr(mark);
        EXPECT_TRUE(
            t.d.wait_log("INFO: Close unidentified connection (reason: tls handshake "
                         "failed)",
                         5000, mark));
    }
    // The user port asks for no certificate.
    std::string err;
    qb::Conn user = t.conn(t.tlsuserport, t.client(), &err);
    ASSERT_TRUE(user.ok()) << err;
    sign_on(user, "u");
    EXPECT_EQ(t.d.stop(), 0);
}

TEST(Tls, LinkWithOneTlsSideCarriesBothWays) {
    // alpha asks its TLS server port for a client certificate; beta is plain.
    TlsDaemon a;
    qbt::cert_files link_cert = a.ca.issue("link", "tlslink", "");
    ASSERT_TRUE(a.start("tlscafile " + a.ca.cert_path() + "\n")) << a.d.log();
    Daemon b;
    b.name = "beta";
    b.write_conf(qbt::conf_without_banlist(b));
    ASSERT_TRUE(b.start()) << b.log();
    const std::string tls_side = "tls://127.0.0.1:" + std::to_string(a.tlsserverport) +
                                 "?cert=" + link_cert.cert + "&key=" + link_cert.key;
    ctlt::Ctl link({"link", tls_side, "127.0.0.1:" + std::to_string(b.serverport), "--name",
                    "tlslink", "--cafile", a.ca.cert_path()},
                   {{"QUELBY_PASSWORD", a.d.password}});
    ASSERT_TRUE(a.d.wait_log("INFO: Server information discovered: tlslink")) << link.err;
    ASSERT_TRUE(b.wait_log("INFO: Server information discovered: tlslink")) << link.err;
    ASSERT_TRUE(link.wait_err("logged in to 127.0.0.1:" + std::to_string(b.serverport)))
        << link.err;
    ASSERT_TRUE(link.wait_err("logged in to tls://127.0.0.1:")) << link.err;

    std::string err;
    qb::Conn tina = a.conn(a.tlsuserport, a.client(), &err);
    ASSERT_TRUE(tina.ok()) << err;
    sign_on(tina, "tina");
    qb::Conn bob = ctlt::named_user(b, "bob");
    ASSERT_TRUE(tina.send(qb::user_frame("tina", "bob", "across")));
    EXPECT_EQ(bob.recv_frame(5000), qb::delivery_frame("across"));
    // Many frames the other way, more than one record's worth, in order.
    std::string all;
    for (int i = 0; i < 300; i++)
        all += qb::user_frame("bob", "tina", std::to_string(i) + std::string(500, '.'));
    ASSERT_TRUE(bob.send(all));
    for (int i = 0; i < 300; i++) {
        auto f = tina.recv_frame(5000);
        ASSERT_TRUE(f.has_value()) << i << link.err;
        ASSERT_EQ(*f, qb::delivery_frame(std::to_string(i) + std::string(500, '.')));
    }
    // A broadcast reaches both daemons' users.
    ASSERT_TRUE(bob.send(qb::user_frame("bob", "*", "to all")));
    EXPECT_EQ(bob.recv_frame(5000), qb::delivery_frame("to all"));
    EXPECT_EQ(tina.recv_frame(5000), qb::delivery_frame("to all"));
    EXPECT_EQ(link.stop(), 0) << link.err;
    EXPECT_EQ(b.stop(), 0);
    EXPECT_EQ(a.d.stop(), 0);
}

/** The daemon's default handshake limit, in seconds. */
constexpr double HANDSHAKE_LIMIT_S = 10;

/** The local port of a connection, as the daemon's admission line shows it. */
int local_port(const qb::Conn &c) {
    struct sockaddr_in a = {};
    socklen_t len = sizeof a;
    if (getsockname(c.fd(), reinterpret_cast<struct sockaddr *>(&a), &len) != 0) return -1;
    return ntohs(a.sin_port);
}

TEST(Tls, HupTakesRenewedCertificateFiles) {
    TlsDaemon t;
    ASSERT_TRUE(t.start()) << t.d.log();
    qbt::test_ca renewed(t.d.dir, "renewed");
    qb::TlsConfig old_trust = t.client(), new_trust = t.client();
    new_trust.cafile = renewed.cert_path();
    std::string err;
    EXPECT_TRUE(t.conn(t.tlsuserport, old_trust, &err).ok()) << err;
    EXPECT_FALSE(t.conn(t.tlsuserport, new_trust, &err).ok());

    // The same file names, new contents from another CA, and an RSA key
    // this time: its handshakes take other paths, deeper on the stack.
    qbt::cert_files next = renewed.issue("next", "localhost", QBT_SERVER_SAN, -qbt::DAY_SECONDS,
                                         qbt::DAY_SECONDS, qbt::KEY_RSA);
    std::rename(next.cert.c_str(), t.server.cert.c_str());
    std::rename(next.key.c_str(), t.server.key.c_str());
    // A handshake under way does not hold the restart up for its time limit.
    qb::Conn stalled;
    ASSERT_TRUE(stalled.open("127.0.0.1", t.tlsuserport));
    ASSERT_TRUE(t.d.wait_log("INFO: New client connection (1) from 127.0.0.1:" +
                             std::to_string(local_port(stalled))));
    size_t mark = t.d.log().size();
    auto hup = std::chrono::steady_clock::now();
    ASSERT_TRUE(t.d.signal(SIGHUP));
    EXPECT_TRUE(stalled.wait_closed(5000));
    ASSERT_TRUE(t.d.wait_log("Listening for servers over TLS", 10000, mark)) << t.d.log();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - hup).count(),
              HANDSHAKE_LIMIT_S / 2.0);
    EXPECT_TRUE(
        t.d.wait_log("INFO: Close unidentified connection (reason: need2restart)", 5000, mark));
    EXPECT_TRUE(t.conn(t.tlsuserport, new_trust, &err).ok()) << err;
    EXPECT_FALSE(t.conn(t.tlsuserport, old_trust, &err).ok());
    EXPECT_NE(err.find("certificate verify failed"), std::string::npos) << err;
    EXPECT_EQ(t.d.stop(), 0);
}

TEST(Tls, ARestartWithAnExpiredCertificateIsRefusedAndTheDaemonGoesOn) {
    TlsDaemon t;
    ASSERT_TRUE(t.start()) << t.d.log();
    std::string err;
    qb::Conn tina = t.conn(t.tlsuserport, t.client(), &err);
    ASSERT_TRUE(tina.ok()) << err;
    sign_on(tina, "tina");
    // The files under the configured names now hold an expired certificate.
    qbt::cert_files expired = t.ca.issue("expired", "localhost", QBT_SERVER_SAN,
                                         -10 * qbt::DAY_SECONDS, -qbt::DAY_SECONDS);
    std::rename(expired.cert.c_str(), t.server.cert.c_str());
    std::rename(expired.key.c_str(), t.server.key.c_str());
    size_t mark = t.d.log().size();
    ASSERT_TRUE(t.d.signal(SIGHUP));
    ASSERT_TRUE(t.d.wait_log("ERROR: Restart refused: ", 10000, mark)) << t.d.log();
    EXPECT_NE(t.d.log().find(
                  "ERROR: tlscertfile '" + t.server.cert + "' holds a certificate that expired on ",
                  mark),
              std::string::npos)
        << t.d.log().substr(mark);
    // Nobody was dropped, and the certificate in force is still the old one.
    ASSERT_TRUE(tina.send(qb::user_frame("tina", "tina", "still here")));
    EXPECT_EQ(tina.recv_frame(5000), qb::delivery_frame("still here"));
    qb::Conn late = t.conn(t.tlsuserport, t.client(), &err);
    EXPECT_TRUE(late.ok()) << err;
    EXPECT_EQ(t.d.stop(), 0);
}

TEST(Tls, UnusableFilesAndPortsAreRefusedAtStartAndByCheckconf) {
    TlsDaemon t;
    qbt::cert_files expired = t.ca.issue("expired", "localhost", QBT_SERVER_SAN,
                                         -10 * qbt::DAY_SECONDS, -qbt::DAY_SECONDS);
    qbt::cert_files stranger = t.ca.issue("stranger", "localhost", QBT_SERVER_SAN);
    struct Case {
        const char *what;
        std::string conf;  // TLS lines
        std::string line;  // the start of the message
    };
    auto files = [&](const std::string &cert, const std::string &key) {
        return "tlsuserport " + std::to_string(t.tlsuserport) + "\ntlscertfile " + cert +
               "\ntlskeyfile " + key + "\n";
    };
    const std::vector<Case> cases = {
        {"expired", files(expired.cert, expired.key),
         "ERROR: tlscertfile '" + expired.cert + "' holds a certificate that expired on "},
        {"key mismatch", files(t.server.cert, stranger.key),
         "ERROR: tlskeyfile '" + stranger.key + "' does not match the certificate in '" +
             t.server.cert + "'"},
        {"missing key", files(t.server.cert, t.d.dir + "/none.key"),
         "ERROR: tlskeyfile '" + t.d.dir + "/none.key' cannot be read: No such file or directory"},
        {"no files", "tlsserverport " + std::to_string(t.tlsserverport) + "\n",
         "ERROR: tlsuserport and tlsserverport need tlscertfile and tlskeyfile"},
        {"a TLS port equal to a plain one",
         "tlsuserport " + std::to_string(t.d.serverport) + "\ntlscertfile " + t.server.cert +
             "\ntlskeyfile " + t.server.key + "\n",
         "ERROR: Invalid port values specified ("},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        t.d.write_conf(qbt::conf_without_banlist(t.d, c.conf));
        ctlt::Ctl check({"checkconf", t.d.dir + "/quelbysrv.conf"});
        EXPECT_EQ(check.wait(), 1);
        EXPECT_NE(check.err.find(c.line), std::string::npos) << check.err;
        size_t mark = t.d.log().size();
        EXPECT_EQ(t.d.start_expect_exit(), 1);
        EXPECT_NE(t.d.log().find(c.line, mark), std::string::npos) << t.d.log();
    }
    // TLS alone, both plain ports off, is a working daemon.
    t.d.write_conf(qbt::conf_without_banlist(t.d, t.tls_conf()));
    std::string conf = qbt::read_file(t.d.dir + "/quelbysrv.conf");
    for (const std::string kw : {"userport ", "serverport "}) {
        size_t at = conf.find("\n" + kw) + 1;
        conf.replace(at, conf.find('\n', at) - at, kw + "-1");
    }
    t.d.write_conf(conf);
    ctlt::Ctl check({"checkconf", t.d.dir + "/quelbysrv.conf"});
    EXPECT_EQ(check.wait(), 0) << check.err;
    ASSERT_TRUE(t.d.start()) << t.d.log();
    std::string err;
    qb::Conn u = t.conn(t.tlsuserport, t.client(), &err);
    ASSERT_TRUE(u.ok()) << err;
    sign_on(u, "solo");
    EXPECT_EQ(t.d.stop(), 0);
}

}  // namespace
