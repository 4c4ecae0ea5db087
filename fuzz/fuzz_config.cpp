// fuzz_config.cpp: the configuration word reader and the option loader on
// arbitrary files. The input is the file; getword reads it to its end, then
// parse_options loads it. The options are put back after every input, so
// that each run starts from the defaults.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "fuzz_support.h"

namespace {

struct saved_options {
    int ints[10];
    char logfile[OPT_PATH_SIZE], pidfile[OPT_PATH_SIZE], banlist[OPT_PATH_SIZE];
    char password[OPT_NAME_SIZE], servername[OPT_NAME_SIZE];
};

int *const int_options[] = {&OPT_REUSEADDR,       &OPT_USERPORT,          &OPT_SERVERPORT,
                            &OPT_LOGMESSAGES,     &OPT_ENABLENULLUSER,    &OPT_MINHEADERLENGTH,
                            &OPT_INITIALMSGBUFSIZE, &OPT_MAXMSGSIZE,      &OPT_MAXSENDQUEUE};
constexpr size_t INT_OPTIONS = sizeof int_options / sizeof int_options[0];

void save(saved_options *s) {
    for (size_t i = 0; i < INT_OPTIONS; i++) s->ints[i] = *int_options[i];
    memcpy(s->logfile, OPT_LOGFILE, OPT_PATH_SIZE);
    memcpy(s->pidfile, OPT_PIDFILE, OPT_PATH_SIZE);
    memcpy(s->banlist, OPT_BANLIST, OPT_PATH_SIZE);
    memcpy(s->password, OPT_SERVERPASSWORD, OPT_NAME_SIZE);
    memcpy(s->servername, OPT_SERVERNAME, OPT_NAME_SIZE);
}

void restore(const saved_options *s) {
    for (size_t i = 0; i < INT_OPTIONS; i++) *int_options[i] = s->ints[i];
    memcpy(OPT_LOGFILE, s->logfile, OPT_PATH_SIZE);
    memcpy(OPT_PIDFILE, s->pidfile, OPT_PATH_SIZE);
    memcpy(OPT_BANLIST, s->banlist, OPT_PATH_SIZE);
    memcpy(OPT_SERVERPASSWORD, s->password, OPT_NAME_SIZE);
    memcpy(OPT_SERVERNAME, s->servername, OPT_NAME_SIZE);
}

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
    static saved_options defaults;
    static bool saved = false;
    if (!saved) {
        save(&defaults);
        saved = true;
    }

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
        if (strnlen(word, GETWORD_MAX) >= GETWORD_MAX) qbfuzz::fail("word not ended within 128 bytes");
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
    for (int *b : {&OPT_REUSEADDR, &OPT_LOGMESSAGES, &OPT_ENABLENULLUSER})
        if (*b != 0 && *b != 1) qbfuzz::fail("a boolean option neither 0 nor 1");
    check_string(OPT_LOGFILE, OPT_PATH_SIZE, "logfile not ended");
    check_string(OPT_PIDFILE, OPT_PATH_SIZE, "pidfile not ended");
    check_string(OPT_BANLIST, OPT_PATH_SIZE, "banlist not ended");
    check_string(OPT_SERVERPASSWORD, OPT_NAME_SIZE, "serverpassword not ended");
    check_string(OPT_SERVERNAME, OPT_NAME_SIZE, "servername not ended");
    restore(&defaults);
    return 0;
}
