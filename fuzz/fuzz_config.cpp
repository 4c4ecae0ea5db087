// fuzz_config.cpp: the configuration word reader and the option loader on
// arbitrary files. The input is the file; getword reads it to its end, then
// parse_options loads it. The options are put back to their defaults after
// every input, so that each run starts from them.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "fuzz_support.h"

namespace {

FILE *open_input(const uint8_t *data, size_t size) {
    // An empty input is read from /dev/null: a memory stream needs a byte.
    if (size == 0) return fopen("/dev/null", "r");
    return fmemopen(const_cast<uint8_t *>(data), size, "r");
}

void check_string(const char *s, size_t size, const char *what) {
    if (strnlen(s, size) >= size) qbfuzz::fail(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > qbfuzz::FUZZ_MAX_INPUT) return -1;

    // The word reader alone: every call takes at least one byte or ends, so
    // the input bounds the calls.
    FILE *f = open_input(data, size);
    if (!f) qbfuzz::fail("cannot open the input as a stream");
    char word[GETWORD_MAX + 16];
    size_t calls = 0;
    for (;;) {
        memset(word, 'X', sizeof word);
        int newline = -1;
        int r = getword(f, word, &newline, "fuzz.conf");
        if (newline != 0 && newline != 1) qbfuzz::fail("newline flag neither 0 nor 1");
        if (r != 1) {
            if (r != 0 && r != -1) qbfuzz::fail("getword result out of range");
            break;
        }
        if (strnlen(word, GETWORD_MAX) >= GETWORD_MAX)
            qbfuzz::fail("word not ended within 128 bytes");
        for (size_t i = GETWORD_MAX; i < sizeof word; i++)
            if (word[i] != 'X') qbfuzz::fail("word written beyond 128 bytes");
        if (++calls > size + 1) qbfuzz::fail("more words than bytes");
    }
    fclose(f);

    // The loader on the same file.
    f = open_input(data, size);
    if (!f) qbfuzz::fail("cannot open the input as a stream");
    int r = parse_options(f);
    fclose(f);
    if (r != 0 && r != 1) qbfuzz::fail("parse_options result out of range");
    for (size_t i = 0; i < option_count; i++) {
        const option_def &d = option_defs[i];
        if (d.kind == OPTION_BOOL && *d.number != 0 && *d.number != 1)
            qbfuzz::fail("a boolean option neither 0 nor 1");
        if (d.kind == OPTION_STRING) check_string(d.text, d.textsize, "a string option not ended");
    }
    options_set_defaults();
    return 0;
}
