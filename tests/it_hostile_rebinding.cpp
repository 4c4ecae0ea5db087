// it_hostile_rebinding.cpp: a page on a name its author points at the
// daemon's address (DNS rebinding) sends the daemon its own name in Host and
// its own origin in Origin, which then match as the page's own would. With
// weborigins empty the daemon answers only a Host that names it: localhost,
// the machine's host name, the address the browser connected to, or one of
// webhosts. Any other gets 421 and one line, on the page and on the socket.
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "it_hostile.h"
#include "it_lines.h"
#include "ws_client.h"

namespace {

/** The machine's host name, as the daemon finds it. */
std::string host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, HOST_NAME_MAX) != 0) return "";
    return name;
}

/** A WebSocket upgrade on /chat, with host as Host and as the origin's
 *  host: what a browser sends for a page it loaded from that host. */
std::string upgrade(const std::string &host) {
    return "GET /chat HTTP/1.1\r\nHost: " + host +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
           "Origin: http://" +
           host + "\r\n\r\n";
}

/** The page itself, asked for under host. */
std::string page(const std::string &host) { return "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n"; }

struct Case {
    const char *what;
    std::string conf;     // webhosts and weborigins lines
    std::string request;  // what the browser sends
    int status;           // what it gets
};

/** The longest wait for an answer, in ms: a refusal closes at once, an
 *  upgrade stays open and is read for this long. */
constexpr int ANSWER_WAIT_MS = 2000;
constexpr int UPGRADE_WAIT_MS = 300;

TEST(HostileRebinding, OnlyAHostThatNamesTheDaemonIsAnswered) {
    const int port = qbt::free_port();
    const std::string p = ":" + std::to_string(port);
    const std::string webhosts = "webhosts \"chat.example, [2001:db8::7] ,192.0.2.9\"\n";
    const std::string evil = "evil.example" + p;
    const std::vector<Case> cases = {
        {"a rebound name on the socket", "", upgrade(evil), 421},
        {"a rebound name for the page", "", page(evil), 421},
        {"a rebound name without a port", "", upgrade("evil.example"), 421},
        {"a name that begins like localhost", "", upgrade("localhost.evil.example" + p), 421},
        {"another address", "", upgrade("192.0.2.1" + p), 421},
        {"the address connected to", "", upgrade("127.0.0.1" + p), 101},
        {"localhost", "", upgrade("localhost" + p), 101},
        {"localhost in capitals, with the final dot", "", upgrade("LocalHost." + p), 101},
        {"the host name", "", upgrade(host_name() + p), 101},
        {"the page under the host name", "", page(host_name() + p), 200},
        {"a name in webhosts", webhosts, upgrade("Chat.Example" + p), 101},
        {"an IPv6 address in webhosts", webhosts, upgrade("[2001:DB8:0::7]" + p), 101},
        {"an IPv4 address in webhosts", webhosts, upgrade("192.0.2.9"), 101},
        {"a name in webhosts, longer", webhosts, upgrade("chat.example.evil" + p), 421},
        {"localhost beside webhosts", webhosts, upgrade("localhost" + p), 101},
        {"with weborigins the origins decide", "weborigins http://" + evil + "\n", upgrade(evil),
         101},
    };
    std::unique_ptr<qbt::Daemon> d;
    std::string conf;
    int refused = 0;
    for (const Case &c : cases) {
        if (!d || c.conf != conf) {
            if (d) {
                EXPECT_EQ(d->log_count("refused (421)"), refused);
                EXPECT_EQ(d->stop(), 0);
            }
            conf = c.conf;
            refused = 0;
            d = std::make_unique<qbt::Daemon>();
            d->write_conf(d->default_conf("webport " + std::to_string(port) + "\n" + conf));
            ASSERT_TRUE(d->start()) << d->log();
            ASSERT_TRUE(d->wait_log("Listening for web browsers: 0.0.0.0" + p));
        }
        const size_t from = d->log().size();
        qbt::HttpAnswer a =
            qbt::http_request(port, c.request, c.status == 101 ? UPGRADE_WAIT_MS : ANSWER_WAIT_MS);
        EXPECT_EQ(a.status, c.status) << c.what << "\n" << a.head;
        if (c.status != 421) continue;
        refused++;
        EXPECT_NE(a.head.find("HTTP/1.1 421 Misdirected Request\r\n"), std::string::npos) << c.what;
        std::string host = c.request.substr(c.request.find("Host: ") + 6);
        host = host.substr(0, host.find("\r\n"));
        std::string target = c.request.compare(0, 9, "GET /chat") == 0 ? "GET /chat" : "GET /";
        EXPECT_TRUE(d->wait_log(
            "refused (421): Host '" + host + "' does not name this daemon in " + target + "\n",
            ANSWER_WAIT_MS, from))
            << c.what << "\n"
            << d->log().substr(from);
    }
    EXPECT_EQ(d->log_count("refused (421)"), refused);
    EXPECT_EQ(d->stop(), 0);
}

}  // namespace
