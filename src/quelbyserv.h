// quelbyserv.h: the records, option variables, process-wide state and every
// function that more than one module of the daemon calls.
//
// Result contracts, one per module:
//   options, log, the processors, client_accept, client_process: 1 go on / 0 stop.
//   getword: 1 word, 0 end of file, -1 read error.
//   pollall: 0 stop, -1 restart, 1 failure.
//   socket helpers inside the listener: -1 failure, 0 nothing, n events/bytes.
//   list operations cannot fail.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "close_reasons.h"

struct ssl_st;
struct web_conn;
struct iovec;

// ---------------------------------------------------------------------------
// Units of the clocks' arithmetic, named once for every file.

/** Milliseconds in a second. */
constexpr long long MS_PER_SECOND = 1000;
/** Microseconds in a millisecond. */
constexpr long long USEC_PER_MS = 1000;

// ---------------------------------------------------------------------------
// Limits of the option storage.

/** Size of a path option buffer in bytes (log file, pid file, ban list). */
#define OPT_PATH_SIZE 256
/** Size of the password and server name buffers in bytes. */
#define OPT_NAME_SIZE 128
/** Size of a listen address buffer in bytes: the longest IPv6 text form
 *  (45 characters, an IPv4 tail included) and the NUL. */
#define OPT_ADDRESS_SIZE 46
/** Size of a configuration word buffer: 127 characters and the NUL. */
#define GETWORD_MAX 128

// ---------------------------------------------------------------------------
// Options (loaded by get_options; read without locks by every thread).
//
// The one table of the options: keyword, variable, kind and default, one line
// each. The variables, their defaults, the keyword table of get_options,
// quelbyctl checkconf, the unit tests and the check of the sample file all
// come from it, so an option is added here and nowhere else. Each keyword's
// message for a missing or misplaced value names the keyword (see
// option_def::message). Matched in this order; "port" is another keyword for
// userport, and "serverloops" is taken and ignored (options.cpp).
#define QUELBY_OPTIONS(INT, BOOL, STR)                                    \
    INT("userport", OPT_USERPORT, 6666)                                   \
    INT("serverport", OPT_SERVERPORT, 6667)                               \
    STR("useraddress", OPT_USERADDRESS, OPT_ADDRESS_SIZE, "0.0.0.0")      \
    STR("serveraddress", OPT_SERVERADDRESS, OPT_ADDRESS_SIZE, "0.0.0.0")  \
    BOOL("reuseaddress", OPT_REUSEADDR, 1)                                \
    STR("logfile", OPT_LOGFILE, OPT_PATH_SIZE, "./quelbysrvd.log")        \
    STR("pidfile", OPT_PIDFILE, OPT_PATH_SIZE, "/var/run/quelbysrvd.pid") \
    BOOL("logmessages", OPT_LOGMESSAGES, 0)                               \
    STR("serverpassword", OPT_SERVERPASSWORD, OPT_NAME_SIZE, "")          \
    STR("adminpassword", OPT_ADMINPASSWORD, OPT_NAME_SIZE, "")            \
    STR("serverpasswordfile", OPT_SERVERPASSWORDFILE, OPT_PATH_SIZE, "")  \
    STR("servername", OPT_SERVERNAME, OPT_NAME_SIZE, "")                  \
    BOOL("nullclients", OPT_ENABLENULLUSER, 0)                            \
    INT("minheaderlength", OPT_MINHEADERLENGTH, 12)                       \
    INT("initialmsgbufsize", OPT_INITIALMSGBUFSIZE, 1024)                 \
    INT("maxmsgsize", OPT_MAXMSGSIZE, 8192)                               \
    STR("banlist", OPT_BANLIST, OPT_PATH_SIZE, "")                        \
    INT("maxsendqueue", OPT_MAXSENDQUEUE, 1048576)                        \
    INT("tlsuserport", OPT_TLSUSERPORT, -1)                               \
    INT("tlsserverport", OPT_TLSSERVERPORT, -1)                           \
    STR("tlscertfile", OPT_TLSCERTFILE, OPT_PATH_SIZE, "")                \
    STR("tlskeyfile", OPT_TLSKEYFILE, OPT_PATH_SIZE, "")                  \
    STR("tlscafile", OPT_TLSCAFILE, OPT_PATH_SIZE, "")                    \
    STR("tlsadmincn", OPT_TLSADMINCN, OPT_NAME_SIZE, "")                  \
    INT("tlshandshaketimeout", OPT_TLSHANDSHAKETIMEOUT, 10)               \
    INT("maxlogreply", OPT_MAXLOGREPLY, 4194304)                          \
    INT("maxconnections", OPT_MAXCONNECTIONS, 0)                          \
    INT("maxperaddress", OPT_MAXPERADDRESS, 0)                            \
    INT("ipv6prefix", OPT_IPV6PREFIX, 64)                                 \
    INT("lockoutrefusals", OPT_LOCKOUTREFUSALS, 10)                       \
    INT("lockoutseconds", OPT_LOCKOUTSECONDS, 60)                         \
    STR("lockoutexempt", OPT_LOCKOUTEXEMPT, GETWORD_MAX, "")              \
    INT("logintimeout", OPT_LOGINTIMEOUT, 30)                             \
    INT("nametimeout", OPT_NAMETIMEOUT, 60)                               \
    INT("sendbuffer", OPT_SENDBUFFER, 262144)                             \
    BOOL("keepalive", OPT_KEEPALIVE, 1)                                   \
    BOOL("uniquenames", OPT_UNIQUENAMES, 1)                               \
    INT("maxtotalsendqueue", OPT_MAXTOTALSENDQUEUE, 268435456)            \
    INT("maxclockskew", OPT_MAXCLOCKSKEW, 300)                            \
    INT("maxorigins", OPT_MAXORIGINS, 4096)                               \
    INT("maxuserbytes", OPT_MAXUSERBYTES, 0)                              \
    INT("maxuserframes", OPT_MAXUSERFRAMES, 0)                            \
    INT("webport", OPT_WEBPORT, -1)                                       \
    INT("tlswebport", OPT_TLSWEBPORT, -1)                                 \
    STR("weborigins", OPT_WEBORIGINS, OPT_PATH_SIZE, "")                  \
    STR("webhosts", OPT_WEBHOSTS, OPT_PATH_SIZE, "")                      \
    INT("metricsport", OPT_METRICSPORT, -1)                               \
    STR("metricsaddresses", OPT_METRICSADDRESSES, OPT_PATH_SIZE, "")      \
    INT("meshwindow", OPT_MESHWINDOW, 10000)                              \
    INT("meshmemory", OPT_MESHMEMORY, 65536)                              \
    INT("meshmemorytotal", OPT_MESHMEMORYTOTAL, 1048576)                  \
    INT("serverstalltimeout", OPT_SERVERSTALLTIMEOUT, 30)                 \
    STR("stampfile", OPT_STAMPFILE, OPT_PATH_SIZE, "")

// The variables (defined in options.cpp) and their defaults as constants,
// e.g. OPT_USERPORT and OPT_USERPORT_DEFAULT.
#define QUELBY_DECLARE_NUMBER(kw, var, def) \
    extern int var;                         \
    constexpr int var##_DEFAULT = def;
#define QUELBY_DECLARE_TEXT(kw, var, size, def) \
    extern char var[size];                      \
    constexpr const char var##_DEFAULT[] = def;
QUELBY_OPTIONS(QUELBY_DECLARE_NUMBER, QUELBY_DECLARE_NUMBER, QUELBY_DECLARE_TEXT)
#undef QUELBY_DECLARE_NUMBER
#undef QUELBY_DECLARE_TEXT

/** Kinds of option value: integers are read as atoi reads them, booleans
 *  are 0 or 1, strings are exact copies. */
enum option_kind { OPTION_INT, OPTION_BOOL, OPTION_STRING };

/** One line of the option table, as the loader and its users see it. */
struct option_def {
    const char *keyword;  // the keyword, lower case, as in messages
    option_kind kind;
    int *number;               // integers and booleans; null for strings
    char *text;                // strings; null for numbers
    size_t textsize;           // size of text's buffer in bytes
    int default_number;        // default of a number
    const char *default_text;  // default of a string
    const char *message;       // stderr text for a missing or misplaced value
};

/** Every option, in the order of the table. */
extern const option_def option_defs[];
extern const size_t option_count;

/** The option that a keyword of the file names (any case, "port" included);
 *  null for an unknown keyword and for serverloops. */
const option_def *option_find(const char *keyword);

/** Puts every option back to the value a fresh process starts with. */
void options_set_defaults();

/** The environment variable in which a service manager names the directory
 *  of the secrets it handed the daemon (systemd's LoadCredential=): relative
 *  paths of the secret files (serverpasswordfile, tlskeyfile) are taken in
 *  it when it is set. */
#define QUELBY_CREDENTIALS_ENV "CREDENTIALS_DIRECTORY"

/** Default path of the configuration file; the build may name another. */
#define QUELBYSRV_DEFAULT_CONFIG "/etc/quelbysrv.conf"
/** Path that get_options reads; the daemon sets it from its build setting. */
extern const char *quelby_config_path;
/** 1 when the file at quelby_config_path was named on a command line: then
 *  a missing file is an error like an unreadable one, where the compiled-in
 *  file may be missing and the defaults serve. */
extern int quelby_config_named;

// ---------------------------------------------------------------------------
// Configuration (getword.cpp, options.cpp, validate.cpp).

/** Where the word reader and the loader write their messages: standard error
 *  unless config_messages names another stream (a restart gathers them to
 *  log them). Main thread only. */
extern FILE *config_messages;
inline FILE *config_out() { return config_messages ? config_messages : stderr; }
/** 1 while a check for people runs (quelbysrvd -t, quelbyctl checkconf):
 *  then every message of the word reader and the loader starts with
 *  "FILE:LINE: ", as a compiler's do, and ends its line. The daemon's own
 *  messages keep their plain texts. Main thread only. */
extern int config_located;
/** Writes one message of the reader or the loader to config_out(): the
 *  format as it stands, or, while config_located, after "path:line: "
 *  ("path: " for line 0) and with its line ended. */
void config_say(const char *path, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
/** The line of f that its position is on, counted from the start of the
 *  file; 0 when it cannot be told. */
int config_line_of(FILE *f);

int getword(FILE *f, char *word, int *newlinep, const char *filename);
/** What getword_ex tells beyond getword, and how it reads a secret. */
struct getword_info {
    int secret = 0;     // in: a cut word is not shown in the warning
    size_t length = 0;  // out: bytes of the whole word, also beyond the 127 kept
};
int getword_ex(FILE *f, char *word, int *newlinep, const char *filename, getword_info *info);
int get_options();
int parse_options(FILE *optfile);

/** Number of options in the table. */
#define QUELBY_COUNT_NUMBER(kw, var, def) +1
#define QUELBY_COUNT_TEXT(kw, var, size, def) +1
constexpr size_t OPTION_COUNT =
    0 QUELBY_OPTIONS(QUELBY_COUNT_NUMBER, QUELBY_COUNT_NUMBER, QUELBY_COUNT_TEXT);
#undef QUELBY_COUNT_NUMBER
#undef QUELBY_COUNT_TEXT

/** A whole set of option values held apart from the variables, so that a
 *  restart can read and check a new file while the running cycle goes on
 *  with the variables untouched. Indexed like option_defs. */
struct option_set {
    int number[OPTION_COUNT] = {};
    std::string text[OPTION_COUNT];
    int line[OPTION_COUNT] = {};     // line of the file that set it; 0 when none did
    std::string word[OPTION_COUNT];  // the value word as written, when a line set it
};

/** The index in option_defs of the option held in a variable. */
size_t option_index(const void *variable);
/** The variables as a set, with no line. */
void options_capture(option_set &s);
/** Copies a set into the variables. */
void options_apply(const option_set &s);
/** get_options on a set: the strings back to their defaults, then the file
 *  at path read into s. 1 to go on, 0 when the file is refused; the messages
 *  go to config_out(). A missing file is no error (unless it is the file
 *  named on the command line, see quelby_config_named); an unreadable one is. */
int options_load(option_set &s, const char *path);
/** options_load with its messages gathered into *messages instead of written
 *  out (on standard error when no memory is left to gather them). */
int options_load_gathered(option_set &s, const char *path, std::string *messages);

/** Why a loaded set cannot serve: every refusal, each one line that starts
 *  with its severity word, and the values read oddly ("FILE:LINE: warning:
 *  ..."), which only quelbyctl checkconf prints. */
struct config_report {
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
};
/** The one check of a loaded set, for the daemon's every start and restart
 *  and for quelbyctl checkconf: values that cannot work are refused, values
 *  read oddly are pointed out, and the log file, the ban list and its
 *  directory must be usable. path names the file in the messages. Returns 1
 *  when nothing is refused. */
int options_validate(const option_set &s, const char *path, config_report &report);
/** The certificate files that s names, read and checked as the daemon does
 *  at a start; each problem appended to problems. Main thread only (the
 *  TLS settings of s stand in the variables during the check). 1 usable. */
int options_check_tls(const option_set &s, std::vector<std::string> &problems);
/** A check of the file at path as a fresh daemon would make it: loaded from
 *  the defaults, then validated. messages receives the loader's messages,
 *  the refusals and the warnings, each line ended; *out (when not null) the
 *  values. 1 when the daemon would start with the file. */
int options_check(const char *path, option_set *out, std::string &messages);

/** What keeps the loaded port values from serving, as the line the daemon
 *  logs before it stops; empty when they are usable. Each port is a port
 *  number or -1 for none, the ports in use all differ, and the two plain
 *  ports may both be -1 only beside a TLS or web port. */
std::string port_values_problem(int userport, int serverport, int tlsuserport, int tlsserverport,
                                int webport, int tlswebport);
inline std::string port_values_problem() {
    return port_values_problem(OPT_USERPORT, OPT_SERVERPORT, OPT_TLSUSERPORT, OPT_TLSSERVERPORT,
                               OPT_WEBPORT, OPT_TLSWEBPORT);
}

/** The longest server prefix in bytes: a 10-digit length and its NUL, a
 *  127-byte name and the 27 fixed bytes of a FORWARD prefix. A send queue
 *  must hold a relayed message of maxmsgsize bytes behind it. */
#define SERVER_PREFIX_LONGEST 165
/** Highest TCP port number. */
#define PORT_MAX 65535

// ---------------------------------------------------------------------------
// Log (log.cpp).

/** The log file name that means the daemon's standard error as it was at
 *  the start (the journal's stream under a service manager, with -f): the
 *  log writes to a copy of that descriptor, since a socket cannot be opened
 *  by a name, and LOG queries find no file to read or clear. */
#define LOG_STDERR_PATH "/dev/stderr"
inline bool log_is_stderr(const char *path) { return strcmp(path, LOG_STDERR_PATH) == 0; }

int open_log();
void close_log();
/** Opens the log file by its name again and lets go of the stream it had
 *  (a rotated file), while other threads write; logs "INFO: Log reopened" in
 *  the new file. On failure the old stream stays and the error is logged to
 *  it; returns 1 or 0. */
int reopen_log();
/** Makes close_log run flush first, before the file closes: the writer of
 *  held-back counts (log_limit.cpp) sets it when it first counts a line. */
void log_at_close(void (*flush)());
/** Writes one stamped line. Every message spells its severity word in its
 *  format string ("ERROR: ", "ERROR (non-fatal): ", "WARN: ", "INFO: ", and
 *  the few lines such as "KICK: " and "SIGNAL: "), so that each text found
 *  in a log is found as it stands in the source. */
void print2log(const char *msg, ...) __attribute__((format(printf, 1, 2)));
void vprint2log(const char *msg, va_list ap) __attribute__((format(printf, 1, 0)));
/** While on, every line whose message starts with "ERROR" is also written to
 *  standard error (the daemon's start, for whoever started it). */
void log_echo_errors(int on);
/** Holds lines of the calling thread that are not written yet: write(arg)
 *  writes them, once, just before the next line this thread writes, or at
 *  log_write_held. A connection's thread holds its opening lines so, to
 *  write them only when the connection turns out to be worth a line. */
void log_hold_lines(void (*write)(void *), void *arg);
/** Writes this thread's held lines now, if it holds any. */
void log_write_held();
/** Forgets this thread's held lines unwritten. */
void log_drop_held();

/** A count with its noun in this daemon's own texts: "1 line", "2 lines". */
inline std::string count_of(size_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

/** Returns received bytes made safe for one log line or one reply line, and
 *  unambiguous to read back: a backslash is written as two; C0 and C1
 *  controls (C1 also when UTF-8-encoded), U+2028, U+2029, the bidirectional
 *  controls U+202A..U+202E and U+2066..U+2069, and every byte that is not
 *  part of well-formed UTF-8 are written as \xNN, one per byte; the rest
 *  of valid UTF-8 passes as it is. At most four output bytes per input byte. */
std::string log_escape(const char *data, size_t len);
std::string log_escape(const char *str);

// Lines that a peer can cause again and again (log_limit.cpp). Each such
// line names a kind, a short static text such as "non-login message", and
// the peer's address; per kind and address the first LOG_LIMIT_PER_SECOND
// lines of a second are written, then only a summary line with the count
// every LOG_LIMIT_SUMMARY_S seconds until the kind has been quiet that long.

/** Lines of one kind and address written in one second before the rest
 *  are only counted: as many as a real fault shows, too few to flood. */
#define LOG_LIMIT_PER_SECOND 20
/** Seconds between two summary lines of a kind and address that is over
 *  its limit, and of quiet after which it is written freely again. */
#define LOG_LIMIT_SUMMARY_S 10
/** Kinds and addresses remembered at once; beyond them all further
 *  addresses of a kind share one limit, so the table stays small. */
#define LOG_LIMIT_KEYS 4096
/** Bytes of a received field copied into a log line; the rest is cut and
 *  its whole length noted. */
#define LOG_FIELD_MAX 256

/** Writes one repeatable line of `kind` about peer (null when the line has
 *  no peer address), unless that kind and address is over its limit. */
void log_limited(const char *kind, const struct sockaddr_storage *peer, const char *msg, ...)
    __attribute__((format(printf, 3, 4)));
void vlog_limited(const char *kind, const struct sockaddr_storage *peer, const char *msg,
                  va_list ap) __attribute__((format(printf, 3, 0)));
/** The limiter's decision for one line of kind from the address addr (its
 *  text, IPv4 or IPv6; empty for none) at monotonic second now: 1 to write
 *  it. Summary lines that are due are appended to summaries for the caller
 *  to write. */
int log_limit_pass(const char *kind, const std::string &addr, long now,
                   std::vector<std::string> *summaries);
/** Writes every pending summary and forgets all counts (at the end of a
 *  cycle, before the log closes: the limiter hands it to log_at_close). */
void log_limit_flush();

/** A received field for a log line: escaped, and cut after LOG_FIELD_MAX
 *  bytes with its length noted, as "abc...(8100 bytes)". */
std::string log_field(const char *data, size_t len);
std::string log_field(const char *str);

/** Room for the system's description of an error number: more than the
 *  longest one. */
#define ERRTEXT_SIZE 256
/** The system's description of an error number (thread-safe). Written here
 *  so that every layer, the lowest included, has it. Never inlined: its
 *  buffer would sit in the frame of every caller, the connection wait and
 *  turn included, and deepen the stack that an idle connection keeps. */
[[gnu::noinline]] inline std::string errtext(int err) {
    char buf[ERRTEXT_SIZE];
    // The GNU form returns a pointer that may or may not be buf.
    return strerror_r(err, buf, sizeof buf);
}

/** The monotonic clock in milliseconds: for pauses and rate limits, which
 *  must not jump when the wall clock is set. */
long long monotonic_ms();

/** Holds back a line that a peer or the system can cause again and again:
 *  one goes through per interval, and it counts the ones held back in
 *  between. Guarded by its caller. */
struct log_gate {
    long long last_ms = 0;  // when a line last went through; 0 for never
    long held = 0;          // lines held back since then
};
/** 1 when a line may be written at now_ms; *heldp then holds the number of
 *  lines held back since the last one and *sincep the milliseconds since
 *  it. 0 when the line is held back (and counted). */
int log_gate_pass(log_gate *g, long long now_ms, long long interval_ms, long *heldp,
                  long long *sincep);
/** The note a line that went through a gate carries: " (37 more in the
 *  last 10 s)", or nothing when no line was held back. */
std::string log_gate_note(long held, long long since_ms);

// ---------------------------------------------------------------------------
// Guarded list (clist.cpp).

/** The link that every listed record carries as its base. */
typedef struct tagCLISTITEM {
    struct tagCLISTITEM *next;  // the next item of the list; null on the last
} CLISTITEM;

/** A walk callback: non-zero goes on with the next item, zero stops here. */
typedef int (*CLIST_ITERATOR)(void *item, void *cookie);

typedef struct tagCLIST {
    pthread_mutex_t mutex;      // guards head and the links of listed items
    pthread_cond_t empty_cond;  // broadcast whenever a removal finds the list empty
    CLISTITEM *head;            // first item, null when empty
} CLIST;

void clist_init(CLIST *clist);
void clist_clean(CLIST *clist);
void clist_add(CLIST *clist, CLISTITEM *item);
void clist_remove(CLIST *clist, CLISTITEM *item);
/** clist_remove for a caller that already holds the list's mutex. */
void clist_remove_locked(CLIST *clist, CLISTITEM *item);
void clist_waitempty(CLIST *clist);
int clist_firstthat(CLIST *clist, CLIST_ITERATOR function, void *cookie);

/** Holds a list's mutex for a scope (for direct walks of head). */
class clist_lock {
  public:
    explicit clist_lock(CLIST *l) : l_(l) { pthread_mutex_lock(&l_->mutex); }
    ~clist_lock() { pthread_mutex_unlock(&l_->mutex); }
    clist_lock(const clist_lock &) = delete;
    clist_lock &operator=(const clist_lock &) = delete;

  private:
    CLIST *l_;
};

// ---------------------------------------------------------------------------
// Process-wide state (main module).

extern std::atomic<int> need2exit;     // stop request; never cleared
extern std::atomic<int> need2restart;  // restart request; cleared at cycle start
extern CLIST *userlist;                // user connections
extern CLIST *serverlist;              // server port connections
extern CLIST *timelist;                // origin clock entries

/** Wakes the main thread's wait for connections from any thread, so that it
 *  looks at the request flags at once (used by the RESTART query). */
void main_wake();
/** Asks the main thread for a restart: it reads and checks the file, and
 *  only a good file makes every connection close (the RESTART query). */
void main_request_restart();

/** Admits one pending connection of the listening socket s: user is the
 *  port flag, tls 1 for a TLS port, whose connections begin with a
 *  handshake on their own thread, web 1 for a web port (a user connection
 *  that begins with an HTTP request). */
int client_accept(int s, int user, int tls = 0, int web = 0);

void *client_thread(void *parameter);

// ---------------------------------------------------------------------------
// Ban list (banlist.cpp): the file named by OPT_BANLIST, parsed into a set of
// addresses that admission looks peers up in, and kept in step with the file.
// No function here stops the daemon: a list that cannot be read or written
// leaves the last list read in force, with one ERROR line a minute at most.

/** At cycle start, with OPT_BANLIST set: reads the list (creating a missing
 *  file) and starts the thread that reloads it when the file changes. Call
 *  it with the main thread's signals blocked, so the thread never takes one.
 *  Returns 1 when a list was read, 0 when it could not be (logged). */
int banlist_start();
/** At cycle end, before the log closes: stops the watcher, drops the list. */
void banlist_stop();
/** 1 when the peer's address is listed: constant time, no disk, no wait
 *  on a load or an edit. */
int banlist_listed(const struct sockaddr *addr);
/** The file's text for BANLIST; 0 when it cannot be read (logged). */
int banlist_read_text(std::string *text);
/** BANADD: each line of the payload (up to its first NUL) that is not yet
 *  listed is appended on a line of its own; the file is replaced, synced,
 *  and the new list put in force before the call returns. One log line per
 *  entry says whether it was added or already listed. */
void banlist_add(const unsigned char *payload, size_t len);
/** BANDEL: every line that holds one of the payload's entries is removed
 *  whole; the rest of the file stays byte for byte. Logged like BANADD. */
void banlist_del(const unsigned char *payload, size_t len);

// Limits on what peers may hold (main_guard.cpp). Connection threads and the
// main thread call these; each takes only the guard's own mutex, and the
// log lines are written after it is released.

/** Descriptors a new connection takes: its socket (its thread is woken by a
 *  signal, not through a descriptor). */
#define GUARD_CONNECTION_DESCRIPTORS 1

/** The connections users may hold now: maxconnections, or what the
 *  descriptor limit allows less the reserves, whichever is smaller. */
long guard_max_connections();
/** Counts an accepted connection (user: the port flag) when every limit
 *  allows it and returns 1; otherwise logs the refusal (limited per
 *  address) and returns 0, and the caller closes the socket. lock_at_login
 *  1 leaves the lock-out to the LOGIN: a TLS server port connection whose
 *  client certificate, not yet seen, may exempt it. */
int guard_admit(const struct sockaddr_storage *peer, int user, int lock_at_login = 0);
/** Takes back what guard_admit counted, when the connection ends. */
void guard_release(const struct sockaddr_storage *peer, int user);

/** Before a LOGIN's password is compared: 0 when the address is locked out
 *  (the LOGIN is then refused unchecked), else 1 and the attempt counts
 *  until guard_login_end says how it went. A peer with a verified client
 *  certificate (verified 1), an address of lockoutexempt and every peer
 *  under lockoutrefusals 0 are never locked out, and their LOGINs are not
 *  counted. */
int guard_login_begin(const struct sockaddr_storage *peer, int verified = 0);
/** The outcome of a LOGIN that guard_login_begin let through; a refusal
 *  beyond the allowance locks the address out, with one line. */
void guard_login_end(const struct sockaddr_storage *peer, int accepted, int verified = 0);
/** Milliseconds until the next lock-out ends, -1 for none; writes the end
 *  line of every lock-out that is over. */
long guard_next_unlock_ms();
/** Added to the guard's clock; only unit tests move it, to see a minute
 *  pass at once. */
extern std::atomic<long> guard_clock_skew_ms;

// ---------------------------------------------------------------------------
// Connections (listener module).

enum {
    CLIENT_USER = 0,      // accepted on the user port
    CLIENT_INSERVER = 1,  // accepted on the server port
    CLIENT_OUTSERVER = 2  // an outgoing link; declared, never created
};

/** One connection's send queue: its record is the queue module's own
 *  (listener_queue.cpp, whose top comment gives its rules); other modules
 *  see it through the functions of relay.h. */
struct send_queue;
struct send_queue_free {
    void operator()(send_queue *q) const;
};

/** What a server peer said of itself with WORDS (listener_words.cpp): the
 *  words of this daemon's own that it speaks, and the daemon behind it. */
struct peer_link {
    std::atomic<unsigned> words{0};  // PEER_WORD_ bits it speaks; 0 until its WORDS
    std::mutex mutex;                // guards far
    std::string far;                 // the daemon its last WORDS named; empty
                                     // while none (or the link itself) is behind it
    // Its number while its far daemon speaks prune (listener_prune.cpp),
    // never used twice; 0 otherwise.
    std::atomic<unsigned long long> prune_id{0};
};

/** One accepted connection, owned by its connection thread. */
typedef struct tagCLIENT : CLISTITEM {
    int type;                                  // CLIENT_USER or CLIENT_INSERVER
    int clientsocket;                          // the connected socket
    struct sockaddr_storage clientaddr;        // peer address and port as accepted,
                                               // IPv4 or IPv6
    std::unique_ptr<unsigned char[]> dataptr;  // receive buffer
    int data_allocsize;                        // its size in bytes
    int data_msgsize;                          // total size of the frame being received
    int data_size;                             // received bytes held at the buffer's start
    int waitheader;                            // 1 while a header is awaited
    std::atomic<int> need2break;               // set by KICK or an overflow: close at the next turn
    std::atomic<close_reason> reason;          // why the connection closes
    char *identifier;                          // heap copy of the name, null until known;
                                               // written by the owner under its list's mutex
    unsigned long admitted;                    // creation order: a later record stands
                                               // before an earlier one in its list
    int named_indexed;                         // 1 while the user is in the index of named
                                               // users; changed by the owner only, under
                                               // userlist's mutex
    std::atomic<int> named_holds;              // named deliveries that found the record in
                                               // the index, and presence rounds that found
                                               // it a recipient, that use it after letting
                                               // go of the lock: not released while any do

    // Send queue (listener_queue.cpp, whose top comment gives its rules);
    // made with the record, never null while it is in use.
    std::unique_ptr<send_queue, send_queue_free> sendq;

    // Limits on a connection that is of no use yet; owner only.
    long started_ms;     // monotonic time of client_create, in ms
    long linger_until;   // monotonic ms at which it closes without
                         // reading more (a refused LOGIN); 0: none
    int refused_frames;  // frames refused in a row while unnamed
    int guard_counted;   // 1 while the guard counts it (guard_admit)
    int admin;           // 1 once a LOGIN gave administrative rights
                         // (always, while adminpassword is unset)
    int cert_admin;      // 1 when its verified TLS client certificate
                         // names tlsadmincn: its LOGIN is an admin's
    int cert_verified;   // 1 when it came to the TLS server port with a
                         // client certificate that verified: never locked out

    // The opening lines of a server port connection (its accept line and
    // its login line), held by its own thread until it proves to be more
    // than a monitor's STATS query; owner only.
    int opening_held;    // 1 while they are held, not yet written
    int opening_quiet;   // 1 once a STATS was answered while they were
    long opening_until;  // monotonic ms at which they are written unless
                         // the connection is quiet by then

    // TLS, on a connection of a TLS port; owner only.
    ssl_st *tls;         // the session, null on a plain port
    int tls_read_wait;   // poll event the last read waits for
                         // (POLLOUT: it must write first), or 0
    int tls_write_wait;  // the same for the last write

    // Input held back and the end of a connection; owner only.
    int input_held;         // 1 while whole frames wait in the buffer
                            // for the reply bound or the meter
    int close_after_send;   // set by a processor: read no more, send
                            // what is queued, then close
    long long drain_until;  // once input has ended: the monotonic ms
                            // until which queued output is still sent
    double meter_bytes;     // input meter: bytes that may still be read
    double meter_frames;    // and frames that may still be processed;
                            // below zero is a debt that is waited off
    long long meter_ms;     // monotonic ms the meter was last filled
    long meter_waits;       // times the meter held the input back
    int meter_paused;       // 1 while it does

    // The peer's own words, on a connection of the server port; its owner
    // writes, every thread may read.
    peer_link peer;

    // The web port's request and WebSocket, on a connection of a web port;
    // owner only. Null on every other port.
    web_conn *web;

    // The chat protocol (listener_user.cpp): a user that asks for it with
    // its first frame gets deliveries that name their sender, notices and
    // presence; every other user gets exactly the plain frames.
    std::atomic<int> chat{0};            // 1 once asked for; set by the owner
                                         // before the user is named
    std::atomic<int> watching{0};        // 1 while it hears of names that come and
                                         // go; changed under userlist's mutex
    const char *chat_goodbye = nullptr;  // the notice its close gives (a
                                         // static code), or null; owner only
    std::string chat_detail;             // that notice's one field; owner only
    std::string kicked_by;               // the name of the administrator whose KICK
                                         // closes it; written and read under userlist's mutex
    int presence_link = 0;               // a server link: 1 while presence goes to it;
                                         // changed by its own thread only
} CLIENT, USER, SERVER;

CLIENT *client_create(int clientsocket, const struct sockaddr_storage *clientaddr, int type);
void client_clean(CLIENT *client);
/** Makes the record's queue send through its TLS session or WebSocket, once
 *  admission has made them: bytes that others would send straight would
 *  break the session's records, or the WebSocket's messages. */
void client_set_transport(CLIENT *client);
/** Takes the record off its list (and a user out of the index of named
 *  users) under one hold of the list's mutex. */
void client_unlist(CLIENT *client);
/** Called first on a connection thread: makes the thread the one that
 *  wake-ups signal, and notes where its stack lies, so that its turns can
 *  give back the pages deep work touched. */
void client_thread_started(CLIENT *client);
/** The wake-up signal is this far above SIGRTMIN: a real-time signal that
 *  nothing else of the process uses. */
#define CLIENT_WAKE_SIGNAL_OFFSET 2
/** The signal that wakes a connection thread: blocked on every connection
 *  thread but in its wait, which lets it through. */
inline int client_wake_signal() { return SIGRTMIN + CLIENT_WAKE_SIGNAL_OFFSET; }
/** The handler of the wake-up signal, which only interrupts a wait. */
void client_wake_handler(int);
int client_process(CLIENT *client);
/** The lines a connection leaves behind as it closes, before its close
 *  line: how often its input meter held it back. */
void client_log_closing(const CLIENT *client);
/** Runs the TLS handshake of a connection of a TLS port on its own thread,
 *  before its first turn: 1 done, 0 to close (one line logged, or the
 *  reason of a stop, restart or kick set). before_sleep(nullptr), when
 *  given, runs before each wait for the peer. */
int client_tls_handshake(CLIENT *client, void (*before_sleep)(void *) = nullptr);
/** Wakes every connection thread of a list (under its mutex), so that each
 *  sees a stop or restart request at once. */
void client_wake_all(CLIST *list);

// ---------------------------------------------------------------------------
// Origin clocks (listener module).

/** The duplicate memory of one origin (listener_time.cpp). */
struct seen_memory;
struct seen_memory_free {
    void operator()(seen_memory *m) const;
};

typedef struct tagSERVERTIME : CLISTITEM {
    char *identifier;            // own copy of the origin's name
    pthread_mutex_t time_mutex;  // guards time
    char time[20];               // latest accepted time stamp, NUL-terminated;
                                 // empty while none was accepted yet
    long long time_ms;           // time as ms since the epoch, -1 when it is
                                 // not 17 digits; guarded like time
    tagSERVERTIME *prev;         // the entry before this one on the list, which
                                 // runs most recently seen first; set under the
                                 // list's mutex
    log_gate refused;            // the refused stamp line of this origin
    uint64_t too_old;            // its frames dropped as too old; under the
                                 // list's mutex

    // The duplicate memory: frames of this origin accepted lately, guarded
    // by the list's mutex like the links above. Made at the origin's first
    // remembered FORWARD and given back when its last frame is forgotten,
    // so an origin that only logs in costs none.
    std::unique_ptr<seen_memory, seen_memory_free> seen;
} SERVERTIME;

SERVERTIME *time_create(const char *server, const char *time);
void time_clean(SERVERTIME *st);
/** Takes every entry off the clock list and releases it, without the list's
 *  lock: only while no other thread uses the list. */
void time_release_all(CLIST *list);
