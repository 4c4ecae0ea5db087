// Loading the options: file texts and the option values or the exact message
// on standard error that each gives, and what a load resets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "quelbyserv.h"
#include "unit_stream.h"

namespace {

using option_values = std::map<std::string, std::string>;

/** Every option as text, keyed by its keyword. */
option_values snapshot() {
    return {
        {"userport", std::to_string(OPT_USERPORT)},
        {"serverport", std::to_string(OPT_SERVERPORT)},
        {"reuseaddress", std::to_string(OPT_REUSEADDR)},
        {"logfile", OPT_LOGFILE},
        {"pidfile", OPT_PIDFILE},
        {"banlist", OPT_BANLIST},
        {"logmessages", std::to_string(OPT_LOGMESSAGES)},
        {"serverpassword", OPT_SERVERPASSWORD},
        {"servername", OPT_SERVERNAME},
        {"nullclients", std::to_string(OPT_ENABLENULLUSER)},
        {"minheaderlength", std::to_string(OPT_MINHEADERLENGTH)},
        {"initialmsgbufsize", std::to_string(OPT_INITIALMSGBUFSIZE)},
        {"maxmsgsize", std::to_string(OPT_MAXMSGSIZE)},
        {"maxsendqueue", std::to_string(OPT_MAXSENDQUEUE)},
    };
}

/** The values a fresh process starts with. */
const option_values &defaults() {
    static const option_values d = {
        {"userport", "6666"},
        {"serverport", "6667"},
        {"reuseaddress", "1"},
        {"logfile", "./quelbysrvd.log"},
        {"pidfile", "/var/run/quelbysrvd.pid"},
        {"banlist", ""},
        {"logmessages", "0"},
        {"serverpassword", ""},
        {"servername", ""},
        {"nullclients", "0"},
        {"minheaderlength", "12"},
        {"initialmsgbufsize", "1024"},
        {"maxmsgsize", "8192"},
        {"maxsendqueue", "1048576"},
    };
    return d;
}

void set_string(char *dst, size_t size, const char *value) { snprintf(dst, size, "%s", value); }

/** Puts every option back to the value a fresh process starts with. */
void reset_options() {
    OPT_USERPORT = 6666;
    OPT_SERVERPORT = 6667;
    OPT_REUSEADDR = 1;
    set_string(OPT_LOGFILE, sizeof OPT_LOGFILE, "./quelbysrvd.log");
    set_string(OPT_PIDFILE, sizeof OPT_PIDFILE, "/var/run/quelbysrvd.pid");
    OPT_BANLIST[0] = '\0';
    OPT_LOGMESSAGES = 0;
    OPT_SERVERPASSWORD[0] = '\0';
    OPT_SERVERNAME[0] = '\0';
    OPT_ENABLENULLUSER = 0;
    OPT_MINHEADERLENGTH = 12;
    OPT_INITIALMSGBUFSIZE = 1024;
    OPT_MAXMSGSIZE = 8192;
    OPT_MAXSENDQUEUE = 1048576;
}

option_values with(option_values changes) {
    option_values v = defaults();
    for (auto &[k, value] : changes) v[k] = value;
    return v;
}

std::string invalid(const char *name) {
    return std::string("ERROR: Invalid parameter for '") + name + "' option\n";
}

class Options : public testing::Test {
protected:
    void SetUp() override { reset_options(); }
    void TearDown() override {
        quelby_config_path = QUELBYSRV_DEFAULT_CONFIG;
        reset_options();
    }
};

struct parse_case {
    std::string text;
    int result;
    std::string messages;   // all of standard error
    option_values changes;  // options that differ from their defaults afterwards
    bool fail = false;      // the stream ends in a read failure after text
};

void run_parse_cases(const parse_case *begin, const parse_case *end) {
    for (const parse_case *c = begin; c != end; c++) {
        reset_options();
        FILE *f = unit_stream::open_text(c->text, c->fail, EBADMSG);
        ASSERT_NE(f, nullptr);
        testing::internal::CaptureStderr();
        int r = parse_options(f);
        std::string err = testing::internal::GetCapturedStderr();
        fclose(f);
        EXPECT_EQ(r, c->result) << c->text;
        EXPECT_EQ(err, c->messages) << c->text;
        EXPECT_EQ(snapshot(), with(c->changes)) << c->text;
    }
}

TEST_F(Options, FileTexts) {
    const std::string conf = QUELBYSRV_DEFAULT_CONFIG;
    const std::string long_path(200, 'L');
    const parse_case cases[] = {
        {"", 1, "", {}},
        {"# only comments\n\n; and empty lines\n", 1, "", {}},
        {"port 8192\n", 0, "ERROR: Unexpected option 'port'\n", {}},
        {"   port 8192\n", 0, "ERROR: Unexpected option 'port'\n", {}},
        {"\nport 8192\n", 1, "", {{"userport", "8192"}}},
        {"# settings\nport 8192\n", 1, "", {{"userport", "8192"}}},
        {"\nPORT 8192\nServerPort 1024\nUserPort 7000", 1, "",
         {{"userport", "7000"}, {"serverport", "1024"}}},
        {"\nport\n8192\n", 0, invalid("userport"), {}},
        {"\nport \\\n 8192\n", 1, "", {{"userport", "8192"}}},
        {"\nport", 0, invalid("userport"), {}},
        {"\nport 8192 serverport 1024\n", 0, "ERROR: Unexpected option 'serverport'\n",
         {{"userport", "8192"}}},
        {"\nserverloops\nport 1\n", 1, "", {{"userport", "1"}}},
        {"\nserverloops 4\n", 0, "ERROR: Unexpected option '4'\n", {}},
        {"\nport 1\nFoo 1\nport 2\n", 0, "ERROR: Unknown option 'Foo'\n", {{"userport", "1"}}},
        {"\nport 1\nport 2\n", 1, "", {{"userport", "2"}}},
        // Booleans: on when the leading number is not zero.
        {"\nreuseaddress yes\nlogmessages -1\nnullclients 2\n", 1, "",
         {{"reuseaddress", "0"}, {"logmessages", "1"}, {"nullclients", "1"}}},
        {"\nreuseaddress true\nlogmessages 0x1\nnullclients 1\n", 1, "",
         {{"reuseaddress", "0"}, {"nullclients", "1"}}},
        // Integers: the leading decimal number, 0 without one, held in range.
        {"\nmaxmsgsize 16k\nport 8192;old\nminheaderlength -3\ninitialmsgbufsize +12\n"
         "serverport none\n",
         1, "",
         {{"maxmsgsize", "16"}, {"userport", "8192"}, {"minheaderlength", "-3"},
          {"initialmsgbufsize", "12"}, {"serverport", "0"}}},
        {"\nmaxsendqueue 99999999999\nserverport -99999999999\nlogmessages 4294967296\n", 1, "",
         {{"maxsendqueue", std::to_string(INT_MAX)}, {"serverport", std::to_string(INT_MIN)},
          {"logmessages", "1"}}},
        // Strings: exact copies, case kept.
        {"\nlogfile /tmp/a.log;b\npidfile /tmp/P.pid # old\nbanlist \"/tmp/b list\"\n"
         "serverpassword Se\\x43ret\nservername \"my relay\"\n",
         1, "",
         {{"logfile", "/tmp/a.log;b"}, {"pidfile", "/tmp/P.pid"}, {"banlist", "/tmp/b list"},
          {"serverpassword", "SeCret"}, {"servername", "my relay"}}},
        {"\nservername first\nservername \"\"\n", 1, "", {}},
        {"\nlogfile " + long_path + "\nport 9\n", 1,
         "warning: word in file " + conf + " too long (" + long_path.substr(0, 20) + "...)",
         {{"logfile", long_path.substr(0, GETWORD_MAX - 1)}, {"userport", "9"}}},
        // Read failures end the load; a missing value adds its own message.
        {"\nport 9\n", 0, "Error reading " + conf + ": " + errtext(EBADMSG), {{"userport", "9"}},
         true},
        {"\nport ", 0, "Error reading " + conf + ": " + errtext(EBADMSG) + invalid("userport"), {},
         true},
    };
    run_parse_cases(std::begin(cases), std::end(cases));
}

TEST_F(Options, EveryKeywordSetsItsOption) {
    const parse_case cases[] = {
        {"\nuserport 1\nserverport 2\nreuseaddress 0\nlogfile /l\npidfile /p\nlogmessages 1\n"
         "serverloops\nserverpassword pw\nservername sn\nnullclients 1\nminheaderlength 3\n"
         "initialmsgbufsize 4\nmaxmsgsize 5\nbanlist /b\nmaxsendqueue 6\n",
         1, "",
         {{"userport", "1"}, {"serverport", "2"}, {"reuseaddress", "0"}, {"logfile", "/l"},
          {"pidfile", "/p"}, {"logmessages", "1"}, {"serverpassword", "pw"},
          {"servername", "sn"}, {"nullclients", "1"}, {"minheaderlength", "3"},
          {"initialmsgbufsize", "4"}, {"maxmsgsize", "5"}, {"banlist", "/b"},
          {"maxsendqueue", "6"}}},
    };
    run_parse_cases(std::begin(cases), std::end(cases));
}

TEST_F(Options, EveryKeywordRefusesAMissingOrMisplacedValue) {
    const std::pair<const char *, const char *> keywords[] = {
        {"port", "userport"},
        {"userport", "userport"},
        {"serverport", "serverport"},
        {"reuseaddress", "reuseaddress"},
        {"logfile", "logfile"},
        {"pidfile", "pidfile"},
        {"logmessages", "logmessages"},
        {"serverpassword", "serverpassword"},
        {"servername", "servername"},
        {"nullclients", "nullclients"},
        {"minheaderlength", "minheaderlength"},
        {"initialmsgbufsize", "initialmsgbufsize"},
        {"maxmsgsize", "maxmsgsize"},
        {"banlist", "banlist"},
        {"maxsendqueue", "maxsendqueue"},
    };
    for (auto [keyword, name] : keywords) {
        const parse_case cases[] = {
            {std::string("\n") + keyword, 0, invalid(name), {}},
            {std::string("\n") + keyword + "\n7\n", 0, invalid(name), {}},
        };
        run_parse_cases(std::begin(cases), std::end(cases));
    }
}

/** A directory of its own for configuration files, removed afterwards. */
class ConfigDir : public Options {
protected:
    void SetUp() override {
        Options::SetUp();
        char tmpl[] = "/tmp/qb-options-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/quelbysrv.conf";
        quelby_config_path = path.c_str();
    }
    void TearDown() override {
        unlink(path.c_str());
        rmdir(dir.c_str());
        Options::TearDown();
    }
    void write(const std::string &text) {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }
    /** get_options with standard error captured into err. */
    int load() {
        testing::internal::CaptureStderr();
        int r = get_options();
        err = testing::internal::GetCapturedStderr();
        return r;
    }
    std::string dir, path, err;
};

TEST_F(ConfigDir, StringsResetOnEveryLoadWhileNumbersKeepTheirValues) {
    write("\nport 8192\nlogmessages 1\nlogfile /tmp/x.log\npidfile /tmp/x.pid\n"
          "banlist /tmp/ban\nserverpassword pw\nservername me\n");
    ASSERT_EQ(load(), 1);
    EXPECT_EQ(err, "");
    EXPECT_EQ(snapshot(), with({{"userport", "8192"}, {"logmessages", "1"},
                                {"logfile", "/tmp/x.log"}, {"pidfile", "/tmp/x.pid"},
                                {"banlist", "/tmp/ban"}, {"serverpassword", "pw"},
                                {"servername", "me"}}));

    write("\n# everything removed\n");
    ASSERT_EQ(load(), 1);
    EXPECT_EQ(err, "");
    EXPECT_EQ(snapshot(), with({{"userport", "8192"}, {"logmessages", "1"}}));
}

TEST_F(ConfigDir, MissingFileIsNotFatal) {
    OPT_USERPORT = 8192;
    set_string(OPT_LOGFILE, sizeof OPT_LOGFILE, "/tmp/old.log");
    set_string(OPT_SERVERNAME, sizeof OPT_SERVERNAME, "old");
    // No file written.
    EXPECT_EQ(load(), 1);
    EXPECT_EQ(err, "\nERROR (non-fatal): Can't open config file '" + path + "': " + errtext(ENOENT));
    EXPECT_EQ(snapshot(), with({{"userport", "8192"}}));
}

TEST_F(ConfigDir, RefusedFileStopsTheLoad) {
    write("port 8192\n");
    EXPECT_EQ(load(), 0);
    EXPECT_EQ(err, "ERROR: Unexpected option 'port'\n");
    write("\nport 8192\nlogfile\n");
    EXPECT_EQ(load(), 0);
    EXPECT_EQ(err, invalid("logfile"));
    EXPECT_EQ(snapshot(), with({{"userport", "8192"}}));
}

}  // namespace
