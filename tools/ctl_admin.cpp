// ctl_admin.cpp: the administrative commands on the server port: clist,
// kick, restart, ban list/add/del, log and log clear. Each logs in first.
//
// Most queries have no reply. Every command therefore sends a CLIST behind
// its query and waits for that answer: the daemon handles a connection's
// frames in order and queues its replies in order, so once the CLIST answer
// is in, the query before it has been carried out (and its own reply, if
// any, has come first).
#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>

#include "ctl.h"
#include "netaddr.h"

namespace ctl {
namespace {

/** Lines the log command shows when no count is given. */
constexpr long LOG_DEFAULT_LINES = 20;

}  // namespace

const char COMMON_HELP[] =
    "\n"
    "Every administrative command logs in to the daemon's server port first.\n"
    "The password comes from the environment variable QUELBY_ADMIN_PASSWORD, or\n"
    "from the first line of the file named by --admin-password-file: a daemon\n"
    "with an admin password lets only that password administer. Without either,\n"
    "the server password is used, from QUELBY_PASSWORD or --password-file.\n"
    "Never from the command line.\n"
    "\n"
    "  -h, --host H         daemon host (default {host})\n"
    "  -p, --port P         server port (default {serverport})\n"
    "  --admin-password-file F\n"
    "                       read the admin password from F\n"
    "  --password-file F    read the server password from F\n"
    "  --name NAME          name given in the login (default quelbyctl-PID: a\n"
    "                       daemon closes an older login under the same name)\n"
    "  --timeout MS         how long to wait for each answer (default {timeout})\n"
    "\n"
    "Exit status: 0 done, 1 refused login, closed connection, missing reply or\n"
    "failed request, 2 bad arguments.\n";

/** Reads the common options, the password, and logs in. */
bool admin_open(const Args &a, AdminSession &s, int &status) {
    int port, timeout;
    status = CTL_USAGE;
    if (!port_arg(a, CTL_DEFAULT_SERVERPORT, port) ||
        !ms_arg(a, "timeout", CTL_DEFAULT_TIMEOUT_MS, timeout))
        return false;
    // A name of this run's own: the daemon closes the older of two logins
    // under one name, and two runs at the same time must not cut each other.
    std::string name =
        a.get("name", std::string(CTL_DEFAULT_LOGIN_NAME) + "-" + std::to_string(getpid()));
    if (name.empty()) {
        errorf("--name must not be empty");
        return false;
    }
    qb::TlsConfig tls;
    if (!tls_args(a, tls)) return false;
    std::string password;
    if (!get_admin_password(a, password)) return false;
    status = CTL_FAIL;
    return s.open(a.get("host", CTL_DEFAULT_HOST), port, name, password, timeout, tls);
}

namespace {

const ArgRules ADMIN_ARGS = {{"host", "port", "password-file", "admin-password-file", "name",
                              "timeout", "grep", CTL_TLS_VALUED},
                             {CTL_TLS_FLAGS}};

bool help_or_args(int argc, char **argv, int first, const char *help, Args &a, int &status) {
    if (!parse_args(argc, argv, first, ADMIN_ARGS, a)) {
        status = CTL_USAGE;
        return false;
    }
    if (a.help) {
        write_fd(STDOUT_FILENO, help_text(std::string(help) + COMMON_HELP + CTL_TLS_HELP));
        status = CTL_OK;
        return false;
    }
    if (a.has("grep") && std::string(argv[1]) != "log") {
        errorf("unknown option '--grep' (try --help)");
        status = CTL_USAGE;
        return false;
    }
    return true;
}

/** The command line of a command that takes no arguments, and the logged-in
 *  session; false with the exit status in status when the command ends. */
bool open_without_arguments(int argc, char **argv, const char *help, const char *cmd,
                            AdminSession &s, int &status) {
    Args a;
    if (!help_or_args(argc, argv, 2, help, a, status)) return false;
    if (!a.pos.empty()) {
        errorf("%s takes no arguments (try --help)", cmd);
        status = CTL_USAGE;
        return false;
    }
    return admin_open(a, s, status);
}

/** The one text of an entry as the daemon's ban list reads it (its own
 *  reader): the dotted quad (no leading zeros) for IPv4, the shortest form
 *  for IPv6, an IPv6 text of an IPv4 address as that IPv4 address, and a
 *  prefix as its network and length; empty for anything else. Blanks and a
 *  carriage return around it are not part of it. */
std::string canonical_address(const std::string &text) {
    ban_addr a;
    int bits;
    if (ban_parse_line(text.data(), text.size(), &a, &bits) != BAN_LINE_ADDRESS) return "";
    return ban_entry_text(a, bits);
}

/** An entry the daemon's ban list reads as one: an IPv4 or IPv6 address or
 *  prefix. */
bool ban_address_ok(const std::string &addr) {
    if (canonical_address(addr).empty()) {
        errorf(
            "bad address '%s': an IPv4 address in dotted-quad form without leading "
            "zeros, such as 192.0.2.7, an IPv6 address, such as 2001:db8::7, or a "
            "prefix, such as 192.0.2.0/24 or 2001:db8:1::/48",
            addr.c_str());
        return false;
    }
    return true;
}

/** The lines of a text, without their line ends; last tells whether the
 *  final line had one. */
std::vector<std::string> lines_of(const std::string &text, bool *last_ended) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(text.substr(start));
            if (last_ended) *last_ended = false;
            return out;
        }
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    if (last_ended) *last_ended = true;
    return out;
}

/** Whether a CLIST line ("NAME ADDRESS TYPE") names exactly this user. */
bool clist_line_names(const std::string &line, const std::string &name) {
    if (line.size() <= name.size() || line.compare(0, name.size(), name) != 0 ||
        line[name.size()] != ' ')
        return false;
    std::string rest = line.substr(name.size() + 1);
    size_t sp = rest.find(' ');
    return sp != std::string::npos && rest.find(' ', sp + 1) == std::string::npos;
}

/** The ban list's text; false after printing when there is none. */
bool fetch_banlist(AdminSession &s, std::string &text) {
    bool answered;
    if (!s.ask("BANLIST", "", &answered, &text)) return false;
    if (!answered) {
        errorf("%s has no ban list (its configuration names no banlist file)", s.where().c_str());
        return false;
    }
    return true;
}

}  // namespace

int cmd_clist(int argc, char **argv) {
    static const char help[] =
        "usage: quelbyctl clist [options]\n"
        "\n"
        "List the users connected to the daemon, newest first, one a line:\n"
        "name, address (IPv4, or IPv6), connection type (0 for a user).\n";
    AdminSession s;
    int status;
    if (!open_without_arguments(argc, argv, help, "clist", s, status)) return status;
    return write_fd(STDOUT_FILENO, s.first_clist()) ? CTL_OK : CTL_FAIL;
}

int cmd_kick(int argc, char **argv) {
    static const char help[] =
        "usage: quelbyctl kick NAME [options]\n"
        "\n"
        "Disconnect the user named exactly NAME. When several users share the\n"
        "name, the daemon disconnects the one that connected first. Fails when no\n"
        "user of that name is connected.\n";
    Args a;
    int status;
    if (!help_or_args(argc, argv, 2, help, a, status)) return status;
    if (a.pos.size() != 1 || a.pos[0].empty()) {
        errorf("kick needs exactly one NAME (try --help)");
        return CTL_USAGE;
    }
    const std::string name = a.pos[0];
    AdminSession s;
    if (!admin_open(a, s, status)) return status;
    bool found = false;
    for (const std::string &line : lines_of(s.first_clist(), nullptr))
        if (clist_line_names(line, name)) found = true;
    // The daemon kicks a user whose name begins with the payload; a NUL at
    // the payload's end makes that the whole name and nothing longer.
    std::string payload = name;
    payload += '\0';
    if (!found) {
        // A daemon with an admin password shows a login that may only relay
        // no user: the kick itself then says why it cannot be done. To an
        // administrator it finds nobody either.
        if (s.first_clist().empty() && !s.ask("KICK", payload, nullptr, nullptr)) return CTL_FAIL;
        errorf("no user named '%s' is connected to %s", name.c_str(), s.where().c_str());
        return CTL_FAIL;
    }
    return s.ask("KICK", payload, nullptr, nullptr) ? CTL_OK : CTL_FAIL;
}

int cmd_restart(int argc, char **argv) {
    static const char help[] =
        "usage: quelbyctl restart [options]\n"
        "\n"
        "Make the daemon restart: it closes every connection (this one too), reads\n"
        "its configuration file again and opens its ports anew. The command ends\n"
        "once the daemon has closed this connection.\n";
    AdminSession s;
    int status;
    if (!open_without_arguments(argc, argv, help, "restart", s, status)) return status;
    if (!s.send("RESTART", "")) return CTL_FAIL;
    if (!s.wait_closed()) {
        errorf("%s did not close the connection after RESTART", s.where().c_str());
        return CTL_FAIL;
    }
    return CTL_OK;
}

int cmd_ban(int argc, char **argv) {
    static const char help[] =
        "usage: quelbyctl ban list [options]\n"
        "       quelbyctl ban add ADDRESS [options]\n"
        "       quelbyctl ban del ADDRESS [options]\n"
        "\n"
        "Show or edit the daemon's ban list, one IPv4 or IPv6 address a line, or\n"
        "a prefix that bans a network (192.0.2.0/24, 2001:db8:1::/48). A banned\n"
        "address can connect to no port from its next connection on;\n"
        "connections already open stay. add appends ADDRESS on a line of its own\n"
        "(an IPv6 address in its shortest form); del removes every line that holds\n"
        "ADDRESS in any of its forms, and fails when there is none. Fails when the\n"
        "daemon has no ban list configured.\n";
    Args a;
    int status;
    if (!help_or_args(argc, argv, 2, help, a, status)) return status;
    if (a.pos.empty()) {
        errorf("ban needs list, add ADDRESS or del ADDRESS (try --help)");
        return CTL_USAGE;
    }
    const std::string sub = a.pos[0];
    if (sub == "list") {
        if (a.pos.size() != 1) {
            errorf("ban list takes no further arguments");
            return CTL_USAGE;
        }
    } else if (sub == "add" || sub == "del") {
        if (a.pos.size() != 2) {
            errorf("ban %s needs exactly one ADDRESS", sub.c_str());
            return CTL_USAGE;
        }
        if (!ban_address_ok(a.pos[1])) return CTL_USAGE;
    } else {
        errorf("unknown ban command '%s': list, add or del", sub.c_str());
        return CTL_USAGE;
    }

    AdminSession s;
    if (!admin_open(a, s, status)) return status;
    std::string text;
    if (!fetch_banlist(s, text)) return CTL_FAIL;
    if (sub == "list") return write_fd(STDOUT_FILENO, text) ? CTL_OK : CTL_FAIL;

    // Sent in its one text form; a line of the list is the same address when
    // it reads as the same one (2001:db8::1 and 2001:0db8:0:0::1 are one).
    const std::string addr = canonical_address(a.pos[1]);
    bool last_ended = true;
    bool listed = false;
    for (const std::string &line : lines_of(text, &last_ended))
        if (canonical_address(line) == addr) listed = true;
    // The daemon appends bytes as they come and removes as many bytes as the
    // payload holds from the first line that begins with it. A file whose
    // last line has no line end first gets one, so that every address,
    // sent with its line end, stands on and takes away a whole line.
    std::string payload = (text.empty() || last_ended ? "" : "\n");
    if (sub == "add") {
        if (listed) {
            errorf("%s is already in the ban list", addr.c_str());
            return CTL_OK;
        }
        return s.ask("BANADD", payload + addr + "\n", nullptr, nullptr) ? CTL_OK : CTL_FAIL;
    }
    if (!listed) {
        errorf("%s is not in the ban list", addr.c_str());
        return CTL_FAIL;
    }
    if (!payload.empty() && !s.ask("BANADD", payload, nullptr, nullptr)) return CTL_FAIL;
    return s.ask("BANDEL", addr + "\n", nullptr, nullptr) ? CTL_OK : CTL_FAIL;
}

int cmd_log(int argc, char **argv) {
    static const char help[] =
        "usage: quelbyctl log [N] [--grep TEXT] [options]\n"
        "       quelbyctl log clear [options]\n"
        "\n"
        "Show the last N lines of the daemon's log (default 20), or with --grep\n"
        "the last N lines that contain TEXT (case counts). TEXT may be as long as\n"
        "the daemon's frames (its maxmsgsize, {maxmsgsize} bytes by default); it closes\n"
        "the connection on a longer one. log clear empties the log file.\n";
    Args a;
    int status;
    if (!help_or_args(argc, argv, 2, help, a, status)) return status;
    if (a.pos.size() > 1) {
        errorf("log takes at most one argument: N or clear (try --help)");
        return CTL_USAGE;
    }
    std::string payload;
    bool clear = !a.pos.empty() && a.pos[0] == "clear";
    if (clear) {
        if (a.has("grep")) {
            errorf("log clear takes no --grep");
            return CTL_USAGE;
        }
        payload = "CLEAR";
    } else {
        long n = LOG_DEFAULT_LINES;
        if (!a.pos.empty()) {
            std::optional<long> v = parse_count(a.pos[0]);
            if (!v) {
                errorf("bad line count '%s': a number, or clear", a.pos[0].c_str());
                return CTL_USAGE;
            }
            n = *v;
        }
        payload = std::to_string(n);
        if (a.has("grep")) {
            payload += '\0';
            payload += a.get("grep");
        }
    }
    AdminSession s;
    if (!admin_open(a, s, status)) return status;
    bool answered;
    std::string text;
    if (!s.ask("LOG", payload, &answered, &text)) return CTL_FAIL;
    if (clear) return CTL_OK;
    if (!answered) {
        errorf("%s could not read its log file", s.where().c_str());
        return CTL_FAIL;
    }
    return write_fd(STDOUT_FILENO, text) ? CTL_OK : CTL_FAIL;
}

}  // namespace ctl
