// getword.cpp: the configuration word reader. It handles everything lexical
// in the configuration file: white space, comments, line continuations,
// quotes and escape sequences, and tells whether a line break came before
// the word. Its two messages go to config_out(): standard error unless the
// caller gathers them (a restart logs them).
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "quelbyserv.h"

FILE *config_messages = nullptr;
int config_located = 0;

void config_say(const char *path, int line, const char *fmt, ...) {
    FILE *out = config_out();
    if (config_located && path) {
        if (line > 0)
            fprintf(out, "%s:%d: ", path, line);
        else
            fprintf(out, "%s: ", path);
    }
    va_list ap;
    va_start(ap, fmt);
    vfprintf(out, fmt, ap);
    va_end(ap);
    size_t n = strlen(fmt);
    if (config_located && (n == 0 || fmt[n - 1] != '\n')) fputc('\n', out);
}

int config_line_of(FILE *f) {
    int fd = fileno(f);
    off_t pos = ftello(f);
    if (fd < 0 || pos < 0) return 0;
    /** Bytes read at a time while counting. */
    constexpr size_t CHUNK = 512;
    char buf[CHUNK];
    int line = 1;
    for (off_t at = 0; at < pos;) {
        size_t want = pos - at < static_cast<off_t>(CHUNK) ? static_cast<size_t>(pos - at) : CHUNK;
        ssize_t n = pread(fd, buf, want, at);
        if (n <= 0) return 0;
        for (ssize_t i = 0; i < n; i++)
            if (buf[i] == '\n') line++;
        at += n;
    }
    return line;
}

namespace {

/** Characters a word holds; the buffer has one more for the NUL. */
constexpr int WORD_LIMIT = GETWORD_MAX - 1;
/** Characters of a cut word shown in the warning. */
constexpr int WARN_SHOWN = 20;

bool is_octal(int c) { return c >= '0' && c <= '7'; }

/** Worth of a hexadecimal digit, -1 for any other character. */
int hex_worth(int c) {
    if (!isxdigit(c)) return -1;
    int v = toupper(c) - '0';
    if (v > 10) v -= 7;
    return v;
}

/** The byte of a simple escape letter, -1 when c is not one. */
int simple_escape(int c) {
    switch (c) {
        case 'a': return 7;
        case 'b': return 8;
        case 'f': return 12;
        case 'n': return 10;
        case 'r': return 13;
        case 's': return 32;
        case 't': return 9;
        default: return -1;
    }
}

/** The word being collected: bytes beyond the limit are counted, not kept.
 *  The count stops one past the limit, which is all the cut needs to know,
 *  so that a word of any size cannot overflow it. */
struct word_sink {
    char *word;
    int length = 0;
    size_t total = 0;  // every byte taken, for a caller that refuses a cut word
    void take(int byte) {
        if (length < WORD_LIMIT) word[length] = static_cast<char>(byte);
        if (length <= WORD_LIMIT) length++;
        if (total < SIZE_MAX) total++;
    }
};

}  // namespace

int getword(FILE *f, char *word, int *newlinep, const char *filename) {
    return getword_ex(f, word, newlinep, filename, nullptr);
}

int getword_ex(FILE *f, char *word, int *newlinep, const char *filename, getword_info *info) {
    *newlinep = 0;
    bool escape = false;
    bool comment = false;
    int c;

    // Find the first character of the word.
    for (;;) {
        c = getc(f);
        if (c == EOF) break;
        if (c == '\n') {
            if (escape) {
                escape = false;  // a line continuation: no line break
            } else {
                *newlinep = 1;
                comment = false;
            }
            continue;
        }
        if (comment) continue;
        if (escape) break;  // the word starts with an escaped character
        if (c == '\\') {
            escape = true;
            continue;
        }
        if (c == '#' || c == ';') {
            comment = true;
            continue;
        }
        if (isspace(c)) continue;
        break;
    }

    word_sink w{word};
    int quote = 0;
    if (c != EOF && !escape && (c == '"' || c == '\'')) {
        quote = c;
        c = getc(f);
    }

    // Collect the word; c is always the character to handle next.
    while (c != EOF) {
        if (escape) {
            escape = false;
            if (c == '\n') {
                c = getc(f);
            } else if (int b = simple_escape(c); b != -1) {
                w.take(b);
                c = getc(f);
            } else if (is_octal(c)) {
                int value = 0;
                for (int digits = 0; digits < 3 && is_octal(c); digits++) {
                    value = value * 8 + (c - '0');
                    c = getc(f);
                }
                w.take(value & 0xff);
            } else if (c == 'x') {
                int value = 0;
                c = getc(f);
                for (int digits = 0; digits < 2 && hex_worth(c) != -1; digits++) {
                    value = value * 16 + hex_worth(c);
                    c = getc(f);
                }
                w.take(value);
            } else {
                w.take(c);
                c = getc(f);
            }
            continue;
        }
        if (quote) {
            if (c == quote) break;  // consumed, not stored
        } else if (isspace(c) || c == '#') {
            ungetc(c, f);
            break;
        }
        if (c == '\\') {
            escape = true;
        } else {
            w.take(c);
        }
        c = getc(f);
    }

    if (c == EOF) {
        if (ferror(f)) {
            if (errno == 0) errno = EIO;
            config_say(filename, 0, "Error reading %s: %s", filename, errtext(errno).c_str());
            return -1;
        }
        if (w.length == 0) return 0;
    }
    if (info) info->length = w.total;
    if (w.length > WORD_LIMIT) {
        word[WORD_LIMIT] = '\0';
        // A secret is never shown, not even its start: its caller refuses it.
        if (!info || !info->secret)
            config_say(filename, config_line_of(f), "warning: word in file %s too long (%.*s...)",
                       filename, WARN_SHOWN, word);
        w.length = WORD_LIMIT;
    }
    word[w.length] = '\0';
    return 1;
}
