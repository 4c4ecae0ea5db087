// fuzz_web_request.cpp: the request head reader of the web port and the
// answer it gives. The first byte of the input chooses the port (plain or
// TLS), the weborigins setting and the names of the daemon; the rest is what
// a peer sends. Whatever it
// sends, the head is judged within its limit, and the answer is one whole
// HTTP answer whose status matches what it carries: a file with its exact
// length, an upgrade with a key, or a refusal with a printable reason.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "web.h"

namespace {

/** weborigins settings the first byte chooses among. */
const char *const ORIGINS[] = {"", "http://a.example,https://b.example:8443", "null"};
/** What GET /metrics answers here: a body no file of the page has. */
const char METRICS_BODY[] =
    "# HELP quelbysrvd_up Up.\n# TYPE quelbysrvd_up gauge\nquelbysrvd_up 1\n";
std::string metrics_body() { return METRICS_BODY; }
/** The sites the first byte chooses among: the address the connection came
 *  in on, the host name, webhosts, whether /metrics is served to the peer,
 *  and whether it is the metrics port. */
const web_site SITES[] = {
    {"127.0.0.1", "vm", "", nullptr, 0},
    {"::ffff:192.0.2.1", "Host.Example.", "chat.example, [2001:db8::1],a", metrics_body, 0},
    {"127.0.0.1", "vm", "", metrics_body, 1},
    {"::1", "", "", nullptr, 1}};

bool printable(const std::string &s) {
    for (unsigned char c : s)
        if (c < 32 || c == 127) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    qbfuzz::state_init();
    if (size < 1 || size > qbfuzz::FUZZ_MAX_INPUT) return -1;
    int tls = data[0] & 1;
    const char *origins = ORIGINS[(data[0] >> 1) % 3];
    const web_site &site = SITES[(data[0] >> 3) & 3];
    const char *req = reinterpret_cast<const char *>(data + 1);
    size_t len = size - 1;

    long end = web_head_end(req, len);
    if (end > WEB_HEAD_MAX || end > static_cast<long>(len))
        qbfuzz::fail("head end beyond the data");
    if (end == -1 && len < WEB_HEAD_MAX) qbfuzz::fail("over the limit below the limit");
    // The end of a head is the end of its first empty line, and only that.
    if (end > 0 &&
        !(req[end - 1] == '\n' && ((end >= 2 && req[end - 2] == '\n') ||
                                   (end >= 3 && req[end - 2] == '\r' && req[end - 3] == '\n'))))
        qbfuzz::fail("head ends elsewhere than after an empty line");
    if (end > 0 && web_head_end(req, static_cast<size_t>(end - 1)) != 0)
        qbfuzz::fail("an earlier end was missed");
    if (end <= 0) return 0;

    web_reply r = web_answer(req, static_cast<size_t>(end), tls, origins, site);
    const std::string status_line = "HTTP/1.1 " + std::to_string(r.status) + " ";
    if (r.bytes.compare(0, status_line.size(), status_line) != 0) qbfuzz::fail("no status line");
    size_t head_end = r.bytes.find("\r\n\r\n");
    if (head_end == std::string::npos) qbfuzz::fail("answer without the end of its head");
    std::string head = r.bytes.substr(0, head_end + 2);
    if (!printable(r.problem) || !printable(r.path)) qbfuzz::fail("unescaped text for the log");
    switch (r.status) {
        case 101: {
            if (!r.problem.empty()) qbfuzz::fail("an upgrade with a problem");
            std::string want = "\r\nSec-WebSocket-Accept: ";
            if (head.find(want) == std::string::npos) qbfuzz::fail("an upgrade without its accept");
            if (r.bytes.size() != head_end + 4) qbfuzz::fail("an upgrade with a body");
            if (memmem(req, static_cast<size_t>(end), "/chat", 5) == nullptr)
                qbfuzz::fail("an upgrade off the socket path");
            if (site.metrics_only) qbfuzz::fail("an upgrade on the metrics port");
            break;
        }
        case 200: {
            if (!r.problem.empty()) qbfuzz::fail("a file with a problem");
            size_t at = head.find("\r\nContent-Length: ");
            if (at == std::string::npos) qbfuzz::fail("a file without its length");
            size_t length = std::stoul(head.substr(at + 18));
            size_t body = r.bytes.size() - head_end - 4;
            bool found = false;
            bool metrics = length == sizeof METRICS_BODY - 1;
            if (metrics && !site.metrics) qbfuzz::fail("metrics for a peer not listed");
            for (size_t i = 0; i < web_file_count && !site.metrics_only; i++)
                found |= web_files[i].size == length;
            if (!found && !metrics) qbfuzz::fail("a length of no file");
            if (body != length && body != 0) qbfuzz::fail("a body of another length");
            break;
        }
        case 400:
        case 403:
        case 404:
        case 405:
        case 426:
            if (r.problem.empty()) qbfuzz::fail("a refusal without its reason");
            break;
        case 421:
            if (origins[0] != '\0') qbfuzz::fail("a Host refused though weborigins is set");
            if (r.problem.empty()) qbfuzz::fail("a refusal without its reason");
            break;
        default: qbfuzz::fail("a status the reader never gives");
    }
    return 0;
}
