// it_hostile_lockout.cpp: guesses from the administrators' own address (a
// shared host, a NAT) cannot keep them out. The lock-out's numbers are
// options; a peer with a verified client certificate on the TLS server port
// and the addresses of lockoutexempt are never locked out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "it_tls.h"
#include "relay_util.h"

namespace {

/** Refused LOGINs allowed before the lock-out, as configured below. */
constexpr int REFUSALS = 3;

/** Guesses sent at once from src to the plain server port; true when the
 *  daemon closed every one. */
bool guess(const qbt::Daemon &d, const std::string &src, int n) {
    std::vector<qb::Conn> guessers;
    for (int i = 0; i < n; i++) {
        guessers.push_back(qbt::connect_from(src, d.serverport));
        guessers.back().send(
            qb::server_frame("g", qb::timestamp(), "LOGIN", "guess" + std::to_string(i)));
    }
    bool closed = true;
    for (qb::Conn &g : guessers) closed = closed && g.ok() && g.wait_closed(qbr::WAIT_MS);
    return closed;
}

/** Whether a LOGIN with the right password on c is answered: its CLIST
 *  reply comes. */
bool administers(qb::Conn &c, const qbt::Daemon &d) {
    return c.ok() &&
           c.send(qb::server_frame("ctl", qb::timestamp(), "LOGIN", d.password) +
                  qb::server_frame("ctl", qb::timestamp(), "CLIST", "")) &&
           c.recv_frame(qbr::WAIT_MS).has_value();
}

TEST(HostileLockout, ACertificateOrAnExemptionKeepsAdministratorsIn) {
    qbt::TlsDaemon t;
    qbt::cert_files admin_cert = t.ca.issue("admin", "ctl", "");
    ASSERT_TRUE(t.start("tlscafile " + t.ca.cert_path() + "\nlockoutrefusals " +
                        std::to_string(REFUSALS) +
                        "\nlockoutseconds 30\nlockoutexempt \"192.0.2.1, 127.0.0.52,"
                        "2001:db8::/32\"\n"))
        << t.d.log();
    qbt::Daemon &d = t.d;

    // The shared address guesses: one more than allowed locks it out.
    ASSERT_TRUE(guess(d, "127.0.0.51", REFUSALS + 1));
    EXPECT_EQ(qbt::line_count(d,
                              "WARN: More than 3 invalid passwords from 127.0.0.51 in 60 s: "
                              "its server port connections are refused for 30 s"),
              1)
        << d.log();
    qb::Conn plain = qbt::connect_from("127.0.0.51", d.serverport);
    EXPECT_FALSE(administers(plain, d)) << "the plain server port is locked";

    // An administrator at that address with a verified certificate gets in.
    qb::TlsConfig cfg = t.client();
    cfg.certfile = admin_cert.cert;
    cfg.keyfile = admin_cert.key;
    qb::Conn tls = qbt::connect_from("127.0.0.51", t.tlsserverport);
    std::string err;
    ASSERT_TRUE(tls.start_tls(cfg, "127.0.0.1", &err)) << err;
    EXPECT_TRUE(administers(tls, d)) << d.log();

    // An exempt address guesses on and on, and still logs in.
    ASSERT_TRUE(guess(d, "127.0.0.52", 4 * REFUSALS));
    qb::Conn exempt = qbt::connect_from("127.0.0.52", d.serverport);
    EXPECT_TRUE(administers(exempt, d)) << d.log();
    EXPECT_EQ(qbt::line_count(d,
                              "WARN: More than 3 invalid passwords from 127.0.0.52 in 60 s: "
                              "its server port connections are refused for 30 s"),
              0)
        << d.log();
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace
