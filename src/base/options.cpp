// options.cpp: loads the option variables from the configuration file. Each
// option is one line holding a keyword (any case) and, for all but one, a
// single value word. Messages go to standard error: the log is not open yet.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "quelbyserv.h"

const char *quelby_config_path = QUELBYSRV_DEFAULT_CONFIG;
int quelby_config_named = 0;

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
/** Bytes read at a time when counting the lines of the file. */
constexpr size_t LINE_COUNT_CHUNK = 512;
/** Characters a string option holds, as the word reader keeps them. */
constexpr size_t VALUE_LIMIT = GETWORD_MAX - 1;

/** The decimal value of a word as atoi reads it: blanks, an optional sign
 *  and the leading digits; 0 without digits. A value beyond the range of an
 *  int is held at INT_MAX or INT_MIN, where atoi itself is undefined. */
int word_to_int(const char *word) {
    long v = strtol(word, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

/** The line of the file that the stream's position is on, counted with
 *  pread on the stream's descriptor so that the stream itself is not moved;
 *  0 for a stream without a descriptor or a position. */
struct line_counter {
    FILE *f;
    off_t counted = 0;  // bytes looked at so far
    int line = 1;       // line of the byte at counted
    int now() {
        int fd = fileno(f);
        off_t pos = ftello(f);
        if (fd < 0 || pos < 0) return 0;
        char buf[LINE_COUNT_CHUNK];
        while (counted < pos) {
            size_t want = static_cast<size_t>(std::min<off_t>(pos - counted, sizeof buf));
            ssize_t n = pread(fd, buf, want, counted);
            if (n <= 0) return 0;
            for (ssize_t i = 0; i < n; i++)
                if (buf[i] == '\n') line++;
            counted += n;
        }
        return line;
    }
};

/** A refusal tied to a line of the file: "ERROR: FILE:LINE: what" as the
 *  daemon says it, "FILE:LINE: ERROR: what" in a check. */
void refuse_at(const char *path, int line, const std::string &what) {
    if (config_located)
        config_say(path, line, "ERROR: %s\n", what.c_str());
    else
        fprintf(config_out(), "ERROR: %s:%d: %s\n", path, line, what.c_str());
}

/** Most bytes read from a password file: its first line is the password,
 *  and no password is longer than VALUE_LIMIT. */
constexpr size_t PASSWORD_FILE_READ = 4096;

/** The index in option_defs of the string option held in var. (The
 *  validator's option_index is not called from here: it calls the loader.) */
size_t text_index(const char *var) {
    size_t i = 0;
    while (i < option_count && option_defs[i].text != var) i++;
    return i;
}

/** The options whose relative paths name files the service manager handed
 *  over, when it did (QUELBY_CREDENTIALS_ENV). */
const char *const CREDENTIAL_PATHS[] = {OPT_SERVERPASSWORDFILE, OPT_TLSKEYFILE};

/** Takes relative secret paths in the credentials directory, then reads the
 *  server password from serverpasswordfile; 1 when nothing is refused. The
 *  password itself never reaches a message. */
int take_secrets(option_set &s, const char *path) {
    const char *dir = getenv(QUELBY_CREDENTIALS_ENV);
    for (const char *var : CREDENTIAL_PATHS) {
        size_t i = text_index(var);
        std::string &p = s.text[i];
        if (!dir || !*dir || p.empty() || p[0] == '/') continue;
        std::string full = std::string(dir) + "/" + p;
        if (full.size() >= option_defs[i].textsize) {
            refuse_at(path, s.line[i],
                      std::string(option_defs[i].keyword) + " '" + full + "' is longer than " +
                          std::to_string(option_defs[i].textsize - 1) + " characters");
            return 0;
        }
        p = full;
    }
    size_t file = text_index(OPT_SERVERPASSWORDFILE);
    size_t pw = text_index(OPT_SERVERPASSWORD);
    const std::string &p = s.text[file];
    if (p.empty()) return 1;
    const std::string name = "serverpasswordfile '" + p + "'";
    if (s.line[pw] > 0) {
        refuse_at(path, s.line[file],
                  "serverpasswordfile and serverpassword are both set: the "
                  "password comes from one of them");
        return 0;
    }
    FILE *f = fopen(p.c_str(), "rb");
    if (!f) {
        refuse_at(path, s.line[file], name + " cannot be read: " + errtext(errno));
        return 0;
    }
    std::string text(PASSWORD_FILE_READ, '\0');
    size_t n = fread(text.data(), 1, text.size(), f);
    bool bad = ferror(f) != 0;
    fclose(f);
    if (bad) {
        refuse_at(path, s.line[file], name + " cannot be read");
        return 0;
    }
    text.resize(n);
    // The first line, without its line end (a file written on another
    // system may end it with CR LF).
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty()) {
        refuse_at(path, s.line[file], name + " holds no password on its first line");
        return 0;
    }
    if (text.find('\0') != std::string::npos) {
        refuse_at(path, s.line[file], name + " holds a NUL byte on its first line");
        return 0;
    }
    if (text.size() > VALUE_LIMIT) {
        // Cutting a password would make every login fail with no hint why.
        refuse_at(path, s.line[file],
                  name + " holds a password of " + std::to_string(text.size()) +
                      " characters; the daemon holds at most " + std::to_string(VALUE_LIMIT));
        return 0;
    }
    s.text[pw] = text;
    return 1;
}

/** Takes the keyword in word and its value into s; 1 when both were
 *  accepted. */
int parse_option(FILE *optfile, char *word, int *newlinep, option_set &s, line_counter &lines,
                 const char *path) {
    // The keyword's line, before its value moves the position on.
    int at = config_located ? lines.now() : 0;
    if (strcasecmp(word, IGNORED_KEYWORD) == 0) return 1;
    const option_def *e = option_find(word);
    if (!e) {
        config_say(path, at, "ERROR: Unknown option '%s'\n", word);
        return 0;
    }
    getword_info info;
    info.secret = e->text == OPT_SERVERPASSWORD || e->text == OPT_ADMINPASSWORD;
    if (getword_ex(optfile, word, newlinep, path, &info) != 1 || *newlinep) {
        config_say(path, at, "%s", e->message);
        return 0;
    }
    size_t i = static_cast<size_t>(e - option_defs);
    s.line[i] = lines.now();
    if (info.secret && info.length > VALUE_LIMIT) {
        // Cutting a password would make every login fail with no hint why.
        if (config_located)
            config_say(path, s.line[i],
                       "ERROR: %s is %zu characters long; the daemon holds at most %zu\n",
                       e->keyword, info.length, VALUE_LIMIT);
        else
            fprintf(config_out(),
                    "ERROR: %s:%d: %s is %zu characters long; the daemon holds at most %zu\n", path,
                    s.line[i], e->keyword, info.length, VALUE_LIMIT);
        return 0;
    }
    s.word[i] = word;
    switch (e->kind) {
        case OPTION_INT: s.number[i] = word_to_int(word); break;
        case OPTION_BOOL: s.number[i] = word_to_int(word) != 0; break;
        case OPTION_STRING: s.text[i] = std::string(word).substr(0, e->textsize - 1); break;
    }
    return 1;
}

/** Reads the whole file into s; 1 when it was read without error. */
int parse_into(FILE *optfile, option_set &s, const char *path) {
    char word[WORD_BUFFER_SIZE];
    int newline = 0;
    line_counter lines{optfile};
    for (bool first = true;; first = false) {
        int r = getword(optfile, word, &newline, path);
        if (r == -1) return 0;
        if (r == 0) return 1;
        if (!newline) {
            int at = config_located ? lines.now() : 0;
            config_say(path, at, "ERROR: Unexpected option '%s'\n", word);
            // The rule surprises: a check says why, on a line of its own, so
            // that the refusal itself keeps its text.
            if (first && config_located)
                config_say(path, at,
                           "note: the first line of the file is never read as an option; "
                           "leave it empty or make it a comment\n");
            return 0;
        }
        if (!parse_option(optfile, word, &newline, s, lines, path)) return 0;
    }
}

}  // namespace

void options_capture(option_set &s) {
    for (size_t i = 0; i < option_count; i++) {
        const option_def &d = option_defs[i];
        if (d.kind == OPTION_STRING)
            s.text[i] = d.text;
        else
            s.number[i] = *d.number;
        s.line[i] = 0;
        s.word[i].clear();
    }
}

void options_apply(const option_set &s) {
    for (size_t i = 0; i < option_count; i++) {
        const option_def &d = option_defs[i];
        if (d.kind == OPTION_STRING)
            set_text(d.text, d.textsize, s.text[i].c_str());
        else
            *d.number = s.number[i];
    }
}

int parse_options(FILE *optfile) {
    option_set s;
    options_capture(s);
    int result = parse_into(optfile, s, quelby_config_path);
    // What was read before an error stays set, as the caller stops anyway.
    options_apply(s);
    return result;
}

std::string port_values_problem(int userport, int serverport, int tlsuserport, int tlsserverport,
                                int webport, int tlswebport) {
    // Both plain ports off is allowed only beside a TLS or web port: a
    // daemon may serve TLS alone, but it must serve something.
    bool tls_only = userport == -1 && serverport == -1 &&
                    (tlsuserport != -1 || tlsserverport != -1 || webport != -1 || tlswebport != -1);
    if (userport == serverport && !tls_only) return "ERROR: Invalid port values specified";
    auto usable = [](int port) { return (port > 0 && port <= PORT_MAX) || port == -1; };
    const std::string range =
        "a port is a number from 1 to " + std::to_string(PORT_MAX) + ", or -1 for none";
    if (!usable(userport) || !usable(serverport))
        return "ERROR: Invalid port values specified (userport " + std::to_string(userport) +
               ", serverport " + std::to_string(serverport) + "): " + range;
    // The TLS and web ports beside them: each set one differs from the others.
    const int ports[] = {userport, serverport, tlsuserport, tlsserverport, webport, tlswebport};
    const int count = sizeof ports / sizeof ports[0];
    bool clash = false;
    for (int i = 0; i < count; i++)
        for (int j = i + 1; j < count; j++)
            if (ports[i] != -1 && ports[i] == ports[j]) clash = true;
    bool web_usable = usable(webport) && usable(tlswebport);
    if (usable(tlsuserport) && usable(tlsserverport) && web_usable && !clash) return "";
    std::string web_ports;
    if (webport != -1 || tlswebport != -1)
        web_ports =
            ", webport " + std::to_string(webport) + ", tlswebport " + std::to_string(tlswebport);
    return "ERROR: Invalid port values specified (userport " + std::to_string(userport) +
           ", serverport " + std::to_string(serverport) + ", tlsuserport " +
           std::to_string(tlsuserport) + ", tlsserverport " + std::to_string(tlsserverport) +
           web_ports + "): " + range + ", and all " + (web_ports.empty() ? "four" : "six") +
           " differ";
}

int options_load(option_set &s, const char *path) {
    // The strings start from their defaults at every load; the numbers keep
    // the values of the previous load.
    for (size_t i = 0; i < option_count; i++) {
        if (option_defs[i].kind == OPTION_STRING) s.text[i] = option_defs[i].default_text;
        s.line[i] = 0;
        s.word[i].clear();
    }
    FILE *f = fopen(path, "rt");
    if (!f) {
        int err = errno;
        bool named = quelby_config_named && strcmp(path, quelby_config_path) == 0;
        if (err != ENOENT || named) {
            // A file that is there but cannot be read is no reason to serve
            // with the built-in settings instead of the administrator's, and
            // neither is a file the administrator named that is not there.
            fprintf(config_out(), "ERROR: Can't read config file '%s': %s\n", path,
                    errtext(err).c_str());
            return 0;
        }
        fprintf(config_out(), "\nERROR (non-fatal): Can't open config file '%s': %s", path,
                errtext(err).c_str());
        return 1;
    }
    int result = parse_into(f, s, path);
    fclose(f);
    return result && take_secrets(s, path);
}

int options_load_gathered(option_set &s, const char *path, std::string *messages) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *mem = open_memstream(&buf, &len);
    config_messages = mem;
    int ok = options_load(s, path);
    config_messages = nullptr;
    messages->clear();
    if (mem) {
        fclose(mem);
        messages->assign(buf ? buf : "", len);
        free(buf);
    }
    return ok;
}

int get_options() {
    option_set s;
    options_capture(s);
    int result = options_load(s, quelby_config_path);
    options_apply(s);
    return result;
}
