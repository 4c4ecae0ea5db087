// The ban list queries as an administrative peer meets them: BANLIST sends
// the file, BANADD appends the payload's bytes, BANDEL removes the payload's
// length from the first line that begins with it; byte for byte on the
// replies and on the file.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"
#include "it_lines.h"
#include "query_reply.h"

using namespace std::string_literals;
using qbq::ask;
using qbq::query;
using qbq::WAIT_MS;
using qbt::Daemon;

namespace {

void start(Daemon &d, const std::string &conf) {
    d.write_conf(conf);
    ASSERT_TRUE(d.start()) << d.log();
}

/** Names in the daemon's directory that begin with the ban list's name but
 *  are not the list itself: left-over temporary files. */
std::vector<std::string> ban_leftovers(const Daemon &d) {
    std::vector<std::string> out;
    DIR *dir = opendir(d.dir.c_str());
    if (!dir) return out;
    while (struct dirent *e = readdir(dir)) {
        std::string n = e->d_name;
        if (n.rfind("banlist", 0) == 0 && n != "banlist") out.push_back(n);
    }
    closedir(dir);
    return out;
}

}  // namespace

TEST(BanQueries, NothingHappensWithoutABanList) {
    Daemon d;
    start(d, qbt::conf_without_banlist(d));
    qb::Conn admin = d.login(qbq::ADMIN);
    for (const char *word : {"BANLIST", "BANADD", "BANDEL"}) admin.send(query(word, "10.0.0.1\n"));
    // The frames are handled in order: CLIST's reply comes first.
    EXPECT_EQ(ask(d, admin, "CLIST"), "");
    EXPECT_NE(access(d.ban_path().c_str(), F_OK), 0) << "a ban list file was made";
    EXPECT_EQ(d.log_count("banlist"), 0) << d.log();
    EXPECT_EQ(d.log_count("cannot open"), 0) << d.log();
    EXPECT_EQ(d.stop(), 0);
}

TEST(BanQueries, BanlistCreatesAMissingFileAndSendsItWhole) {
    Daemon d;
    start(d, d.default_conf());
    qb::Conn admin = d.login(qbq::ADMIN);
    ASSERT_EQ(ask(d, admin, "CLIST"), "");  // admitted, so the check has run
    ASSERT_EQ(unlink(d.ban_path().c_str()), 0);

    EXPECT_EQ(ask(d, admin, "BANLIST"), "");
    EXPECT_EQ(qbt::line_count(d, "INFO: banlist " + d.ban_path() +
                                     " doesn't exists, trying to create new file"),
              2)
        << "once by the admission check, once by BANLIST\n"
        << d.log();
    EXPECT_EQ(qbt::read_file(d.ban_path()), "");

    // A list far longer than one work buffer, with a last line that has no
    // line end, comes back byte for byte.
    std::string big;
    for (int i = 0; i < 400; i++) big += "10.0." + std::to_string(i / 250) + "." +
                                         std::to_string(i % 250) + "\n";
    big += "192.168.1.1";
    qbt::write_file(d.ban_path(), big);
    EXPECT_EQ(ask(d, admin, "BANLIST"), big);
    EXPECT_EQ(d.stop(), 0);
}

TEST(BanQueries, BanaddAppendsThePayloadAsSent) {
    Daemon d;
    start(d, d.default_conf());
    qb::Conn admin = d.login(qbq::ADMIN);
    ASSERT_EQ(ask(d, admin, "CLIST"), "");
    qbt::write_file(d.ban_path(), "10.0.0.1\n");

    struct Step {
        std::string payload;
        std::string file_after;
    };
    const std::string longtext(1500, '7');
    const Step steps[] = {
        {"10.0.0.2\n", "10.0.0.1\n10.0.0.2\n"},
        // No line end is added: two addresses run together on one line.
        {"10.0.0.3", "10.0.0.1\n10.0.0.2\n10.0.0.3"},
        {"10.0.0.4", "10.0.0.1\n10.0.0.2\n10.0.0.310.0.0.4"},
        // The text ends at the payload's first NUL.
        {"\n10.0.0.5\n\0junk"s, "10.0.0.1\n10.0.0.2\n10.0.0.310.0.0.4\n10.0.0.5\n"},
        {"", "10.0.0.1\n10.0.0.2\n10.0.0.310.0.0.4\n10.0.0.5\n"},
        // A payload longer than one work buffer is written whole.
        {longtext + "\n", "10.0.0.1\n10.0.0.2\n10.0.0.310.0.0.4\n10.0.0.5\n" + longtext + "\n"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.payload.substr(0, 20));
        admin.send(query("BANADD", s.payload));
        // BANADD does not reply: BANLIST's reply is the next frame.
        EXPECT_EQ(ask(d, admin, "BANLIST"), s.file_after);
        EXPECT_EQ(qbt::read_file(d.ban_path()), s.file_after);
    }
    EXPECT_EQ(d.stop(), 0);
}

TEST(BanQueries, BandelRemovesThePayloadsLengthFromTheFirstMatchingLine) {
    struct Case {
        const char *what;
        std::string before;
        std::string payload;
        std::string after;
    };
    const std::string three = "10.0.0.1\n10.0.0.2\n10.0.0.3\n";
    const Case cases[] = {
        {"with its line end", three, "10.0.0.2\n", "10.0.0.1\n10.0.0.3\n"},
        {"without its line end", three, "10.0.0.2", "10.0.0.1\n\n10.0.0.3\n"},
        {"first line", three, "10.0.0.1\n", "10.0.0.2\n10.0.0.3\n"},
        {"only the first of two", "1.1.1.1\n2.2.2.2\n1.1.1.1\n", "1.1.1.1\n",
         "2.2.2.2\n1.1.1.1\n"},
        {"the beginning of a longer line", "10.0.0.10\n10.0.0.1\n", "10.0.0.1",
         "0\n10.0.0.1\n"},
        {"last line without a line end", "1.1.1.1\n2.2.2.2", "2.2.2.2", "1.1.1.1\n"},
        {"empty payload", three, "", three},
        {"not in the file", three, "10.0.0.9\n", three},
        {"longer than every line", three, "10.0.0.1\n10.0.0.2\n", three},
        {"empty file", "", "10.0.0.1\n", ""},
        // A NUL inside the payload matches a line shorter than the payload;
        // the removal ends with that line and the next lines stay whole.
        {"NUL past the line end", "1.1.1.1\n2.2.2.2\n", "1.1.1.1\n\0\0\0"s, "2.2.2.2\n"},
        {"NUL past the file end", "1.1.1.1\n2.2.2.2", "2.2.2.2\0\0\0\0\0"s, "1.1.1.1\n"},
        {"NUL matching nothing", "1.1.1.1\n", "\0x"s, "1.1.1.1\n"},
    };
    Daemon d;
    start(d, d.default_conf());
    qb::Conn admin = d.login(qbq::ADMIN);
    ASSERT_EQ(ask(d, admin, "CLIST"), "");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qbt::write_file(d.ban_path(), c.before);
        ASSERT_EQ(chmod(d.ban_path().c_str(), 0640), 0);
        admin.send(query("BANDEL", c.payload));
        // BANDEL does not reply: BANLIST's reply is the next frame.
        EXPECT_EQ(ask(d, admin, "BANLIST"), c.after);
        EXPECT_EQ(qbt::read_file(d.ban_path()), c.after);
        struct stat st;
        ASSERT_EQ(stat(d.ban_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u) << "the rewritten list keeps its mode";
    }
    EXPECT_EQ(ban_leftovers(d), std::vector<std::string>{});
    EXPECT_EQ(d.stop(), 0);
}

TEST(BanQueries, UnusableFilesAreLoggedAndLeaveTheConnectionOpen) {
    Daemon d;
    std::string sub = d.dir + "/lists";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    std::string path = sub + "/banlist";
    std::string conf = d.default_conf();
    conf.replace(conf.find("banlist " + d.ban_path()), 8 + d.ban_path().size(), "banlist " + path);
    start(d, conf);
    qb::Conn admin = d.login(qbq::ADMIN);
    ASSERT_EQ(ask(d, admin, "CLIST"), "");
    ASSERT_EQ(unlink(path.c_str()), 0);

    // A missing file: BANDEL does not make one.
    admin.send(query("BANDEL", "10.0.0.1\n"));
    ASSERT_EQ(ask(d, admin, "CLIST"), "");
    EXPECT_EQ(qbt::line_count(d, "INFO: cannot open for r+t " + path), 1) << d.log();
    EXPECT_NE(access(path.c_str(), F_OK), 0);

    // The path names a directory: it can be opened neither for appending
    // nor for changing, and it cannot be read as a list.
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    admin.send(query("BANADD", "10.0.0.1\n"));
    admin.send(query("BANDEL", "10.0.0.1\n"));
    admin.send(query("BANLIST"));
    ASSERT_EQ(ask(d, admin, "CLIST"), "") << "BANLIST replied for a list it could not read";
    EXPECT_EQ(qbt::line_count(d, "INFO: cannot open for at " + path), 1) << d.log();
    EXPECT_EQ(qbt::line_count(d, "INFO: cannot open for r+t " + path), 2) << d.log();
    EXPECT_EQ(qbt::line_count(d, "ERROR (non-fatal): cannot read " + path), 1) << d.log();

    // Its directory is gone: BANLIST can neither open nor create the file.
    ASSERT_EQ(rmdir(path.c_str()), 0);
    ASSERT_EQ(rmdir(sub.c_str()), 0);
    admin.send(query("BANLIST"));
    ASSERT_EQ(ask(d, admin, "CLIST"), "") << "BANLIST replied for a list it could not create";
    EXPECT_EQ(qbt::line_count(d, "INFO: banlist " + path +
                                     " doesn't exists, trying to create new file"),
              2)
        << d.log();
    EXPECT_EQ(qbt::line_count(d, "ERROR (non-fatal): cannot create " + path), 1) << d.log();
    EXPECT_TRUE(d.running());
    EXPECT_EQ(d.stop(), 0);
}

TEST(BanQueries, ChangesTakeEffectAtTheNextAdmission) {
    Daemon d;
    start(d, d.default_conf());
    qb::Conn admin = d.login(qbq::ADMIN);
    ASSERT_EQ(ask(d, admin, "CLIST"), "");

    admin.send(query("BANADD", "127.0.0.5\n"));
    ASSERT_EQ(ask(d, admin, "BANLIST"), "127.0.0.5\n");
    int port = 0;
    qb::Conn refused = qbt::connect_from("127.0.0.5", d.userport, &port);
    EXPECT_TRUE(refused.wait_closed(WAIT_MS));
    EXPECT_NE(qbt::wait_line(d, "INFO: Address 127.0.0.5 is in banlist. Access Denied"), -1)
        << d.log();
    // Connections already open are not affected.
    EXPECT_EQ(ask(d, admin, "CLIST"), "");

    admin.send(query("BANDEL", "127.0.0.5\n"));
    ASSERT_EQ(ask(d, admin, "BANLIST"), "");
    qb::Conn again = qbq::named_user(d, "back", "127.0.0.5");
    EXPECT_EQ(ask(d, admin, "CLIST"), "back 127.0.0.5 0\n");
    EXPECT_EQ(qbt::line_count(d, "INFO: Address 127.0.0.5 is in banlist. Access Denied"), 1);
    EXPECT_EQ(d.stop(), 0);
}

TEST(BanQueries, ConcurrentChangesFromTwoPeersAreNeverLost) {
    Daemon d;
    start(d, d.default_conf());
    qb::Conn adder = d.login("adder");
    qb::Conn remover = d.login("remover");
    ASSERT_EQ(ask(d, adder, "CLIST"), "");
    ASSERT_EQ(ask(d, remover, "CLIST"), "");

    // One peer appends new lines while the other removes the old ones, both
    // as fast as the daemon takes them; no change may undo another.
    const int n = 100;
    std::string old_lines, new_lines, adds, dels;
    for (int i = 0; i < n; i++) {
        std::string a = "10.0.2." + std::to_string(i) + "\n";
        std::string b = "10.0.1." + std::to_string(i) + "\n";
        old_lines += a;
        new_lines += b;
        dels += query("BANDEL", a);
        adds += query("BANADD", b);
    }
    qbt::write_file(d.ban_path(), old_lines);
    ASSERT_TRUE(remover.send(dels));
    ASSERT_TRUE(adder.send(adds));
    // Each peer's frames are handled in order: its BANLIST comes after all
    // of its own changes.
    ask(d, remover, "BANLIST");
    ask(d, adder, "BANLIST");
    EXPECT_EQ(qbt::read_file(d.ban_path()), new_lines);
    EXPECT_EQ(ban_leftovers(d), std::vector<std::string>{});
    EXPECT_EQ(d.stop(), 0);
}
