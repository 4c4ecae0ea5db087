// The chat protocol as its clients meet it: a user that sends CHAT first
// gets deliveries that name their sender, notices of what happened to it,
// and presence on request; a user that never asks gets exactly the bytes of
// the plain protocol, on the user port and on the web port; two daemons
// pass the sender's name and origin along a link, and the names of the users
// across a mesh follow its links.
#include <gtest/gtest.h>

#include <csignal>
#include <set>

#include "harness.h"
#include "mesh.h"
#include "query_reply.h"
#include "relay_util.h"
#include "ws_client.h"

using qbr::named_user;
using qbr::next_frame;
using qbr::WAIT_MS;
using qbt::Daemon;

namespace {

/** The largest frame of the daemon's default configuration, as the welcome
 *  notice says it. */
const std::string DEFAULT_MAXMSGSIZE = "8192";

/** A user of the chat protocol on the user port, welcomed under name. */
qb::Conn chat_user(const Daemon &d, const std::string &name) {
    qb::Conn c = d.user_conn();
    EXPECT_TRUE(c.ok());
    c.send(qb::chat_hello(name));
    EXPECT_EQ(next_frame(c), qb::chat_notice_frame("welcome", {name, d.name, DEFAULT_MAXMSGSIZE}))
        << d.log();
    return c;
}

/** A daemon with a web port beside its user port. */
struct WebDaemon {
    Daemon d;
    int webport = qbt::free_port();
    bool start(const std::string &extra = "") {
        d.write_conf(d.default_conf("webport " + std::to_string(webport) + "\n" + extra));
        return d.start() &&
               d.wait_log("Listening for web browsers: 0.0.0.0:" + std::to_string(webport));
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(webport); }
};

}  // namespace

TEST(ChatProtocol, UsersThatDoNotAskGetThePlainBytesOnEveryPort) {
    WebDaemon w;
    ASSERT_TRUE(w.start()) << w.d.log();
    Daemon &d = w.d;
    qb::Conn plain = named_user(d, "plain");
    qbt::WsClient page;
    std::string err;
    ASSERT_TRUE(page.open(w.webport, w.origin(), &err)) << err;
    ASSERT_TRUE(qbt::ws_sign_on(page, "page"));
    qb::Conn rich = chat_user(d, "rich");
    qbt::WsClient richpage;
    ASSERT_TRUE(richpage.open(w.webport, w.origin(), &err)) << err;
    richpage.send_binary(qb::chat_hello("richpage"));
    EXPECT_EQ(richpage.recv_message(WAIT_MS).value_or("<none>"),
              qb::chat_notice_frame("welcome", {"richpage", d.name, DEFAULT_MAXMSGSIZE}));

    struct Case {
        std::string from, to, text;
    };
    const Case cases[] = {
        {"plain", "*", "to all"},
        {"plain", "rich", "to rich"},
        {"plain", "page", "to the page"},
        {"plain", "richpage", "to the rich page"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.to);
        plain.send(qb::user_frame(c.from, c.to, c.text));
        bool all = c.to == "*";
        // The plain user and the plain page get today's delivery frame, byte
        // for byte; the chat users get who sent it, from where, to whom.
        if (all || c.to == "plain") {
            EXPECT_EQ(next_frame(plain), qb::delivery_frame(c.text));
        }
        if (all || c.to == "page") {
            EXPECT_EQ(page.recv_message(WAIT_MS).value_or("<none>"), qb::delivery_frame(c.text));
        }
        if (all || c.to == "rich") {
            EXPECT_EQ(next_frame(rich), qb::chat_msg_frame("plain", d.name, c.to, c.text));
        }
        if (all || c.to == "richpage") {
            EXPECT_EQ(richpage.recv_message(WAIT_MS).value_or("<none>"),
                      qb::chat_msg_frame("plain", d.name, c.to, c.text));
        }
    }
    // A chat user's own broadcast comes back named as its own.
    rich.send(qb::user_frame("rich", "*", "mine"));
    EXPECT_EQ(next_frame(rich), qb::chat_msg_frame("rich", d.name, "*", "mine"));
    EXPECT_EQ(next_frame(plain), qb::delivery_frame("mine"));
    EXPECT_EQ(page.recv_message(WAIT_MS).value_or("<none>"), qb::delivery_frame("mine"));
    EXPECT_EQ(richpage.recv_message(WAIT_MS).value_or("<none>"),
              qb::chat_msg_frame("rich", d.name, "*", "mine"));

    // Its words are unknown words to a user that did not ask first: the
    // connection closes as it always has.
    for (const std::string &word : {std::string("CHAT"), std::string("WHO")}) {
        size_t from = d.log().size();
        plain.send(qb::user_frame("plain", "", "", word));
        EXPECT_TRUE(plain.wait_closed(WAIT_MS)) << word;
        EXPECT_TRUE(d.wait_log("ERROR: Unknown command: " + word + "\n", WAIT_MS, from)) << d.log();
        plain = named_user(d, "plain");
    }
    EXPECT_EQ(d.stop(), 0);
}

TEST(ChatProtocol, NoticesSayWhatHappened) {
    Daemon d;
    d.write_conf(d.default_conf("maxmsgsize 1000\n"));
    ASSERT_TRUE(d.start()) << d.log();
    auto welcome = [&](const std::string &name) {
        qb::Conn c = d.user_conn();
        c.send(qb::chat_hello(name));
        EXPECT_EQ(next_frame(c), qb::chat_notice_frame("welcome", {name, d.name, "1000"}));
        return c;
    };
    qb::Conn alice = welcome("alice");

    // A name in use: the holder keeps it, the newcomer hears which name.
    qb::Conn again = d.user_conn();
    again.send(qb::chat_hello("alice"));
    EXPECT_EQ(next_frame(again), qb::chat_notice_frame("inuse", {"alice"}));
    EXPECT_TRUE(again.wait_closed(WAIT_MS));

    // A named message nobody here holds, with no peer linked to carry it.
    alice.send(qb::user_frame("alice", "zed", "hello?"));
    EXPECT_EQ(next_frame(alice), qb::chat_notice_frame("nobody", {"zed"}));
    // With a peer linked the name may be elsewhere: no notice, the marker
    // to itself comes next.
    qb::Conn p1 = qbr::peer(d, "p1");
    alice.send(qb::user_frame("alice", "zed", "hello?"));
    alice.send(qb::user_frame("alice", "alice", "mark"));
    EXPECT_EQ(next_frame(alice), qb::chat_msg_frame("alice", d.name, "alice", "mark"));
    p1.close();

    // A frame over maxmsgsize.
    qb::Conn big = welcome("big");
    big.send(qb::user_frame("big", "*", std::string(2000, 'x')));
    EXPECT_EQ(next_frame(big), qb::chat_notice_frame("toobig", {"1000"}));
    EXPECT_TRUE(big.wait_closed(WAIT_MS));

    // A kick names the administrator who asked for it.
    qb::Conn admin = d.login(qbq::ADMIN);
    qb::Conn bob = welcome("bob");
    admin.send(qbq::query("KICK", "bob"));
    EXPECT_EQ(next_frame(bob), qb::chat_notice_frame("kicked", {qbq::ADMIN}));
    EXPECT_TRUE(bob.wait_closed(WAIT_MS));

    // A restart, then a stop.
    ASSERT_TRUE(d.signal(SIGHUP));
    EXPECT_EQ(next_frame(alice), qb::chat_notice_frame("restart", {""}));
    EXPECT_TRUE(alice.wait_closed(WAIT_MS));
    ASSERT_TRUE(d.wait_log(QBT_RESTARTED_LINE)) << d.log();
    qb::Conn carol = welcome("carol");
    ASSERT_TRUE(d.signal(SIGTERM));
    EXPECT_EQ(next_frame(carol), qb::chat_notice_frame("stop", {""}));
    EXPECT_EQ(d.wait_exit(10000), 0);
}

TEST(ChatProtocol, PresenceListsTheNamesAndTellsOfChanges) {
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn bob = named_user(d, "bob");
    qb::Conn alice = chat_user(d, "alice");
    qb::Conn unnamed = d.user_conn();
    alice.send(qb::chat_who("alice"));
    // Newest first, as CLIST lists them; an unnamed connection is no name.
    EXPECT_EQ(next_frame(alice), qb::chat_fields_frame("NAMES", {d.name, "alice", d.name, "bob"}));
    {
        qb::Conn carol = chat_user(d, "carol");
        EXPECT_EQ(next_frame(alice, 2000), qb::chat_fields_frame("JOIN", {d.name, "carol"}));
        qb::Conn dave = named_user(d, "dave");
        EXPECT_EQ(next_frame(alice, 2000), qb::chat_fields_frame("JOIN", {d.name, "dave"}));
    }
    // Both closed: each leaves, within two seconds.
    std::set<std::string> left;
    for (int i = 0; i < 2; i++) {
        auto f = qb::parse_chat(next_frame(alice, 2000));
        ASSERT_TRUE(f);
        EXPECT_EQ(f->word, "LEAVE");
        ASSERT_EQ(f->fields.size(), 2u);
        left.insert(f->fields[1]);
    }
    EXPECT_EQ(left, (std::set<std::string>{"carol", "dave"}));
    // A user of the plain protocol hears none of it.
    bob.send(qb::user_frame("bob", "bob", "mark"));
    EXPECT_EQ(next_frame(bob), qb::delivery_frame("mark"));
    EXPECT_EQ(d.stop(), 0);
}

TEST(ChatProtocol, ABusySpellOfNamesComesOnceEachAndOneMessageANoticeOnTheWebPort) {
    // Many users that come at once are told of in one round of notices,
    // several frames in one write: a client of the user port cuts them as
    // ever, and a page gets each as a message of its own.
    WebDaemon w;
    ASSERT_TRUE(w.start()) << w.d.log();
    Daemon &d = w.d;
    qb::Conn alice = chat_user(d, "alice");
    alice.send(qb::chat_who("alice"));
    EXPECT_EQ(next_frame(alice), qb::chat_fields_frame("NAMES", {d.name, "alice"}));
    qbt::WsClient page;
    std::string err;
    ASSERT_TRUE(page.open(w.webport, w.origin(), &err)) << err;
    page.send_binary(qb::chat_hello("page"));
    EXPECT_EQ(page.recv_message(WAIT_MS).value_or("<none>"),
              qb::chat_notice_frame("welcome", {"page", d.name, DEFAULT_MAXMSGSIZE}));
    page.send_binary(qb::chat_who("page"));
    EXPECT_EQ(page.recv_message(WAIT_MS).value_or("<none>"),
              qb::chat_fields_frame("NAMES", {d.name, "page", d.name, "alice"}));
    // alice hears of the page first, alone after a quiet spell.
    EXPECT_EQ(next_frame(alice, 2000), qb::chat_fields_frame("JOIN", {d.name, "page"}));

    constexpr int COMERS = 30;
    std::vector<qb::Conn> comers;
    size_t from = d.log().size();
    for (int i = 0; i < COMERS; i++) {
        comers.push_back(d.user_conn());
        ASSERT_TRUE(comers.back().ok());
        comers.back().send(qb::user_frame("c" + std::to_string(i), qbr::NOBODY, ""));
    }
    ASSERT_TRUE(d.wait_log("INFO: User information discovered: c" + std::to_string(COMERS - 1),
                           WAIT_MS, from))
        << d.log();
    // Each comer once, each notice a frame (on the web port a message) of
    // its own, and both clients told in the same order: the order in which
    // the daemon noted them, which its log lines, written by each comer's
    // own thread, need not follow.
    std::set<std::string> want, heard;
    for (int i = 0; i < COMERS; i++) want.insert("c" + std::to_string(i));
    for (int i = 0; i < COMERS; i++) {
        auto f = qb::parse_chat(next_frame(alice, 2000));
        ASSERT_TRUE(f) << i;
        ASSERT_EQ(f->word, "JOIN");
        ASSERT_EQ(f->fields.size(), 2u);
        EXPECT_EQ(f->fields[0], d.name);
        EXPECT_TRUE(heard.insert(f->fields[1]).second) << f->fields[1] << " twice";
        EXPECT_EQ(page.recv_message(2000).value_or("<none>"),
                  qb::chat_fields_frame("JOIN", {d.name, f->fields[1]}));
    }
    EXPECT_EQ(heard, want);
    EXPECT_EQ(d.stop(), 0);
}

TEST(ChatProtocol, TwoDaemonsPassTheSenderAndItsOrigin) {
    Daemon d[2];
    d[0].name = "alpha";
    d[1].name = "beta";
    for (Daemon &x : d) {
        x.write_conf(x.default_conf());
        ASSERT_TRUE(x.start()) << x.log();
    }
    qb::Conn alice = chat_user(d[0], "alice");
    qb::Conn bob = chat_user(d[1], "bob");
    qb::Conn plain = named_user(d[1], "plain");
    qb::Conn link[2] = {qbr::peer(d[0], "link"), qbr::peer(d[1], "link")};
    struct Case {
        std::string to, text;
    };
    for (const Case &c : {Case{"bob", "privately"}, Case{"*", "to everybody"}}) {
        SCOPED_TRACE(c.to);
        alice.send(qb::user_frame("alice", c.to, c.text));
        if (c.to == "*") {
            EXPECT_EQ(next_frame(alice), qb::chat_msg_frame("alice", "alpha", c.to, c.text));
        }
        // The link carries the frame to the other daemon.
        link[1].send(next_frame(link[0]));
        EXPECT_EQ(next_frame(bob), qb::chat_msg_frame("alice", "alpha", c.to, c.text));
    }
    EXPECT_EQ(next_frame(plain), qb::delivery_frame("to everybody"));
    for (Daemon &x : d) EXPECT_EQ(x.stop(), 0);
}

TEST(ChatProtocol, PresenceCrossesTheMeshAndFollowsItsLinks) {
    // A chain of three daemons: m0 - m1 - m2.
    qbt::Mesh mesh(3);
    ASSERT_TRUE(mesh.start());
    const std::string m0 = mesh.daemon(0).name, m2 = mesh.daemon(2).name;
    qb::Conn carol = named_user(mesh.daemon(2), "carol");
    int first = mesh.add_link(0, 1), second = mesh.add_link(1, 2);
    ASSERT_TRUE(mesh.wait_link_up(first)) << mesh.link_err(first);
    ASSERT_TRUE(mesh.wait_link_up(second)) << mesh.link_err(second);
    // The link tools tell each daemon what the other side speaks.
    for (int i : {0, 1, 2})
        ASSERT_TRUE(mesh.daemon(i).wait_log("which speaks: prune clock presence", WAIT_MS))
            << mesh.daemon(i).log();
    qb::Conn alice = chat_user(mesh.daemon(0), "alice");
    // The names a link brings may come a moment after it is up: ask until
    // carol, two daemons away, is listed.
    std::string names;
    for (int i = 0; i < 40; i++) {
        alice.send(qb::chat_who("alice"));
        names = next_frame(alice);
        if (names.find(std::string("carol")) != std::string::npos) break;
        usleep(50000);
    }
    EXPECT_EQ(names, qb::chat_fields_frame("NAMES", {m0, "alice", m2, "carol"}));

    // A user who comes or goes two daemons away is told of within 2 s.
    {
        qb::Conn dave = named_user(mesh.daemon(2), "dave");
        EXPECT_EQ(next_frame(alice, 2000), qb::chat_fields_frame("JOIN", {m2, "dave"}));
    }
    EXPECT_EQ(next_frame(alice, 2000), qb::chat_fields_frame("LEAVE", {m2, "dave"}));
    // A link that goes down takes its side's names; back up, they return.
    mesh.cut(second);
    EXPECT_EQ(next_frame(alice, 2000), qb::chat_fields_frame("LEAVE", {m2, "carol"}));
    size_t mark = mesh.link_mark(second);
    mesh.restore(second);
    ASSERT_TRUE(mesh.wait_link_up(second, 10000, mark)) << mesh.link_err(second);
    EXPECT_EQ(next_frame(alice, 5000), qb::chat_fields_frame("JOIN", {m2, "carol"}));
    // Messages cross as ever, with their sender and origin.
    carol.send(qb::user_frame("carol", "alice", "over two links"));
    EXPECT_EQ(next_frame(alice), qb::chat_msg_frame("carol", m2, "alice", "over two links"));
    EXPECT_TRUE(mesh.stop_all());
}
