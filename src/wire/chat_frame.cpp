// chat_frame.cpp: the bytes of the chat protocol, this daemon's own richer
// user protocol (doc/user-protocol.md). A user that sends the word CHAT
// first gets frames that begin, after the length text and its NUL, with
// a word of their own (MSG, NOTICE, NAMES, JOIN, LEAVE) instead of FORWARD;
// the fields follow, each ended by NUL, and the last piece (the text of a
// MSG) runs to the end of the frame.
#include <charconv>
#include <cstring>

#include "wire.h"

const char CHAT_WORD[] = "CHAT";
const char CHAT_WHO[] = "WHO";
const char CHAT_MSG[] = "MSG";
const char CHAT_NOTICE[] = "NOTICE";
const char CHAT_NAMES[] = "NAMES";
const char CHAT_JOIN[] = "JOIN";
const char CHAT_LEAVE[] = "LEAVE";

std::string chat_frame(const char *word, const std::string_view *fields, int n,
                       std::string_view tail) {
    size_t body = strlen(word) + 1 + tail.size();
    for (int i = 0; i < n; i++) body += fields[i].size() + 1;
    std::string out = std::to_string(body);
    out.reserve(out.size() + 1 + body);
    out += '\0';
    out += word;
    out += '\0';
    for (int i = 0; i < n; i++) {
        out += fields[i];
        out += '\0';
    }
    out += tail;
    return out;
}

std::string chat_notice(const char *code, const std::string_view *fields, int n) {
    // A notice is its code and the code's own fields, all NUL-ended.
    std::string_view all[CHAT_FIELDS_MAX];
    int count = 0;
    all[count++] = code;
    for (int i = 0; i < n && count < CHAT_FIELDS_MAX; i++) all[count++] = fields[i];
    return chat_frame(CHAT_NOTICE, all, count, {});
}

void chat_msg_prefix(std::string *out, std::string_view from, std::string_view origin,
                     std::string_view to, int textlen) {
    size_t body = sizeof CHAT_MSG + from.size() + 1 + origin.size() + 1 + to.size() + 1 +
                  static_cast<size_t>(textlen);
    char digits[LENGTH_DIGITS_MAX + 12];
    std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, body);
    out->clear();
    out->reserve(static_cast<size_t>(r.ptr - digits) + 1 + body - static_cast<size_t>(textlen));
    out->append(digits, r.ptr);
    out->push_back('\0');
    out->append(CHAT_MSG, sizeof CHAT_MSG);  // with its NUL
    out->append(from);
    out->push_back('\0');
    out->append(origin);
    out->push_back('\0');
    out->append(to);
    out->push_back('\0');
}

int chat_split(const unsigned char *data, size_t len, chat_view *out) {
    const char *p = reinterpret_cast<const char *>(data);
    const char *end = p + len;
    const char *nul = static_cast<const char *>(memchr(p, 0, len));
    if (!nul || nul == p) return 0;
    // The length text is digits only, without a leading zero, as this daemon
    // writes it, and counts exactly the bytes behind it.
    if (*p == '0' && nul - p > 1) return 0;
    size_t body = 0;
    std::from_chars_result r = std::from_chars(p, nul, body);
    if (r.ec != std::errc() || r.ptr != nul) return 0;
    const char *at = nul + 1;
    if (static_cast<size_t>(end - at) != body) return 0;
    const char *word_end = static_cast<const char *>(memchr(at, 0, static_cast<size_t>(end - at)));
    if (!word_end) return 0;
    out->word = std::string_view(at, static_cast<size_t>(word_end - at));
    at = word_end + 1;
    // A MSG has three fields and its text; every other word has fields only.
    int fixed = out->word == CHAT_MSG ? CHAT_MSG_FIELDS : CHAT_FIELDS_MAX;
    out->count = 0;
    while (out->count < fixed && at < end) {
        const char *e = static_cast<const char *>(memchr(at, 0, static_cast<size_t>(end - at)));
        if (!e) break;
        out->fields[out->count++] = std::string_view(at, static_cast<size_t>(e - at));
        at = e + 1;
    }
    out->tail = std::string_view(at, static_cast<size_t>(end - at));
    if (out->word == CHAT_MSG) return out->count == CHAT_MSG_FIELDS;
    // Fields only: nothing may follow the last NUL. A frame of more fields
    // than are kept (the pairs of NAMES) leaves the rest, NUL-ended, in tail.
    if (out->tail.empty()) return 1;
    return out->count == CHAT_FIELDS_MAX && out->tail.back() == '\0';
}
