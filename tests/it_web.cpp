// The web port as browsers meet it: the page's files, refusals with their
// status and one line, the limits of a request head, and the WebSocket on
// /chat, through which a browser is a user like any other (named and
// broadcast delivery with plain users, CLIST, KICK, the ban list, the send
// queue bound); the same over https and wss on the TLS web port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "it_lines.h"
#include "it_tls.h"
#include "query_reply.h"
#include "ws_client.h"

namespace {

using qbt::Daemon;
using qbt::HttpAnswer;
using qbt::wait_line;
using qbt::WsClient;

/** A daemon with a web port. */
struct WebDaemon {
    Daemon d;
    int webport = qbt::free_port();
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(webport); }
    bool start(const std::string &extra = "") {
        d.write_conf(d.default_conf("webport " + std::to_string(webport) + "\n" + extra));
        return d.start() &&
               d.wait_log("Listening for web browsers: 0.0.0.0:" + std::to_string(webport));
    }
    WsClient ws(const std::string &name) {
        WsClient c;
        std::string err;
        EXPECT_TRUE(c.open(webport, origin(), &err)) << err;
        EXPECT_TRUE(qbt::ws_sign_on(c, name)) << name;
        return c;
    }
};

std::string header_of(const HttpAnswer &a, const std::string &name) {
    size_t at = a.head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return a.head.substr(at, a.head.find("\r\n", at) - at);
}

TEST(Web, ServesThePageAndRefusesOtherRequests) {
    WebDaemon w;
    ASSERT_TRUE(w.start()) << w.d.log();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(w.webport) + "\r\n";
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    struct Case {
        const char *what;
        std::string request;
        int status;
        std::string type;  // Content-Type of a 200, or a line of a refusal
    };
    const std::vector<Case> cases = {
        {"the page", "GET / HTTP/1.1\r\n" + host + "\r\n", 200, "text/html; charset=utf-8"},
        {"the page with a query", "GET /?x=1 HTTP/1.1\r\n" + host + "\r\n", 200,
         "text/html; charset=utf-8"},
        {"the script", "GET /chat.js HTTP/1.1\r\n" + host + "\r\n", 200,
         "text/javascript; charset=utf-8"},
        {"the style sheet", "GET /chat.css HTTP/1.0\r\n\r\n", 200, "text/css; charset=utf-8"},
        {"a head only", "HEAD /chat.css HTTP/1.1\r\n" + host + "\r\n", 200,
         "text/css; charset=utf-8"},
        {"another path", "GET /etc/passwd HTTP/1.1\r\n" + host + "\r\n", 404,
         "404 for GET /etc/passwd"},
        {"a path outside", "GET /../quelbysrv.conf HTTP/1.1\r\n" + host + "\r\n", 404,
         "404 for GET /../quelbysrv.conf"},
        {"another method", "POST / HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 405,
         "405 for POST /"},
        {"a method on the socket path", "PUT /chat HTTP/1.1\r\n" + host + "\r\n", 405,
         "405 for PUT /chat"},
        {"no request line", "hello\r\n\r\n", 400, "400 for bad request line 'hello'"},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", 400, "400 for no single Host field"},
        {"a broken field", "GET / HTTP/1.1\r\n" + host + "no colon\r\n\r\n", 400,
         "400 for bad header field 'no colon'"},
        {"a folded field", "GET / HTTP/1.1\r\n" + host + "X: a\r\n b\r\n\r\n", 400,
         "400 for bad header field ' b'"},
        {"the socket without upgrade", "GET /chat HTTP/1.1\r\n" + host + "\r\n", 426,
         "426 for no WebSocket upgrade in GET /chat"},
        {"an old version",
         "GET /chat HTTP/1.1\r\n" + host + upgrade + key + "Sec-WebSocket-Version: 8\r\n\r\n", 426,
         "426 for WebSocket version other than 13 in GET /chat"},
        {"a bad key",
         "GET /chat HTTP/1.1\r\n" + host + upgrade +
             "Sec-WebSocket-Key: short\r\nSec-WebSocket-Version: 13\r\n\r\n",
         400, "400 for bad Sec-WebSocket-Key in GET /chat"},
        {"another origin",
         "GET /chat HTTP/1.1\r\n" + host + upgrade + key +
             "Sec-WebSocket-Version: 13\r\nOrigin: http://evil.example\r\n\r\n",
         403, "403 for origin 'http://evil.example' not allowed for GET /chat"},
    };
    for (const Case &c : cases) {
        HttpAnswer a = qbt::http_request(w.webport, c.request);
        EXPECT_EQ(a.status, c.status) << c.what << "\n" << a.head;
        EXPECT_TRUE(a.closed) << c.what;
        EXPECT_EQ(header_of(a, "Connection"), "close") << c.what;
        if (c.status == 200) {
            EXPECT_EQ(header_of(a, "Content-Type"), c.type) << c.what;
            EXPECT_EQ(header_of(a, "X-Content-Type-Options"), "nosniff") << c.what;
            EXPECT_NE(header_of(a, "Content-Security-Policy").find("default-src 'none'"),
                      std::string::npos)
                << c.what;
            bool head_only = c.request.compare(0, 4, "HEAD") == 0;
            EXPECT_EQ(std::to_string(a.body.size()),
                      head_only ? std::to_string(0) : header_of(a, "Content-Length"))
                << c.what;
        } else {
            std::string line = "ERROR: Web request from 127.0.0.1:";
            std::vector<std::string> lines = qbt::log_lines(w.d);
            int found = 0;
            std::string want = std::string(" refused (") + std::to_string(c.status) +
                               "): " + c.type.substr(c.type.find(" for ") + 5);
            for (int waited = 0; waited < 5000 && !found; waited += 20) {
                for (const std::string &l : qbt::log_lines(w.d))
                    found += l.compare(0, line.size(), line) == 0 && l.size() >= want.size() &&
                             l.compare(l.size() - want.size(), want.size(), want) == 0;
                if (!found) usleep(20 * 1000);
            }
            EXPECT_EQ(found, 1) << c.what << ": " << want << "\n" << w.d.log();
        }
    }
    // The page holds the form and loads its files from this port alone.
    HttpAnswer page = qbt::http_get(w.webport, "/");
    EXPECT_NE(page.body.find("<script src=\"/chat.js\""), std::string::npos);
    EXPECT_EQ(page.body.find("http"), std::string::npos) << "nothing from elsewhere";
    EXPECT_NE(wait_line(w.d, "INFO: Close unidentified connection (reason: web page served)"), -1);
    EXPECT_EQ(w.d.stop(), 0);
}

TEST(Web, HeadOverTheLimitOrTooSlowIsRefusedWithOneLine) {
    WebDaemon w;
    ASSERT_TRUE(w.start()) << w.d.log();
    // A head of 9000 bytes without its end: 400 at once.
    HttpAnswer big =
        qbt::http_request(w.webport, "GET / HTTP/1.1\r\nX-Pad: " + std::string(9000, 'a'));
    EXPECT_EQ(big.status, 400) << big.head;
    EXPECT_TRUE(big.closed);
    // A head that stops half way: 408 after the limit.
    HttpAnswer slow = qbt::http_request(w.webport, "GET / HTTP/1.1\r\nHost: x\r\n", 15000);
    EXPECT_EQ(slow.status, 408) << slow.head;
    EXPECT_TRUE(slow.closed);
    std::vector<std::string> lines = qbt::log_lines(w.d);
    int over = 0, timeout = 0;
    for (const std::string &l : lines) {
        over += l.find("refused (400): request head over 8192 bytes") != std::string::npos;
        timeout +=
            l.find("refused (408): request head not complete within 10 s") != std::string::npos;
    }
    EXPECT_EQ(over, 1) << w.d.log();
    EXPECT_EQ(timeout, 1) << w.d.log();
    EXPECT_NE(wait_line(w.d, "INFO: Close unidentified connection (reason: web request timeout)"),
              -1);
    EXPECT_EQ(w.d.stop(), 0);
}

TEST(Web, BrowsersChatWithUsersLikeAnyUser) {
    WebDaemon w;
    ASSERT_TRUE(w.start("logmessages 1\n")) << w.d.log();
    WsClient wendy = w.ws("wendy");
    WsClient walt = w.ws("walt");
    qb::Conn pete = w.d.user_conn();
    qbt::sign_on(pete, "pete");
    EXPECT_NE(wait_line(w.d, "INFO: User information discovered: wendy"), -1);
    EXPECT_NE(wait_line(w.d, "INFO: User information discovered: pete"), -1);

    // Named both ways between a browser and a plain user, and browser to browser.
    ASSERT_TRUE(wendy.send_binary(qb::user_frame("wendy", "pete", "hi pete")));
    EXPECT_EQ(pete.recv_frame(5000), qb::delivery_frame("hi pete"));
    ASSERT_TRUE(pete.send(qb::user_frame("pete", "wendy", "hi wendy")));
    EXPECT_EQ(wendy.recv_message(5000), qb::delivery_frame("hi wendy"));
    ASSERT_TRUE(walt.send_binary(qb::user_frame("walt", "wendy", "<script>alert(1)</script>")));
    EXPECT_EQ(wendy.recv_message(5000), qb::delivery_frame("<script>alert(1)</script>"));
    // A broadcast reaches every user, its sender too, one message a frame;
    // a burst of frames, sent in one write, arrives as as many messages.
    std::vector<std::string> burst;
    for (int i = 0; i < 50; i++)
        burst.push_back(qb::user_frame("pete", "*", "n" + std::to_string(i)));
    std::string joined;
    for (const std::string &f : burst) joined += f;
    ASSERT_TRUE(pete.send(joined));
    for (int i = 0; i < 50; i++) {
        EXPECT_EQ(wendy.recv_message(5000), qb::delivery_frame("n" + std::to_string(i)));
        EXPECT_EQ(walt.recv_message(5000), qb::delivery_frame("n" + std::to_string(i)));
        EXPECT_EQ(pete.recv_frame(5000), qb::delivery_frame("n" + std::to_string(i)));
    }
    // The largest frame passes; a ping is answered.
    // Two more digits in the length text than the empty frame's.
    std::string big(8192 - qb::user_frame("walt", "*", "").size() - 2, 'b');
    ASSERT_EQ(qb::user_frame("walt", "*", big).size(), 8192u);
    ASSERT_TRUE(walt.send_binary(qb::user_frame("walt", "*", big)));
    EXPECT_EQ(wendy.recv_message(5000), qb::delivery_frame(big));
    ASSERT_TRUE(walt.send_ping("p"));
    EXPECT_EQ(walt.recv_message(5000), qb::delivery_frame(big));
    std::vector<std::string> none;
    for (int i = 0; i < 100 && walt.pongs() == 0; i++) walt.poll_messages(none, 50);
    EXPECT_EQ(walt.pongs(), 1);
    EXPECT_TRUE(none.empty());
    EXPECT_NE(wait_line(w.d, "INFO: wendy -> pete (recv: 29, message: 7)"), -1);

    // CLIST lists the browsers with their address; KICK closes one, and the
    // browser hears why in the close frame.
    qb::Conn admin = w.d.login();
    std::string list = qbq::ask(w.d, admin, "CLIST");
    EXPECT_NE(list.find("wendy 127.0.0.1 0\n"), std::string::npos) << list;
    EXPECT_NE(list.find("walt 127.0.0.1 0\n"), std::string::npos) << list;
    admin.send(qbq::query("KICK", "wendy"));
    int code = 0;
    std::string reason;
    EXPECT_TRUE(wendy.wait_closed(5000, &code, &reason));
    EXPECT_EQ(code, 1008);
    EXPECT_EQ(reason, "kicked");
    EXPECT_NE(wait_line(w.d, "INFO: Close connection for wendy (reason: kicked)"), -1);
    // A browser that closes: the peer's own close.
    walt.close();
    EXPECT_NE(wait_line(w.d, "INFO: Close connection for walt (reason: no data)"), -1);
    EXPECT_EQ(w.d.stop(), 0);
}

TEST(Web, MessagesThatAreNotOneFrameCloseTheSocketWithOneLine) {
    WebDaemon w;
    ASSERT_TRUE(w.start()) << w.d.log();
    const std::string frame = qb::user_frame("x", "x", "");
    struct Case {
        const char *what;
        int kind;  // 0 binary, 1 text, 2 raw bytes
        std::string payload;
        std::string line;
        int code;
    };
    const std::vector<Case> cases = {
        {"two frames", 0, frame + frame,
         "ERROR: WebSocket message of " + std::to_string(2 * frame.size()) +
             " bytes does not hold exactly one frame",
         1007},
        {"half a frame", 0, frame.substr(0, 10),
         "ERROR: WebSocket message of 10 bytes does not hold exactly one frame", 1007},
        {"no frame", 0, "", "ERROR: WebSocket message of 0 bytes does not hold exactly one frame",
         1007},
        {"a text message", 1, frame,
         "ERROR: WebSocket text message refused: frames travel in binary messages", 1003},
        {"over the largest frame", 0, qb::user_frame("x", "*", std::string(9000, 'x')),
         "ERROR: WebSocket message over 8192 bytes. Discarding", 1009},
        // An unmasked frame from a client breaks the protocol.
        {"unmasked", 2,
         std::string("\x82\x01"
                     "a",
                     3),
         "ERROR: WebSocket protocol error (close code 1002)", 1002},
    };
    for (const Case &c : cases) {
        WsClient ws;
        std::string err;
        ASSERT_TRUE(ws.open(w.webport, w.origin(), &err)) << err;
        if (c.kind == 0) ws.send_binary(c.payload);
        if (c.kind == 1) ws.send_text(c.payload);
        if (c.kind == 2) ws.send_raw(c.payload);
        int code = 0;
        EXPECT_TRUE(ws.wait_closed(5000, &code)) << c.what;
        EXPECT_EQ(code, c.code) << c.what;
        EXPECT_NE(wait_line(w.d, c.line), -1) << c.what << "\n" << w.d.log();
        EXPECT_EQ(qbt::line_count(w.d, c.line), 1) << c.what;
    }
    EXPECT_EQ(w.d.stop(), 0);
}

TEST(Web, PingsWithoutReadingThePongsCloseTheSocket) {
    WebDaemon w;
    ASSERT_TRUE(w.start()) << w.d.log();
    WsClient ws;
    std::string err;
    ASSERT_TRUE(ws.open(w.webport, w.origin(), &err)) << err;
    ASSERT_TRUE(qbt::ws_sign_on(ws, "pinger"));
    const std::string line = "ERROR: WebSocket answers not read: over 262144 bytes held. Closing";
    // Pongs of 127 bytes pile up in the daemon once the kernel's buffers on
    // both sides are full (tens of MB on loopback at most); 80 MB of pings
    // are far more than those and the bound hold.
    std::string payload(125, 'p');
    for (int i = 0; i < 600000 && (i % 1000 != 0 || qbt::line_at(w.d, line) == -1); i++)
        if (!ws.send_ping(payload)) break;
    EXPECT_NE(wait_line(w.d, line), -1) << w.d.log();
    EXPECT_NE(wait_line(w.d, "INFO: Close connection for pinger (reason: no reason)"), -1)
        << w.d.log();
    EXPECT_EQ(w.d.stop(), 0);
}

TEST(Web, BannedBrowsersSlowReadersAndOriginsLikeUsers) {
    WebDaemon w;
    qbt::write_file(w.d.ban_path(), "127.0.0.2\n");
    ASSERT_TRUE(
        w.start("maxsendqueue 65536\nweborigins https://chat.example,http://other.example\n"))
        << w.d.log();
    // The ban list is checked for a browser's address as for a user's.
    qb::Conn banned = qbt::connect_from("127.0.0.2", w.webport);
    ASSERT_TRUE(banned.ok());
    EXPECT_TRUE(banned.wait_closed(5000));
    EXPECT_NE(wait_line(w.d, "INFO: Address 127.0.0.2 is in banlist. Access Denied"), -1);

    // weborigins replaces the page's own origin.
    WsClient own;
    EXPECT_FALSE(own.open(w.webport, w.origin()));
    EXPECT_EQ(own.status(), 403);
    WsClient listed;
    std::string err;
    ASSERT_TRUE(listed.open(w.webport, "https://CHAT.example/", &err)) << err;
    ASSERT_TRUE(qbt::ws_sign_on(listed, "slow"));

    // A browser that reads nothing meets the send queue bound.
    qb::Conn pete = w.d.user_conn();
    qbt::sign_on(pete, "pete");
    std::string text(4000, 'q');
    for (int i = 0; i < 400 && qbt::overflow_line_count(w.d, "slow", 65536) == 0; i++)
        pete.send(qb::user_frame("pete", "slow", text));
    EXPECT_TRUE(qbt::wait_overflow_line(w.d, "slow", 65536)) << w.d.log();
    EXPECT_NE(wait_line(w.d, "INFO: Close connection for slow (reason: send queue overflow)"), -1);
    EXPECT_EQ(w.d.stop(), 0);
}

TEST(Web, MessagesSentAtOnceOrQueuedArriveWholeAndInOrder) {
    // Paced broadcasts reach idle browsers straight from the sender's thread;
    // a browser that pings has its pongs written by its own thread between
    // them; one that reads nothing for a while fills its socket, so that
    // messages are cut by a full socket and the rest queue behind them.
    WebDaemon w;
    // A small socket buffer on the daemon's side: the sleeper's socket is
    // full after some 100 kB.
    ASSERT_TRUE(w.start("maxsendqueue 67108864\nsendbuffer 4096\n")) << w.d.log();
    WsClient reader = w.ws("reader");
    WsClient pinger = w.ws("pinger");
    WsClient sleeper = w.ws("sleeper");
    qb::Conn pete = w.d.user_conn();
    qbt::sign_on(pete, "pete");
    EXPECT_NE(wait_line(w.d, "INFO: User information discovered: pete"), -1);

    // Texts of every length class of a frame head, far more bytes in all
    // than the sleeper's socket holds.
    const int count = 1000;
    auto text = [](int i) {
        size_t len =
            i % 5 == 0 ? static_cast<size_t>(i % 90) : 500 + static_cast<size_t>(i) * 37 % 7000;
        std::string t = "m" + std::to_string(i) + ":";
        for (size_t k = 0; t.size() < len; k++) t += static_cast<char>('a' + (i + k) % 26);
        return t;
    };
    std::vector<std::string> got_reader, got_pinger, got_sleeper;
    int pings = 0;
    for (int i = 0; i < count; i++) {
        ASSERT_TRUE(pete.send(qb::user_frame("pete", "*", text(i))));
        if (i % 10 == 0 && pinger.send_ping("p" + std::to_string(i))) pings++;
        reader.poll_messages(got_reader, 0);
        pinger.poll_messages(got_pinger, 0);
        // One frame at a time, as a person types: each is a turn of its own.
        std::this_thread::sleep_for(std::chrono::microseconds(1000));
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (WsClient *c : {&reader, &pinger, &sleeper}) {
        std::vector<std::string> &got = c == &reader   ? got_reader
                                        : c == &pinger ? got_pinger
                                                       : got_sleeper;
        while (got.size() < static_cast<size_t>(count) &&
               std::chrono::steady_clock::now() < deadline)
            if (!c->poll_messages(got, 100)) break;
    }
    for (int i = 0; i < 100 && pinger.pongs() < pings; i++) pinger.poll_messages(got_pinger, 50);
    EXPECT_EQ(pinger.pongs(), pings);
    for (const std::vector<std::string> *got : {&got_reader, &got_pinger, &got_sleeper}) {
        ASSERT_EQ(got->size(), static_cast<size_t>(count))
            << got_reader.size() << " " << got_pinger.size() << " " << got_sleeper.size();
        for (int i = 0; i < count; i++)
            ASSERT_EQ((*got)[static_cast<size_t>(i)], qb::delivery_frame(text(i)))
                << "message " << i;
    }
    EXPECT_EQ(qbt::line_count(w.d, "ERROR"), 0) << w.d.log();
    EXPECT_EQ(w.d.stop(), 0);
}

/** A browser on a raw socket whose receive buffer is set before it
 *  connects, so that the window it offers stays tiny: the daemon can then
 *  write only part of a large message before the socket is full. */
struct TinyWindowBrowser {
    /** Receive buffer asked for, in bytes: below the least the kernel
     *  grants, so that the socket gets that least (a few kB). */
    static constexpr int RCVBUF_BYTES = 1024;
    /** The largest payload of a frame with a one-byte length. */
    static constexpr size_t SHORT_LENGTH_MAX = 125;
    /** Bytes one read takes. */
    static constexpr size_t READ_CHUNK = 65536;
    int fd = -1;
    std::string in;  // bytes read and not yet split into frames
    ~TinyWindowBrowser() {
        if (fd != -1) ::close(fd);
    }
    bool open(int port, const std::string &origin, const std::string &name) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd == -1) return false;
        int rcv = RCVBUF_BYTES;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv) != 0) return false;
        struct sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) return false;
        std::string req = "GET /chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\nOrigin: " +
                          origin + "\r\n\r\n";
        if (!write_all(req)) return false;
        size_t end = std::string::npos;
        for (int i = 0; i < 100 && (end = in.find("\r\n\r\n")) == std::string::npos; i++)
            if (!read_some(100)) return false;
        if (end == std::string::npos || in.compare(0, 12, "HTTP/1.1 101") != 0) return false;
        in.erase(0, end + 4);
        // Sign on with an empty text to its own name, as the page does.
        std::string payload = qb::user_frame(name, name, "");
        if (payload.size() > SHORT_LENGTH_MAX) return false;
        std::string frame = {static_cast<char>(0x82), static_cast<char>(0x80 | payload.size())};
        const char mask[4] = {0x11, 0x22, 0x33, 0x44};
        frame.append(mask, 4);
        for (size_t k = 0; k < payload.size(); k++)
            frame += static_cast<char>(payload[k] ^ mask[k % 4]);
        if (!write_all(frame)) return false;
        std::vector<std::string> got;
        for (int i = 0; i < 50 && got.empty(); i++)
            if (!read_some(100) || !take_messages(got)) return false;
        return got.size() == 1 && got[0] == qb::delivery_frame("");
    }
    bool write_all(const std::string &bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t r = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (r <= 0) return false;
            off += static_cast<size_t>(r);
        }
        return true;
    }
    /** Reads up to max bytes once within timeout_ms; false once closed. */
    bool read_some(int timeout_ms, size_t max = READ_CHUNK) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return true;
        std::string buf(std::min(max, READ_CHUNK), '\0');
        ssize_t r = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (r == 0) return false;
        if (r > 0) in.append(buf.data(), static_cast<size_t>(r));
        return true;
    }
    /** Splits whole unmasked final binary frames off the input; false on
     *  any other frame, which the daemon never sends here. */
    bool take_messages(std::vector<std::string> &out) {
        for (;;) {
            if (in.size() < 2) return true;
            auto byte = [this](size_t k) { return static_cast<unsigned char>(in[k]); };
            if (byte(0) != 0x82 || (byte(1) & 0x80) != 0) return false;
            size_t len = byte(1) & 0x7f, head = 2;
            if (len == 126) {
                if (in.size() < 4) return true;
                len = static_cast<size_t>(byte(2)) << 8 | byte(3);
                head = 4;
            } else if (len == 127) {
                if (in.size() < 10) return true;
                len = 0;
                for (size_t k = 2; k < 10; k++) len = len << 8 | byte(k);
                head = 10;
            }
            if (in.size() < head + len) return true;
            out.push_back(in.substr(head, len));
            in.erase(0, head + len);
        }
    }
};

TEST(Web, MessagesCutByAFullSocketArriveWholeAndInOrder) {
    // Paced broadcasts go straight from the sender's thread to a browser
    // whose tiny window the daemon fills before a message is out: the
    // socket cuts them, the browser's own thread sends their rest before
    // any other byte, and the next goes straight again once the session
    // stands between messages. Every message must arrive whole, in order,
    // byte for byte.
    WebDaemon w;
    ASSERT_TRUE(w.start("sendbuffer 1024\n")) << w.d.log();
    TinyWindowBrowser tiny;
    ASSERT_TRUE(tiny.open(w.webport, w.origin(), "tiny")) << w.d.log();
    qb::Conn pete = w.d.user_conn();
    qbt::sign_on(pete, "pete");
    EXPECT_NE(wait_line(w.d, "INFO: User information discovered: pete"), -1);

    // Texts of 1 to 4 kB: most are more than the window and the daemon's
    // smallest socket buffer hold together, yet each frame of the sender
    // comes in one read, so that its turns stay quiet and may send straight.
    const int count = 300;
    auto text = [](int i) {
        size_t len = 1000 + static_cast<size_t>(i) * 131 % 2900;
        std::string t = "m" + std::to_string(i) + ":";
        for (size_t k = 0; t.size() < len; k++) t += static_cast<char>('a' + (i + k) % 26);
        return t;
    };
    std::vector<std::string> got;
    for (int i = 0; i < count; i++) {
        ASSERT_TRUE(pete.send(qb::user_frame("pete", "*", text(i))));
        if (i < count / 2) {
            // The browser takes each message before the next is sent, so
            // that its socket is empty and its session between messages
            // again: each goes straight, and most are cut.
            for (int k = 0; k < 200 && got.size() <= static_cast<size_t>(i); k++) {
                ASSERT_TRUE(tiny.read_some(50));
                ASSERT_TRUE(tiny.take_messages(got)) << "message " << got.size() << " garbled";
            }
        } else {
            // Then it reads only what is there while the next ones come, so
            // that they meet the rest of a cut message still on its way.
            ASSERT_TRUE(tiny.read_some(0));
            ASSERT_TRUE(tiny.take_messages(got)) << "message " << got.size() << " garbled";
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got.size() < static_cast<size_t>(count) && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(tiny.take_messages(got)) << "message " << got.size() << " garbled";
        if (got.size() < static_cast<size_t>(count)) {
            ASSERT_TRUE(tiny.read_some(100));
        }
    }
    ASSERT_TRUE(tiny.take_messages(got));
    ASSERT_EQ(got.size(), static_cast<size_t>(count)) << w.d.log();
    EXPECT_TRUE(tiny.in.empty());
    for (int i = 0; i < count; i++)
        ASSERT_EQ(got[static_cast<size_t>(i)], qb::delivery_frame(text(i))) << "message " << i;
    EXPECT_EQ(qbt::line_count(w.d, "ERROR"), 0) << w.d.log();
    EXPECT_EQ(w.d.stop(), 0);
}

TEST(Web, TlsWebPortServesHttpsAndWss) {
    qbt::TlsDaemon t;
    int tlswebport = qbt::free_port();
    ASSERT_TRUE(t.start("tlswebport " + std::to_string(tlswebport) + "\n")) << t.d.log();
    ASSERT_TRUE(
        t.d.wait_log("Listening for web browsers over TLS: 0.0.0.0:" + std::to_string(tlswebport)));
    qb::TlsConfig cfg = t.client();
    cfg.servername = "localhost";
    HttpAnswer page = qbt::http_get(tlswebport, "/", &cfg);
    EXPECT_EQ(page.status, 200) << page.head;
    EXPECT_NE(page.body.find("<script src=\"/chat.js\""), std::string::npos);

    // The page's own origin is https here.
    WsClient plainorigin;
    EXPECT_FALSE(plainorigin.open(tlswebport, "http://127.0.0.1:" + std::to_string(tlswebport),
                                  nullptr, &cfg));
    EXPECT_EQ(plainorigin.status(), 403);
    WsClient tess;
    std::string err;
    ASSERT_TRUE(
        tess.open(tlswebport, "https://127.0.0.1:" + std::to_string(tlswebport), &err, &cfg))
        << err;
    ASSERT_TRUE(qbt::ws_sign_on(tess, "tess"));
    qb::Conn pete = t.d.user_conn();
    qbt::sign_on(pete, "pete");
    std::string big(8000, 'z');
    ASSERT_TRUE(pete.send(qb::user_frame("pete", "*", big)));
    EXPECT_EQ(tess.recv_message(5000), qb::delivery_frame(big));
    ASSERT_TRUE(tess.send_binary(qb::user_frame("tess", "pete", "over wss")));
    EXPECT_EQ(pete.recv_frame(5000), qb::delivery_frame(big));
    EXPECT_EQ(pete.recv_frame(5000), qb::delivery_frame("over wss"));
    EXPECT_EQ(t.d.stop(), 0);
}

}  // namespace
