// qbclient.h: the client side of the wire protocol, shared by quelbyctl, the
// tests and the benchmarks: frame building, frame cutting, TCP helpers and
// the client side of TLS.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct ssl_st;

namespace qb {

/** A frame: the decimal length of body, one NUL, then body. */
std::string frame(const std::string &body);
/** A user frame: FROM, CMD, TO, text. */
std::string user_frame(const std::string &from, const std::string &to, const std::string &text,
                       const std::string &cmd = "FORWARD");
/** A server frame: SERVER, TIME, CMD, payload. */
std::string server_frame(const std::string &server, const std::string &time, const std::string &cmd,
                         const std::string &payload);
/** The delivery frame a user receives for text. */
std::string delivery_frame(const std::string &text);
/** A 17-digit UTC time stamp of now. */
std::string timestamp();

/** The chat protocol, the daemon's own richer user protocol
 *  (doc/user-protocol.md). The first frame a chat client sends: it asks for
 *  version 1 of the protocol and claims name. */
std::string chat_hello(const std::string &name);
/** The request for the names here and their changes. */
std::string chat_who(const std::string &name);
/** A frame of the chat protocol as a client receives it: its word (MSG,
 *  NOTICE, NAMES, JOIN, LEAVE, or FORWARD for a plain delivery), its
 *  NUL-ended fields, and the text of a MSG or a FORWARD. */
struct ChatFrame {
    std::string word;
    std::vector<std::string> fields;
    std::string text;
};
/** Takes a whole frame apart; nullopt when it is not one of the above. */
std::optional<ChatFrame> parse_chat(const std::string &whole);
/** The MSG frame a chat client receives. */
std::string chat_msg_frame(const std::string &from, const std::string &origin,
                           const std::string &to, const std::string &text);
/** The NOTICE frame of code and its fields. */
std::string chat_notice_frame(const std::string &code, const std::vector<std::string> &fields);
/** A frame of word and NUL-ended fields only (NAMES, JOIN, LEAVE). */
std::string chat_fields_frame(const std::string &word, const std::vector<std::string> &fields);

/** Splits a frame body into n-1 NUL-ended fields and the rest; nullopt when
 *  a field has no NUL. */
std::optional<std::vector<std::string>> split_body(const std::string &body, int n);

/** Cuts whole frames out of a byte stream. Taken frames are passed over by
 *  an offset, and the buffer is only compacted when the taken part is at
 *  least as big as the rest, so cutting costs time in proportion to the
 *  bytes, however many frames are buffered. */
class FrameReader {
  public:
    void feed(const char *data, size_t n);
    /** Room for at least n more bytes at the end of the buffer, for a
     *  caller that reads into it directly; commit then adds what it wrote. */
    char *room(size_t n);
    void commit(size_t n);
    /** Takes the next whole frame (length text, NUL and body) into out.
     *  Returns 1 for a frame, 0 when more bytes are needed, -1 for a stream
     *  that cannot be a frame stream. */
    int next(std::string &out);
    /** Like next, without a copy: *frame points at the frame inside the
     *  buffer, valid until the next feed, room or clear. A frame longer than
     *  max_frame bytes counts as a broken stream (-1). */
    int next_view(const char **frame, size_t *size, size_t max_frame = SIZE_MAX);
    /** Bytes received and not taken yet. */
    size_t pending() const { return end_ - off_; }
    void clear() { off_ = end_ = 0; }

  private:
    /** Moves the bytes not taken to the front when the taken ones are at
     *  least as many. */
    void compact();
    std::string buf_;  // storage; only [off_, end_) holds received bytes
    size_t off_ = 0;   // start of the first frame not taken yet
    size_t end_ = 0;   // end of the received bytes
};

/** The body of a whole frame (what follows the length NUL). */
std::string frame_body(const std::string &whole);

/** The system's description of an error number (thread-safe). */
std::string error_text(int err);

/** Connects to host:port over TCP; -1 with err filled on failure. */
int connect_tcp(const std::string &host, int port, std::string *err);
/** Writes all of data; false on failure. */
bool send_all(int fd, const std::string &data);

/** How a client speaks TLS to a daemon's TLS port. */
struct TlsConfig {
    bool enabled = false;    // speak TLS at all
    std::string cafile;      // CAs that may sign the daemon's certificate;
                             // empty: the system's trust store
    std::string certfile;    // client certificate (PEM chain) for mutual TLS
    std::string keyfile;     // its private key
    bool insecure = false;   // accept any certificate of the daemon
    std::string servername;  // name checked against the certificate;
                             // empty: the host connected to
};

/** How long a client handshake may take by default, in milliseconds. */
#define QB_TLS_HANDSHAKE_MS 10000

/** A client TLS session on a connected socket, for callers that run their
 *  own poll loop. The socket is made non-blocking. Results: 1 done / n > 0
 *  bytes, 0 waiting (*events holds POLLIN or POLLOUT), -1 closed (err
 *  empty) or failed (err says why). */
class TlsClient {
  public:
    TlsClient() = default;
    ~TlsClient();
    TlsClient(const TlsClient &) = delete;
    TlsClient &operator=(const TlsClient &) = delete;

    /** Makes the session; host is what the certificate must name unless
     *  cfg says otherwise. False with err. */
    bool begin(int fd, const TlsConfig &cfg, const std::string &host, std::string *err);
    int handshake(int *events, std::string *err);
    int read(char *buf, size_t n, int *events, std::string *err);
    /** After a 0, the next call must offer at least the same bytes again. */
    int write(const char *buf, size_t n, int *events, std::string *err);
    /** True when decrypted bytes wait inside the session (a poll of the
     *  socket does not show them). */
    bool pending() const;
    /** Sends the close alert (best effort): the end of our output. */
    void close_notify();
    /** Protocol and cipher, e.g. "TLSv1.3 TLS_AES_256_GCM_SHA384". */
    std::string describe() const;

  private:
    ::ssl_st *ssl_ = nullptr;
};

/** Runs a whole client handshake on fd within timeout_ms. False with err. */
bool tls_connect(TlsClient &tls, int fd, const TlsConfig &cfg, const std::string &host,
                 int timeout_ms, std::string *err);

/** One connection to a daemon port, plain or TLS. */
class Conn {
  public:
    Conn() = default;
    explicit Conn(int fd) : fd_(fd) {}
    ~Conn();
    Conn(Conn &&o) noexcept
        : fd_(o.fd_), closed_(o.closed_), reader_(std::move(o.reader_)), tls_(std::move(o.tls_)) {
        o.fd_ = -1;
    }
    Conn &operator=(Conn &&o) noexcept;
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;

    /** Connects, and with tls enabled runs the handshake. */
    bool open(const std::string &host, int port, std::string *err = nullptr,
              const TlsConfig *tls = nullptr);
    /** Makes a TLS session on the open connection without running its
     *  handshake, for a caller that steps tls()->handshake in its own poll
     *  loop. False with err. */
    bool begin_tls(const TlsConfig &cfg, const std::string &host, std::string *err);
    /** Runs a TLS handshake on the open connection. False with err. */
    bool start_tls(const TlsConfig &cfg, const std::string &host, std::string *err,
                   int timeout_ms = QB_TLS_HANDSHAKE_MS);
    bool is_tls() const { return tls_ != nullptr; }
    TlsClient *tls() { return tls_.get(); }
    int fd() const { return fd_; }
    bool ok() const { return fd_ != -1; }
    void close();
    bool send(const std::string &data);
    /** One read of what is there, as recv(2) reports it: n > 0 bytes, 0 the
     *  peer closed, -1 with errno (EAGAIN: nothing yet). */
    ssize_t read_some(char *buf, size_t n);
    /** True when read_some has bytes without waiting for the socket. */
    bool pending() const { return tls_ && tls_->pending(); }
    /** Ends our output: the close alert under TLS, then a TCP half-close. */
    void shutdown_write();
    /** Waits up to timeout_ms for the next whole frame; nullopt on timeout,
     *  close or a broken stream (closed() then tells which). */
    std::optional<std::string> recv_frame(int timeout_ms);
    /** True once the peer closed the connection. */
    bool closed() const { return closed_; }
    /** Waits up to timeout_ms for the peer to close; true if it did. Frames
     *  that arrive meanwhile are dropped. */
    bool wait_closed(int timeout_ms);

  private:
    int fd_ = -1;
    bool closed_ = false;
    FrameReader reader_;
    std::unique_ptr<TlsClient> tls_;
};

}  // namespace qb
