// qbclient.cpp: the client side of the wire protocol.
#include "qbclient.h"

#include "tls_common.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

namespace qb {

namespace {

/** Digits a length text may have before the stream is judged broken. */
constexpr size_t MAX_LENGTH_DIGITS = 11;
/** Receive chunk in bytes. */
constexpr size_t RECV_CHUNK = 65536;

// Each of fields is followed by a NUL, but last is not, so last may itself contain NULs and simply
// runs to the end of the body.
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

// The length is decimal text and counts the body alone, not itself or its NUL. A 5-byte body
// "hello" gives "5", NUL, "hello": 7 bytes in all.
std::string frame(const std::string &body) {
    std::string out = std::to_string(body.size());
    out += '\0';
    out += body;
    return out;
}

// On the wire the command stands between sender and recipient, unlike in the parameter list. From
// "a" to "b" with text "hi" and an empty command, the body is a, NUL, NUL, b, NUL, hi: 7 bytes.
std::string user_frame(const std::string &from, const std::string &to, const std::string &text,
                       const std::string &cmd) {
    return frame(nul_join({&from, &cmd, &to}, text));
}

std::string server_frame(const std::string &server, const std::string &time, const std::string &cmd,
                         const std::string &payload) {
    return frame(nul_join({&server, &time, &cmd}, payload));
}

std::string delivery_frame(const std::string &text) {
    static const std::string word = "FORWARD";
    return frame(nul_join({&word}, text));
}

// UTC as YYYYMMDDhhmmssmmm: 4 + 5 * 2 + 3 = 17 characters, the length returned. Microseconds are
// cut to milliseconds, not rounded, so the last part never reaches 1000.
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

// Splits at the first n - 1 NULs only; the last field takes the rest, NULs included. With n = 2,
// "a", NUL, "b", NUL, "c" gives "a" and "b", NUL, "c". Too few NULs give nullopt, not a short
// list.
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

std::string chat_hello(const std::string &name) {
    return user_frame(name, "", "version 1", "CHAT");
}

std::string chat_who(const std::string &name) { return user_frame(name, "", "names", "WHO"); }

// Here the last field is NUL-terminated too, unlike in nul_join(). That lets parse_chat() read a
// list of any length up to the end of the body and tell an empty last field from none.
std::string chat_fields_frame(const std::string &word, const std::vector<std::string> &fields) {
    std::string body = word;
    body += '\0';
    for (const std::string &f : fields) {
        body += f;
        body += '\0';
    }
    return frame(body);
}

std::string chat_notice_frame(const std::string &code, const std::vector<std::string> &fields) {
    std::vector<std::string> all{code};
    all.insert(all.end(), fields.begin(), fields.end());
    return chat_fields_frame("NOTICE", all);
}

// The three names are terminated but the text is not, so the text may hold NULs; parse_chat()
// stops splitting after three fields for this reason.
std::string chat_msg_frame(const std::string &from, const std::string &origin,
                           const std::string &to, const std::string &text) {
    std::string body = "MSG";
    for (const std::string *f : {&from, &origin, &to}) {
        body += '\0';
        body += *f;
    }
    body += '\0';
    return frame(body + text);
}

// Takes exactly one whole frame, length text included; anything malformed or with an unknown word
// gives nullopt.
std::optional<ChatFrame> parse_chat(const std::string &whole) {
    size_t nul = whole.find('\0');
    if (nul == std::string::npos || nul == 0) return std::nullopt;
    for (size_t i = 0; i < nul; i++)
        if (whole[i] < '0' || whole[i] > '9') return std::nullopt;
    // Comparing as text needs no number parsing, so a long row of digits cannot overflow. It also
    // demands the one spelling frame() writes: "05" before a 5-byte body is refused.
    if (std::to_string(whole.size() - nul - 1) != whole.substr(0, nul)) return std::nullopt;
    std::string body = whole.substr(nul + 1);
    size_t w = body.find('\0');
    if (w == std::string::npos) return std::nullopt;
    ChatFrame out;
    out.word = body.substr(0, w);
    size_t pos = w + 1;
    if (out.word == "FORWARD") {
        out.text = body.substr(pos);
        return out;
    }
    if (out.word != "MSG" && out.word != "NOTICE" && out.word != "NAMES" && out.word != "JOIN" &&
        out.word != "LEAVE")
        return std::nullopt;
    // npos means no limit: the other words take fields until the body is used up, possibly none at
    // all.
    size_t fixed = out.word == "MSG" ? 3 : std::string::npos;
    while (out.fields.size() < fixed && pos < body.size()) {
        size_t e = body.find('\0', pos);
        // A field without its closing NUL makes the whole frame invalid, so a cut-off name is not
        // passed on as a full one.
        if (e == std::string::npos) return std::nullopt;
        out.fields.push_back(body.substr(pos, e - pos));
        pos = e + 1;
    }
    if (out.word == "MSG") {
        if (out.fields.size() != 3) return std::nullopt;
        out.text = body.substr(pos);
    }
    return out;
}

std::string frame_body(const std::string &whole) {
    size_t nul = whole.find('\0');
    return nul == std::string::npos ? std::string() : whole.substr(nul + 1);
}

// Received bytes lie in buf_ from off_ to end_; those before off_ are consumed. The rest moves to
// the front only when it is no larger than the consumed part, so copying never costs more than
// what was read. With off_ = 60 and end_ = 100, 40 bytes move; with off_ = 40 nothing does.
void FrameReader::compact() {
    if (off_ == 0) return;
    if (off_ == end_) {
        off_ = end_ = 0;
    } else if (off_ >= end_ - off_) {
        memmove(buf_.data(), buf_.data() + off_, end_ - off_);
        end_ -= off_;
        off_ = 0;
    }
}

void FrameReader::feed(const char *data, size_t n) {
    if (n == 0) return;
    memcpy(room(n), data, n);
    commit(n);
}

// Gives space for at least n bytes behind the data, to be filled and then confirmed with commit().
// It may shift or reallocate the buffer, so pointers from an earlier next_view() or room() must
// not be used after it.
char *FrameReader::room(size_t n) {
    compact();
    if (buf_.size() - end_ < n) buf_.resize(end_ + n);
    return buf_.data() + end_;
}

// Clamped to the space that exists, so end_ cannot pass the end of buf_.
void FrameReader::commit(size_t n) { end_ += n < buf_.size() - end_ ? n : buf_.size() - end_; }

// Returns 1 with a view of the whole frame, length text included, 0 when more bytes are needed, or
// -1 for a broken stream. Only the 1 case moves off_, so a broken stream stays broken on the next
// call. The view points into buf_ and lasts until the buffer is next fed.
int FrameReader::next_view(const char **frame, size_t *size, size_t max_frame) {
    const char *start = buf_.data() + off_;
    size_t avail = end_ - off_;
    // The length text's NUL comes within its first MAX_LENGTH_DIGITS + 1
    // bytes or the stream is broken; nothing further is searched.
    size_t window = avail < MAX_LENGTH_DIGITS + 1 ? avail : MAX_LENGTH_DIGITS + 1;
    const char *nulp = static_cast<const char *>(memchr(start, '\0', window));
    if (!nulp) return avail > MAX_LENGTH_DIGITS ? -1 : 0;
    size_t nul = static_cast<size_t>(nulp - start);
    if (nul == 0) return -1;
    // At most MAX_LENGTH_DIGITS digits get here, and eleven nines fit easily in 64 bits, so
    // neither len nor total can overflow.
    unsigned long long len = 0;
    for (size_t i = 0; i < nul; i++) {
        if (start[i] < '0' || start[i] > '9') return -1;
        len = len * 10 + static_cast<unsigned>(start[i] - '0');
    }
    unsigned long long total = nul + 1 + len;
    // Checked before waiting for the body, so an oversized length is refused at once instead of
    // making the buffer grow towards it.
    if (total > max_frame) return -1;
    if (avail < total) return 0;
    *frame = start;
    *size = static_cast<size_t>(total);
    off_ += static_cast<size_t>(total);
    return 1;
}

// Copies the frame out, so unlike a view the result survives later feeding; out is left alone
// unless 1 is returned.
int FrameReader::next(std::string &out) {
    const char *f;
    size_t n;
    int r = next_view(&f, &n);
    if (r == 1) out.assign(f, n);
    return r;
}

std::string error_text(int err) {
    char buf[256];
    // The GNU form returns a pointer that may or may not be buf.
    return strerror_r(err, buf, sizeof buf);
}

// Returns a connected descriptor that the caller must close, or -1. The first address that accepts
// wins; when several fail, the error kept is that of the latest failed connect.
int connect_tcp(const std::string &host, int port, std::string *err) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    // Either family: a name may give both, and each address is tried in turn.
    hints.ai_family = AF_UNSPEC;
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
        // Reset so that running out of addresses leaves -1 and not the number of a closed
        // descriptor.
        fd = -1;
    }
    freeaddrinfo(res);
    if (fd == -1 && err) {
        std::string where = host.find(':') != std::string::npos ? "[" + host + "]" : host;
        *err = "cannot connect to " + where + ":" + service + ": " + why;
    }
    return fd;
}

// send() may take only part of the data, so the loop goes on from off. MSG_NOSIGNAL turns a
// vanished peer into an error return instead of SIGPIPE. After false, some of the data may already
// have gone out.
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
    // Without this test, assigning an object to itself would close its own connection.
    if (this != &o) {
        close();
        fd_ = o.fd_;
        closed_ = o.closed_;
        reader_ = std::move(o.reader_);
        tls_ = std::move(o.tls_);
        // The source must give up the descriptor, or its destructor would close the one now owned
        // here.
        o.fd_ = -1;
    }
    return *this;
}

bool Conn::open(const std::string &host, int port, std::string *err, const TlsConfig *tls) {
    close();
    closed_ = false;
    // A fresh reader, so bytes left from an earlier connection are not parsed as the start of this
    // one.
    reader_ = FrameReader();
    fd_ = connect_tcp(host, port, err);
    if (fd_ == -1) return false;
    if (tls && tls->enabled && !start_tls(*tls, host, err)) {
        close();
        return false;
    }
    return true;
}

bool Conn::start_tls(const TlsConfig &cfg, const std::string &host, std::string *err,
                     int timeout_ms) {
    auto t = std::make_unique<TlsClient>();
    std::string why;
    if (!tls_connect(*t, fd_, cfg, host, timeout_ms, &why)) {
        if (err) *err = why;
        return false;
    }
    // Stored only after the handshake is complete; on failure the new session is dropped and tls_
    // is unchanged.
    tls_ = std::move(t);
    return true;
}

// Only prepares the session and makes the descriptor non-blocking; unlike start_tls() it performs
// no handshake itself.
bool Conn::begin_tls(const TlsConfig &cfg, const std::string &host, std::string *err) {
    auto t = std::make_unique<TlsClient>();
    std::string why;
    if (!t->begin(fd_, cfg, host, &why)) {
        if (err) *err = why;
        return false;
    }
    tls_ = std::move(t);
    return true;
}

void Conn::close() {
    // The session goes first, while its descriptor is still open. SSL_set_fd() leaves ownership of
    // the descriptor with the caller, so it still has to be closed below.
    tls_.reset();
    if (fd_ != -1) {
        ::close(fd_);
        fd_ = -1;
    }
}

namespace {

/** Waits up to timeout_ms (-1: no limit) for events on fd; false on a
 *  timeout or a failed poll. */
bool wait_fd(int fd, int events, int timeout_ms) {
    struct pollfd p = {fd, static_cast<short>(events), 0};
    for (;;) {
        int r = poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        // A hang-up or socket error also makes poll() return a positive number, so it counts as
        // ready and the next read or write reports it.
        return r > 0;
    }
}

}  // namespace

bool Conn::send(const std::string &data) {
    if (fd_ == -1) return false;
    if (!tls_) return send_all(fd_, data);
    size_t off = 0;
    while (off < data.size()) {
        int events = 0;
        std::string why;
        // After a wait the same pointer and length are passed again, since off has not moved.
        // OpenSSL expects a write it put off to be repeated with the same data.
        int r = tls_->write(data.data() + off, data.size() - off, &events, &why);
        if (r < 0) {
            // The TLS layer reports failures as text, so errno is set here for callers that look
            // at it as they would after a plain send().
            errno = EPIPE;
            return false;
        }
        if (r == 0) {
            if (!wait_fd(fd_, events, -1)) return false;
            continue;
        }
        off += static_cast<size_t>(r);
    }
    return true;
}

// Gives TLS reads the results of recv(): a positive count, 0 for a plain close, or -1 with errno,
// EAGAIN when nothing is ready yet and EPROTO for a failed session. The receive loops thus need no
// TLS case of their own.
ssize_t Conn::read_some(char *buf, size_t n) {
    if (!tls_) return ::recv(fd_, buf, n, MSG_DONTWAIT);
    int events = 0;
    std::string why;
    int r = tls_->read(buf, n, &events, &why);
    if (r > 0) return r;
    if (r == 0) {
        errno = EAGAIN;
        return -1;
    }
    if (why.empty()) return 0;
    errno = EPROTO;
    return -1;
}

void Conn::shutdown_write() {
    if (fd_ == -1) return;
    // The TLS closing message must go out before the socket's write side is shut, after which
    // nothing can be sent. Reading stays possible.
    if (tls_) tls_->close_notify();
    ::shutdown(fd_, SHUT_WR);
}

// Nullopt covers a timeout, a broken stream and a closed connection alike; closed_ is set only for
// an end or error seen while reading.
std::optional<std::string> Conn::recv_frame(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        std::string out;
        // The buffer is tried before the closed and timeout checks, so frames that arrived
        // together with the peer's close are still handed out one by one.
        int r = reader_.next(out);
        if (r == 1) return out;
        if (r == -1 || fd_ == -1 || closed_) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left < 0) return std::nullopt;
        // Decrypted bytes may already wait inside the TLS session, where poll() on the socket
        // cannot see them; polling first could time out with data at hand.
        if (!pending()) {
            struct pollfd p = {fd_, POLLIN, 0};
            int pr = poll(&p, 1, static_cast<int>(left));
            if (pr < 0 && errno == EINTR) continue;
            if (pr <= 0) return std::nullopt;
        }
        char buf[RECV_CHUNK];
        ssize_t n = read_some(buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            closed_ = true;
            continue;
        }
        reader_.feed(buf, static_cast<size_t>(n));
    }
}

// Reads and discards until the peer closes, so frames arriving meanwhile are lost to recv_frame().
// A read error counts as closed; with no descriptor and no close seen before, the result is false.
bool Conn::wait_closed(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!closed_ && fd_ != -1) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left < 0) return false;
        if (!pending()) {
            struct pollfd p = {fd_, POLLIN, 0};
            int pr = poll(&p, 1, static_cast<int>(left));
            if (pr < 0 && errno == EINTR) continue;
            if (pr <= 0) return false;
        }
        char buf[RECV_CHUNK];
        ssize_t n = read_some(buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) closed_ = true;
    }
    return closed_;
}

// ---------------------------------------------------------------------------
// TLS

namespace {

/** Contexts made so far, one per configuration: a benchmark opens
 *  thousands of connections with one configuration. Kept for the life of
 *  the process. */
std::mutex context_mutex;
/** Never destroyed: sessions may outlive static destruction at exit. */
std::map<std::string, SSL_CTX *> &contexts = *new std::map<std::string, SSL_CTX *>;

// The cached context stays owned by the map, so callers must not free it. Its certificate files
// are read once: later changes to them on disk have no effect on this process. A configuration
// that failed is not stored and is tried afresh next time.
SSL_CTX *client_context(const TlsConfig &cfg, std::string *err) {
    std::string key =
        cfg.cafile + '\0' + cfg.certfile + '\0' + cfg.keyfile + '\0' + (cfg.insecure ? "1" : "0");
    // Held while the context is being built too, so threads that start together with one
    // configuration share a single context.
    std::lock_guard<std::mutex> lock(context_mutex);
    auto it = contexts.find(key);
    if (it != contexts.end()) return it->second;
    // A daemon that goes away must give an error, not end the process: the
    // socket writes of a session cannot ask for MSG_NOSIGNAL.
    struct sigaction old;
    // Replaced only while it is still the default, so a handler installed by the program stays in
    // place.
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
        signal(SIGPIPE, SIG_IGN);
    ERR_clear_error();
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        *err = "cannot make a TLS context: " + tls_error_text("out of memory");
        return nullptr;
    }
    tls_context_defaults(ctx);
    auto fail = [&](const std::string &what) {
        *err = what + ": " + tls_error_text("unusable");
        SSL_CTX_free(ctx);
        return nullptr;
    };
    if (!cfg.insecure) {
        if (!tls_verify_peer(ctx, cfg.cafile.c_str(), 0))
            return fail(cfg.cafile.empty() ? std::string("cannot load the system's trust store")
                                           : "cannot load CA file " + cfg.cafile);
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    // One file without the other is refused here with a clear message, before OpenSSL is asked to
    // load anything.
    if (!cfg.certfile.empty() || !cfg.keyfile.empty()) {
        if (cfg.certfile.empty() || cfg.keyfile.empty()) {
            *err = "a client certificate needs both a certificate and a key file";
            SSL_CTX_free(ctx);
            return nullptr;
        }
        switch (tls_use_pair(ctx, cfg.certfile.c_str(), cfg.keyfile.c_str())) {
            case TLS_PAIR_OK: break;
            case TLS_PAIR_CERT: return fail("cannot load certificate file " + cfg.certfile);
            case TLS_PAIR_KEY: return fail("cannot use key file " + cfg.keyfile);
        }
    }
    contexts[key] = ctx;
    return ctx;
}

/** 0 with *events for a session that waits, -1 with err for one that
 *  failed or closed (err empty for a plain close). A call interrupted or
 *  refused by the socket itself waits for retry_events: input for a read
 *  or handshake, room for a write. */
int session_result(SSL *ssl, int r, int saved_errno, int *events, std::string *err,
                   int retry_events) {
    // SSL_get_error() also looks at the thread's error queue, so each caller empties the queue and
    // zeroes errno before its SSL call, and saves errno right after it.
    switch (SSL_get_error(ssl, r)) {
        case SSL_ERROR_WANT_READ: *events = POLLIN; return 0;
        case SSL_ERROR_WANT_WRITE: *events = POLLOUT; return 0;
        case SSL_ERROR_ZERO_RETURN:
            ERR_clear_error();
            err->clear();
            return -1;
        case SSL_ERROR_SYSCALL:
            if (saved_errno == EINTR || saved_errno == EAGAIN) {
                *events = retry_events;
                return 0;
            }
            // No errno and no queued error means that the stream ended without a TLS closing
            // message; it is reported like a plain close.
            if (saved_errno == 0 && ERR_peek_error() == 0) {
                err->clear();
                return -1;
            }
            *err = tls_error_text(error_text(saved_errno).c_str());
            return -1;
        default: {
            *err = tls_error_text("TLS failure") + tls_verify_note(ssl);
            return -1;
        }
    }
}

}  // namespace

TlsClient::~TlsClient() { SSL_free(ssl_); }

// Builds the new session completely before replacing ssl_, so a failure leaves the old one in
// place. The descriptor may by then already be non-blocking, which lets handshake(), read() and
// write() return 0 with the events to wait for.
bool TlsClient::begin(int fd, const TlsConfig &cfg, const std::string &host, std::string *err) {
    SSL_CTX *ctx = client_context(cfg, err);
    if (!ctx) return false;
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        *err = "fcntl: " + error_text(errno);
        return false;
    }
    ERR_clear_error();
    SSL *ssl = SSL_new(ctx);
    if (!ssl || SSL_set_fd(ssl, fd) != 1) {
        SSL_free(ssl);
        *err = "cannot make a TLS session: " + tls_error_text("out of memory");
        return false;
    }
    const std::string &name = cfg.servername.empty() ? host : cfg.servername;
    unsigned char addr[16];
    bool is_ip =
        inet_pton(AF_INET, name.c_str(), addr) == 1 || inet_pton(AF_INET6, name.c_str(), addr) == 1;
    // The server name extension carries host names only, not addresses, so it is left out for an
    // IP.
    if (!is_ip) SSL_set_tlsext_host_name(ssl, name.c_str());
    if (!cfg.insecure) {
        // The certificate must name the host we meant to reach: an address
        // among its IP names, or a host name among its DNS names.
        int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str())
                       : SSL_set1_host(ssl, name.c_str());
        if (ok != 1) {
            SSL_free(ssl);
            *err = "cannot check the certificate against '" + name + "'";
            return false;
        }
    }
    SSL_set_connect_state(ssl);
    SSL_free(ssl_);
    ssl_ = ssl;
    return true;
}

// Returns 1 when done, 0 with the events to poll for before calling again, or -1 with a text. A
// plain close has no text of its own, so one is supplied here.
int TlsClient::handshake(int *events, std::string *err) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_do_handshake(ssl_);
    int saved = errno;
    if (r == 1) return 1;
    int res = session_result(ssl_, r, saved, events, err, POLLIN);
    if (res < 0 && err->empty()) *err = "the daemon closed the connection during the handshake";
    return res;
}

int TlsClient::read(char *buf, size_t n, int *events, std::string *err) {
    ERR_clear_error();
    errno = 0;
    size_t got = 0;
    int r = SSL_read_ex(ssl_, buf, n, &got);
    int saved = errno;
    if (r == 1) return static_cast<int>(got);
    return session_result(ssl_, r, saved, events, err, POLLIN);
}

int TlsClient::write(const char *buf, size_t n, int *events, std::string *err) {
    // An empty write returns 0 without setting *events, so a caller that waits on 0 must not pass
    // n = 0; Conn::send() ends its loop first.
    if (n == 0) return 0;
    ERR_clear_error();
    errno = 0;
    size_t done = 0;
    int r = SSL_write_ex(ssl_, buf, n, &done);
    int saved = errno;
    if (r == 1) return static_cast<int>(done);
    int res = session_result(ssl_, r, saved, events, err, POLLOUT);
    if (res < 0 && err->empty()) *err = "connection closed";
    return res;
}

bool TlsClient::pending() const { return ssl_ && SSL_pending(ssl_) > 0; }

// Sent only after a finished handshake, since SSL_shutdown() is an error before that. It does not
// wait for the peer's answer, and the queue is cleared so that a failure here is not blamed on a
// later call.
void TlsClient::close_notify() {
    if (ssl_ && SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    ERR_clear_error();
}

std::string TlsClient::describe() const {
    if (!ssl_) return "";
    const SSL_CIPHER *c = SSL_get_current_cipher(ssl_);
    return std::string(SSL_get_version(ssl_)) + " " + (c ? SSL_CIPHER_get_name(c) : "");
}

bool tls_connect(TlsClient &tls, int fd, const TlsConfig &cfg, const std::string &host,
                 int timeout_ms, std::string *err) {
    if (!tls.begin(fd, cfg, host, err)) return false;
    // One deadline covers all rounds, so a peer that sends its handshake in small pieces cannot
    // extend the limit. With 5000 ms allowed and 3000 used, the next wait is at most 2000.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int events = 0;
        std::string why;
        int r = tls.handshake(&events, &why);
        if (r == 1) return true;
        if (r < 0) {
            *err = "TLS handshake failed: " + why;
            return false;
        }
        long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0 || !wait_fd(fd, events, static_cast<int>(left))) {
            *err = "TLS handshake timed out after " + std::to_string(timeout_ms) + " ms";
            return false;
        }
    }
}

}  // namespace qb
