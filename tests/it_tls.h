// it_tls.h: a daemon with TLS ports for the integration tests, its CA, and
// TLS client settings that trust it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "it_lines.h"
#include "tls_certs.h"

namespace qbt {

/** A daemon with both TLS ports beside its plain ones, and the CA that
 *  signed its certificate. */
struct TlsDaemon {
    Daemon d;
    int tlsuserport = qbt::free_port();
    int tlsserverport = qbt::free_port();
    qbt::test_ca ca{d.dir, "ca"};
    qbt::cert_files server = ca.issue("server", "localhost", QBT_SERVER_SAN);

    /** The TLS lines of the configuration, with extra lines after them. */
    std::string tls_conf(const std::string &extra = "") const {
        return "tlsuserport " + std::to_string(tlsuserport) + "\n" + "tlsserverport " +
               std::to_string(tlsserverport) + "\n" + "tlscertfile " + server.cert + "\n" +
               "tlskeyfile " + server.key + "\n" + extra;
    }
    bool start(const std::string &extra = "") {
        d.write_conf(qbt::conf_without_banlist(d, tls_conf(extra)));
        return d.start() && d.wait_log("Listening for servers over TLS: 0.0.0.0:" +
                                       std::to_string(tlsserverport));
    }
    /** Client settings that trust this daemon's CA. */
    qb::TlsConfig client() const {
        qb::TlsConfig c;
        c.enabled = true;
        c.cafile = ca.cert_path();
        return c;
    }
    qb::Conn conn(int port, const qb::TlsConfig &cfg, std::string *err = nullptr) const {
        qb::Conn c;
        std::string why;
        c.open("127.0.0.1", port, &why, &cfg);
        if (err) *err = why;
        return c;
    }
};

/** A user connection named by a first frame to itself, whose echo comes
 *  back once the daemon has named it. */
inline void sign_on(qb::Conn &c, const std::string &name) {
    ASSERT_TRUE(c.send(qb::user_frame(name, name, "")));
    auto echo = c.recv_frame(5000);
    ASSERT_TRUE(echo.has_value()) << name;
    EXPECT_EQ(*echo, qb::delivery_frame(""));
}

}  // namespace qbt
