// The peer words between daemons: a peer that says nothing gets exactly the
// bytes every daemon sends; a peer that offers them learns the daemon's
// words before the user list, and a link tool tells each daemon which daemon
// is behind it and what that one speaks, while a daemon that does not know
// the words gets none of them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "mesh.h"
#include "relay_util.h"

using qbr::named_user;
using qbr::next_frame;
using qbr::peer;
using qbr::WAIT_MS;
using qbt::Daemon;

namespace {

/** The WORDS payload of this build's daemon: the words it speaks. */
std::string peer_words_text_served() { return "prune clock presence"; }
/** The same as its log line shows it. */
std::string peer_words_log_served() {
    std::string t = peer_words_text_served();
    return t.empty() ? "none" : t;
}

TEST(PeerWords, APeerThatSaysNothingGetsTodaysBytesAndAnOfferLearnsTheWords) {
    Daemon d;
    d.name = "alpha";
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn alice = named_user(d, "alice");
    qb::Conn old = peer(d, "old");
    qb::Conn fresh = peer(d, "fresh");

    // The old-style confirmation: the user list and nothing before it.
    old.send(qb::server_frame("old", qb::timestamp(), "CLIST", ""));
    std::vector<std::string> f = qbr::server_fields(next_frame(old));
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0], "alpha");
    EXPECT_EQ(f[2], "CLIST");

    // The offer: the words this daemon speaks come first, then the list.
    fresh.send(qb::server_frame("fresh", qb::timestamp(), "CLIST", "WORDS"));
    f = qbr::server_fields(next_frame(fresh));
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0], "alpha");
    EXPECT_EQ(f[2], "WORDS");
    EXPECT_EQ(f[3], peer_words_text_served());
    f = qbr::server_fields(next_frame(fresh));
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[2], "CLIST");

    // The peer names the daemon behind it and its words; unknown ones are
    // skipped, and the connection stays.
    size_t mark = d.log().size();
    fresh.send(qb::server_frame("beta", qb::timestamp(), "WORDS", "prune later-word"));
    EXPECT_TRUE(d.wait_log("INFO: Server fresh reaches beta, which speaks: prune\n", WAIT_MS, mark))
        << d.log();

    // A broadcast reaches both peers as the same bytes, the FORWARD frame
    // around the user frame, and nothing else.
    std::string uf = qb::user_frame("alice", "*", "hello");
    alice.send(uf);
    EXPECT_EQ(next_frame(alice), qb::delivery_frame("hello"));
    for (qb::Conn *c : {&old, &fresh}) {
        std::string crossing = next_frame(*c);
        // A peer that speaks prune hears of the topology first (the daemon's
        // entry, which lists beta); one that does not, never.
        while (c == &fresh && qbr::server_fields(crossing).at(2) == "PRUNE")
            crossing = next_frame(*c);
        f = qbr::server_fields(crossing);
        ASSERT_EQ(f.size(), 4u) << crossing;
        EXPECT_EQ(f[0], "alpha");
        EXPECT_EQ(f[2], "FORWARD");
        EXPECT_EQ(f[3], uf);
        c->send(qb::server_frame("x", qb::timestamp(), "CLIST", ""));
        EXPECT_EQ(qbr::server_fields(next_frame(*c)).at(2), "CLIST");
    }
    EXPECT_EQ(d.log_count("Unknown query"), 0);
    EXPECT_EQ(d.stop(), 0);
}

TEST(PeerWords, ALinkToolTellsEachDaemonWhoIsBehindItAndWhenNobodyIs) {
    qbt::Mesh mesh(2);
    ASSERT_TRUE(mesh.start());
    int l = mesh.add_link(0, 1, {"--retry-min", "50", "--retry-max", "200"});
    ASSERT_TRUE(mesh.wait_link_up(l)) << mesh.link_err(l);
    for (int i = 0; i < 2; i++) {
        std::string other = "m" + std::to_string(1 - i);
        EXPECT_TRUE(mesh.daemon(i).wait_log("INFO: Server link0 reaches " + other +
                                                ", which speaks: " + peer_words_log_served() + "\n",
                                            WAIT_MS))
            << mesh.daemon(i).log();
    }
    int u0 = mesh.add_user(0, "u0"), u1 = mesh.add_user(1, "u1");
    ASSERT_GE(std::min(u0, u1), 0);
    mesh.send(u0, "*", "over");
    ASSERT_TRUE(mesh.collect(WAIT_MS, [&] { return mesh.count(u1, "over") == 1; }));

    // m1 goes: m0 learns that the link reaches nobody.
    size_t mark = mesh.daemon(0).log().size();
    EXPECT_EQ(mesh.daemon(1).stop(), 0);
    EXPECT_TRUE(
        mesh.daemon(0).wait_log("INFO: Server link0 reaches no daemon now\n", WAIT_MS, mark))
        << mesh.daemon(0).log();
    for (int i = 0; i < 2; i++) EXPECT_EQ(mesh.daemon(i).log_count("Unknown query"), 0);
    EXPECT_EQ(mesh.link(l).proc->stop(), 0);
    EXPECT_EQ(mesh.daemon(0).stop(), 0);
}

/** A daemon that knows no peer words: it answers the user list, takes
 *  LOGIN and FORWARD, and closes at any other word, as such a daemon does.
 *  It keeps every word it was sent. */
class OldDaemon {
  public:
    OldDaemon() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ == -1 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(fd_, 4) != 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~OldDaemon() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ != -1) close(fd_);
    }
    int port = -1;
    std::set<std::string> words() {
        std::lock_guard<std::mutex> lock(mutex_);
        return words_;
    }
    bool closed_one() const { return closed_; }

  private:
    void serve() {
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            qb::Conn c(accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
            while (!stop_ && c.ok()) {
                auto f = c.recv_frame(20);
                if (!f) {
                    if (c.closed()) break;
                    continue;
                }
                std::vector<std::string> v = qbr::server_fields(*f);
                if (v.size() != 4) break;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    words_.insert(v[2]);
                }
                if (v[2] == "CLIST") {
                    c.send(qb::server_frame("old", qb::timestamp(), "CLIST", ""));
                } else if (v[2] != "LOGIN" && v[2] != "FORWARD") {
                    closed_ = true;
                    break;
                }
            }
        }
    }
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> closed_{false};
    std::mutex mutex_;
    std::set<std::string> words_;
};

TEST(PeerWords, ALinkToADaemonThatKnowsNoWordsSendsItNone) {
    OldDaemon old;
    ASSERT_GT(old.port, 0);
    qbt::Mesh mesh(1);
    ASSERT_TRUE(mesh.start());
    qbt::CtlProc tool(QUELBY_CTL_PATH,
                      {"link", "127.0.0.1:" + std::to_string(mesh.daemon(0).serverport),
                       "127.0.0.1:" + std::to_string(old.port), "--name", "link0"},
                      mesh.daemon(0).password, mesh.daemon(0).dir + "/tool.err");
    ASSERT_TRUE(tool.wait_err("(old)", WAIT_MS)) << tool.err();
    EXPECT_TRUE(
        mesh.daemon(0).wait_log("INFO: Server link0 reaches old, which speaks: none\n", WAIT_MS))
        << mesh.daemon(0).log();
    int u = mesh.add_user(0, "u0");
    ASSERT_GE(u, 0);
    mesh.send(u, "*", "to the old one");
    for (int i = 0; i < 100 && !old.words().count("FORWARD"); i++) mesh.collect(20);
    EXPECT_EQ(old.words(), (std::set<std::string>{"LOGIN", "CLIST", "FORWARD"}));
    EXPECT_FALSE(old.closed_one());
    EXPECT_EQ(tool.stop(), 0);
    EXPECT_EQ(mesh.daemon(0).stop(), 0);
}

}  // namespace
