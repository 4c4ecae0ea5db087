// Administrators apart from links: with adminpassword set, a login with the
// server password only relays and every administrative word it sends is
// refused with a REFUSED reply and a line naming the peer, while a login
// with the admin password, or a TLS client certificate named by tlsadmincn,
// administers; quelbyctl takes the admin password as it takes the other.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "it_ctl_proc.h"
#include "it_lines.h"
#include "it_tls.h"
#include "query_reply.h"
#include "relay_util.h"

using ctlt::Ctl;
using qbt::Daemon;

namespace {

const std::string ADMIN_PASSWORD = "the admins' own";
const std::string REFUSAL = ": administrative words need the admin password";

/** A server port connection that logged in as name with password. */
qb::Conn login_with(const Daemon &d, const std::string &name, const std::string &password) {
    qb::Conn c = d.server_conn();
    EXPECT_TRUE(c.send(qb::server_frame(name, qb::timestamp(), "LOGIN", password)));
    return c;
}

/** Sends cmd with payload on c and returns the reply's word and payload as
 *  "WORD payload", or "<no reply>". */
std::string answer(qb::Conn &c, const std::string &peer, const std::string &cmd,
                   const std::string &payload = "") {
    EXPECT_TRUE(c.send(qb::server_frame(peer, qb::timestamp(), cmd, payload)));
    std::optional<qbq::Reply> r = qbq::recv_reply(c);
    return r ? r->cmd + " " + r->payload : std::string("<no reply>");
}

}  // namespace

TEST(AdminPassword, AServerPasswordLoginRelaysButCannotAdminister) {
    Daemon d;
    d.write_conf(d.default_conf("adminpassword \"" + ADMIN_PASSWORD + "\"\n"));
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn ann = ctlt::named_user(d, "ann");
    qb::Conn link = qbr::peer(d, "linky");

    // Every administrative word is refused, answered and logged; the
    // connection stays, and nothing was done.
    struct Case {
        std::string word, payload;
    };
    const std::vector<Case> cases = {
        {"KICK", "ann"},         {"RESTART", ""}, {"BANLIST", ""},  {"BANADD", "192.0.2.9\n"},
        {"BANDEL", "192.0.2.9"}, {"LOG", ""},     {"LOG", "clear"}, {"STATS", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word + " " + c.payload);
        size_t mark = d.log().size();
        EXPECT_EQ(answer(link, "linky", c.word, c.payload), "REFUSED " + c.word + REFUSAL);
        EXPECT_TRUE(d.wait_log(
            "WARN: Refused " + c.word + " from relaying server 'linky' at 127.0.0.1:", qbq::WAIT_MS,
            mark))
            << d.log().substr(mark);
    }
    // A relaying peer's CLIST shows no user, and proves the link as ever.
    EXPECT_EQ(answer(link, "linky", "CLIST"), "CLIST ");
    EXPECT_EQ(d.log_count(QBT_RESTARTED_LINE), 0);
    EXPECT_EQ(d.log_count("reason: kicked"), 0);
    EXPECT_EQ(qbt::read_file(d.ban_path()).find("192.0.2.9"), std::string::npos);

    // It still relays: a FORWARD reaches the user.
    ASSERT_TRUE(link.send(qbr::forward_frame("beta", qb::timestamp(), "bob", "ann", "hi ann")));
    EXPECT_EQ(qbr::next_frame(ann), qb::delivery_frame("hi ann"));

    // The admin password administers: the user list, the counters, a kick.
    qb::Conn admin = login_with(d, "admin", ADMIN_PASSWORD);
    EXPECT_EQ(answer(admin, "admin", "CLIST"), "CLIST ann 127.0.0.1 0\n");
    EXPECT_EQ(answer(admin, "admin", "STATS").rfind("STATS ", 0), 0u);
    ASSERT_TRUE(admin.send(qb::server_frame("admin", qb::timestamp(), "KICK", "ann")));
    EXPECT_TRUE(ann.wait_closed(qbq::WAIT_MS));

    // A wrong password is still refused as before, and no secret is logged.
    qb::Conn guess = login_with(d, "guess", ADMIN_PASSWORD + "x");
    EXPECT_TRUE(d.wait_log("ERROR: Invalid password from 'guess' at 127.0.0.1:")) << d.log();
    EXPECT_TRUE(guess.wait_closed(qbq::WAIT_MS));
    std::string log = d.log();
    EXPECT_EQ(log.find(ADMIN_PASSWORD), std::string::npos);
    EXPECT_EQ(log.find(d.password), std::string::npos);
    EXPECT_EQ(d.stop(), 0);
}

TEST(AdminPassword, WithoutOneEveryLoginAdministersAsBefore) {
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn ann = ctlt::named_user(d, "ann");
    qb::Conn link = qbr::peer(d, "linky");
    EXPECT_EQ(answer(link, "linky", "CLIST"), "CLIST ann 127.0.0.1 0\n");
    EXPECT_EQ(answer(link, "linky", "STATS").rfind("STATS ", 0), 0u);
    // The admin password of another daemon is no password here.
    qb::Conn other = login_with(d, "other", ADMIN_PASSWORD);
    EXPECT_TRUE(d.wait_log("ERROR: Invalid password from 'other' at 127.0.0.1:")) << d.log();
    EXPECT_EQ(d.log_count("WARN: Refused"), 0);
    EXPECT_EQ(d.stop(), 0);
}

TEST(AdminPassword, QuelbyctlUsesTheAdminPasswordWhenGiven) {
    Daemon d;
    d.write_conf(d.default_conf("adminpassword \"" + ADMIN_PASSWORD + "\"\n"));
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn ann = ctlt::named_user(d, "ann");
    const std::string port = std::to_string(d.serverport);
    const std::string file = d.dir + "/admin.password";
    {
        FILE *f = fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "%s\n", ADMIN_PASSWORD.c_str());
        fclose(f);
    }
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        int status;
        std::string out, err;  // a part of each (empty is a part of any text)
    };
    const std::vector<Case> cases = {
        {"the admin password from the environment",
         {"clist"},
         {{"QUELBY_ADMIN_PASSWORD", ADMIN_PASSWORD}, {"QUELBY_PASSWORD", ""}},
         0,
         "ann 127.0.0.1 0\n",
         ""},
        {"the admin password from a file, before the server password",
         {"stats", "--admin-password-file", file},
         {{"QUELBY_ADMIN_PASSWORD", ""}, {"QUELBY_PASSWORD", d.password}},
         0,
         "logins_accepted",
         ""},
        {"the server password only: refused",
         {"kick", "ann"},
         {{"QUELBY_ADMIN_PASSWORD", ""}, {"QUELBY_PASSWORD", d.password}},
         1,
         "",
         "refused KICK: administrative words need the admin password"},
        {"the server password only: stats refused",
         {"stats"},
         {{"QUELBY_ADMIN_PASSWORD", ""}, {"QUELBY_PASSWORD", d.password}},
         1,
         "",
         "refused STATS"},
        {"never on the command line",
         {"clist", "--admin-password", ADMIN_PASSWORD},
         {{"QUELBY_ADMIN_PASSWORD", ""}, {"QUELBY_PASSWORD", ""}},
         2,
         "",
         "the admin password is never taken from the command line"},
        {"no password at all",
         {"clist"},
         {{"QUELBY_ADMIN_PASSWORD", ""}, {"QUELBY_PASSWORD", ""}},
         2,
         "",
         "no password: set QUELBY_ADMIN_PASSWORD or QUELBY_PASSWORD"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--port", port});
        Ctl ctl(args, c.env);
        EXPECT_EQ(ctl.wait(), c.status) << ctl.err;
        EXPECT_NE(ctl.out.find(c.out), std::string::npos) << ctl.out;
        EXPECT_NE(ctl.err.find(c.err), std::string::npos) << ctl.err;
    }
    // The refused kick did nothing.
    EXPECT_TRUE(ann.send(qb::user_frame("ann", "ann", "still here")));
    EXPECT_EQ(qbr::next_frame(ann), qb::delivery_frame("still here"));
    EXPECT_EQ(d.stop(), 0);
}

TEST(AdminPassword, AClientCertificateNamedByTlsadmincnStandsInForIt) {
    qbt::TlsDaemon t;
    qbt::cert_files admin_cert = t.ca.issue("admincert", "quelby-admins", "");
    qbt::cert_files link_cert = t.ca.issue("linkcert", "quelby-link", "");
    qbt::cert_files longer_cert = t.ca.issue("longercert", "quelby-admins2", "");
    ASSERT_TRUE(t.start("tlscafile " + t.ca.cert_path() + "\nadminpassword \"" + ADMIN_PASSWORD +
                        "\"\ntlsadmincn quelby-admins\n"))
        << t.d.log();
    struct Case {
        const char *what;
        const qbt::cert_files *cert;
        std::string password;
        bool admin;
    };
    const std::vector<Case> cases = {
        {"the admins' certificate and the server password", &admin_cert, t.d.password, true},
        {"a link's certificate and the server password", &link_cert, t.d.password, false},
        {"a name that only begins with the admins'", &longer_cert, t.d.password, false},
        {"a link's certificate and the admin password", &link_cert, ADMIN_PASSWORD, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qb::TlsConfig cfg = t.client();
        cfg.certfile = c.cert->cert;
        cfg.keyfile = c.cert->key;
        std::string err;
        qb::Conn conn = t.conn(t.tlsserverport, cfg, &err);
        ASSERT_TRUE(conn.ok()) << err;
        ASSERT_TRUE(conn.send(qb::server_frame("peer", qb::timestamp(), "LOGIN", c.password)));
        std::string got = answer(conn, "peer", "STATS");
        if (c.admin)
            EXPECT_EQ(got.rfind("STATS ", 0), 0u) << got;
        else
            EXPECT_EQ(got, "REFUSED STATS" + REFUSAL);
    }
    // On the plain server port no certificate can stand in.
    qb::Conn plain = login_with(t.d, "plain", t.d.password);
    EXPECT_EQ(answer(plain, "plain", "STATS"), "REFUSED STATS" + REFUSAL);
    EXPECT_EQ(t.d.stop(), 0);
}
