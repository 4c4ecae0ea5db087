// qbclient.cpp: the client side of the wire protocol.
#include "qbclient.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace qb {

namespace {

/** Digits a length text may have before the stream is judged broken. */
constexpr size_t MAX_LENGTH_DIGITS = 11;
/** Receive chunk in bytes. */
constexpr size_t RECV_CHUNK = 65536;

std::string nul_join(std::initializer_list<const std::string *> fields, const std::string &last) {
    std::string body;
    for (const std::string *f : fields) {
        body += *f;
        body += '\0';
    }
    body += last;
    return body;
}

}  // namespace

std::string frame(const std::string &body) {
    std::string out = std::to_string(body.size());
    out += '\0';
    out += body;
    return out;
}

std::string user_frame(const std::string &from, const std::string &to, const std::string &text,
                       const std::string &cmd) {
    return frame(nul_join({&from, &cmd, &to}, text));
}

std::string server_frame(const std::string &server, const std::string &time,
                         const std::string &cmd, const std::string &payload) {
    return frame(nul_join({&server, &time, &cmd}, payload));
}

std::string delivery_frame(const std::string &text) {
    static const std::string word = "FORWARD";
    return frame(nul_join({&word}, text));
}

std::string timestamp() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    time_t secs = tv.tv_sec;
    gmtime_r(&secs, &tm);
    char buf[96];
    snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%03ld", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(tv.tv_usec / 1000));
    return std::string(buf, 17);
}

std::optional<std::vector<std::string>> split_body(const std::string &body, int n) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (int i = 0; i < n - 1; i++) {
        size_t nul = body.find('\0', pos);
        if (nul == std::string::npos) return std::nullopt;
        out.push_back(body.substr(pos, nul - pos));
        pos = nul + 1;
    }
    out.push_back(body.substr(pos));
    return out;
}

std::string frame_body(const std::string &whole) {
    size_t nul = whole.find('\0');
    return nul == std::string::npos ? std::string() : whole.substr(nul + 1);
}

int FrameReader::next(std::string &out) {
    size_t nul = buf_.find('\0');
    if (nul == std::string::npos) return buf_.size() > MAX_LENGTH_DIGITS ? -1 : 0;
    if (nul == 0 || nul > MAX_LENGTH_DIGITS) return -1;
    unsigned long long len = 0;
    for (size_t i = 0; i < nul; i++) {
        if (buf_[i] < '0' || buf_[i] > '9') return -1;
        len = len * 10 + static_cast<unsigned>(buf_[i] - '0');
    }
    size_t total = nul + 1 + len;
    if (buf_.size() < total) return 0;
    out.assign(buf_, 0, total);
    buf_.erase(0, total);
    return 1;
}

std::string error_text(int err) {
    char buf[256];
    // The GNU form returns a pointer that may or may not be buf.
    return strerror_r(err, buf, sizeof buf);
}

int connect_tcp(const std::string &host, int port, std::string *err) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    std::string service = std::to_string(port);
    int g = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (g != 0) {
        if (err) *err = "cannot resolve " + host + ": " + gai_strerror(g);
        return -1;
    }
    int fd = -1;
    std::string why;
    for (struct addrinfo *a = res; a; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd == -1) continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        why = error_text(errno);
        ::close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    if (fd == -1 && err) *err = "cannot connect to " + host + ":" + service + ": " + why;
    return fd;
}

bool send_all(int fd, const std::string &data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t r = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<size_t>(r);
    }
    return true;
}

Conn::~Conn() { close(); }

Conn &Conn::operator=(Conn &&o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.fd_;
        closed_ = o.closed_;
        reader_ = std::move(o.reader_);
        o.fd_ = -1;
    }
    return *this;
}

bool Conn::open(const std::string &host, int port, std::string *err) {
    close();
    closed_ = false;
    reader_ = FrameReader();
    fd_ = connect_tcp(host, port, err);
    return fd_ != -1;
}

void Conn::close() {
    if (fd_ != -1) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::optional<std::string> Conn::recv_frame(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        std::string out;
        int r = reader_.next(out);
        if (r == 1) return out;
        if (r == -1 || fd_ == -1 || closed_) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left < 0) return std::nullopt;
        struct pollfd p = {fd_, POLLIN, 0};
        int pr = poll(&p, 1, static_cast<int>(left));
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) return std::nullopt;
        char buf[RECV_CHUNK];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            closed_ = true;
            continue;
        }
        reader_.feed(buf, static_cast<size_t>(n));
    }
}

bool Conn::wait_closed(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!closed_ && fd_ != -1) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left < 0) return false;
        struct pollfd p = {fd_, POLLIN, 0};
        int pr = poll(&p, 1, static_cast<int>(left));
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) return false;
        char buf[RECV_CHUNK];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) closed_ = true;
    }
    return closed_;
}

}  // namespace qb
