// validate.cpp: the one check of a loaded configuration, made by the daemon
// at every start and restart and by quelbyctl checkconf. It refuses values
// with which no connection could work and files the daemon would first find
// unusable at a connection, and it points out the numbers whose text is not
// what the loader read from it ("16k" is read as 16).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "netaddr.h"
#include "quelbyserv.h"
#include "tls_files.h"

size_t option_index(const void *variable) {
    for (size_t i = 0; i < option_count; i++)
        if (option_defs[i].number == variable || option_defs[i].text == variable) return i;
    return option_count;
}

namespace {

/** Bytes of a ban list line shown in a warning. */
constexpr size_t BAN_SHOWN_MAX = 64;
/** Block in which the ban list is read for its check, in bytes. */
constexpr size_t BAN_READ_CHUNK = 65536;

size_t index_of(const void *variable) { return option_index(variable); }

struct checker {
    const option_set &s;
    const char *path;
    config_report &report;

    int number(const int &var) const { return s.number[index_of(&var)]; }
    const std::string &text(const char *var) const { return s.text[index_of(var)]; }

    /** "FILE:LINE" of the line that set the option, "FILE" when none did. */
    std::string where(size_t i) const {
        std::string w = path;
        if (i < option_count && s.line[i] > 0) w += ":" + std::to_string(s.line[i]);
        return w;
    }

    void error(size_t i, const std::string &what) {
        report.errors.push_back("ERROR: " + where(i) + ": " + what);
    }

    /** A size rule: the option at var must be at least least; the message
     *  names the keyword and why. The line named is that of the option, or
     *  of the other one of the rule when only that one was set by the file. */
    void at_least(const int &var, long least, const std::string &why, const int *other = nullptr) {
        size_t i = index_of(&var);
        if (s.number[i] >= least) return;
        size_t at = i;
        if (other && s.line[i] == 0 && s.line[index_of(other)] > 0) at = index_of(other);
        error(at, std::string(option_defs[i].keyword) + " " + std::to_string(s.number[i]) +
                      " is less than " + std::to_string(least) + ": " + why);
    }

    void ports() {
        std::string p = port_values_problem(number(OPT_USERPORT), number(OPT_SERVERPORT),
                                            number(OPT_TLSUSERPORT), number(OPT_TLSSERVERPORT),
                                            number(OPT_WEBPORT), number(OPT_TLSWEBPORT));
        if (!p.empty()) report.errors.push_back(p);
        // The metrics port beside them, in a line of its own.
        const int metrics = number(OPT_METRICSPORT);
        if (metrics != -1) {
            bool clash = false;
            for (const int *port : {&OPT_USERPORT, &OPT_SERVERPORT, &OPT_TLSUSERPORT,
                                    &OPT_TLSSERVERPORT, &OPT_WEBPORT, &OPT_TLSWEBPORT})
                clash |= number(*port) == metrics;
            if (metrics <= 0 || metrics > PORT_MAX || clash)
                error(index_of(&OPT_METRICSPORT),
                      "metricsport " + std::to_string(metrics) + " is no port from 1 to " +
                          std::to_string(PORT_MAX) + " that no other port has, or -1 for none");
        }
        if (number(OPT_SERVERPORT) == -1 && text(OPT_SERVERNAME).empty())
            report.errors.push_back(
                "ERROR: serverport -1 needs a servername: the daemon generates its name from "
                "the server socket");
    }

    /** Each listen address must be an address a socket can bind, or a
     *  restart would pass this check and then stop at the bind. */
    void addresses() {
        const char *vars[] = {OPT_USERADDRESS, OPT_SERVERADDRESS};
        for (const char *var : vars) {
            size_t i = index_of(var);
            struct sockaddr_storage addr;
            socklen_t len;
            bool dual;
            if (netaddr_listen_sockaddr(s.text[i].c_str(), 0, &addr, &len, &dual)) continue;
            error(i, std::string(option_defs[i].keyword) + " '" + s.text[i] +
                         "' is no IPv4 or IPv6 address (0.0.0.0 or :: listen on every address)");
        }
    }

    /** An IPv6 peer is counted by a network of 0 to 128 bits. */
    void ipv6_prefix() {
        int bits = number(OPT_IPV6PREFIX);
        if (bits >= 0 && bits <= 128) return;
        error(index_of(&OPT_IPV6PREFIX),
              "ipv6prefix " + std::to_string(bits) +
                  " is no prefix length: IPv6 peers are counted by their first 0 to 128 bits");
    }

    /** The lock-out's numbers, and its exemptions: addresses and prefixes. */
    void lockout() {
        at_least(OPT_LOCKOUTREFUSALS, 0, "0 turns the lock-out off");
        if (number(OPT_LOCKOUTREFUSALS) > 0)
            at_least(OPT_LOCKOUTSECONDS, 1, "a lock-out lasts at least a second",
                     &OPT_LOCKOUTREFUSALS);
        std::vector<net_prefix> list;
        std::string bad;
        if (!netaddr_parse_list(text(OPT_LOCKOUTEXEMPT).c_str(), &list, &bad))
            error(index_of(OPT_LOCKOUTEXEMPT),
                  "lockoutexempt '" + log_escape(bad.c_str()) +
                      "' is no address or prefix (such as 192.0.2.7 or 2001:db8::/48; "
                      "commas between them)");
    }

    /** The addresses that get the counters: addresses and prefixes. */
    void metrics_addresses() {
        std::vector<net_prefix> list;
        std::string bad;
        if (!netaddr_parse_list(text(OPT_METRICSADDRESSES).c_str(), &list, &bad))
            error(index_of(OPT_METRICSADDRESSES),
                  "metricsaddresses '" + log_escape(bad.c_str()) +
                      "' is no address or prefix (such as 192.0.2.7 or 2001:db8::/48; "
                      "commas between them)");
    }

    void tls_timeout() {
        if (number(OPT_TLSUSERPORT) == -1 && number(OPT_TLSSERVERPORT) == -1 &&
            number(OPT_TLSWEBPORT) == -1)
            return;
        at_least(OPT_TLSHANDSHAKETIMEOUT, 1, "a handshake needs at least a second");
    }

    /** The admin password and certificate name keep links from
     *  administering only when they can be told apart from a link. */
    void admin_rights() {
        const std::string &admin = text(OPT_ADMINPASSWORD);
        if (!admin.empty() && admin == text(OPT_SERVERPASSWORD))
            error(index_of(OPT_ADMINPASSWORD),
                  "adminpassword is the serverpassword: every link could administer");
        if (text(OPT_TLSADMINCN).empty()) return;
        if (admin.empty())
            error(index_of(OPT_TLSADMINCN),
                  "tlsadmincn needs adminpassword: without it every login administers");
        else if (number(OPT_TLSSERVERPORT) == -1 || text(OPT_TLSCAFILE).empty())
            error(index_of(OPT_TLSADMINCN),
                  "tlsadmincn needs tlsserverport and tlscafile: no client certificate is "
                  "asked for without them");
    }

    void sizes() {
        int minheader = number(OPT_MINHEADERLENGTH);
        at_least(OPT_MINHEADERLENGTH, 1, "no frame header could ever be judged");
        if (minheader < 1) return;  // the rules below are measured against it
        at_least(OPT_INITIALMSGBUFSIZE, minheader,
                 "the receive buffer must hold minheaderlength bytes", &OPT_MINHEADERLENGTH);
        at_least(OPT_MAXMSGSIZE, minheader, "no frame could ever be accepted",
                 &OPT_MINHEADERLENGTH);
        long relayed = static_cast<long>(number(OPT_MAXMSGSIZE)) + SERVER_PREFIX_LONGEST;
        at_least(OPT_MAXSENDQUEUE, relayed,
                 "a send queue must hold the largest message with its server prefix "
                 "(maxmsgsize + " +
                     std::to_string(SERVER_PREFIX_LONGEST) + ")",
                 &OPT_MAXMSGSIZE);
    }

    /** The directory part of a path: "." for a bare name. */
    static std::string dir_of(const std::string &p) {
        size_t slash = p.rfind('/');
        if (slash == std::string::npos) return ".";
        if (slash == 0) return "/";
        return p.substr(0, slash);
    }

    /** Why a file could not be created in the directory of p, or "". */
    static std::string dir_problem(const std::string &p) {
        std::string dir = dir_of(p);
        struct stat st;
        if (stat(dir.c_str(), &st) != 0) return "directory " + dir + ": " + errtext(errno);
        if (!S_ISDIR(st.st_mode)) return dir + " is not a directory";
        if (access(dir.c_str(), W_OK | X_OK) != 0)
            return "directory " + dir + " is not writable: " + errtext(errno);
        return "";
    }

    void log_file() {
        const std::string &p = text(OPT_LOGFILE);
        size_t i = index_of(OPT_LOGFILE);
        if (log_is_stderr(p.c_str())) {
            // The stream itself, as the log takes it: a journal's socket
            // cannot be opened by its name.
            int flags = fcntl(STDERR_FILENO, F_GETFL);
            if (flags == -1 || (flags & O_ACCMODE) == O_RDONLY)
                error(i, "log file " + p + ": standard error is not open for writing");
            return;
        }
        // Opened without creating it: a check must leave nothing behind.
        int fd = open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) {
            close(fd);
            return;
        }
        if (errno != ENOENT) {
            error(i, "log file " + p + " cannot be opened for appending: " + errtext(errno));
            return;
        }
        if (std::string why = dir_problem(p); !why.empty())
            error(i, "log file " + p + " cannot be created: " + why);
    }

    void ban_list() {
        const std::string &p = text(OPT_BANLIST);
        if (p.empty()) return;
        size_t i = index_of(OPT_BANLIST);
        // The daemon creates a missing list and rewrites it in its directory.
        if (std::string why = dir_problem(p); !why.empty()) {
            error(i, "ban list " + p + " is unusable: " + why);
            return;
        }
        int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) {
            close(fd);
            ban_lines(p);
            return;
        }
        if (errno != ENOENT) error(i, "ban list " + p + " cannot be read: " + errtext(errno));
    }

    /** Points out the lines of the ban list that are neither an address nor
     *  a prefix: the daemon keeps them and they ban nothing. */
    void ban_lines(const std::string &p) {
        std::string text;
        if (!read_text(p, &text)) return;
        size_t at = 0, number = 0, others = 0, first = 0;
        std::string first_text;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            number++;
            ban_addr a;
            int bits;
            if (ban_parse_line(text.data() + at, end - at, &a, &bits) == BAN_LINE_OTHER &&
                others++ == 0) {
                first = number;
                first_text = text.substr(at, std::min<size_t>(end - at, BAN_SHOWN_MAX));
            }
            at = end + 1;
        }
        if (others == 0) return;
        const std::string shown = "'" + log_escape(first_text.data(), first_text.size()) + "'";
        report.warnings.push_back(
            p + ":" + std::to_string(first) + ": warning: " +
            (others == 1 ? "1 line of the ban list is neither an address nor a prefix and bans "
                           "nothing: " +
                               shown
                         : count_of(others, "line", "lines") +
                               " of the ban list are neither addresses nor prefixes and ban "
                               "nothing; the first is " +
                               shown));
    }

    /** The whole text of a regular file; false when it cannot be read. */
    static bool read_text(const std::string &p, std::string *out) {
        FILE *f = fopen(p.c_str(), "re");
        if (!f) return false;
        char buf[BAN_READ_CHUNK];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
        bool ok = !ferror(f);
        fclose(f);
        return ok;
    }

    void odd_numbers() {
        std::vector<std::pair<int, std::string>> found;  // in the order of the file
        for (size_t i = 0; i < option_count; i++) {
            const option_def &d = option_defs[i];
            if (d.kind == OPTION_STRING || s.line[i] == 0) continue;
            std::string read_as = std::to_string(s.number[i]);
            if (s.word[i] == read_as) continue;
            found.emplace_back(s.line[i], where(i) + ": warning: " + d.keyword + " '" +
                                              log_escape(s.word[i].c_str()) + "' is read as " +
                                              read_as);
        }
        std::stable_sort(found.begin(), found.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        for (auto &f : found) report.warnings.push_back(f.second);
    }
};

}  // namespace

int options_validate(const option_set &s, const char *path, config_report &report) {
    checker c{s, path, report};
    size_t before = report.errors.size();
    c.ports();
    c.addresses();
    c.sizes();
    c.ipv6_prefix();
    c.lockout();
    c.metrics_addresses();
    c.tls_timeout();
    c.admin_rights();
    c.log_file();
    c.ban_list();
    c.odd_numbers();
    return report.errors.size() == before;
}

int options_check_tls(const option_set &s, std::vector<std::string> &problems) {
    // The TLS settings of s stand in the variables for the check only. The
    // handshake time limit stays: connection threads read it, and the
    // validator checks the new one.
    int *ports[] = {&OPT_TLSUSERPORT, &OPT_TLSSERVERPORT, &OPT_TLSWEBPORT};
    char *files[] = {OPT_TLSCERTFILE, OPT_TLSKEYFILE, OPT_TLSCAFILE};
    int saved_ports[3];
    std::string saved_files[3];
    for (int i = 0; i < 3; i++) {
        saved_ports[i] = *ports[i];
        *ports[i] = s.number[option_index(ports[i])];
    }
    for (int i = 0; i < 3; i++) {
        saved_files[i] = files[i];
        snprintf(files[i], OPT_PATH_SIZE, "%s", s.text[option_index(files[i])].c_str());
    }
    tls_contexts contexts;
    int ok = tls_load(&contexts, &problems);
    tls_release(&contexts);
    for (int i = 0; i < 3; i++) *ports[i] = saved_ports[i];
    for (int i = 0; i < 3; i++) snprintf(files[i], OPT_PATH_SIZE, "%s", saved_files[i].c_str());
    return ok;
}

namespace {

/** True when text holds word as a word of its own. */
bool holds_word(const std::string &text, const std::string &word) {
    auto part = [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        bool starts = at == 0 || !part(text[at - 1]);
        bool ends = at + word.size() >= text.size() || !part(text[at + word.size()]);
        if (starts && ends) return true;
    }
    return false;
}

/** A refusal of the validator or of the certificate check as a check for
 *  people prints it: "FILE:LINE: ERROR: what". The line is the one the
 *  message names, else that of the option it is about, else the last line
 *  that set an option it names (the latest edit, most likely), else the
 *  last line that set a port for a message about the ports; "FILE: " when
 *  no line of the file is to blame. */
std::string located(const std::string &message, const char *path, const option_set &s) {
    const std::string error = "ERROR: ";
    const std::string own = error + path + ":";
    if (message.rfind(own, 0) == 0) {
        // "ERROR: FILE:LINE: what" -> "FILE:LINE: ERROR: what"
        size_t colon = message.find(": ", own.size() - 1);
        if (colon != std::string::npos && colon >= own.size())
            return message.substr(error.size(), colon + 2 - error.size()) + error +
                   message.substr(colon + 2);
        return message.substr(error.size());
    }
    int line = 0;
    // The option a message is about comes first ("ERROR: serverport -1
    // needs ..."); a message about several names them after its subject.
    const std::string subject = message.substr(0, message.find(' ', error.size()));
    for (size_t i = 0; i < option_count; i++)
        if (s.line[i] > 0 && subject == error + option_defs[i].keyword) line = s.line[i];
    int named = 0;
    for (size_t i = 0; i < option_count; i++)
        if (s.line[i] > named && holds_word(message, option_defs[i].keyword)) named = s.line[i];
    if (line == 0) line = named;
    if (line == 0 && message.find(" port ") != std::string::npos) {
        for (const int *port : {&OPT_USERPORT, &OPT_SERVERPORT, &OPT_TLSUSERPORT,
                                &OPT_TLSSERVERPORT, &OPT_WEBPORT, &OPT_TLSWEBPORT})
            line = std::max(line, s.line[option_index(port)]);
    }
    std::string where = path;
    if (line > 0) where += ":" + std::to_string(line);
    return where + ": " + message;
}

}  // namespace

int options_check(const char *path, option_set *out, std::string &messages) {
    option_set s;
    for (size_t i = 0; i < option_count; i++) {
        s.number[i] = option_defs[i].default_number;
        s.text[i] = option_defs[i].kind == OPTION_STRING ? option_defs[i].default_text : "";
    }
    // Every message of a check says where, as a compiler's do.
    config_located = 1;
    int ok = options_load_gathered(s, path, &messages);
    config_located = 0;
    if (!messages.empty() && messages.back() != '\n') messages += '\n';
    config_report report;
    if (ok) ok = options_validate(s, path, report);
    // The certificate files, read and checked as the daemon does at start.
    if (ok) ok = options_check_tls(s, report.errors);
    for (const std::string &e : report.errors) messages += located(e, path, s) + "\n";
    for (const std::string &w : report.warnings) messages += w + "\n";
    if (out) *out = s;
    return ok;
}
