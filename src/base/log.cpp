// log.cpp: the daemon's one log file. Every line carries the local time and
// the process id, is written as one unit and is flushed before the call ends.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "quelbyserv.h"

namespace {

/** Size of a ctime_r text: 24 characters, the newline and the NUL. */
constexpr size_t CTIME_TEXT_SIZE = 26;
/** Nanoseconds in a millisecond. */
constexpr long long NS_PER_MS = 1000000;

// The open log stream; null while no log is open. Opened and closed on the
// main thread; reopen_log replaces it while other threads write.
FILE *logfile = nullptr;
/** Guards logfile and makes each line one unit: the tag, the message, the
 *  newline and the flush, with no other line between them. Taken last:
 *  print2log takes no other lock while it holds it. */
std::mutex log_mutex;

// 1 while the daemon starts: its ERROR lines also go to standard error, so
// that whoever started it reads why it did not. Set by the main thread, read
// by every writer (the ban list watcher runs before the start is over).
std::atomic<int> echo_errors{0};

/** What close_log runs first, once one is set (log_at_close). */
std::atomic<void (*)()> closing{nullptr};

/** The log stream of OPT_LOGFILE: the file opened for appending, or a copy
 *  of standard error for LOG_STDERR_PATH; null with errno set. */
FILE *log_stream() {
    if (!log_is_stderr(OPT_LOGFILE)) return fopen(OPT_LOGFILE, "a+t");
    int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, "a");
    if (!f) {
        int err = errno;
        close(fd);
        errno = err;
    }
    return f;
}

}  // namespace

void log_at_close(void (*flush)()) { closing = flush; }

int open_log() {
    FILE *f = log_stream();
    if (!f) {
        // The layout of perror, with the thread-safe error text.
        fprintf(stderr, "Error opening log file\n: %s\n", errtext(errno).c_str());
        return 0;
    }
    std::lock_guard<std::mutex> lock(log_mutex);
    logfile = f;
    return 1;
}

void close_log() {
    // Counts of lines that were held back are not lost with the cycle; they
    // are written before the lock that each line takes is held here.
    if (void (*flush)() = closing.load()) flush();
    std::lock_guard<std::mutex> lock(log_mutex);
    if (logfile) {
        fclose(logfile);
        logfile = nullptr;
    }
}

int reopen_log() {
    // The new file is opened by name before the old stream is let go, so a
    // line is always written to one of the two and never lost between them.
    FILE *f = log_stream();
    if (!f) {
        int err = errno;
        print2log("ERROR: Can't reopen log file %s: %s", OPT_LOGFILE, errtext(err).c_str());
        return 0;
    }
    FILE *old;
    {
        std::lock_guard<std::mutex> lock(log_mutex);
        old = logfile;
        logfile = f;
    }
    if (old) fclose(old);
    print2log("INFO: Log reopened");
    return 1;
}

void log_echo_errors(int on) { echo_errors = on; }

namespace {

/** The calling thread's held lines: their writer and its argument. */
thread_local void (*held_write)(void *) = nullptr;
thread_local void *held_arg = nullptr;

}  // namespace

void log_hold_lines(void (*write)(void *), void *arg) {
    held_write = write;
    held_arg = arg;
}

void log_write_held() {
    if (!held_write) return;
    // Let go first: the writer's own lines come through here again.
    void (*write)(void *) = held_write;
    held_write = nullptr;
    write(held_arg);
}

void log_drop_held() { held_write = nullptr; }

void vprint2log(const char *msg, va_list ap) {
    // Lines this thread holds stand before its next one.
    log_write_held();
    if (echo_errors) {
        va_list copy;
        va_copy(copy, ap);
        char *text = nullptr;
        if (vasprintf(&text, msg, copy) >= 0) {
            if (strncmp(text, "ERROR", 5) == 0) fprintf(stderr, "%s\n", text);
            free(text);
        }
        va_end(copy);
    }
    char when[CTIME_TEXT_SIZE];
    time_t now = time(nullptr);
    if (!ctime_r(&now, when)) strcpy(when, "???");
    size_t n = strlen(when);
    if (n > 0 && when[n - 1] == '\n') when[n - 1] = '\0';
    std::lock_guard<std::mutex> lock(log_mutex);
    if (!logfile) return;
    fprintf(logfile, "%s QuelbySrv[%d]: ", when, (int)getpid());
    vfprintf(logfile, msg, ap);
    fputc('\n', logfile);
    fflush(logfile);
}

void print2log(const char *msg, ...) {
    va_list ap;
    va_start(ap, msg);
    vprint2log(msg, ap);
    va_end(ap);
}

namespace {

/** Length of the well-formed UTF-8 sequence at data[i] (of len bytes), or 0
 *  when the byte there does not begin one: overlong forms, surrogates, code
 *  points beyond U+10FFFF and cut sequences are all ill-formed. */
size_t utf8_sequence(const unsigned char *data, size_t len, size_t i, unsigned *cp) {
    unsigned char b = data[i];
    size_t n;
    unsigned lo = 0x80, hi = 0xbf;  // range of the second byte
    if (b >= 0xc2 && b <= 0xdf) {
        n = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
        n = 3;
        if (b == 0xe0) lo = 0xa0;
        if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
        n = 4;
        if (b == 0xf0) lo = 0x90;
        if (b == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    if (len - i < n) return 0;
    if (data[i + 1] < lo || data[i + 1] > hi) return 0;
    unsigned v = b & (0x7fu >> n);
    for (size_t k = 1; k < n; k++) {
        if (k > 1 && (data[i + k] < 0x80 || data[i + k] > 0xbf)) return 0;
        v = (v << 6) | (data[i + k] & 0x3fu);
    }
    *cp = v;
    return n;
}

/** Code points that pass as valid text but still act on a terminal or a
 *  reader: C1 controls, the line and paragraph separators, and the
 *  bidirectional embeddings, overrides and isolates, which can make a line
 *  show other text than it holds. */
bool code_point_is_control(unsigned cp) {
    return (cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 ||
           (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

void escape_byte(std::string &out, unsigned char c) {
    static const char hex[] = "0123456789abcdef";
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
}

}  // namespace

std::string log_escape(const char *data, size_t len) {
    std::string out;
    if (!data) return out;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(data);
    out.reserve(len);
    size_t i = 0;
    while (i < len) {
        unsigned char c = p[i];
        if (c == '\\') {
            // Escaped itself, so that a typed "\x0a" never reads as an
            // escaped line feed.
            out += "\\\\";
            i++;
        } else if (c < 0x20 || c == 0x7f) {
            // A control byte could end the line early and forge the next
            // one, or move a terminal's cursor over an earlier line.
            escape_byte(out, c);
            i++;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            i++;
        } else {
            unsigned cp = 0;
            size_t n = utf8_sequence(p, len, i, &cp);
            if (n == 0) {
                // Not UTF-8: shown as the byte it is, and the next byte is
                // judged on its own.
                escape_byte(out, c);
                i++;
            } else if (code_point_is_control(cp)) {
                for (size_t k = 0; k < n; k++) escape_byte(out, p[i + k]);
                i += n;
            } else {
                out.append(data + i, n);
                i += n;
            }
        }
    }
    return out;
}

std::string log_escape(const char *str) { return log_escape(str, str ? strlen(str) : 0); }

long long monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * MS_PER_SECOND + ts.tv_nsec / NS_PER_MS;
}

int log_gate_pass(log_gate *g, long long now_ms, long long interval_ms, long *heldp,
                  long long *sincep) {
    if (g->last_ms != 0 && now_ms - g->last_ms < interval_ms) {
        g->held++;
        return 0;
    }
    *heldp = g->held;
    *sincep = g->last_ms != 0 ? now_ms - g->last_ms : 0;
    g->held = 0;
    // A clock reading of 0 would read as "never" next time.
    g->last_ms = now_ms != 0 ? now_ms : 1;
    return 1;
}

std::string log_gate_note(long held, long long since_ms) {
    if (held <= 0) return "";
    // Whole seconds, rounded, and never less than one.
    long long secs = (since_ms + MS_PER_SECOND / 2) / MS_PER_SECOND;
    if (secs < 1) secs = 1;
    return " (" + std::to_string(held) + " more in the last " + std::to_string(secs) + " s)";
}
