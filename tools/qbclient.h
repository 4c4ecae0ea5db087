// qbclient.h: the client side of the wire protocol, shared by quelbyctl, the
// tests and the benchmarks: frame building, frame cutting and TCP helpers.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qb {

/** A frame: the decimal length of body, one NUL, then body. */
std::string frame(const std::string &body);
/** A user frame: FROM, CMD, TO, text. */
std::string user_frame(const std::string &from, const std::string &to, const std::string &text,
                       const std::string &cmd = "FORWARD");
/** A server frame: SERVER, TIME, CMD, payload. */
std::string server_frame(const std::string &server, const std::string &time,
                         const std::string &cmd, const std::string &payload);
/** The delivery frame a user receives for text. */
std::string delivery_frame(const std::string &text);
/** A 17-digit UTC time stamp of now. */
std::string timestamp();

/** Splits a frame body into n-1 NUL-ended fields and the rest; nullopt when
 *  a field has no NUL. */
std::optional<std::vector<std::string>> split_body(const std::string &body, int n);

/** Cuts whole frames out of a byte stream. */
class FrameReader {
public:
    void feed(const char *data, size_t n) { buf_.append(data, n); }
    /** Takes the next whole frame (length text, NUL and body) into out.
     *  Returns 1 for a frame, 0 when more bytes are needed, -1 for a stream
     *  that cannot be a frame stream. */
    int next(std::string &out);
    size_t pending() const { return buf_.size(); }

private:
    std::string buf_;
};

/** The body of a whole frame (what follows the length NUL). */
std::string frame_body(const std::string &whole);

/** The system's description of an error number (thread-safe). */
std::string error_text(int err);

/** Connects to host:port over TCP; -1 with err filled on failure. */
int connect_tcp(const std::string &host, int port, std::string *err);
/** Writes all of data; false on failure. */
bool send_all(int fd, const std::string &data);

/** One connection to a daemon port. */
class Conn {
public:
    Conn() = default;
    explicit Conn(int fd) : fd_(fd) {}
    ~Conn();
    Conn(Conn &&o) noexcept : fd_(o.fd_), reader_(std::move(o.reader_)) { o.fd_ = -1; }
    Conn &operator=(Conn &&o) noexcept;
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;

    bool open(const std::string &host, int port, std::string *err = nullptr);
    int fd() const { return fd_; }
    bool ok() const { return fd_ != -1; }
    void close();
    bool send(const std::string &data) { return fd_ != -1 && send_all(fd_, data); }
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
};

}  // namespace qb
