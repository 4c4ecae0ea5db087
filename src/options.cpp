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

// The option variables, each with its default from the table.
#define QUELBY_DEFINE_NUMBER(kw, var, def) int var = def;
#define QUELBY_DEFINE_TEXT(kw, var, size, def) char var[size] = def;
QUELBY_OPTIONS(QUELBY_DEFINE_NUMBER, QUELBY_DEFINE_NUMBER, QUELBY_DEFINE_TEXT)
#undef QUELBY_DEFINE_NUMBER
#undef QUELBY_DEFINE_TEXT

#define QUELBY_MESSAGE(kw) "ERROR: Invalid parameter for '" kw "' option\n"
#define QUELBY_ENTRY_INT(kw, var, def) \
    {kw, OPTION_INT, &var, nullptr, 0, def, nullptr, QUELBY_MESSAGE(kw)},
#define QUELBY_ENTRY_BOOL(kw, var, def) \
    {kw, OPTION_BOOL, &var, nullptr, 0, def, nullptr, QUELBY_MESSAGE(kw)},
#define QUELBY_ENTRY_STR(kw, var, size, def) \
    {kw, OPTION_STRING, nullptr, var, sizeof var, 0, def, QUELBY_MESSAGE(kw)},
const option_def option_defs[] = {
    QUELBY_OPTIONS(QUELBY_ENTRY_INT, QUELBY_ENTRY_BOOL, QUELBY_ENTRY_STR)};
#undef QUELBY_ENTRY_INT
#undef QUELBY_ENTRY_BOOL
#undef QUELBY_ENTRY_STR
#undef QUELBY_MESSAGE
const size_t option_count = sizeof option_defs / sizeof option_defs[0];

namespace {

/** Older keywords that files still use, with the option each stands for. */
const struct {
    const char *keyword;
    const char *option;
} keyword_aliases[] = {{"port", "userport"}};

/** Accepted without a value and ignored, for older files. */
const char IGNORED_KEYWORD[] = "serverloops";

void set_text(char *dst, size_t size, const char *src) {
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace

const option_def *option_find(const char *keyword) {
    for (const auto &alias : keyword_aliases)
        if (strcasecmp(keyword, alias.keyword) == 0) keyword = alias.option;
    for (size_t i = 0; i < option_count; i++)
        if (strcasecmp(keyword, option_defs[i].keyword) == 0) return &option_defs[i];
    return nullptr;
}

void options_set_defaults() {
    for (size_t i = 0; i < option_count; i++) {
        const option_def &d = option_defs[i];
        if (d.kind == OPTION_STRING)
            set_text(d.text, d.textsize, d.default_text);
        else
            *d.number = d.default_number;
    }
}

namespace {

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

/** Takes the keyword in word and its value; 1 when both were accepted. */
int parse_option(FILE *optfile, char *word, int *newlinep) {
    if (strcasecmp(word, IGNORED_KEYWORD) == 0) return 1;
    const option_def *e = option_find(word);
    if (!e) {
        fprintf(stderr, "ERROR: Unknown option '%s'\n", word);
        return 0;
    }
    if (getword(optfile, word, newlinep, quelby_config_path) != 1 || *newlinep) {
        fputs(e->message, stderr);
        return 0;
    }
    switch (e->kind) {
        case OPTION_INT: *e->number = word_to_int(word); break;
        case OPTION_BOOL: *e->number = word_to_int(word) != 0; break;
        case OPTION_STRING: set_text(e->text, e->textsize, word); break;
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
    // Both plain ports off is allowed only beside a TLS or web port: a
    // daemon may serve TLS alone, but it must serve something.
    bool tls_only = OPT_USERPORT == -1 && OPT_SERVERPORT == -1 &&
                    (OPT_TLSUSERPORT != -1 || OPT_TLSSERVERPORT != -1 || OPT_WEBPORT != -1 ||
                     OPT_TLSWEBPORT != -1);
    if (OPT_USERPORT == OPT_SERVERPORT && !tls_only) return "ERROR: Invalid port values specified";
    auto usable = [](int port) { return port > 0 || port == -1; };
    if (!usable(OPT_USERPORT) || !usable(OPT_SERVERPORT))
        return "ERROR: Invalid port values specified (userport " + std::to_string(OPT_USERPORT) +
               ", serverport " + std::to_string(OPT_SERVERPORT) +
               "): a port is a positive number, or -1 for none";
    // The TLS and web ports beside them: each set one differs from the others.
    const int ports[] = {OPT_USERPORT,    OPT_SERVERPORT, OPT_TLSUSERPORT,
                         OPT_TLSSERVERPORT, OPT_WEBPORT,  OPT_TLSWEBPORT};
    const int count = sizeof ports / sizeof ports[0];
    bool clash = false;
    for (int i = 0; i < count; i++)
        for (int j = i + 1; j < count; j++)
            if (ports[i] != -1 && ports[i] == ports[j]) clash = true;
    bool web_usable = usable(OPT_WEBPORT) && usable(OPT_TLSWEBPORT);
    if (usable(OPT_TLSUSERPORT) && usable(OPT_TLSSERVERPORT) && web_usable && !clash) return "";
    std::string web_ports;
    if (OPT_WEBPORT != -1 || OPT_TLSWEBPORT != -1)
        web_ports = ", webport " + std::to_string(OPT_WEBPORT) + ", tlswebport " +
                    std::to_string(OPT_TLSWEBPORT);
    return "ERROR: Invalid port values specified (userport " + std::to_string(OPT_USERPORT) +
           ", serverport " + std::to_string(OPT_SERVERPORT) + ", tlsuserport " +
           std::to_string(OPT_TLSUSERPORT) + ", tlsserverport " +
           std::to_string(OPT_TLSSERVERPORT) + web_ports +
           "): a port is a positive number, or -1 for none, and all " +
           (web_ports.empty() ? "four" : "six") + " differ";
}

int get_options() {
    // The strings start from their defaults at every load; the numbers keep
    // the values of the previous load.
    for (size_t i = 0; i < option_count; i++)
        if (option_defs[i].kind == OPTION_STRING)
            set_text(option_defs[i].text, option_defs[i].textsize, option_defs[i].default_text);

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
