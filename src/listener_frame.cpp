// listener_frame.cpp: the bytes of frames. A frame is a decimal length text,
// one NUL and a body of exactly that many bytes; the server prefix carries
// the maker's name, a 17-digit UTC time stamp and the command word.
#include <sys/time.h>

#include <climits>
#include <cstring>
#include <ctime>

#include "listener.h"

namespace {

/** Milliseconds never exceed this, even for an odd clock reading. */
constexpr long MAX_MILLISECONDS = 999;
/** Microseconds in one millisecond. */
constexpr long USEC_PER_MSEC = 1000;

struct stamp_fields {
    struct tm tm;
    long msec;
};

stamp_fields read_clock() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    stamp_fields s;
    time_t secs = tv.tv_sec;
    gmtime_r(&secs, &s.tm);  // this call's own calendar fields
    s.msec = tv.tv_usec / USEC_PER_MSEC;
    if (s.msec > MAX_MILLISECONDS) s.msec = MAX_MILLISECONDS;
    return s;
}

}  // namespace

void make_timestamp(char *out) {
    stamp_fields s = read_clock();
    // Room for any int field; a stamp is cut to its 17 characters.
    char text[96];
    snprintf(text, sizeof text, "%04i%02i%02i%02i%02i%02i%03li", s.tm.tm_year + 1900,
             s.tm.tm_mon + 1, s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec, s.msec);
    memcpy(out, text, TIMESTAMP_LEN);
    out[TIMESTAMP_LEN] = '\0';
}

int make_server_prefix(char *prefix, int additionallength, const char *CMD) {
    char stamp[TIMESTAMP_LEN + 1];
    make_timestamp(stamp);
    int namelen = static_cast<int>(strlen(OPT_SERVERNAME));
    int n;
    if (!CMD) {
        n = snprintf(prefix, SERVER_PREFIX_SIZE, "%i%c%s%c%s%cFORWARD%c",
                     namelen + additionallength + PREFIX_FORWARD_FIXED, 0, OPT_SERVERNAME, 0,
                     stamp, 0, 0);
    } else {
        n = snprintf(prefix, SERVER_PREFIX_SIZE, "%i%c%s%c%s%c%s%c",
                     namelen + static_cast<int>(strlen(CMD)) + additionallength + PREFIX_CMD_FIXED,
                     0, OPT_SERVERNAME, 0, stamp, 0, CMD, 0);
    }
    return n;
}

int make_delivery_prefix(char *prefix, int textlen) {
    return snprintf(prefix, DELIVERY_PREFIX_SIZE, "%u%cFORWARD%c",
                    static_cast<unsigned>(textlen + DELIVERY_FIXED), 0, 0);
}

int frame_field(const unsigned char *data, int len, int *pos, const char **field) {
    if (*pos > len) return 0;
    const void *nul = memchr(data + *pos, 0, static_cast<size_t>(len - *pos));
    if (!nul) return 0;
    *field = reinterpret_cast<const char *>(data + *pos);
    *pos = static_cast<int>(static_cast<const unsigned char *>(nul) - data) + 1;
    return 1;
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
