// listener_frame.cpp: the bytes of frames. A frame is a decimal length text,
// one NUL and a body of exactly that many bytes; the server prefix carries
// the maker's name, a 17-digit UTC time stamp and the command word.
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "wire.h"

namespace {

/** Milliseconds never exceed this, even for an odd clock reading. */
constexpr long MAX_MILLISECONDS = 999;

/** Room for the formatted stamp of any calendar fields; a stamp is cut to
 *  its 17 characters. */
constexpr size_t STAMP_TEXT_SIZE = 96;
/** The base of length texts. */
constexpr long long DECIMAL_BASE = 10;

/** The millisecond of the newest stamp this process has made. */
std::atomic<long long> last_stamp_ms{0};

/** How far ahead of the wall clock a stamp file lets the stamps run, in
 *  ms: written ahead of use, so that the file is written once in that time
 *  of traffic, not per frame. */
constexpr long long STAMP_LEASE_MS = 10000;
/** The stamps of a start below the stamp file's value run ahead of the
 *  clock and meet it again at this fraction of its speed (1/N). */
constexpr long long STAMP_CATCH_UP_DIVISOR = 2;

/** The lease: stamps up to `until` may be made without writing the file. */
struct stamp_lease {
    std::mutex mutex;                         // guards path and writing the file
    std::string path;                         // the stamp file, empty for none
    std::atomic<long long> until{LLONG_MAX};  // LLONG_MAX: no file to write
    std::atomic<long long> ahead0{0};         // ms the first stamps ran ahead of the clock
    std::atomic<long long> from_ms{0};        // the wall clock when they did
    log_gate gate;                            // the write failure line, once a minute
};
stamp_lease lease;

/** How often a failing stamp file write is logged, at most, in ms. */
constexpr long long STAMP_FILE_LOG_INTERVAL_MS = 60000;

/** Writes the stamp of ms to path, through a new file renamed over it, so
 *  that a crash leaves the old value or the new one; 0 with *why on error. */
int write_stamp_file(const std::string &path, long long ms, std::string *why) {
    char text[TIMESTAMP_LEN + 2];
    format_timestamp(text, static_cast<time_t>(ms / MS_PER_SECOND),
                     static_cast<long>(ms % MS_PER_SECOND) * USEC_PER_MS);
    text[TIMESTAMP_LEN] = '\n';
    text[TIMESTAMP_LEN + 1] = '\0';
    std::string tmp = path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd == -1) {
        *why = strerror(errno);
        return 0;
    }
    bool ok = write(fd, text, TIMESTAMP_LEN + 1) == TIMESTAMP_LEN + 1 && fsync(fd) == 0;
    int err = errno;
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        *why = strerror(ok ? errno : err);
        unlink(tmp.c_str());
        return 0;
    }
    return 1;
}

/** Extends the lease past ms before a stamp of ms is made. */
void lease_extend(long long ms) {
    std::lock_guard<std::mutex> lock(lease.mutex);
    if (ms <= lease.until.load() || lease.path.empty()) return;
    std::string why;
    if (write_stamp_file(lease.path, ms + STAMP_LEASE_MS, &why)) {
        lease.until = ms + STAMP_LEASE_MS;
        return;
    }
    long held = 0;
    long long since = 0;
    if (log_gate_pass(&lease.gate, monotonic_ms(), STAMP_FILE_LOG_INTERVAL_MS, &held, &since))
        print2log(
            "ERROR (non-fatal): Can't write the stamp file %s: %s; a restart may stamp "
            "below this run's stamps%s",
            log_escape(lease.path.c_str()).c_str(), why.c_str(),
            log_gate_note(held, since).c_str());
    // Tried again at the next stamp a lease later.
    lease.until = ms + STAMP_LEASE_MS;
}

}  // namespace

std::atomic<long long> wall_clock_skew_ms{0};

long long wall_clock_ms() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);  // read once: seconds and microseconds agree
    return static_cast<long long>(tv.tv_sec) * MS_PER_SECOND + tv.tv_usec / USEC_PER_MS +
           wall_clock_skew_ms.load(std::memory_order_relaxed);
}

int stamp_file_open(const char *path, std::string *why) {
    long long floor = 0;
    if (path[0]) {
        FILE *f = fopen(path, "re");
        if (f) {
            char text[TIMESTAMP_LEN + 2] = "";
            size_t n = fread(text, 1, TIMESTAMP_LEN, f);
            fclose(f);
            text[n] = '\0';
            floor = stamp_ms_of(text);
        }
    }
    long long wall = wall_clock_ms();
    {
        std::lock_guard<std::mutex> lock(lease.mutex);
        lease.path = path;
        lease.until = path[0] ? 0 : LLONG_MAX;
        // Stamps start above the last lease: run ahead of the clock by what
        // it lacks, then meet it again, never going back.
        long long ahead = floor + 1 - wall;
        if (ahead > 0 && ahead > lease.ahead0 - (wall - lease.from_ms) / STAMP_CATCH_UP_DIVISOR) {
            lease.from_ms = wall;
            lease.ahead0 = ahead;
        }
    }
    if (!path[0]) return 1;
    long long first = stamp_ms_after(wall);
    std::lock_guard<std::mutex> lock(lease.mutex);
    if (!write_stamp_file(lease.path, first + STAMP_LEASE_MS, why)) {
        lease.until = first + STAMP_LEASE_MS;
        return 0;
    }
    lease.until = first + STAMP_LEASE_MS;
    return 1;
}

long long stamp_ms_of(const char *text) {
    long long ms = 0;
    int v[7] = {};
    static const int widths[7] = {4, 2, 2, 2, 2, 2, 3};
    const char *p = text;
    for (int i = 0; i < 7; i++) {
        for (int j = 0; j < widths[i]; j++, p++) {
            if (*p < '0' || *p > '9') return 0;
            v[i] = v[i] * 10 + (*p - '0');
        }
    }
    struct tm tm = {};
    tm.tm_year = v[0] - 1900;
    tm.tm_mon = v[1] - 1;
    tm.tm_mday = v[2];
    tm.tm_hour = v[3];
    tm.tm_min = v[4];
    tm.tm_sec = v[5];
    time_t secs = timegm(&tm);
    if (secs == static_cast<time_t>(-1)) return 0;
    ms = static_cast<long long>(secs) * MS_PER_SECOND + v[6];
    return ms;
}

void format_timestamp(char *out, time_t secs, long usec) {
    struct tm tm = {};
    gmtime_r(&secs, &tm);  // this call's own calendar fields
    // The remainder is dropped: 999 999 microseconds are millisecond 999,
    // and the second is never rounded up.
    long msec = usec / USEC_PER_MS;
    if (msec > MAX_MILLISECONDS) msec = MAX_MILLISECONDS;
    if (msec < 0) msec = 0;
    char text[STAMP_TEXT_SIZE];
    snprintf(text, sizeof text, "%04i%02i%02i%02i%02i%02i%03li", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, msec);
    memcpy(out, text, TIMESTAMP_LEN);
    out[TIMESTAMP_LEN] = '\0';
}

long long stamp_ms_after(long long wall_ms) {
    // A start below the stamp file's value: ahead by what is left of it.
    if (long long ahead0 = lease.ahead0.load()) {
        long long ahead = ahead0 - (wall_ms - lease.from_ms.load()) / STAMP_CATCH_UP_DIVISOR;
        if (ahead > 0) wall_ms += ahead;
    }
    // Peers refuse a stamp older than the last one of the same origin: a
    // clock that steps back must not make this daemon's frames look old.
    long long last = last_stamp_ms.load();
    while (wall_ms > last && !last_stamp_ms.compare_exchange_weak(last, wall_ms)) {
    }
    long long ms = wall_ms > last ? wall_ms : last;
    if (ms > lease.until.load(std::memory_order_relaxed)) lease_extend(ms);
    return ms;
}

void make_timestamp(char *out) {
    long long ms = stamp_ms_after(wall_clock_ms());
    format_timestamp(out, static_cast<time_t>(ms / MS_PER_SECOND),
                     static_cast<long>(ms % MS_PER_SECOND) * USEC_PER_MS);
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
