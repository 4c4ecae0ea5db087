// ctl_checkconf.cpp: quelbyctl checkconf, which reads a configuration file
// with the daemon's own word reader and option loader, so that an
// administrator can check an edited file before making the daemon restart.
// The loader's messages are the daemon's own, written by the loader itself.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ctl.h"
#include "quelbyserv.h"
#include "tls.h"

#ifndef QUELBYSRV_CONFIG_FILE
#define QUELBYSRV_CONFIG_FILE QUELBYSRV_DEFAULT_CONFIG
#endif

namespace ctl {
namespace {

const char CHECKCONF_HELP[] =
    "usage: quelbyctl checkconf [FILE] [--show-password]\n"
    "\n"
    "Read FILE (default " QUELBYSRV_CONFIG_FILE
    ", the daemon's own) exactly as the daemon\n"
    "does at a start or a HUP, print on standard error the messages the daemon\n"
    "would print, and on standard output the value of every option afterwards,\n"
    "in the file's own syntax. The password is shown only with --show-password.\n"
    "\n"
    "Integer options that the file does not name keep their built-in defaults\n"
    "here; in a running daemon they keep the values of its previous load.\n"
    "\n"
    "Exit status: 0 when the daemon would start with the file, 1 when it would\n"
    "refuse to, 2 for bad arguments.\n";

/** A string option as a configuration word: quoted when it holds anything
 *  the word reader would not take back unchanged. */
std::string conf_word(const char *s) {
    std::string out = "\"";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += static_cast<char>(*p);
        } else if (*p < 0x20 || *p == 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", *p);
            out += hex;
        } else {
            out += static_cast<char>(*p);
        }
    }
    return out + "\"";
}

std::string line(const char *keyword, const std::string &value, const char *note = nullptr) {
    std::string l = std::string(keyword) + " " + value;
    if (note) l += std::string("  # ") + note;
    return l + "\n";
}

/** Runs the daemon's loader with its standard error caught, then copies
 *  what it wrote to our standard error, ending the last line. */
int load_caught(std::string &messages) {
    fflush(stderr);
    FILE *tmp = tmpfile();
    int saved = dup(STDERR_FILENO);
    if (!tmp || saved == -1 || dup2(fileno(tmp), STDERR_FILENO) == -1) {
        if (tmp) fclose(tmp);
        if (saved != -1) close(saved);
        return get_options();  // uncaught, but the same messages
    }
    int result = get_options();
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    rewind(tmp);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, tmp)) > 0) messages.append(buf, n);
    fclose(tmp);
    return result;
}

}  // namespace

int cmd_checkconf(int argc, char **argv) {
    Args a;
    if (!parse_args(argc, argv, 2, {{}, {"show-password"}}, a)) return CTL_USAGE;
    if (a.help) {
        write_fd(STDOUT_FILENO, CHECKCONF_HELP);
        return CTL_OK;
    }
    if (a.pos.size() > 1) {
        errorf("checkconf takes at most one FILE (try --help)");
        return CTL_USAGE;
    }
    std::string path = a.pos.empty() ? QUELBYSRV_CONFIG_FILE : a.pos[0];
    quelby_config_path = path.c_str();

    std::string messages;
    int ok = load_caught(messages);
    if (!messages.empty() && messages.back() != '\n') messages += '\n';
    write_fd(STDERR_FILENO, messages);

    // The checks the daemon makes on the loaded values before it opens its
    // ports, with the lines it would log.
    if (std::string problem = port_values_problem(); ok && !problem.empty()) {
        write_fd(STDERR_FILENO, problem + "\n");
        ok = 0;
    }
    if (ok && OPT_SERVERPORT == -1 && OPT_SERVERNAME[0] == '\0') {
        write_fd(STDERR_FILENO,
                 "ERROR: serverport -1 needs a servername: the daemon generates its name "
                 "from the server socket\n");
        ok = 0;
    }

    // The certificate files, read and checked as the daemon does at start.
    if (ok) {
        tls_contexts contexts;
        std::vector<std::string> problems;
        if (!tls_load(&contexts, &problems)) ok = 0;
        for (const std::string &p : problems) write_fd(STDERR_FILENO, p + "\n");
        tls_release(&contexts);
    }

    std::string out = "# " + path + (ok ? ": the daemon would start\n" : ": the daemon would refuse to start\n");
    for (size_t i = 0; i < option_count; i++) {
        const option_def &d = option_defs[i];
        if (d.kind != OPTION_STRING) {
            bool none = (d.number == &OPT_USERPORT || d.number == &OPT_SERVERPORT ||
                         d.number == &OPT_TLSUSERPORT || d.number == &OPT_TLSSERVERPORT ||
                         d.number == &OPT_WEBPORT || d.number == &OPT_TLSWEBPORT) &&
                        *d.number == -1;
            const char *note = none ? "none" : nullptr;
            if ((d.number == &OPT_MAXUSERBYTES || d.number == &OPT_MAXUSERFRAMES) && *d.number <= 0)
                note = "off: no input meter, one user can flood every slower reader";
            out += line(d.keyword, std::to_string(*d.number), note);
        } else if (d.text == OPT_SERVERPASSWORD && d.text[0] != '\0' && !a.flag("show-password")) {
            out += std::string("# ") + d.keyword + " is set (" + std::to_string(strlen(d.text)) +
                   " characters); --show-password shows it\n";
        } else {
            const char *note = nullptr;
            if (d.text[0] == '\0') {
                if (d.text == OPT_BANLIST) note = "no ban list";
                if (d.text == OPT_SERVERPASSWORD) note = "no login is accepted";
                if (d.text == OPT_SERVERNAME) note = "generated at start";
                if (d.text == OPT_TLSCAFILE) note = "no client certificate asked for";
                if (d.text == OPT_WEBORIGINS) note = "the page's own origin only";
            }
            out += line(d.keyword, conf_word(d.text), note);
        }
    }
    write_fd(STDOUT_FILENO, out);
    return ok ? CTL_OK : CTL_FAIL;
}

}  // namespace ctl
