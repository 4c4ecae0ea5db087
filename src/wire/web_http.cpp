// web_http.cpp: the request head of the web port and the answer to it. The
// head is read whole (at most WEB_HEAD_MAX bytes) before it is looked at;
// then it is either a file of the page, a WebSocket upgrade on /chat, or a
// refusal with its status and the reason for the log. Nothing here touches a
// socket, so the fuzz target runs exactly this code.
#include <arpa/inet.h>
#include <openssl/evp.h>
#include <strings.h>

#include <cctype>
#include <cstring>
#include <string_view>
#include <vector>

#include "netaddr.h"
#include "web.h"

namespace {

/** The GUID that RFC 6455 appends to the client's key before hashing. */
constexpr char WS_GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
/** Length of a Sec-WebSocket-Key: the base64 of 16 bytes. */
constexpr size_t WS_KEY_LEN = 24;
/** Bytes a Sec-WebSocket-Key stands for. */
constexpr int WS_KEY_BYTES = 16;
/** Size of a SHA-1 digest, and of its base64 with the NUL. */
constexpr int SHA1_LEN = 20;
constexpr int SHA1_B64_SIZE = 29;
/** Longest piece of a received path or value shown in a log line. */
constexpr size_t LOG_PIECE_MAX = 200;
/** The only WebSocket version there is (RFC 6455). */
constexpr char WS_VERSION[] = "13";
/** The path of the WebSocket. */
constexpr char CHAT_PATH[] = "/chat";
/** The name of the loopback host, which no other host can take. */
constexpr char LOCALHOST[] = "localhost";
/** The type Prometheus reads the counters as (its text exposition format,
 *  version 0.0.4). */
constexpr char METRICS_TYPE[] = "text/plain; version=0.0.4; charset=utf-8";

/** Sent with every answer: the page fetches nothing from elsewhere and runs
 *  no script but its own, and no other site may frame it. */
constexpr char COMMON_HEADERS[] =
    "Cache-Control: no-cache\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
    "connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'\r\n"
    "Connection: close\r\n";

struct header_field {
    std::string_view name;
    std::string_view value;
};

struct request {
    std::string_view method;
    std::string_view target;
    std::string_view version;
    std::vector<header_field> fields;
};

/** Characters of an HTTP token (RFC 9110 tchar). */
bool is_tchar(unsigned char c) {
    return isalnum(c) || (c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool all_tchars(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!is_tchar(c)) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

/** Received text made safe and short for a log line. */
std::string shown(std::string_view s) {
    std::string text = log_escape(s.data(), s.size() < LOG_PIECE_MAX ? s.size() : LOG_PIECE_MAX);
    if (s.size() > LOG_PIECE_MAX) text += "...";
    return text;
}

/** Splits the head into lines (CRLF or a bare LF) and reads the request line
 *  and the header fields; false with *why for a head that is not HTTP. */
bool parse_request(std::string_view head, request *r, std::string *why) {
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        size_t lf = head.find('\n');
        std::string_view line = head.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        head.remove_prefix(lf + 1);
    }
    // Leading empty lines before a request line are to be ignored (RFC 9112).
    size_t i = 0;
    while (i < lines.size() && lines[i].empty()) i++;
    if (i == lines.size()) {
        *why = "empty request";
        return false;
    }
    std::string_view line = lines[i++];
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
        *why = "bad request line '" + shown(line) + "'";
        return false;
    }
    r->method = line.substr(0, sp1);
    r->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    r->version = line.substr(sp2 + 1);
    bool target_ok = !r->target.empty();
    for (unsigned char c : r->target)
        if (c <= ' ' || c >= 127) target_ok = false;
    if (!all_tchars(r->method) || !target_ok ||
        (r->version != "HTTP/1.1" && r->version != "HTTP/1.0")) {
        *why = "bad request line '" + shown(line) + "'";
        return false;
    }
    for (; i < lines.size(); i++) {
        std::string_view f = lines[i];
        if (f.empty()) break;  // the end of the head
        size_t colon = f.find(':');
        // A name is a token right before its colon; a line that begins with
        // a blank (an obsolete folded value) is refused as RFC 9112 allows.
        if (colon == std::string_view::npos || !all_tchars(f.substr(0, colon))) {
            *why = "bad header field '" + shown(f) + "'";
            return false;
        }
        std::string_view value = trim(f.substr(colon + 1));
        for (unsigned char c : value) {
            if ((c < ' ' && c != '\t') || c == 127) {
                *why = "bad header field '" + shown(f) + "'";
                return false;
            }
        }
        r->fields.push_back({f.substr(0, colon), value});
    }
    return true;
}

/** The fields of one name. */
std::vector<std::string_view> fields_named(const request &r, std::string_view name) {
    std::vector<std::string_view> out;
    for (const header_field &f : r.fields)
        if (iequal(f.name, name)) out.push_back(f.value);
    return out;
}

/** True when a comma-separated field of this name lists the token. */
bool has_token(const request &r, std::string_view name, std::string_view token) {
    for (std::string_view v : fields_named(r, name)) {
        while (!v.empty()) {
            size_t comma = v.find(',');
            if (iequal(trim(v.substr(0, comma)), token)) return true;
            if (comma == std::string_view::npos) break;
            v.remove_prefix(comma + 1);
        }
    }
    return false;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char &c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

/** An origin as compared: lower case, without a trailing slash. */
std::string origin_form(std::string_view s) {
    s = trim(s);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return lower(s);
}

/** True when the browser's Origin may open the WebSocket: one of the
 *  configured origins, or, with none configured, the page's own origin (the
 *  scheme of this port and the Host the browser asked). */
bool origin_allowed(std::string_view origin, std::string_view host, int tls, const char *origins) {
    std::string want = origin_form(origin);
    if (origins[0] == '\0')
        return want == origin_form(std::string(tls ? "https://" : "http://") + std::string(host));
    std::string_view list(origins);
    while (!list.empty()) {
        size_t end = list.find_first_of(", \t");
        std::string_view one = list.substr(0, end);
        if (!one.empty() && origin_form(one) == want) return true;
        if (end == std::string_view::npos) break;
        list.remove_prefix(end + 1);
    }
    return false;
}

/** An address's text in the form netaddr_key_text gives, so that every
 *  spelling of one address compares equal; empty for text that is none. */
std::string address_form(const std::string &text) {
    struct sockaddr_storage ss {};
    if (inet_pton(AF_INET, text.c_str(), &reinterpret_cast<sockaddr_in *>(&ss)->sin_addr) == 1) {
        ss.ss_family = AF_INET;
    } else if (inet_pton(AF_INET6, text.c_str(),
                         &reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_addr) == 1) {
        ss.ss_family = AF_INET6;
    } else {
        return "";
    }
    return netaddr_key_text(netaddr_key(reinterpret_cast<const struct sockaddr *>(&ss)));
}

/** A host as compared: an address in its one text (brackets off), a name
 *  in lower case without the dot that may end it; a port after the host is
 *  not part of it. */
std::string host_form(std::string_view host) {
    host = trim(host);
    if (!host.empty() && host.front() == '[') {
        size_t close = host.find(']');
        if (close == std::string_view::npos) return lower(host);
        host = host.substr(1, close - 1);
    } else if (host.find(':') == host.rfind(':')) {
        // One colon: a name or an IPv4 address with its port. More are an
        // IPv6 address without brackets, as a configuration may give it.
        host = host.substr(0, host.find(':'));
    }
    std::string address = address_form(std::string(host));
    if (!address.empty()) return address;
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    return lower(host);
}

/** True when the Host field names the daemon: localhost, the address the
 *  connection came in on, the machine's host name, or one of webhosts. */
bool host_allowed(std::string_view host, const web_site &names) {
    std::string want = host_form(host);
    if (want.empty()) return false;
    if (want == LOCALHOST || want == host_form(names.local) ||
        (!names.hostname.empty() && want == host_form(names.hostname)))
        return true;
    std::string_view list(names.hosts ? names.hosts : "");
    while (!list.empty()) {
        size_t end = list.find_first_of(", \t");
        std::string_view one = list.substr(0, end);
        if (!one.empty() && host_form(one) == want) return true;
        if (end == std::string_view::npos) break;
        list.remove_prefix(end + 1);
    }
    return false;
}

const char *status_text(int status) {
    switch (status) {
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 421: return "Misdirected Request";
        case 426: return "Upgrade Required";
        default: return "Error";
    }
}

/** A refusal with a short text body and extra header lines. */
web_reply refuse(int status, const std::string &problem, const std::string &extra = "") {
    web_reply r;
    r.status = status;
    r.problem = problem;
    std::string body = std::to_string(status) + " " + status_text(status) + "\n";
    r.bytes = "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) + "\r\n" +
              "Content-Type: text/plain; charset=utf-8\r\n" +
              "Content-Length: " + std::to_string(body.size()) + "\r\n" + extra + COMMON_HEADERS +
              "\r\n" + body;
    return r;
}

}  // namespace

long web_head_end(const char *data, size_t len) {
    // The head ends with an empty line: CRLF CRLF, or bare line feeds.
    for (size_t i = 0; i < len && i < WEB_HEAD_MAX; i++) {
        if (data[i] != '\n') continue;
        if (i >= 1 && data[i - 1] == '\n') return static_cast<long>(i + 1);
        if (i >= 2 && data[i - 1] == '\r' && data[i - 2] == '\n') return static_cast<long>(i + 1);
    }
    return len >= WEB_HEAD_MAX ? -1 : 0;
}

web_reply web_refusal(int status, const std::string &problem) { return refuse(status, problem); }

std::string web_accept_key(const std::string &key) {
    if (key.size() != WS_KEY_LEN) return "";
    unsigned char raw[WS_KEY_LEN];
    // EVP_DecodeBlock counts the padding as bytes: 16 bytes decode to 18.
    int n = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char *>(key.data()),
                            static_cast<int>(key.size()));
    if (n != WS_KEY_BYTES + 2 || key.compare(WS_KEY_LEN - 2, 2, "==") != 0) return "";
    std::string joined = key + WS_GUID;
    unsigned char digest[SHA1_LEN];
    unsigned int dlen = 0;
    if (EVP_Digest(joined.data(), joined.size(), digest, &dlen, EVP_sha1(), nullptr) != 1 ||
        dlen != SHA1_LEN)
        return "";
    unsigned char b64[SHA1_B64_SIZE];
    int m = EVP_EncodeBlock(b64, digest, SHA1_LEN);
    return std::string(reinterpret_cast<const char *>(b64), static_cast<size_t>(m));
}

/** The answer to a request of the page's files, or of the counters. */
web_reply file_answer(const request &r, std::string_view path, const std::string &request_text,
                      const web_site &site) {
    bool head_only = r.method == "HEAD";
    std::string type, metrics;
    const unsigned char *data = nullptr;
    size_t size = 0;
    if (path == WEB_METRICS_PATH) {
        if (!site.metrics) return refuse(403, "not in metricsaddresses: " + request_text);
        if (r.method != "GET" && !head_only)
            return refuse(405, request_text, "Allow: GET, HEAD\r\n");
        metrics = site.metrics();
        type = METRICS_TYPE;
        data = reinterpret_cast<const unsigned char *>(metrics.data());
        size = metrics.size();
    } else {
        const web_file *file = nullptr;
        if (!site.metrics_only)
            for (size_t i = 0; i < web_file_count; i++)
                if (path == web_files[i].path) file = &web_files[i];
        if (!file) return refuse(404, request_text);
        if (r.method != "GET" && !head_only)
            return refuse(405, request_text, "Allow: GET, HEAD\r\n");
        type = file->content_type;
        data = file->data;
        size = file->size;
    }
    web_reply ok;
    ok.status = 200;
    ok.path = shown(path);
    ok.bytes = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\n" +
               "Content-Length: " + std::to_string(size) + "\r\n" + COMMON_HEADERS + "\r\n";
    if (!head_only) ok.bytes.append(reinterpret_cast<const char *>(data), size);
    return ok;
}

web_reply web_answer(const char *head, size_t head_len, int tls, const char *origins,
                     const web_site &site) {
    request r;
    std::string why;
    if (!parse_request(std::string_view(head, head_len), &r, &why)) return refuse(400, why);
    std::vector<std::string_view> hosts = fields_named(r, "Host");
    if (hosts.size() > 1 || (r.version == "HTTP/1.1" && hosts.empty()))
        return refuse(400, "no single Host field");
    std::string_view host = hosts.empty() ? std::string_view() : hosts[0];

    std::string_view path = r.target.substr(0, r.target.find('?'));
    std::string request_text = shown(r.method) + " " + shown(r.target);
    if (path.empty() || path[0] != '/') return refuse(400, "bad target in " + request_text);
    // With no origins configured the page's own origin opens the socket, and
    // that origin is made of the Host: it must name this daemon, or a page
    // on a name of its author's that resolves here would be "its own".
    if (origins[0] == '\0' && !host.empty() && !host_allowed(host, site))
        return refuse(421,
                      "Host '" + shown(host) + "' does not name this daemon in " + request_text);

    if (path == CHAT_PATH && !site.metrics_only) {
        if (r.method != "GET") return refuse(405, request_text, "Allow: GET\r\n");
        if (r.version != "HTTP/1.1" || !has_token(r, "Upgrade", "websocket") ||
            !has_token(r, "Connection", "Upgrade"))
            return refuse(426, "no WebSocket upgrade in " + request_text,
                          "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n");
        std::vector<std::string_view> versions = fields_named(r, "Sec-WebSocket-Version");
        if (versions.size() != 1 || versions[0] != WS_VERSION)
            return refuse(426, "WebSocket version other than 13 in " + request_text,
                          "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n");
        std::vector<std::string_view> keys = fields_named(r, "Sec-WebSocket-Key");
        std::string accept = keys.size() == 1 ? web_accept_key(std::string(keys[0])) : "";
        if (accept.empty()) return refuse(400, "bad Sec-WebSocket-Key in " + request_text);
        // A browser always names the page that opens the socket; a program
        // without an Origin is no browser that another site could steer.
        std::vector<std::string_view> from = fields_named(r, "Origin");
        if (from.size() > 1) return refuse(403, "more than one Origin in " + request_text);
        if (from.size() == 1 && !origin_allowed(from[0], host, tls, origins))
            return refuse(403, "origin '" + shown(from[0]) + "' not allowed for " + request_text);
        web_reply ok;
        ok.status = 101;
        ok.path = shown(path);
        ok.bytes =
            "HTTP/1.1 101 Switching Protocols\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            accept + "\r\n\r\n";
        return ok;
    }

    return file_answer(r, path, request_text, site);
}
