// it_credentials.cpp: secrets that a service manager hands the daemon in a
// directory of its own (systemd's LoadCredential=): the server password
// from serverpasswordfile and the TLS key, named by relative paths, and
// the refusals that keep a bad file from serving with no password.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include <string>
#include <vector>

#include "harness.h"
#include "it_ctl_proc.h"
#include "tls_certs.h"

using ctlt::Ctl;
using qbt::Daemon;

namespace {

/** A password that no other text of a test holds. */
const char SECRET[] = "pw-from-credentials-7Q";

/** The test configuration with its serverpassword line taken out and the
 *  extra lines added. */
std::string conf_without_password(const Daemon &d, const std::string &extra) {
    std::string c = d.default_conf();
    size_t at = c.find("serverpassword ");
    c.erase(at, c.find('\n', at) - at + 1);
    return c + extra;
}

/** Sets an environment variable for the life of the record. */
struct Env {
    std::string name, old;
    bool had;
    Env(const std::string &n, const std::string &value) : name(n) {
        const char *o = getenv(n.c_str());
        had = o != nullptr;
        if (o) old = o;
        setenv(n.c_str(), value.c_str(), 1);
    }
    ~Env() {
        if (had)
            setenv(name.c_str(), old.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

}  // namespace

TEST(Credentials, ThePasswordComesFromTheFileInTheCredentialsDirectory) {
    Daemon d;
    const std::string creds = d.dir + "/creds";
    ASSERT_EQ(system(("mkdir -m 700 " + creds).c_str()), 0);
    qbt::write_file(creds + "/serverpassword", std::string(SECRET) + "\n");
    d.write_conf(conf_without_password(d, "serverpasswordfile serverpassword\n"));
    {
        Env env("CREDENTIALS_DIRECTORY", creds);
        ASSERT_TRUE(d.start()) << d.launch_err << d.log();
    }
    const std::string port = std::to_string(d.serverport);
    Ctl good({"clist", "--port", port}, {{"QUELBY_PASSWORD", SECRET}});
    EXPECT_EQ(good.wait(), 0) << good.err;
    Ctl bad({"clist", "--port", port}, {{"QUELBY_PASSWORD", d.password}});
    EXPECT_EQ(bad.wait(), 1) << bad.err;

    // A restart reads the file again.
    qbt::write_file(creds + "/serverpassword", std::string(SECRET) + "-2\r\n");
    size_t from = d.log().size();
    ASSERT_TRUE(d.signal(SIGHUP));
    ASSERT_TRUE(d.wait_log(QBT_RESTARTED_LINE, 5000, from)) << d.log();
    Ctl renewed({"clist", "--port", port}, {{"QUELBY_PASSWORD", std::string(SECRET) + "-2"}});
    EXPECT_EQ(renewed.wait(), 0) << renewed.err;

    // checkconf says that it is set, never what it is.
    Ctl check({"checkconf", d.dir + "/quelbysrv.conf"}, {{"CREDENTIALS_DIRECTORY", creds}});
    EXPECT_EQ(check.wait(), 0) << check.err;
    EXPECT_NE(check.out.find("serverpasswordfile \"" + creds + "/serverpassword\"\n"),
              std::string::npos)
        << check.out;
    EXPECT_NE(check.out.find("# serverpassword is set (" + std::to_string(sizeof SECRET - 1 + 2) +
                             " characters)"),
              std::string::npos)
        << check.out;
    for (const std::string &text : {check.out, check.err, d.log()})
        EXPECT_EQ(text.find(SECRET), std::string::npos) << text;
    EXPECT_EQ(d.stop(), 0);
}

TEST(Credentials, AFileThatGivesNoPasswordIsRefused) {
    Daemon d;
    const std::string creds = d.dir + "/creds";
    ASSERT_EQ(system(("mkdir -m 700 " + creds).c_str()), 0);
    struct Case {
        const char *what;
        std::string extra;    // lines of the configuration
        std::string content;  // of creds/pw; empty: no such file
        std::string message;  // after "FILE:LINE: ERROR: "
    };
    const std::vector<Case> cases = {
        {"no such file", "serverpasswordfile pw\n", "",
         "serverpasswordfile '" + creds + "/pw' cannot be read: No such file or directory"},
        {"an empty first line", "serverpasswordfile pw\n", "\nsecond\n",
         "serverpasswordfile '" + creds + "/pw' holds no password on its first line"},
        {"longer than the daemon holds", "serverpasswordfile pw\n", std::string(130, 'x') + "\n",
         "serverpasswordfile '" + creds + "/pw' holds a password of 130 characters"},
        {"a NUL byte", "serverpasswordfile pw\n", std::string("ab\0cd\n", 6),
         "serverpasswordfile '" + creds + "/pw' holds a NUL byte on its first line"},
        {"both ways at once", "serverpasswordfile pw\nserverpassword other\n", "good\n",
         "serverpasswordfile and serverpassword are both set"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink((creds + "/pw").c_str());
        if (!c.content.empty()) qbt::write_file(creds + "/pw", c.content);
        d.write_conf(conf_without_password(d, c.extra));
        const std::string conf = d.dir + "/quelbysrv.conf";
        Ctl check({"checkconf", conf}, {{"CREDENTIALS_DIRECTORY", creds}});
        EXPECT_EQ(check.wait(), 1);
        EXPECT_EQ(check.err.rfind(conf + ":9: ERROR: " + c.message, 0), 0u) << check.err;
        // The daemon refuses to start with it, and says why.
        Env env("CREDENTIALS_DIRECTORY", creds);
        EXPECT_EQ(d.start_expect_exit(), 1);
        EXPECT_NE(d.launch_err.find("ERROR: quelbysrv.conf:9: " + c.message), std::string::npos)
            << d.launch_err;
        for (const std::string &text : {check.out, check.err, d.launch_err})
            EXPECT_EQ(text.find(std::string(130, 'x')), std::string::npos);
    }
}

TEST(Credentials, ARelativeKeyFileIsTakenInTheCredentialsDirectory) {
    Daemon d;
    const std::string creds = d.dir + "/creds";
    ASSERT_EQ(system(("mkdir -m 700 " + creds).c_str()), 0);
    qbt::test_ca ca(d.dir, "ca");
    qbt::cert_files server = ca.issue("server", "localhost", QBT_SERVER_SAN);
    ASSERT_EQ(rename(server.key.c_str(), (creds + "/tlskey").c_str()), 0);
    // Only checked, never bound: any port that differs from the other two.
    int tlsport = d.userport + 1 == d.serverport ? d.userport + 2 : d.userport + 1;
    if (tlsport == d.serverport) tlsport++;
    d.write_conf(d.default_conf("tlsuserport " + std::to_string(tlsport) + "\ntlscertfile " +
                                server.cert + "\ntlskeyfile tlskey\n"));
    const std::string conf = d.dir + "/quelbysrv.conf";
    Ctl check({"checkconf", conf}, {{"CREDENTIALS_DIRECTORY", creds}});
    EXPECT_EQ(check.wait(), 0) << check.err;
    EXPECT_NE(check.out.find("tlskeyfile \"" + creds + "/tlskey\"\n"), std::string::npos)
        << check.out;
    // Without the directory the path is the working directory's, as always.
    Ctl plain({"checkconf", conf}, {{"CREDENTIALS_DIRECTORY", ""}});
    EXPECT_EQ(plain.wait(), 1);
    EXPECT_NE(plain.err.find("tlskeyfile 'tlskey' cannot be read"), std::string::npos) << plain.err;
}
