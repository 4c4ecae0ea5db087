// listener_frame.cpp: the bytes of frames. A frame is a decimal length text,
// one NUL and a body of exactly that many bytes; the server prefix carries
// the maker's name, a 17-digit UTC time stamp and the command word.
#include <sys/time.h>

#include <atomic>
#include <charconv>
#include <climits>
#include <cstring>
#include <ctime>

#include "wire.h"

namespace {

/** Milliseconds never exceed this, even for an odd clock reading. */
constexpr long MAX_MILLISECONDS = 999;
/** Microseconds in one millisecond. */
constexpr long USEC_PER_MSEC = 1000;

/** Room for the formatted stamp of any calendar fields; a stamp is cut to
 *  its 17 characters. */
constexpr size_t STAMP_TEXT_SIZE = 96;
/** Milliseconds in a second. */
constexpr long long MS_PER_SECOND = 1000;
/** The base of length texts. */
constexpr long long DECIMAL_BASE = 10;

/** The millisecond of the newest stamp this process has made. */
std::atomic<long long> last_stamp_ms{0};

}  // namespace

void format_timestamp(char *out, time_t secs, long usec) {
    struct tm tm = {};
    gmtime_r(&secs, &tm);  // this call's own calendar fields
    // The remainder is dropped: 999 999 microseconds are millisecond 999,
    // and the second is never rounded up.
    long msec = usec / USEC_PER_MSEC;
    if (msec > MAX_MILLISECONDS) msec = MAX_MILLISECONDS;
    if (msec < 0) msec = 0;
    char text[STAMP_TEXT_SIZE];
    snprintf(text, sizeof text, "%04i%02i%02i%02i%02i%02i%03li", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, msec);
    memcpy(out, text, TIMESTAMP_LEN);
    out[TIMESTAMP_LEN] = '\0';
}

long long stamp_ms_after(long long wall_ms) {
    // Peers refuse a stamp older than the last one of the same origin: a
    // clock that steps back must not make this daemon's frames look old.
    long long last = last_stamp_ms.load();
    while (wall_ms > last && !last_stamp_ms.compare_exchange_weak(last, wall_ms)) {
    }
    return wall_ms > last ? wall_ms : last;
}

void make_timestamp(char *out) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);  // read once: seconds and microseconds agree
    long long ms = stamp_ms_after(static_cast<long long>(tv.tv_sec) * MS_PER_SECOND +
                                  tv.tv_usec / USEC_PER_MSEC);
    format_timestamp(out, static_cast<time_t>(ms / MS_PER_SECOND),
                     static_cast<long>(ms % MS_PER_SECOND) * USEC_PER_MSEC);
}

int make_server_prefix(char *prefix, int additionallength, const char *CMD) {
    char stamp[TIMESTAMP_LEN + 1];
    make_timestamp(stamp);
    int namelen = static_cast<int>(strlen(OPT_SERVERNAME));
    int n;
    if (!CMD) {
        n = snprintf(prefix, SERVER_PREFIX_SIZE, "%i%c%s%c%s%cFORWARD%c",
                     namelen + additionallength + PREFIX_FORWARD_FIXED, 0, OPT_SERVERNAME, 0, stamp,
                     0, 0);
    } else {
        n = snprintf(prefix, SERVER_PREFIX_SIZE, "%i%c%s%c%s%c%s%c",
                     namelen + static_cast<int>(strlen(CMD)) + additionallength + PREFIX_CMD_FIXED,
                     0, OPT_SERVERNAME, 0, stamp, 0, CMD, 0);
    }
    // The name holds at most 127 bytes and the callers' words at most 7, so
    // the prefix always fits; never report more bytes than the area holds.
    if (n < 0) return 0;
    if (n >= SERVER_PREFIX_SIZE) return SERVER_PREFIX_SIZE - 1;
    return n;
}

int make_delivery_prefix(char *prefix, int textlen) {
    // Made for every named text and every broadcast: the number is written
    // straight, as a formatter costs more here than the rest of the frame.
    static constexpr char WORD[] = "\0FORWARD\0";  // and the closing NUL
    std::to_chars_result r = std::to_chars(prefix, prefix + DELIVERY_PREFIX_SIZE - sizeof WORD,
                                           static_cast<unsigned>(textlen + DELIVERY_FIXED));
    memcpy(r.ptr, WORD, sizeof WORD);
    return static_cast<int>(r.ptr - prefix) + static_cast<int>(sizeof WORD) - 1;
}

int frame_field(const unsigned char *data, int len, int *pos, const char **field) {
    if (*pos > len) return 0;
    const void *nul = memchr(data + *pos, 0, static_cast<size_t>(len - *pos));
    if (!nul) return 0;
    *field = reinterpret_cast<const char *>(data + *pos);
    *pos = static_cast<int>(static_cast<const unsigned char *>(nul) - data) + 1;
    return 1;
}

int frame_limit(int type) {
    if (type == CLIENT_USER) return OPT_MAXMSGSIZE;
    // The prefix a peer writes for a payload of OPT_MAXMSGSIZE bytes under
    // the longest name: its length text, NUL, name and fixed fields.
    long long number =
        static_cast<long long>(SERVER_NAME_MAX) + OPT_MAXMSGSIZE + PREFIX_FORWARD_FIXED;
    int digits = 1;
    for (long long n = number; n >= DECIMAL_BASE && digits < LENGTH_DIGITS_MAX; n /= DECIMAL_BASE)
        digits++;
    long long limit = static_cast<long long>(OPT_MAXMSGSIZE) + digits + 1 + SERVER_NAME_MAX +
                      PREFIX_FORWARD_FIXED;
    return limit > INT_MAX ? INT_MAX : static_cast<int>(limit);
}

long frame_total(const unsigned char *data, int held) {
    int judge = held < OPT_MINHEADERLENGTH ? held : OPT_MINHEADERLENGTH;
    if (judge <= 0) return 0;
    const void *nul = memchr(data, 0, static_cast<size_t>(judge));
    if (!nul) return 0;
    int textlen = static_cast<int>(static_cast<const unsigned char *>(nul) - data);
    // The length is read as atoi reads it: blanks, a sign, then digits. The
    // value is built in a wide integer so that no text can overflow it.
    int i = 0;
    while (i < textlen && (data[i] == ' ' || (data[i] >= '\t' && data[i] <= '\r'))) i++;
    bool negative = false;
    if (i < textlen && (data[i] == '+' || data[i] == '-')) negative = data[i++] == '-';
    long long value = 0;
    for (; i < textlen && data[i] >= '0' && data[i] <= '9'; i++) {
        value = value * 10 + (data[i] - '0');
        if (value > INT_MAX) return -1;
    }
    if (negative && value != 0) return -1;
    long long total = value + textlen + 1;
    if (total > INT_MAX) return -1;
    return static_cast<long>(total);
}
