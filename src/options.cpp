// options.cpp: loads the option variables from the configuration file. Each
// option is one line holding a keyword (any case) and, for all but one, a
// single value word. Messages go to standard error: the log is not open yet.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "quelbyserv.h"

const char *quelby_config_path = QUELBYSRV_DEFAULT_CONFIG;

namespace {

enum option_kind { KIND_INT, KIND_BOOL, KIND_STRING, KIND_NONE };

struct option_entry {
    const char *keyword;
    option_kind kind;
    int *number;     // for integers and booleans
    char *text;      // for strings
    size_t textsize;
    const char *message;  // written when the value is missing or misplaced
};

#define OPT_INT(kw, var, name) \
    {kw, KIND_INT, &var, nullptr, 0, "ERROR: Invalid parameter for '" name "' option\n"}
#define OPT_BOOL(kw, var, name) \
    {kw, KIND_BOOL, &var, nullptr, 0, "ERROR: Invalid parameter for '" name "' option\n"}
#define OPT_STR(kw, var, name) \
    {kw, KIND_STRING, nullptr, var, sizeof var, "ERROR: Invalid parameter for '" name "' option\n"}

// Matched in this order.
const option_entry option_table[] = {
    OPT_INT("port", OPT_USERPORT, "userport"),
    OPT_INT("userport", OPT_USERPORT, "userport"),
    OPT_INT("serverport", OPT_SERVERPORT, "serverport"),
    OPT_BOOL("reuseaddress", OPT_REUSEADDR, "reuseaddress"),
    OPT_STR("logfile", OPT_LOGFILE, "logfile"),
    OPT_STR("pidfile", OPT_PIDFILE, "pidfile"),
    OPT_BOOL("logmessages", OPT_LOGMESSAGES, "logmessages"),
    {"serverloops", KIND_NONE, nullptr, nullptr, 0, nullptr},
    OPT_STR("serverpassword", OPT_SERVERPASSWORD, "serverpassword"),
    OPT_STR("servername", OPT_SERVERNAME, "servername"),
    OPT_BOOL("nullclients", OPT_ENABLENULLUSER, "nullclients"),
    OPT_INT("minheaderlength", OPT_MINHEADERLENGTH, "minheaderlength"),
    OPT_INT("initialmsgbufsize", OPT_INITIALMSGBUFSIZE, "initialmsgbufsize"),
    OPT_INT("maxmsgsize", OPT_MAXMSGSIZE, "maxmsgsize"),
    OPT_STR("banlist", OPT_BANLIST, "banlist"),
    OPT_INT("maxsendqueue", OPT_MAXSENDQUEUE, "maxsendqueue"),
};

#undef OPT_INT
#undef OPT_BOOL
#undef OPT_STR

/** Word buffer of parse_options; getword writes at most GETWORD_MAX bytes. */
constexpr size_t WORD_BUFFER_SIZE = 256;

/** The decimal value of a word as atoi reads it: blanks, an optional sign
 *  and the leading digits; 0 without digits. A value beyond the range of an
 *  int is held at INT_MAX or INT_MIN, where atoi itself is undefined. */
int word_to_int(const char *word) {
    long v = strtol(word, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

void set_text(char *dst, size_t size, const char *src) {
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

/** Takes the keyword in word and its value; 1 when both were accepted. */
int parse_option(FILE *optfile, char *word, int *newlinep) {
    const option_entry *e = nullptr;
    for (const option_entry &candidate : option_table) {
        if (strcasecmp(word, candidate.keyword) == 0) {
            e = &candidate;
            break;
        }
    }
    if (!e) {
        fprintf(stderr, "ERROR: Unknown option '%s'\n", word);
        return 0;
    }
    if (e->kind == KIND_NONE) return 1;
    if (getword(optfile, word, newlinep, quelby_config_path) != 1 || *newlinep) {
        fputs(e->message, stderr);
        return 0;
    }
    switch (e->kind) {
        case KIND_INT: *e->number = word_to_int(word); break;
        case KIND_BOOL: *e->number = word_to_int(word) != 0; break;
        case KIND_STRING: set_text(e->text, e->textsize, word); break;
        case KIND_NONE: break;
    }
    return 1;
}

}  // namespace

int parse_options(FILE *optfile) {
    char word[WORD_BUFFER_SIZE];
    int newline = 0;
    for (;;) {
        int r = getword(optfile, word, &newline, quelby_config_path);
        if (r == -1) return 0;
        if (r == 0) return 1;
        if (!newline) {
            fprintf(stderr, "ERROR: Unexpected option '%s'\n", word);
            return 0;
        }
        if (!parse_option(optfile, word, &newline)) return 0;
    }
}

std::string port_values_problem() {
    if (OPT_USERPORT == OPT_SERVERPORT) return "ERROR: Invalid port values specified";
    auto usable = [](int port) { return port > 0 || port == -1; };
    if (usable(OPT_USERPORT) && usable(OPT_SERVERPORT)) return "";
    return "ERROR: Invalid port values specified (userport " + std::to_string(OPT_USERPORT) +
           ", serverport " + std::to_string(OPT_SERVERPORT) +
           "): a port is a positive number, or -1 for none";
}

int get_options() {
    set_text(OPT_LOGFILE, sizeof OPT_LOGFILE, "./quelbysrvd.log");
    set_text(OPT_PIDFILE, sizeof OPT_PIDFILE, "/var/run/quelbysrvd.pid");
    OPT_SERVERPASSWORD[0] = '\0';
    OPT_SERVERNAME[0] = '\0';
    OPT_BANLIST[0] = '\0';

    FILE *f = fopen(quelby_config_path, "rt");
    if (!f) {
        fprintf(stderr, "\nERROR (non-fatal): Can't open config file '%s': %s",
                quelby_config_path, errtext(errno).c_str());
        return 1;
    }
    int result = parse_options(f);
    fclose(f);
    return result;
}
