// ws_client.h: a WebSocket client for the tests and the benchmark, on the
// framing library the daemon uses and qb::Conn underneath (plain or TLS):
// the upgrade request, binary and text messages, pings, and the close.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qbclient.h"

namespace qbt {

/** What an HTTP request got back: the status, the head and the body. */
struct HttpAnswer {
    int status = 0;    // 0 when no status line came
    std::string head;  // status line and header fields
    std::string body;
    bool closed = false;  // the daemon closed the connection afterwards
};

/** Sends raw request bytes to a web port and reads the answer until the
 *  daemon closes (or timeout_ms passes). */
HttpAnswer http_request(int port, const std::string &request, int timeout_ms = 5000,
                        const qb::TlsConfig *tls = nullptr);
/** A GET of path with a Host of 127.0.0.1:port. */
HttpAnswer http_get(int port, const std::string &path, const qb::TlsConfig *tls = nullptr);

struct WsSession;

class WsClient {
  public:
    WsClient();
    ~WsClient();
    WsClient(WsClient &&) noexcept;
    WsClient &operator=(WsClient &&) noexcept;
    WsClient(const WsClient &) = delete;
    WsClient &operator=(const WsClient &) = delete;

    /** Connects and upgrades on path with the Origin given (none when
     *  empty); false with *err, and the answer's status in status(). */
    bool open(int port, const std::string &origin, std::string *err = nullptr,
              const qb::TlsConfig *tls = nullptr, const std::string &path = "/chat");
    int status() const { return status_; }
    bool ok() const;
    int fd() const;

    bool send_binary(const std::string &payload);
    bool send_text(const std::string &payload);
    /** Queues several binary messages and writes them in one go. */
    bool send_binaries(const std::vector<std::string> &payloads);
    /** Raw bytes behind the library's back (a broken frame). */
    bool send_raw(const std::string &bytes);
    bool send_ping(const std::string &payload);

    /** Waits for the next binary message; nullopt on timeout or close. */
    std::optional<std::string> recv_message(int timeout_ms);
    /** Reads what is there without waiting and appends the binary messages
     *  to out; false once the connection is closed. */
    bool poll_messages(std::vector<std::string> &out, int timeout_ms);
    /** Waits until the daemon closes; true when it did. code and reason of
     *  its close frame (1006 and empty for none). */
    bool wait_closed(int timeout_ms, int *code = nullptr, std::string *reason = nullptr);
    /** Pongs received so far. */
    int pongs() const;
    /** Sends a close frame, then closes the socket. */
    void close();

  private:
    std::unique_ptr<WsSession> s_;
    int status_ = 0;
};

/** A page-like user over the WebSocket: sign-on with an empty text to its
 *  own name, swallowing the echo. */
bool ws_sign_on(WsClient &c, const std::string &name, int timeout_ms = 5000);

}  // namespace qbt
