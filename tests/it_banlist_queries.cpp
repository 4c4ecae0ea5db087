// The ban list queries as an administrative peer meets them: BANLIST sends
// the file, BANADD adds each new entry on a line of its own, BANDEL removes
// every line of an entry; byte for byte on the replies and on the file.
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
        << "once at the start, once after the unlink, by the watcher or by BANLIST\n"
        << d.log();
    EXPECT_EQ(qbt::read_file(d.ban_path()), "");

    // A list far longer than one work buffer, with a last line that has no
    // line end, comes back byte for byte.
    std::string big;
    for (int i = 0; i < 400; i++)
        big += "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "\n";
    big += "192.168.1.1";
    qbt::write_file(d.ban_path(), big);
    EXPECT_EQ(ask(d, admin, "BANLIST"), big);
    EXPECT_EQ(d.stop(), 0);
}

TEST(BanQueries, BanaddPutsEachNewEntryOnALineOfItsOwn) {
    Daemon d;
    start(d, d.default_conf());
    qb::Conn admin = d.login(qbq::ADMIN);
    ASSERT_EQ(ask(d, admin, "CLIST"), "");
    const std::string p = d.ban_path();
    // A last line without its line feed gets one before anything is added.
    qbt::write_file(p, "10.0.0.1");

    struct Step {
        std::string payload;
        std::string file_after;
        std::vector<std::string> lines;  // logged, in this order
    };
    const std::string longtext(1500, '7');
    const std::string added = ": added to ban list " + p;
    const std::string already = ": already in ban list " + p + ", nothing changed";
    const std::string base = "10.0.0.1\n10.0.0.2\n10.0.0.3\n10.0.0.4\n";
    const Step steps[] = {
        {"10.0.0.2\n", "10.0.0.1\n10.0.0.2\n", {"INFO: BANADD 10.0.0.2" + added}},
        // A line end is added, so two addresses never run together.
        {"10.0.0.3", "10.0.0.1\n10.0.0.2\n10.0.0.3\n", {"INFO: BANADD 10.0.0.3" + added}},
        {"10.0.0.4", base, {"INFO: BANADD 10.0.0.4" + added}},
        // An address already listed changes nothing, however it is written.
        {"10.0.0.2\n", base, {"INFO: BANADD 10.0.0.2" + already}},
        {" 10.0.0.1\r\n", base, {"INFO: BANADD 10.0.0.1" + already}},
        // The text ends at the payload's first NUL; blank lines are no entries.
        {"\n10.0.0.5\n\0junk"s, base + "10.0.0.5\n", {"INFO: BANADD 10.0.0.5" + added}},
        {"", base + "10.0.0.5\n", {}},
        {"10.0.0.6\n10.0.0.1\n10.0.0.6\n",
         base + "10.0.0.5\n10.0.0.6\n",
         {"INFO: BANADD 10.0.0.6" + added, "INFO: BANADD 10.0.0.1" + already,
          "INFO: BANADD 10.0.0.6" + already}},
        // Text that is not an address is kept and shown, and bans nothing.
        {longtext + "\n",
         base + "10.0.0.5\n10.0.0.6\n" + longtext + "\n",
         {"WARN: BANADD '" + longtext.substr(0, 64) +
          "... (1500 bytes)': not an address; added "
          "to ban list " +
          p + ", bans nothing"}},
        // A prefix is added as its network, once.
        {"192.0.2.77/24\n",
         base + "10.0.0.5\n10.0.0.6\n" + longtext + "\n192.0.2.0/24\n",
         {"INFO: BANADD 192.0.2.0/24" + added}},
        {"192.0.2.0/24",
         base + "10.0.0.5\n10.0.0.6\n" + longtext + "\n192.0.2.0/24\n",
         {"INFO: BANADD 192.0.2.0/24" + already}},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.payload.substr(0, 20));
        int at = static_cast<int>(qbt::log_lines(d).size());
        admin.send(query("BANADD", s.payload));
        // BANADD does not reply: BANLIST's reply is the next frame.
        EXPECT_EQ(ask(d, admin, "BANLIST"), s.file_after);
        EXPECT_EQ(qbt::read_file(p), s.file_after);
        for (const std::string &l : s.lines) {
            int i = qbt::line_at(d, l, at);
            EXPECT_NE(i, -1) << l << "\n" << d.log();
            if (i != -1) at = i + 1;
        }
    }
    EXPECT_EQ(ban_leftovers(d), std::vector<std::string>{});
    EXPECT_EQ(d.stop(), 0);
}

TEST(BanQueries, BandelRemovesEveryLineOfAnEntry) {
    struct Case {
        const char *what;
        std::string before;
        std::string payload;
        std::string after;
    };
    const std::string three = "10.0.0.1\n10.0.0.2\n10.0.0.3\n";
    const Case cases[] = {
        {"with its line end", three, "10.0.0.2\n", "10.0.0.1\n10.0.0.3\n"},
        {"without its line end", three, "10.0.0.2", "10.0.0.1\n10.0.0.3\n"},
        {"first line", three, "10.0.0.1\n", "10.0.0.2\n10.0.0.3\n"},
        // One BANDEL leaves the address banned nowhere.
        {"every line of it", "1.1.1.1\n2.2.2.2\n1.1.1.1\n", "1.1.1.1\n", "2.2.2.2\n"},
        {"written with blanks", "10.0.0.1\r\n 10.0.0.1 \n10.0.0.2\n", "10.0.0.1\n", "10.0.0.2\n"},
        // Never a part of another address's line.
        {"not the beginning of a longer address", "10.0.0.10\n10.0.0.1\n", "10.0.0.1",
         "10.0.0.10\n"},
        {"last line without a line end", "1.1.1.1\n2.2.2.2", "2.2.2.2", "1.1.1.1\n"},
        {"two entries", three, "10.0.0.1\n10.0.0.2\n", "10.0.0.3\n"},
        {"empty payload", three, "", three},
        {"not in the file", three, "10.0.0.9\n", three},
        {"empty file", "", "10.0.0.1\n", ""},
        {"NUL ends the payload", "1.1.1.1\n2.2.2.2\n", "1.1.1.1\n\0\0\0"s, "2.2.2.2\n"},
        {"NUL at the start", "1.1.1.1\n", "\0x"s, "1.1.1.1\n"},
        {"a line that is not an address", "junk line\n1.1.1.1\n", "junk line\n", "1.1.1.1\n"},
        // A prefix goes however it is written, and takes no address inside it.
        {"a prefix", "2001:db8:1::/48\n2001:db8:1::5\n2001:0db8:1:0::/48\n", "2001:db8:1::/48\n",
         "2001:db8:1::5\n"},
        {"other bytes stay as they are", "# note\n\n1.1.1.1\r\n2.2.2.2\n", "2.2.2.2\n",
         "# note\n\n1.1.1.1\r\n"},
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
    EXPECT_EQ(qbt::line_count(
                  d, "INFO: BANDEL 1.1.1.1: removed from ban list " + d.ban_path() + " (2 lines)"),
              1)
        << d.log();
    EXPECT_NE(qbt::line_at(d, "INFO: BANDEL 10.0.0.9: not in ban list " + d.ban_path() +
                                  ", nothing changed"),
              -1)
        << d.log();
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

    // A missing file is made again by the one reader, for BANDEL too.
    admin.send(query("BANDEL", "10.0.0.1\n"));
    ASSERT_EQ(ask(d, admin, "CLIST"), "");
    EXPECT_EQ(qbt::read_file(path), "");
    EXPECT_EQ(access(path.c_str(), F_OK), 0);

    // The path names a directory: it can be neither read nor replaced, and
    // every query and the watcher fail; the line says so once a minute.
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    admin.send(query("BANADD", "10.0.0.1\n"));
    admin.send(query("BANDEL", "10.0.0.1\n"));
    admin.send(query("BANLIST"));
    ASSERT_EQ(ask(d, admin, "CLIST"), "") << "BANLIST replied for a list it could not read";
    EXPECT_EQ(qbt::line_count(d, "ERROR: cannot read " + path +
                                     ": Is a directory; admissions go on with the last ban list "
                                     "read (0 addresses)"),
              1)
        << d.log();
    EXPECT_EQ(d.log_count("INFO: BANADD"), 0) << d.log();

    // Usable again: the queries work as before.
    ASSERT_EQ(rmdir(path.c_str()), 0);
    admin.send(query("BANADD", "10.0.0.1\n"));
    EXPECT_EQ(ask(d, admin, "BANLIST"), "10.0.0.1\n");
    EXPECT_TRUE(d.running());
    EXPECT_EQ(d.stop(), 0);
}

TEST(BanQueries, ConcurrentBanaddOfOneAddressAddsItOnce) {
    Daemon d;
    start(d, d.default_conf());
    /** Administrators adding the same address at the same moment. */
    constexpr int PEERS = 4;
    /** BANADD frames each of them sends in one write. */
    constexpr int EACH = 10;
    std::vector<qb::Conn> admins;
    for (int i = 0; i < PEERS; i++) {
        admins.push_back(d.login("adm" + std::to_string(i)));
        ASSERT_EQ(ask(d, admins.back(), "CLIST"), "");
    }
    std::string frames;
    for (int i = 0; i < EACH; i++) frames += query("BANADD", "127.0.0.77\n");
    for (qb::Conn &a : admins) ASSERT_TRUE(a.send(frames));
    for (qb::Conn &a : admins) ask(d, a, "BANLIST");
    EXPECT_EQ(qbt::read_file(d.ban_path()), "127.0.0.77\n");
    const std::string p = d.ban_path();
    EXPECT_EQ(qbt::line_count(d, "INFO: BANADD 127.0.0.77: added to ban list " + p), 1);
    EXPECT_EQ(qbt::line_count(
                  d, "INFO: BANADD 127.0.0.77: already in ban list " + p + ", nothing changed"),
              PEERS * EACH - 1);
    // So one BANDEL lifts the ban.
    EXPECT_TRUE(qbt::connect_from("127.0.0.77", d.userport).wait_closed(WAIT_MS));
    admins[0].send(query("BANDEL", "127.0.0.77\n"));
    EXPECT_EQ(ask(d, admins[0], "BANLIST"), "");
    qb::Conn back = qbq::named_user(d, "back", "127.0.0.77");
    EXPECT_TRUE(back.ok());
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
