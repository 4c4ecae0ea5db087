// ctl_common.cpp: the pieces every quelbyctl command shares: the command
// line reader, messages, the password, and the logged-in server port session.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "ctl.h"

namespace ctl {

// The fallback applies only when the option was never given. An option given with an empty value,
// such as --cafile=, is in the map and returns the empty string, not dflt.
std::string Args::get(const std::string &opt, const std::string &dflt) const {
    auto it = values.find(opt);
    return it == values.end() ? dflt : it->second;
}

// Walks argv once from index first, sorting words into positionals, flags and valued options
// according to rules. It stops at the first bad word after printing the reason, and what was
// parsed up to then stays in out, so callers must not use out after a false return. A valued
// option given twice keeps its last value.
bool parse_args(int argc, char **argv, int first, const ArgRules &rules, Args &out) {
    bool options_done = false;
    for (int i = first; i < argc; i++) {
        std::string w = argv[i];
        // A lone "-" is shorter than two characters and so counts as a positional, as does the
        // empty string; the size test also makes reading w[1] further down valid.
        if (options_done || w.size() < 2 || w[0] != '-') {
            out.pos.push_back(w);
            continue;
        }
        if (w == "--") {
            options_done = true;
            continue;
        }
        // -h HOST and -p PORT, as other tools of the kind spell them, for a
        // command that takes --host and --port (also "-hHOST", "-p6667").
        // -h with no value after it (the last word, or an option next)
        // still asks for help.
        if ((w[1] == 'h' || w[1] == 'p') && (w.size() == 2 || w[2] != '-')) {
            const std::string name = w[1] == 'h' ? "host" : "port";
            bool takes =
                std::find(rules.valued.begin(), rules.valued.end(), name) != rules.valued.end();
            // A following word that starts with '-' is not consumed as the value. This is what
            // lets "-h --tls" ask for help and still parse --tls.
            bool next = i + 1 < argc && argv[i + 1][0] != '-';
            if (takes && (w.size() > 2 || next)) {
                // "-p6667" stores the text after the second character, "6667"; a bare "-p" takes
                // the next word, and ++i keeps the loop from reading that word again as a
                // positional.
                out.values[name] = w.size() > 2 ? w.substr(2) : argv[++i];
                continue;
            }
            if (takes && w == "-p") {
                errorf("option -p needs a value");
                return false;
            }
        }
        // Parsing goes on after a help request, so a later bad option still makes the call fail;
        // callers look at out.help only after a true return.
        if (w == "--help" || w == "-h") {
            out.help = true;
            continue;
        }
        if (w.rfind("--", 0) != 0) {
            errorf("unknown option '%s' (try --help)", w.c_str());
            return false;
        }
        std::string name = w.substr(2), value;
        bool inline_value = false;
        // Splitting at the first '=' leaves later ones in the value: "--name=a=b" gives the name
        // "name" and the value "a=b".
        size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            inline_value = true;
        }
        // Tested before the rule lists, and after the '=' split, so both "--password X" and
        // "--password=X" get this explanation and not the unknown option message. The value itself
        // is not echoed.
        if (name == "password") {
            errorf(
                "the password is never taken from the command line: set %s or use "
                "--password-file",
                CTL_PASSWORD_ENV);
            return false;
        }
        if (name == "admin-password") {
            errorf(
                "the admin password is never taken from the command line: set %s or use "
                "--admin-password-file",
                CTL_ADMIN_PASSWORD_ENV);
            return false;
        }
        if (std::find(rules.flags.begin(), rules.flags.end(), name) != rules.flags.end()) {
            if (inline_value) {
                errorf("option --%s takes no value", name.c_str());
                return false;
            }
            out.flags[name] = true;
            continue;
        }
        if (std::find(rules.valued.begin(), rules.valued.end(), name) == rules.valued.end()) {
            errorf("unknown option '--%s' (try --help)", name.c_str());
            return false;
        }
        if (!inline_value) {
            if (i + 1 >= argc) {
                errorf("option --%s needs a value", name.c_str());
                return false;
            }
            // Unlike the short -h and -p, a long option takes the next word whatever it begins
            // with, so "--name --tls" stores "--tls" as the name.
            value = argv[++i];
        }
        out.values[name] = value;
    }
    return true;
}

// The formatted part is cut to 1023 bytes by the buffer, while the prefix and the newline are
// added outside it, so even a truncated message ends its line. Text from outside must be passed as
// an argument and not as fmt, as open() does with "%s".
void errorf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string msg = "quelbyctl: ";
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    msg += buf;
    msg += '\n';
    write_fd(STDERR_FILENO, msg);
}

// Accepts decimal digits only: no sign, space or unit, so "-1" and "16k" give nullopt. Leading
// zeros are allowed and count towards the length.
std::optional<long> parse_count(const std::string &s) {
    /** More digits than this cannot be a count any command needs. */
    constexpr size_t MAX_COUNT_DIGITS = 9;
    // Nine digits give at most 999999999, which fits a 32-bit long and int. The multiplication
    // below therefore cannot overflow, and callers such as ms_arg() may cast the result to int
    // without a check of their own.
    if (s.empty() || s.size() > MAX_COUNT_DIGITS) return std::nullopt;
    long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// The default is stored as it is, without the range check; only text given by the user is
// validated. On failure port is left untouched.
bool port_arg(const Args &a, int dflt, int &port) {
    /** Highest TCP port number. */
    constexpr long MAX_PORT = 65535;
    if (!a.has("port")) {
        port = dflt;
        return true;
    }
    std::optional<long> v = parse_count(a.get("port"));
    if (!v || *v < 1 || *v > MAX_PORT) {
        errorf("bad port '%s': a number from 1 to 65535", a.get("port").c_str());
        return false;
    }
    port = static_cast<int>(*v);
    return true;
}

// Zero is refused along with unparsable text, and the upper limit is the one parse_count() sets,
// 999999999 ms.
bool ms_arg(const Args &a, const std::string &opt, int dflt, int &ms) {
    if (!a.has(opt)) {
        ms = dflt;
        return true;
    }
    std::optional<long> v = parse_count(a.get(opt));
    if (!v || *v < 1) {
        errorf("bad --%s '%s': a positive number of milliseconds", opt.c_str(), a.get(opt).c_str());
        return false;
    }
    ms = static_cast<int>(*v);
    return true;
}

// The reverse of host_port(): a host containing a colon gets brackets, so "::1" and 6667 become
// "[::1]:6667", which host_port() splits back into the same two parts.
std::string host_port_text(const std::string &host, int port) {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
}

// Both branches leave colon at the separator before the port, so the port check below is shared.
// For "[::1]:6667" the bracket closes at index 4, host is "::1" and colon is 5. The host may
// already be written when a bad port makes the call fail.
bool host_port(const std::string &s, std::string &host, int &port) {
    size_t colon;
    if (!s.empty() && s[0] == '[') {
        // An IPv6 address holds colons of its own: [ADDRESS]:PORT.
        size_t close = s.find(']');
        // close == 1 is the empty address "[]". The length test has to come before s[close + 1] is
        // read, and it also refuses "[::1]" with no port.
        if (close == std::string::npos || close == 1 || close + 1 >= s.size() ||
            s[close + 1] != ':') {
            errorf("bad address '%s': [IPV6-ADDRESS]:PORT expected", s.c_str());
            return false;
        }
        host = s.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = s.rfind(':');
        if (colon == std::string::npos || colon == 0) {
            errorf("bad address '%s': HOST:PORT expected", s.c_str());
            return false;
        }
        host = s.substr(0, colon);
        // The search for the last colon would split "::1:6667" into "::1" and 6667, but an
        // unbracketed address is ambiguous, since the last group could belong to it. Any colon
        // left in the host is therefore refused.
        if (host.find(':') != std::string::npos) {
            errorf("bad address '%s': an IPv6 address is written [ADDRESS]:PORT", s.c_str());
            return false;
        }
    }
    // With nothing after the colon, as in "host:", this passes an empty string, which
    // parse_count() rejects, so a missing port gets the same message as a bad one.
    std::optional<long> v = parse_count(s.substr(colon + 1));
    if (!v || *v < 1 || *v > 65535) {
        errorf("bad port in '%s': a number from 1 to 65535", s.c_str());
        return false;
    }
    port = static_cast<int>(*v);
    return true;
}

const char CTL_TLS_HELP[] =
    "  --tls                speak TLS (to the daemon's tlsuserport or tlsserverport;\n"
    "                       --port is then required)\n"
    "  --cafile F           CA certificates that may sign the daemon's certificate\n"
    "                       (default: the system's trust store)\n"
    "  --cert F --key F     a client certificate, for a daemon that asks for one\n"
    "  --insecure           do not verify the daemon's certificate (warns)\n";

// cfg is reset first, so nothing from an earlier use survives. Without --tls the call succeeds
// only if no TLS-only option was given either; ignoring one silently would leave the user with a
// plain connection while believing it was encrypted.
bool tls_args(const Args &a, qb::TlsConfig &cfg) {
    cfg = qb::TlsConfig();
    cfg.enabled = a.flag("tls");
    bool any = a.has("cafile") || a.has("cert") || a.has("key") || a.flag("insecure");
    if (!cfg.enabled) {
        if (any) errorf("--cafile, --cert, --key and --insecure need --tls");
        return !any;
    }
    if (!a.has("port")) {
        errorf("--tls needs --port: a daemon has no TLS port unless it is configured");
        return false;
    }
    // True when exactly one of the two is present; both or neither passes.
    if (a.has("cert") != a.has("key")) {
        errorf("--cert and --key go together");
        return false;
    }
    cfg.cafile = a.get("cafile");
    cfg.certfile = a.get("cert");
    cfg.keyfile = a.get("key");
    cfg.insecure = a.flag("insecure");
    if (cfg.insecure)
        errorf(
            "warning: --insecure: the daemon's certificate is not checked, so anybody on "
            "the way can read and change this connection, the password included");
    return true;
}

namespace {

/** A password from the file named by the option `file_option`, or else from
 *  the environment variable env; false after printing why there is none
 *  (*missing set when neither was given). */
bool read_password(const Args &a, const char *file_option, const char *env_name,
                   std::string &password, bool *missing) {
    *missing = false;
    // The file wins over the environment, and once it is named there is no falling back: an
    // unreadable, empty or multi-line file fails with *missing still false, which tells the
    // callers that a message has been printed.
    if (a.has(file_option)) {
        std::string path = a.get(file_option);
        std::ifstream f(path, std::ios::binary);
        if (!f) {
            errorf("cannot read password file %s: %s", path.c_str(), qb::error_text(errno).c_str());
            return false;
        }
        std::stringstream ss;
        ss << f.rdbuf();
        password = ss.str();
        // The file holds the password on one line; its line end is not part
        // of it (the daemon compares every byte).
        if (!password.empty() && password.back() == '\n') password.pop_back();
        if (!password.empty() && password.back() == '\r') password.pop_back();
        if (password.find('\n') != std::string::npos) {
            errorf("password file %s holds more than one line", path.c_str());
            return false;
        }
    } else if (const char *env = getenv(env_name)) {
        // Taken byte for byte: the line end trimming above applies to files only.
        password = env;
    } else {
        *missing = true;
        return false;
    }
    if (password.empty()) {
        errorf("the password is empty; the daemon accepts no empty password");
        return false;
    }
    return true;
}

}  // namespace

bool get_password(const Args &a, std::string &password) {
    bool missing;
    if (read_password(a, "password-file", CTL_PASSWORD_ENV, password, &missing)) return true;
    // read_password() is silent only when neither source was given, so the message is printed here
    // in that case alone, and the user sees one error, not two.
    if (missing) errorf("no password: set %s or use --password-file FILE", CTL_PASSWORD_ENV);
    return false;
}

bool get_admin_password(const Args &a, std::string &password) {
    bool missing;
    if (read_password(a, "admin-password-file", CTL_ADMIN_PASSWORD_ENV, password, &missing))
        return true;
    // An admin password that was given but could not be used ends the attempt. Going on to the
    // server password would hide the mistake and log in with other rights than were asked for.
    if (!missing) return false;
    // No admin password given: the server password, which administers a
    // daemon without an admin password.
    if (read_password(a, "password-file", CTL_PASSWORD_ENV, password, &missing)) return true;
    if (missing)
        errorf("no password: set %s or %s, or use --admin-password-file or --password-file",
               CTL_ADMIN_PASSWORD_ENV, CTL_PASSWORD_ENV);
    return false;
}

// Makes text from the daemon fit for a terminal: control bytes become \xNN, so a tab prints as
// \x09 and an escape sequence has no effect. Doubling the backslash keeps a literal "\x09" in the
// text distinct from an escaped tab.
std::string printable(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    // The unsigned type matters: as a signed char, bytes from 0x80 up would be negative, pass the
    // c < 0x20 test and be escaped. As it is, UTF-8 text comes through unchanged.
    for (unsigned char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string help_text(const std::string &text) {
    const std::pair<const char *, std::string> defaults[] = {
        {"{host}", CTL_DEFAULT_HOST},
        {"{userport}", std::to_string(CTL_DEFAULT_USERPORT)},
        {"{serverport}", std::to_string(CTL_DEFAULT_SERVERPORT)},
        {"{timeout}", std::to_string(CTL_DEFAULT_TIMEOUT_MS)},
        {"{maxmsgsize}", std::to_string(CTL_DEFAULT_MAX_FRAME)},
    };
    std::string out = text;
    // Every occurrence of each mark is replaced. The search resumes behind the inserted value, so
    // a value that contained its own mark could not cause an endless loop.
    for (const auto &[mark, value] : defaults)
        for (size_t at = out.find(mark); at != std::string::npos;
             at = out.find(mark, at + value.size()))
            out.replace(at, strlen(mark), value);
    return out;
}

// write() may take only part of the data, for instance on a pipe, so off advances by what was
// accepted and the rest is tried again. A signal before any byte was written is retried too; any
// other error returns false with part of the data possibly out.
bool write_fd(int fd, const std::string &data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t r = write(fd, data.data() + off, data.size() - off);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<size_t>(r);
    }
    return true;
}

// The empty test comes first so that name[0] is a real character. The what argument names the
// checked item in the message, so one check serves different options.
bool user_name_ok(const std::string &name, const char *what) {
    if (name.empty()) {
        errorf("%s must not be empty", what);
        return false;
    }
    if (name[0] == '*') {
        errorf("%s '%s' begins with '*', which addresses everybody", what, name.c_str());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// AdminSession

bool AdminSession::open(const std::string &host, int port, const std::string &name,
                        const std::string &password, int timeout_ms, const qb::TlsConfig &tls) {
    // These are stored before anything can fail, because the error messages and reply() depend on
    // them: reply() waits for timeout_ms_, and send() later signs its frames with name_.
    host_ = host;
    port_ = port;
    name_ = name;
    timeout_ms_ = timeout_ms;
    std::string err;
    if (!conn_.open(host, port, &err, &tls)) {
        if (tls.enabled) err = where() + ": " + err;
        errorf("%s", err.c_str());
        return false;
    }
    // The daemon sends nothing for an accepted LOGIN and closes the
    // connection for a refused one; the CLIST behind it tells them apart.
    std::string frames = qb::server_frame(name, qb::timestamp(), "LOGIN", password) +
                         qb::server_frame(name, qb::timestamp(), "CLIST", "");
    if (!conn_.send(frames)) {
        errorf("cannot send to %s: %s", where().c_str(), qb::error_text(errno).c_str());
        return false;
    }
    std::string word;
    if (!reply(word, clist_)) return false;
    if (word != "CLIST") {
        errorf("unexpected %s reply from %s to the login", word.c_str(), where().c_str());
        return false;
    }
    // Set only after the CLIST reply, since reply() reads it to explain a closed connection:
    // before this point a close means a refused login, afterwards a lost session.
    logged_in_ = true;
    return true;
}

bool AdminSession::send(const std::string &word, const std::string &payload) {
    if (!conn_.send(qb::server_frame(name_, qb::timestamp(), word, payload))) {
        errorf("cannot send to %s: %s", where().c_str(), qb::error_text(errno).c_str());
        return false;
    }
    return true;
}

// Returns the next frame that is not a FORWARD; word and payload are changed only on success. The
// timeout applies to each frame, so every skipped FORWARD starts the wait anew.
bool AdminSession::reply(std::string &word, std::string &payload) {
    for (;;) {
        std::optional<std::string> f = conn_.recv_frame(timeout_ms_);
        if (!f) {
            if (conn_.closed() && !logged_in_)
                errorf(
                    "%s closed the connection: login refused (wrong password, a "
                    "daemon without a server password, or a banned address)",
                    where().c_str());
            else if (conn_.closed())
                errorf("%s closed the connection before it replied", where().c_str());
            else
                errorf("no reply from %s within %d ms", where().c_str(), timeout_ms_);
            return false;
        }
        // The fields stand in the order server_frame() takes them: name, timestamp, word, payload.
        // That makes index 2 the word and index 3 the payload.
        std::optional<std::vector<std::string>> fields = qb::split_body(qb::frame_body(*f), 4);
        if (!fields) {
            errorf("malformed frame from %s", where().c_str());
            return false;
        }
        // A logged-in connection is a peer: relayed messages reach it too.
        if ((*fields)[2] == "FORWARD") continue;
        word = (*fields)[2];
        payload = (*fields)[3];
        return true;
    }
}

// A command may be answered by nothing at all, so a CLIST is sent behind it as an end mark:
// whatever arrives before the CLIST reply belongs to the command. A silent command thus returns
// true at once with *answered false, with no need to wait for a timeout. Both pointers may be
// null.
bool AdminSession::ask(const std::string &word, const std::string &payload, bool *answered,
                       std::string *answer) {
    if (answered) *answered = false;
    if (!send(word, payload) || !send("CLIST", "")) return false;
    for (;;) {
        std::string w, p;
        if (!reply(w, p)) return false;
        if (w == "CLIST") return true;
        if (w == CTL_REFUSED_WORD) {
            // The login may only relay: the daemon has an admin password.
            errorf("%s refused %s (set %s or use --admin-password-file)", where().c_str(),
                   printable(p).c_str(), CTL_ADMIN_PASSWORD_ENV);
            return false;
        }
        if (w == word) {
            // The loop goes on after an answer because the CLIST reply is still to come and would
            // otherwise be read as the answer to the next command. If several answers arrive,
            // *answer holds the last.
            if (answered) *answered = true;
            if (answer) *answer = p;
            continue;
        }
        errorf("unexpected %s reply from %s", w.c_str(), where().c_str());
        return false;
    }
}

// Uses the timeout given to open(), the same one reply() allows for a frame.
bool AdminSession::wait_closed() { return conn_.wait_closed(timeout_ms_); }

}  // namespace ctl
