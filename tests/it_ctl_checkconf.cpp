// quelbyctl checkconf: a configuration file read with the daemon's own
// loader, its messages, the resulting values and the verdict.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "harness.h"
#include "it_ctl_proc.h"
#include "validate_cases.h"

using ctlt::Ctl;

namespace {

/** A scratch directory removed at the end of the test. */
struct Scratch {
    std::string dir;
    Scratch() {
        char tmpl[] = "/tmp/quelbyconf.XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string file(const std::string &text) {
        std::string path = dir + "/quelbysrv.conf";
        qbt::write_file(path, text);
        return path;
    }
};

/** The message of a case as a check prints it: after the file and line
 *  (every added line is line 10 of the test's file), then its severity. */
std::string as_checked(const qbt::validate_case &v) {
    const std::string file = "quelbysrv.conf:";
    if (v.message.rfind("ERROR: ", 0) == 0) return file + "10: " + v.message;
    if (v.message.find(": warning: ") != std::string::npos) return v.message;
    size_t after = v.message.find(": ", file.size());
    return v.message.substr(0, after + 2) + "ERROR: " + v.message.substr(after + 2);
}

}  // namespace

TEST(CtlCheckconf, PrintsEveryValueAndHidesThePassword) {
    Scratch s;
    std::string path = s.file(
        "# edited\n"
        "PORT 7001\n"
        "serverport 7002 ; old\n"
        "logfile \"/tmp/a b.log\"\n"
        "serverpassword hunter2\n"
        "maxmsgsize 16k\n"
        "nullclients yes\n");
    Ctl c({"checkconf", path});
    EXPECT_EQ(c.wait(), 0) << c.err;
    // Numbers read as atoi reads them are pointed out, in the file's order.
    EXPECT_EQ(c.err, path + ":6: warning: maxmsgsize '16k' is read as 16\n" + path +
                         ":7: warning: nullclients 'yes' is read as 0\n");
    for (const char *line :
         {"userport 7001\n", "serverport 7002\n", "logfile \"/tmp/a b.log\"\n", "maxmsgsize 16\n",
          "nullclients 0\n", "reuseaddress 1\n", "pidfile \"/var/run/quelbysrvd.pid\"\n",
          "serverpassword is set (7 characters)"})
        EXPECT_NE(c.out.find(line), std::string::npos) << line << " in\n" << c.out;
    EXPECT_EQ(c.out.find("hunter2"), std::string::npos);
    EXPECT_EQ(c.err.find("hunter2"), std::string::npos);
    // The verdict says whose rules it follows.
    EXPECT_EQ(c.out.rfind("# " + path +
                              ": the daemon would start (checked by the loader of "
                              "quelbysrvd " QUELBY_VERSION ")\n",
                          0),
              0u)
        << c.out;
    // The input meter is off unless the file turns it on, and it says so.
    for (const char *line :
         {"maxuserbytes 0  # off: no input meter", "maxuserframes 0  # off: no input meter"})
        EXPECT_NE(c.out.find(line), std::string::npos) << line << " in\n" << c.out;

    // There is no way to make it show the password.
    Ctl shown({"checkconf", path, "--show-password"});
    EXPECT_EQ(shown.wait(), 2);
    EXPECT_EQ(shown.out.find("hunter2"), std::string::npos);
    EXPECT_EQ(shown.err.find("hunter2"), std::string::npos);
}

TEST(CtlCheckconf, RefusesAndPointsOutWhatTheDaemonDoes) {
    qbt::Daemon d;  // for the paths of a working configuration
    for (const qbt::validate_case &v : qbt::validate_cases()) {
        SCOPED_TRACE(v.what);
        d.write_conf(d.default_conf(v.extra));
        Ctl c({"checkconf", d.dir + "/quelbysrv.conf"});
        EXPECT_EQ(c.wait(), v.refused ? 1 : 0) << c.err;
        // Every message starts with the file and the line.
        EXPECT_NE(c.err.find("/" + as_checked(v)), std::string::npos) << c.err;
        EXPECT_EQ(c.err.rfind(d.dir + "/quelbysrv.conf:", 0), 0u) << c.err;
        EXPECT_NE(c.out.find(v.refused ? "would refuse to start" : "the daemon would start"),
                  std::string::npos)
            << c.out;
        for (const std::string &text : {c.out, c.err}) {
            EXPECT_EQ(text.find(d.password), std::string::npos) << text;
            EXPECT_EQ(text.find("PPPP"), std::string::npos) << text;
        }
    }
}

TEST(CtlCheckconf, PointsOutBanListLinesThatAreNeitherAddressNorPrefix) {
    qbt::Daemon d;  // for the paths of a working configuration
    d.write_conf(d.default_conf());
    const struct {
        std::string list;
        std::string warning;  // empty: none
    } cases[] = {
        {"192.0.2.7\n2001:db8::1\n192.0.2.0/24\n2001:db8:1::/48\n\n", ""},
        {"192.0.2.7\n192.0.2.0/33\nhost.example\n",
         ":2: warning: 2 lines of the ban list are neither addresses nor prefixes and ban "
         "nothing; the first is '192.0.2.0/33'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        qbt::write_file(d.ban_path(), c.list);
        Ctl ctl({"checkconf", d.dir + "/quelbysrv.conf"});
        EXPECT_EQ(ctl.wait(), 0) << ctl.err;
        if (c.warning.empty()) {
            EXPECT_EQ(ctl.err.find("ban list"), std::string::npos) << ctl.err;
        } else {
            EXPECT_NE(ctl.err.find(d.ban_path() + c.warning), std::string::npos) << ctl.err;
        }
    }
}

TEST(CtlCheckconf, UnreadableFileIsAnError) {
    Scratch s;
    std::string path = s.dir + "/quelbysrv.conf";
    ASSERT_EQ(symlink(path.c_str(), path.c_str()), 0);  // a loop: there, yet unreadable
    Ctl c({"checkconf", path});
    EXPECT_EQ(c.wait(), 1);
    EXPECT_EQ(c.err, "ERROR: Can't read config file '" + path + "': " + strerror(ELOOP) + "\n");
}

TEST(CtlCheckconf, FailsWhereTheDaemonWouldRefuseToStart) {
    Scratch s;
    struct Case {
        const char *text;
        const char *message;
    };
    const Case cases[] = {
        {"port 8192\n", ":1: ERROR: Unexpected option 'port'\n"},
        {"\nport 8192 serverport 1024\n", ":2: ERROR: Unexpected option 'serverport'\n"},
        {"\nfoo 1\n", ":2: ERROR: Unknown option 'foo'\n"},
        {"\n\nport\n8192\n", ":3: ERROR: Invalid parameter for 'userport' option\n"},
        {"\nport 7000\n# same\nserverport 7000\n", ":4: ERROR: Invalid port values specified\n"},
        {"\nuserport 7000\ntlsuserport 7001\ntlscertfile /no/such.pem\ntlskeyfile /no/such.key\n",
         ":4: ERROR: tlscertfile '/no/such.pem' cannot be read: No such file or directory\n"},
    };
    for (const Case &c : cases) {
        std::string path = s.file(c.text);
        Ctl p({"checkconf", path});
        EXPECT_EQ(p.wait(), 1) << c.text;
        EXPECT_EQ(p.err.rfind(path + c.message, 0), 0u) << p.err;
        EXPECT_NE(p.out.find("would refuse to start"), std::string::npos) << p.out;
    }
    // A keyword on the first line: the refusal keeps its text, and a line of
    // its own says why.
    {
        std::string path = s.file("port 8192\n");
        Ctl p({"checkconf", path});
        EXPECT_EQ(p.wait(), 1);
        EXPECT_EQ(p.err.rfind(path + ":1: ERROR: Unexpected option 'port'\n" + path +
                                  ":1: note: the first line of the file is never read as an "
                                  "option; leave it empty or make it a comment\n",
                              0),
                  0u)
            << p.err;
    }
    // A file named on the command line must be there.
    Ctl missing({"checkconf", s.dir + "/none.conf"});
    EXPECT_EQ(missing.wait(), 1);
    EXPECT_EQ(missing.err, "ERROR: Can't read config file '" + s.dir +
                               "/none.conf': " + strerror(ENOENT) + "\n");
    EXPECT_NE(missing.out.find("userport 6666\n"), std::string::npos) << missing.out;
}
