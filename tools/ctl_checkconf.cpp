// ctl_checkconf.cpp: quelbyctl checkconf, which reads a configuration file
// with the daemon's own word reader and option loader, so that an
// administrator can check an edited file before making the daemon restart.
// The loader's and the validator's messages are the daemon's own.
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
#ifndef QUELBY_VERSION
#define QUELBY_VERSION "unknown"
#endif

namespace ctl {
namespace {

const char CHECKCONF_HELP[] =
    "usage: quelbyctl checkconf [FILE]\n"
    "\n"
    "Check FILE (default " QUELBYSRV_CONFIG_FILE
    ", the daemon's own) exactly as the daemon\n"
    "does at a start or a HUP: print on standard error the messages the daemon\n"
    "would give, a warning for every number whose text is not what it is read\n"
    "as (\"16k\" is read as 16), and on standard output the value of every option\n"
    "afterwards, in the file's own syntax. The password is never shown.\n"
    "\n"
    "Integer options that the file does not name keep their built-in defaults\n"
    "here; in a running daemon they keep the values of its previous load.\n"
    "\n"
    "Every message starts with FILE:LINE: (FILE: when no line is to blame). A\n"
    "FILE named here that cannot be read is an error; the default file may be\n"
    "missing, as the daemon then runs on its defaults.\n"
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

}  // namespace

int cmd_checkconf(int argc, char **argv) {
    Args a;
    if (!parse_args(argc, argv, 2, {{}, {}}, a)) return CTL_USAGE;
    if (a.help) {
        write_fd(STDOUT_FILENO, CHECKCONF_HELP);
        return CTL_OK;
    }
    if (a.pos.size() > 1) {
        errorf("checkconf takes at most one FILE (try --help)");
        return CTL_USAGE;
    }
    std::string path = a.pos.empty() ? QUELBYSRV_CONFIG_FILE : a.pos[0];
    // A file named here must be there: only the daemon's own default may be
    // missing (the daemon then runs on its defaults).
    quelby_config_path = path.c_str();
    quelby_config_named = !a.pos.empty();

    // The daemon's own loader and validator, on a set of values of our own.
    option_set s;
    std::string messages;
    int ok = options_check(path.c_str(), &s, messages);
    write_fd(STDERR_FILENO, messages);

    // The version says which daemon's rules the verdict is by.
    std::string out = "# " + path +
                      (ok ? ": the daemon would start" : ": the daemon would refuse to start") +
                      " (checked by the loader of quelbysrvd " QUELBY_VERSION ")\n";
    for (size_t i = 0; i < option_count; i++) {
        const option_def &d = option_defs[i];
        if (d.kind != OPTION_STRING) {
            bool none = (d.number == &OPT_USERPORT || d.number == &OPT_SERVERPORT ||
                         d.number == &OPT_TLSUSERPORT || d.number == &OPT_TLSSERVERPORT ||
                         d.number == &OPT_WEBPORT || d.number == &OPT_TLSWEBPORT) &&
                        s.number[i] == -1;
            const char *note = none ? "none" : nullptr;
            if ((d.number == &OPT_MAXUSERBYTES || d.number == &OPT_MAXUSERFRAMES) &&
                s.number[i] <= 0)
                note = "off: no input meter, one user can flood every slower reader";
            out += line(d.keyword, std::to_string(s.number[i]), note);
        } else if ((d.text == OPT_SERVERPASSWORD || d.text == OPT_ADMINPASSWORD) &&
                   !s.text[i].empty()) {
            // Never a character of it: only that it is set, and its length.
            out += std::string("# ") + d.keyword + " is set (" + std::to_string(s.text[i].size()) +
                   " characters)\n";
        } else {
            const char *note = nullptr;
            if (s.text[i].empty()) {
                if (d.text == OPT_BANLIST) note = "no ban list";
                if (d.text == OPT_SERVERPASSWORD) note = "no login is accepted";
                if (d.text == OPT_ADMINPASSWORD) note = "every login may administer";
                if (d.text == OPT_TLSADMINCN) note = "no certificate gives admin rights";
                if (d.text == OPT_SERVERNAME) note = "generated at start";
                if (d.text == OPT_TLSCAFILE) note = "no client certificate asked for";
                if (d.text == OPT_WEBORIGINS) note = "the page's own origin only";
                if (d.text == OPT_WEBHOSTS) note = "localhost, the host name and its addresses";
                if (d.text == OPT_METRICSADDRESSES) note = "loopback only";
            }
            out += line(d.keyword, conf_word(s.text[i].c_str()), note);
        }
    }
    write_fd(STDOUT_FILENO, out);
    return ok ? CTL_OK : CTL_FAIL;
}

}  // namespace ctl
