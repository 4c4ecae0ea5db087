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
#include <vector>

#include "quelbyserv.h"
#include "unit_stream.h"

namespace {

using option_values = std::map<std::string, std::string>;

/** An option's value as text. */
std::string value_text(const option_def &d) {
    // A numeric option is read through its pointer, so this gives the value in force now, while
    // the table's default stays apart in default_number.
    return d.kind == OPTION_STRING ? std::string(d.text) : std::to_string(*d.number);
}

/** Every option as text, keyed by its keyword. */
option_values snapshot() {
    option_values v;
    // Walking the whole table lets one map comparison also catch a change to an option that the
    // test never mentions.
    for (size_t i = 0; i < option_count; i++)
        v[option_defs[i].keyword] = value_text(option_defs[i]);
    return v;
}

/** The values a fresh process starts with, from the option table. */
const option_values &defaults() {
    // Built once, on the first call, from the default fields and not from the live values, so a
    // test that has already changed options can't spoil it.
    static const option_values d = [] {
        option_values v;
        for (size_t i = 0; i < option_count; i++) {
            const option_def &o = option_defs[i];
            v[o.keyword] = o.kind == OPTION_STRING ? std::string(o.default_text)
                                                   : std::to_string(o.default_number);
        }
        return v;
    }();
    return d;
}

// A value too long for dst is cut to size - 1 characters and still terminated. The callers pass
// the real size of the option's buffer.
void set_string(char *dst, size_t size, const char *value) { snprintf(dst, size, "%s", value); }

/** Puts every option back to the value a fresh process starts with. */
void reset_options() { options_set_defaults(); }

// Expected state: the defaults with the given entries laid over them. Keys must be table keywords:
// "port" has to be written as "userport", since an unknown key would add an entry that no snapshot
// has, and the comparison would fail.
option_values with(option_values changes) {
    option_values v = defaults();
    for (auto &[k, value] : changes) v[k] = value;
    return v;
}

// The name is the option's table keyword, which can differ from the word in the file: a bad "port"
// is reported as 'userport'.
std::string invalid(const char *name) {
    return std::string("ERROR: Invalid parameter for '") + name + "' option\n";
}

// Option values are shared by the whole process, so they are reset on both sides of each test, and
// none depends on which ran before it.
class Options : public testing::Test {
  protected:
    void SetUp() override { reset_options(); }
    void TearDown() override {
        // ConfigDir points this at its own temporary file, which is gone after the test.
        quelby_config_path = QUELBYSRV_DEFAULT_CONFIG;
        reset_options();
    }
};

// Cases are written as plain brace lists, so the order of these fields matters; a new one belongs
// at the end with a default, as fail has.
struct parse_case {
    std::string text;
    int result;
    std::string messages;   // all of standard error
    option_values changes;  // options that differ from their defaults afterwards
    bool fail = false;      // the stream ends in a read failure after text
};

// Feeds each text to parse_options through an in-memory stream and compares the return value, the
// messages and the complete option state.
void run_parse_cases(const parse_case *begin, const parse_case *end) {
    for (const parse_case *c = begin; c != end; c++) {
        // Without this, values set by one case would show up as unexpected changes in the next.
        reset_options();
        // EBADMSG is the error for the failing streams; the expected texts of those cases build
        // their message from the same number.
        FILE *f = unit_stream::open_text(c->text, c->fail, EBADMSG);
        // A failed ASSERT leaves only this function: the remaining cases are skipped, but the
        // calling test continues.
        ASSERT_NE(f, nullptr);
        testing::internal::CaptureStderr();
        int r = parse_options(f);
        std::string err = testing::internal::GetCapturedStderr();
        fclose(f);
        EXPECT_EQ(r, c->result) << c->text;
        EXPECT_EQ(err, c->messages) << c->text;
        // Checked after refused texts too, because a refusal undoes nothing: "port 1", "Foo 1",
        // "port 2" stops at Foo and leaves userport at 1.
        EXPECT_EQ(snapshot(), with(c->changes)) << c->text;
    }
}

TEST_F(Options, FileTexts) {
    const std::string conf = QUELBYSRV_DEFAULT_CONFIG;
    const std::string long_path(200, 'L');
    // An option on the very first line is refused, which is why the accepted texts open with an
    // empty line or a comment. A value equal to the default needs no entry in the changes:
    // "logmessages 0x1" reads as 0, which logmessages already has. 4294967296 is 2^32, whose low
    // 32 bits are all zero, so it shows that a boolean is judged before any narrowing to int.
    const parse_case cases[] = {
        {"", 1, "", {}},
        {"# only comments\n\n; and empty lines\n", 1, "", {}},
        {"port 8192\n", 0, "ERROR: Unexpected option 'port'\n", {}},
        {"   port 8192\n", 0, "ERROR: Unexpected option 'port'\n", {}},
        {"\nport 8192\n", 1, "", {{"userport", "8192"}}},
        {"# settings\nport 8192\n", 1, "", {{"userport", "8192"}}},
        {"\nPORT 8192\nServerPort 1024\nUserPort 7000",
         1,
         "",
         {{"userport", "7000"}, {"serverport", "1024"}}},
        {"\nport\n8192\n", 0, invalid("userport"), {}},
        {"\nport \\\n 8192\n", 1, "", {{"userport", "8192"}}},
        {"\nport", 0, invalid("userport"), {}},
        {"\nport 8192 serverport 1024\n",
         0,
         "ERROR: Unexpected option 'serverport'\n",
         {{"userport", "8192"}}},
        {"\nserverloops\nport 1\n", 1, "", {{"userport", "1"}}},
        {"\nserverloops 4\n", 0, "ERROR: Unexpected option '4'\n", {}},
        {"\nport 1\nFoo 1\nport 2\n", 0, "ERROR: Unknown option 'Foo'\n", {{"userport", "1"}}},
        {"\nport 1\nport 2\n", 1, "", {{"userport", "2"}}},
        // Booleans: on when the leading number is not zero.
        {"\nreuseaddress yes\nlogmessages -1\nnullclients 2\n",
         1,
         "",
         {{"reuseaddress", "0"}, {"logmessages", "1"}, {"nullclients", "1"}}},
        {"\nreuseaddress true\nlogmessages 0x1\nnullclients 1\n",
         1,
         "",
         {{"reuseaddress", "0"}, {"nullclients", "1"}}},
        // Integers: the leading decimal number, 0 without one, held in range.
        {"\nmaxmsgsize 16k\nport 8192;old\nminheaderlength -3\ninitialmsgbufsize +12\n"
         "serverport none\n",
         1,
         "",
         {{"maxmsgsize", "16"},
          {"userport", "8192"},
          {"minheaderlength", "-3"},
          {"initialmsgbufsize", "12"},
          {"serverport", "0"}}},
        {"\nmaxsendqueue 99999999999\nserverport -99999999999\nlogmessages 4294967296\n",
         1,
         "",
         {{"maxsendqueue", std::to_string(INT_MAX)},
          {"serverport", std::to_string(INT_MIN)},
          {"logmessages", "1"}}},
        // Strings: exact copies, case kept.
        {"\nlogfile /tmp/a.log;b\npidfile /tmp/P.pid # old\nbanlist \"/tmp/b list\"\n"
         "serverpassword Se\\x43ret\nservername \"my relay\"\n",
         1,
         "",
         {{"logfile", "/tmp/a.log;b"},
          {"pidfile", "/tmp/P.pid"},
          {"banlist", "/tmp/b list"},
          {"serverpassword", "SeCret"},
          {"servername", "my relay"}}},
        {"\nservername first\nservername \"\"\n", 1, "", {}},
        {"\nlogfile " + long_path + "\nport 9\n",
         1,
         "warning: word in file " + conf + " too long (" + long_path.substr(0, 20) + "...)",
         {{"logfile", long_path.substr(0, GETWORD_MAX - 1)}, {"userport", "9"}}},
        // Read failures end the load; a missing value adds its own message.
        {"\nport 9\n",
         0,
         "Error reading " + conf + ": " + errtext(EBADMSG),
         {{"userport", "9"}},
         true},
        {"\nport ",
         0,
         "Error reading " + conf + ": " + errtext(EBADMSG) + invalid("userport"),
         {},
         true},
    };
    run_parse_cases(std::begin(cases), std::end(cases));
}

TEST_F(Options, EveryKeywordSetsItsOption) {
    // Each option of the table gets a value that differs from its default.
    std::string text = "\nserverloops\n";
    option_values changes;
    for (size_t i = 0; i < option_count; i++) {
        // Booleans are flipped. An integer gets its default plus 1 plus its index: at index 3 a
        // default of 10 becomes 14. With the index in the value, neighbours that share a default
        // still differ, so a keyword wired to the wrong option shows up.
        const option_def &d = option_defs[i];
        std::string value;
        if (d.kind == OPTION_BOOL)
            value = d.default_number ? "0" : "1";
        else if (d.kind == OPTION_INT)
            value = std::to_string(d.default_number + 1 + static_cast<int>(i));
        else
            value = "/v" + std::to_string(i);
        text += std::string(d.keyword) + " " + value + "\n";
        changes[d.keyword] = value;
    }
    const parse_case cases[] = {
        {text, 1, "", changes},
        {"\nport 1\nPort 2\n", 1, "", {{"userport", "2"}}},
    };
    run_parse_cases(std::begin(cases), std::end(cases));
}

TEST_F(Options, EveryKeywordRefusesAMissingOrMisplacedValue) {
    // Pairs of the word written in the file and the name expected in the message; they differ only
    // for the alias "port".
    std::vector<std::pair<std::string, std::string>> keywords = {{"port", "userport"}};
    for (size_t i = 0; i < option_count; i++)
        keywords.emplace_back(option_defs[i].keyword, option_defs[i].keyword);
    for (auto &[keyword, name] : keywords) {
        // The value is missing once because the text ends and once because the line does: a 7 on
        // the next line must not be taken as the value.
        const parse_case cases[] = {
            {"\n" + keyword, 0, invalid(name.c_str()), {}},
            {"\n" + keyword + "\n7\n", 0, invalid(name.c_str()), {}},
        };
        run_parse_cases(std::begin(cases), std::end(cases));
        // The message stored in the table must match what the parser prints, also when the option
        // is looked up by its alias.
        EXPECT_EQ(option_find(keyword.c_str())->message, invalid(name.c_str()));
    }
}

TEST_F(Options, TheSampleFileShowsEveryOptionWithItsDefault) {
    // Every option stands in the sample as a commented-out line with its
    // default ("#maxmsgsize 8192"); those lines, uncommented, load to the
    // defaults, and the sample itself loads without a message.
    const std::string sample = QUELBY_SOURCE_DIR "/dist/quelbysrv.conf";
    FILE *f = fopen(sample.c_str(), "r");
    ASSERT_NE(f, nullptr) << sample;
    std::string all, shown = "\n";
    char buf[512];
    while (fgets(buf, sizeof buf, f)) {
        all += buf;
        std::string l = buf;
        if (l.size() < 2 || l[0] != '#') continue;
        std::string body = l.substr(1);
        std::string keyword = body.substr(0, body.find_first_of(" \n"));
        if (option_find(keyword.c_str())) shown += body;
    }
    fclose(f);
    for (size_t i = 0; i < option_count; i++)
        EXPECT_NE(shown.find(std::string("\n") + option_defs[i].keyword + " "), std::string::npos)
            << option_defs[i].keyword << " is not shown in " << sample;

    // Loaded from a state where every option differs from its default.
    for (size_t i = 0; i < option_count; i++) {
        const option_def &d = option_defs[i];
        if (d.kind == OPTION_STRING)
            set_string(d.text, d.textsize, "changed");
        else
            *d.number = d.default_number + 1;
    }
    FILE *shown_file = unit_stream::open_text(shown, false, 0);
    ASSERT_NE(shown_file, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_options(shown_file), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    fclose(shown_file);
    EXPECT_EQ(snapshot(), defaults()) << shown;

    // The sample turns the input meter on, and sets the pid file where the
    // systemd unit may write it.
    const parse_case whole[] = {{all,
                                 1,
                                 "",
                                 {{"maxuserbytes", "65536"},
                                  {"maxuserframes", "100"},
                                  {"pidfile", "/run/quelbysrvd/quelbysrvd.pid"},
                                  {"stampfile", "/var/lib/quelbysrvd/stamp"}}}};
    run_parse_cases(std::begin(whole), std::end(whole));
}

/** A directory of its own for configuration files, removed afterwards. */
class ConfigDir : public Options {
  protected:
    void SetUp() override {
        Options::SetUp();
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/qb-options-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/quelbysrv.conf";
        // get_options takes no path argument; this global is what leads load() to the test's file.
        quelby_config_path = path.c_str();
    }
    void TearDown() override {
        // The file goes first because rmdir removes only empty directories. In a test that wrote
        // no file, unlink just fails and its result is ignored.
        unlink(path.c_str());
        rmdir(dir.c_str());
        Options::TearDown();
    }
    void write(const std::string &text) {
        // Mode "w" empties the file, so a second write replaces the earlier configuration
        // completely.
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
    // err holds the output of the latest load only.
    std::string dir, path, err;
};

TEST_F(ConfigDir, StringsResetOnEveryLoadWhileNumbersKeepTheirValues) {
    write(
        "\nport 8192\nlogmessages 1\nlogfile /tmp/x.log\npidfile /tmp/x.pid\n"
        "banlist /tmp/ban\nserverpassword pw\nservername me\n");
    ASSERT_EQ(load(), 1);
    EXPECT_EQ(err, "");
    EXPECT_EQ(snapshot(), with({{"userport", "8192"},
                                {"logmessages", "1"},
                                {"logfile", "/tmp/x.log"},
                                {"pidfile", "/tmp/x.pid"},
                                {"banlist", "/tmp/ban"},
                                {"serverpassword", "pw"},
                                {"servername", "me"}}));

    write("\n# everything removed\n");
    ASSERT_EQ(load(), 1);
    EXPECT_EQ(err, "");
    // The two numbers survive although their lines are gone, while the five strings are back at
    // their defaults.
    EXPECT_EQ(snapshot(), with({{"userport", "8192"}, {"logmessages", "1"}}));
}

TEST_F(ConfigDir, MissingFileIsNotFatal) {
    // These stand in for values left by an earlier load.
    OPT_USERPORT = 8192;
    set_string(OPT_LOGFILE, sizeof OPT_LOGFILE, "/tmp/old.log");
    set_string(OPT_SERVERNAME, sizeof OPT_SERVERNAME, "old");
    // No file written.
    EXPECT_EQ(load(), 1);
    EXPECT_EQ(err,
              "\nERROR (non-fatal): Can't open config file '" + path + "': " + errtext(ENOENT));
    // The strings are reset even though no file could be opened, and the number is kept, just as
    // in a load that succeeds.
    EXPECT_EQ(snapshot(), with({{"userport", "8192"}}));
}

TEST_F(ConfigDir, RefusedFileStopsTheLoad) {
    write("port 8192\n");
    EXPECT_EQ(load(), 0);
    EXPECT_EQ(err, "ERROR: Unexpected option 'port'\n");
    // The port line comes before the faulty one, so its value stays in force although the load
    // returns 0.
    write("\nport 8192\nlogfile\n");
    EXPECT_EQ(load(), 0);
    EXPECT_EQ(err, invalid("logfile"));
    EXPECT_EQ(snapshot(), with({{"userport", "8192"}}));
}

}  // namespace
