// ctl.h: the internal contract of quelbyctl's files: the command line reader,
// the password, the user port and server port sessions, and one entry point
// per command. Every entry point returns the process's exit status:
// CTL_OK, CTL_FAIL or CTL_USAGE.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qbclient.h"
#include "quelbyserv.h"

namespace ctl {

/** Exit statuses of every command. */
enum { CTL_OK = 0, CTL_FAIL = 1, CTL_USAGE = 2 };

/** Default host of every command: the daemon on this machine. */
#define CTL_DEFAULT_HOST "127.0.0.1"
/** The daemon's default user and server ports. */
#define CTL_DEFAULT_USERPORT OPT_USERPORT_DEFAULT
#define CTL_DEFAULT_SERVERPORT OPT_SERVERPORT_DEFAULT
/** How long a command waits for a reply or a close, in milliseconds: a
 *  daemon answers within a few of its 100 ms turns. */
#define CTL_DEFAULT_TIMEOUT_MS 5000
/** Largest frame the daemon accepts by default (its maxmsgsize), in bytes. */
#define CTL_DEFAULT_MAX_FRAME OPT_MAXMSGSIZE_DEFAULT
/** SERVER field of the administrative commands' LOGIN. */
#define CTL_DEFAULT_LOGIN_NAME "quelbyctl"
/** Environment variable that holds the server password. */
#define CTL_PASSWORD_ENV "QUELBY_PASSWORD"
/** Environment variable that holds the admin password. */
#define CTL_ADMIN_PASSWORD_ENV "QUELBY_ADMIN_PASSWORD"
/** The word of the daemon's reply that refuses an administrative word to a
 *  login that may only relay; its payload names the word and the reason. */
#define CTL_REFUSED_WORD "REFUSED"

/** One command's parsed command line. */
struct Args {
    std::vector<std::string> pos;               // positional words in order
    std::map<std::string, std::string> values;  // --option VALUE
    std::map<std::string, bool> flags;          // --flag
    bool help = false;                          // --help was given

    bool has(const std::string &opt) const { return values.count(opt) != 0; }
    std::string get(const std::string &opt, const std::string &dflt = "") const;
    bool flag(const std::string &f) const { return flags.count(f) != 0; }
};

/** What a command accepts: options that take a value and plain flags. */
struct ArgRules {
    std::vector<std::string> valued;
    std::vector<std::string> flags;
};

/** Reads argv[first..] as rules allow into out; prints the reason and returns false
 *  for an unknown option or a missing value. */
bool parse_args(int argc, char **argv, int first, const ArgRules &rules, Args &out);

/** Prints "quelbyctl: " and the formatted message and a line end on
 *  standard error. */
void errorf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/** A port number 1 to 65535 from --port (or dflt when absent); false after
 *  printing the reason. */
bool port_arg(const Args &a, int dflt, int &port);
/** A positive millisecond count from opt (or dflt); false after printing. */
bool ms_arg(const Args &a, const std::string &opt, int dflt, int &ms);
/** A non-negative decimal number without sign or blanks; nullopt otherwise. */
std::optional<long> parse_count(const std::string &s);
/** HOST:PORT as people write it: an IPv6 address in brackets. */
std::string host_port_text(const std::string &host, int port);
/** Splits HOST:PORT or [IPV6-ADDRESS]:PORT; false after printing the reason. */
bool host_port(const std::string &s, std::string &host, int &port);

/** The TLS options of every command that connects: --tls, --cafile FILE,
 *  --cert FILE, --key FILE, --insecure. */
#define CTL_TLS_VALUED "cafile", "cert", "key"
#define CTL_TLS_FLAGS "tls", "insecure"
/** Their description for the help texts. */
extern const char CTL_TLS_HELP[];
/** Reads the TLS options into cfg; false after printing why they cannot be
 *  used. --insecure prints its warning here. */
bool tls_args(const Args &a, qb::TlsConfig &cfg);

/** The server password from --password-file or the environment; false
 *  after printing why there is none. */
bool get_password(const Args &a, std::string &password);
/** The password of an administrative command: the admin password from
 *  --admin-password-file or QUELBY_ADMIN_PASSWORD when either is given,
 *  else the server password as get_password finds it. */
bool get_admin_password(const Args &a, std::string &password);

/** Received text made safe for a terminal and one line: control bytes and
 *  DEL as \xNN, the backslash doubled; every other byte as is. */
std::string printable(const std::string &text);

/** Writes all of data to a descriptor; false on failure. */
bool write_fd(int fd, const std::string &data);

/** A help text with its defaults filled in from the constants above and the
 *  daemon's option table, so that no default is written twice: {host},
 *  {userport}, {serverport}, {timeout} and {maxmsgsize} each stand for the
 *  value. */
std::string help_text(const std::string &text);

/** A user name as the daemon sees it; false after printing why it cannot
 *  be used (empty, or beginning with the everybody mark). */
bool user_name_ok(const std::string &name, const char *what);

/** A connection to the server port that has logged in. */
class AdminSession {
  public:
    /** Connects, logs in as name and waits until the daemon has answered a
     *  CLIST sent behind the LOGIN: the daemon handles a connection's frames
     *  in order and refuses a bad password by closing, so that reply proves
     *  the login. Returns false after printing what went wrong. */
    bool open(const std::string &host, int port, const std::string &name,
              const std::string &password, int timeout_ms, const qb::TlsConfig &tls);
    /** The CLIST text that confirmed the login. */
    const std::string &first_clist() const { return clist_; }

    /** Sends a query frame; false after printing the failure. */
    bool send(const std::string &word, const std::string &payload);
    /** Waits for the next reply, passing over relayed messages (a logged-in
     *  connection receives FORWARD frames like any peer). False after
     *  printing a close or a timeout. */
    bool reply(std::string &word, std::string &payload);
    /** Sends word and then the CLIST barrier, and waits for the barrier;
     *  when the daemon answered word first, *answer holds that payload and
     *  *answered is true. False after printing a failure. */
    bool ask(const std::string &word, const std::string &payload, bool *answered,
             std::string *answer);
    /** Waits for the daemon to close the connection; false on a timeout. */
    bool wait_closed();

    std::string where() const { return host_port_text(host_, port_); }

  private:
    qb::Conn conn_;
    std::string host_;
    int port_ = 0;
    std::string name_;
    int timeout_ms_ = CTL_DEFAULT_TIMEOUT_MS;
    std::string clist_;
    bool logged_in_ = false;  // the CLIST behind the LOGIN was answered
};

/** The options every administrative command shares, for its --help. */
extern const char COMMON_HELP[];
/** Reads the common options (--host, --port, --timeout, --name) and the
 *  password, and logs in; status is the exit status to give on failure. */
bool admin_open(const Args &a, AdminSession &s, int &status);

// Commands (ctl_chat.cpp, ctl_admin.cpp, ctl_link.cpp, ctl_checkconf.cpp).
int cmd_chat(int argc, char **argv);
int cmd_send(int argc, char **argv);
int cmd_listen(int argc, char **argv);
int cmd_clist(int argc, char **argv);
int cmd_kick(int argc, char **argv);
int cmd_restart(int argc, char **argv);
int cmd_ban(int argc, char **argv);
int cmd_log(int argc, char **argv);
int cmd_link(int argc, char **argv);
int cmd_checkconf(int argc, char **argv);
int cmd_stats(int argc, char **argv);  // ctl_stats.cpp

}  // namespace ctl
