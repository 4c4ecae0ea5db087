// ctl_chat.cpp: the user port commands: chat (interactive), send and listen
// (scriptable).
//
// Each signs on with the chat protocol (doc/user-protocol.md): its first
// frame, CHAT, names the connection, and the daemon answers with a welcome
// notice, or with the notice that the name is in use. From then on every
// delivery says who sent it, and notices say why a message or the
// connection went nowhere. A daemon that does not speak the protocol closes
// the connection at the word; the command then signs on as a plain user on
// a new one: an empty text addressed to its own name names the connection
// and comes straight back to it, and that first empty text is not shown.
//
// chat reads its lines through libedit's readline interface when standard
// input is a terminal: its callback interface lets a text that arrives be
// printed above the line being typed, which is then drawn again.
#include <editline/readline.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include "ctl.h"

namespace ctl {
namespace {

/** Receive chunk of a user connection, in bytes. */
constexpr size_t USER_RECV_CHUNK = 65536;
/** Read chunk of standard input, in bytes. */
constexpr size_t STDIN_CHUNK = 4096;
/** Pauses between attempts to connect again after the daemon went away, in
 *  ms: doubling from the first to the cap, each drawn between half its
 *  ceiling and the ceiling, so that many clients do not return at once. The
 *  link tool waits the same way. */
constexpr int RECONNECT_FIRST_MS = 1000;
constexpr int RECONNECT_CAP_MS = 30000;
/** Names the list of who is here shows at most; the rest are counted. */
constexpr size_t ROSTER_SHOWN_MAX = 50;

const char CHAT_HELP[] =
    "usage: quelbyctl chat NAME [--host H] [--port P] [--raw] [--max-frame N]\n"
    "\n"
    "Chat on a daemon's user port as NAME. Each line typed is one message:\n"
    "  text            goes to everybody (your own copy comes back too)\n"
    "  @bob text       goes to bob only (on this daemon, or on a linked one)\n"
    "  /msg bob text   the same\n"
    "  \\@text          goes to everybody as \"@text\" (a leading backslash is dropped)\n"
    "  //text          goes to everybody as \"/text\"\n"
    "  /who            lists who is here (the users of this daemon)\n"
    "  /quit           ends the session (as does Ctrl-D)\n"
    "Empty lines are not sent. Each message is printed as it arrives, with its\n"
    "sender (\"you\" for your own, \"(privately)\" for one sent to you alone, and\n"
    "the sender's daemon when it is another); lines beginning with \"* \" say who\n"
    "came and went, and what the daemon did. On a terminal the line being typed\n"
    "stays below what arrives, with line editing and a history. Control bytes\n"
    "are shown as \\xNN unless --raw. When the daemon restarts, or the connection\n"
    "is lost, the session connects again with growing pauses. It ends at /quit or\n"
    "end of input with status 0, and with status 1 when the name is in use, the\n"
    "user is kicked or the daemon stops (the reason is printed).\n"
    "\n"
    "  --host H       daemon host (default {host})\n"
    "  --port P       user port (default {userport})\n"
    "  --raw          print received texts unchanged\n"
    "  --max-frame N  refuse messages whose frame exceeds N bytes (default {maxmsgsize},\n"
    "                 the daemon's default maxmsgsize; a daemon that says its own\n"
    "                 limit lowers it)\n";

const char SEND_HELP[] =
    "usage: quelbyctl send --from NAME --to NAME [--host H] [--port P] [TEXT...]\n"
    "\n"
    "Send one message from NAME to the user named by --to, or to everybody with\n"
    "--to '*'. The words of TEXT are joined with blanks; without TEXT every line\n"
    "of standard input is sent as one message. The command ends once the daemon\n"
    "has taken every message: its answer to an empty text that follows them, to\n"
    "NAME itself, proves it.\n"
    "\n"
    "  --host H       daemon host (default {host})\n"
    "  --port P       user port (default {userport})\n"
    "  --timeout MS   how long to wait for the daemon (default {timeout})\n"
    "  --max-frame N  largest frame to send (default {maxmsgsize})\n"
    "\n"
    "Exit status: 0 once the daemon has taken every message; 1 when NAME is in\n"
    "use, a frame is larger than --max-frame or than the daemon takes, nobody of\n"
    "the name --to gives is on the daemon and no other daemon is linked to it,\n"
    "or the daemon closed the connection first or did not answer in time (the\n"
    "daemon's reason is printed); 2 for bad arguments.\n";

const char LISTEN_HELP[] =
    "usage: quelbyctl listen NAME [--host H] [--port P] [--count N] [--raw] [--max-frame N]\n"
    "                        [--no-reconnect]\n"
    "\n"
    "Sign on as NAME and print every message NAME receives, one text a line, on\n"
    "standard output. Control bytes and line ends inside a text are shown as\n"
    "\\xNN and a backslash as \\\\, unless --raw. \"listening as NAME\" goes to\n"
    "standard error once the daemon has named the connection, and again after\n"
    "each time it connects again: when the daemon restarts, or the connection is\n"
    "lost, listen connects again with growing pauses.\n"
    "\n"
    "  --host H        daemon host (default {host})\n"
    "  --port P        user port (default {userport})\n"
    "  --count N       end after N messages\n"
    "  --raw           print texts unchanged\n"
    "  --max-frame N   refuse a delivered frame of more than N bytes (default {maxmsgsize},\n"
    "                  the daemon's default maxmsgsize)\n"
    "  --no-reconnect  end, with status 1, when the connection ends\n"
    "\n"
    "Exit status: 0 after --count messages, 1 when the name is in use, the user\n"
    "is kicked, the daemon stops (the reason is printed), the connection ends\n"
    "under --no-reconnect, or the daemon sends a frame larger than --max-frame.\n";

/** How a connection ended, as far as the daemon said. */
enum class ending {
    none,     // it has not
    closed,   // closed without a word: lost, or a daemon of the plain protocol
    restart,  // the daemon restarts
    stop,     // the daemon stops
    kicked,   // an administrator kicked the user (detail: who)
    in_use,   // the name is held by another user (detail: the name)
    too_big,  // a frame was too big (detail: the daemon's limit)
};

/** Where a command connects. */
struct target {
    std::string host;
    int port = 0;
    qb::TlsConfig tls;
};

/** A connection to the user port with its own frame cutting. */
class UserLink {
  public:
    bool open(const target &t) {
        where_ = host_port_text(t.host, t.port);
        std::string err;
        if (!conn_.open(t.host, t.port, &err, &t.tls)) {
            errorf("%s%s", t.tls.enabled ? (where_ + ": ").c_str() : "", err.c_str());
            return false;
        }
        return true;
    }
    int fd() const { return conn_.fd(); }
    const std::string &where() const { return where_; }

    bool send(const std::string &frame) {
        if (conn_.send(frame)) return true;
        errorf("cannot send to %s: %s", where_.c_str(), qb::error_text(errno).c_str());
        return false;
    }

    /** Names the connection in the plain protocol; its echo is swallowed
     *  by read_frames. */
    bool sign_on_plain(const std::string &name) {
        expect_echo();
        return send(qb::user_frame(name, name, ""));
    }
    /** The next empty plain text is our own echo: swallowed, and it marks
     *  the connection as signed on. */
    void expect_echo() { echo_pending_ = true; }
    /** Delivered frames larger than this are refused (0: no limit). */
    void set_max_frame(size_t max) { max_frame_ = max; }

    /** Reads what is there and appends each frame to frames. 1 go on, 0
     *  closed by the daemon, -1 broken (printed). */
    int read_frames(std::vector<qb::ChatFrame> &frames) {
        char buf[USER_RECV_CHUNK];
        // Under TLS one read takes at most one record; take every byte the
        // session holds, since a poll of the socket cannot see them.
        do {
            ssize_t n = conn_.read_some(buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 1;
            if (n < 0 && errno != ECONNRESET) {
                errorf("cannot read from %s: %s", where_.c_str(), qb::error_text(errno).c_str());
                return -1;
            }
            if (n <= 0) return 0;
            reader_.feed(buf, static_cast<size_t>(n));
        } while (conn_.pending());
        std::string f;
        int r;
        while ((r = reader_.next(f)) == 1) {
            if (max_frame_ && f.size() > max_frame_) {
                errorf("%s sent a frame of %zu bytes, more than %zu", where_.c_str(), f.size(),
                       max_frame_);
                return -1;
            }
            std::optional<qb::ChatFrame> c = qb::parse_chat(f);
            if (!c) {
                errorf("malformed delivery frame from %s", where_.c_str());
                return -1;
            }
            if (echo_pending_ && c->word == "FORWARD" && c->text.empty()) {
                echo_pending_ = false;
                signed_on_ = true;
                continue;
            }
            frames.push_back(std::move(*c));
        }
        if (r == -1) {
            errorf("%s sent bytes that are no frame", where_.c_str());
            return -1;
        }
        return 1;
    }
    bool signed_on() const { return signed_on_; }
    void set_signed_on() { signed_on_ = true; }

    /** Waits up to timeout_ms until signed_on() or a first frame (with
     *  want_frame); frames go to frames. 1 done, 0 closed by the daemon
     *  first, -1 broken (printed), -2 nothing in time. */
    int wait_for(int timeout_ms, bool want_frame, std::vector<qb::ChatFrame> &frames) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!signed_on_ && !(want_frame && !frames.empty())) {
            long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) return -2;
            struct pollfd p = {conn_.fd(), POLLIN, 0};
            int pr = poll(&p, 1, static_cast<int>(left));
            if (pr < 0 && errno == EINTR) continue;
            if (pr <= 0) return -2;
            int r = read_frames(frames);
            if (r <= 0) return signed_on_ || (want_frame && !frames.empty()) ? 1 : r;
        }
        return 1;
    }

    /** Ends our side and waits up to timeout_ms for the daemon to close,
     *  which it does after it has handled every frame we sent; frames that
     *  arrive meanwhile go to frames. True when the daemon closed. */
    bool finish(int timeout_ms, std::vector<qb::ChatFrame> &frames) {
        conn_.shutdown_write();
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) return false;
            struct pollfd p = {conn_.fd(), POLLIN, 0};
            int pr = poll(&p, 1, static_cast<int>(left));
            if (pr < 0 && errno == EINTR) continue;
            if (pr <= 0) return false;
            int r = read_frames(frames);
            if (r <= 0) return r == 0;
        }
    }

  private:
    qb::Conn conn_;
    qb::FrameReader reader_;
    std::string where_;
    bool echo_pending_ = false;
    bool signed_on_ = false;
    size_t max_frame_ = 0;
};

/** One signed-on user connection, in the chat protocol or, against a
 *  daemon that does not speak it, the plain one. */
class Session {
  public:
    Session(target t, std::string name, size_t max_frame)
        : target_(std::move(t)), name_(std::move(name)), max_frame_(max_frame) {}

    /** Connects and signs on within timeout_ms; frames that came with the
     *  sign-on go to early. 1 signed on; 0 failed (printed), and ending()
     *  says in_use when the name is held; -1 could not connect or sign on
     *  now (printed), which a later try may mend. */
    int connect(int timeout_ms, std::vector<qb::ChatFrame> &early, size_t link_max_frame = 0) {
        ending_ = ending::none;
        detail_.clear();
        link_ = std::make_unique<UserLink>();
        link_->set_max_frame(link_max_frame);
        if (!link_->open(target_)) return -1;
        if (!link_->send(qb::chat_hello(name_))) return -1;
        std::vector<qb::ChatFrame> got;
        int r = link_->wait_for(timeout_ms, true, got);
        if (r == -2) {
            errorf("%s did not answer within %d ms", where().c_str(), timeout_ms);
            return -1;
        }
        if (r < 0) return -1;
        if (got.empty()) {
            // Closed at the word: a daemon of the plain protocol.
            rich_ = false;
            link_ = std::make_unique<UserLink>();
            link_->set_max_frame(link_max_frame);
            if (!link_->open(target_) || !link_->sign_on_plain(name_)) return -1;
            std::vector<qb::ChatFrame> before;
            r = link_->wait_for(timeout_ms, false, before);
            early.insert(early.end(), before.begin(), before.end());
            if (r == 1) return 1;
            if (r == 0) {
                errorf("%s closed the connection before naming it %s", where().c_str(),
                       name_.c_str());
            } else if (r == -2) {
                errorf("%s did not name the connection within %d ms", where().c_str(), timeout_ms);
            }
            return -1;
        }
        const qb::ChatFrame &first = got.front();
        if (first.word == "NOTICE" && !first.fields.empty() && first.fields[0] == "inuse") {
            ending_ = ending::in_use;
            detail_ = name_;
            return 0;
        }
        if (first.word != "NOTICE" || first.fields.size() < 4 || first.fields[0] != "welcome") {
            errorf("%s answered the sign-on with a %s frame", where().c_str(),
                   printable(first.word).c_str());
            return -1;
        }
        rich_ = true;
        link_->set_signed_on();
        daemon_ = first.fields[2];
        std::optional<long> limit = parse_count(first.fields[3]);
        if (limit && *limit > 0 && static_cast<size_t>(*limit) < max_frame_)
            max_frame_ = static_cast<size_t>(*limit);
        early.insert(early.end(), got.begin() + 1, got.end());
        return 1;
    }

    bool rich() const { return rich_; }
    int fd() const { return link_ ? link_->fd() : -1; }
    UserLink &link() { return *link_; }
    std::string where() const { return host_port_text(target_.host, target_.port); }
    const std::string &name() const { return name_; }
    const std::string &daemon() const { return daemon_; }
    size_t max_frame() const { return max_frame_; }
    ending why() const { return ending_; }
    const std::string &detail() const { return detail_; }

    /** Reads what arrived into frames. 1 go on, 0 the connection ended
     *  (why() says how), -1 broken (printed). */
    int read(std::vector<qb::ChatFrame> &frames) {
        size_t from = frames.size();
        int r = link_->read_frames(frames);
        for (size_t i = from; i < frames.size(); i++) note(frames[i]);
        if (r == 0 && ending_ == ending::none) ending_ = ending::closed;
        return r;
    }

    /** Sends a text to `to`; false (printed) when the frame is too big or
     *  the send failed; *sent tells which. */
    bool send_text(const std::string &to, const std::string &text, bool *sent) {
        *sent = false;
        std::string frame = qb::user_frame(name_, to, text);
        if (frame.size() > max_frame_) {
            errorf("message not sent: its frame of %zu bytes exceeds %zu bytes", frame.size(),
                   max_frame_);
            return true;
        }
        *sent = true;
        return link_->send(frame);
    }
    bool ask_who() { return link_->send(qb::chat_who(name_)); }

  private:
    /** Keeps what a notice that ends the connection says. */
    void note(const qb::ChatFrame &f) {
        if (f.word != "NOTICE" || f.fields.empty()) return;
        static const struct {
            const char *code;
            ending why;
        } ends[] = {{"restart", ending::restart},
                    {"stop", ending::stop},
                    {"kicked", ending::kicked},
                    {"inuse", ending::in_use},
                    {"toobig", ending::too_big}};
        for (const auto &e : ends) {
            if (f.fields[0] != e.code) continue;
            ending_ = e.why;
            detail_ = f.fields.size() > 1 ? f.fields[1] : "";
        }
    }

    target target_;
    std::string name_;
    size_t max_frame_;
    std::unique_ptr<UserLink> link_;
    bool rich_ = false;
    std::string daemon_;  // the daemon's name, from its welcome
    ending ending_ = ending::none;
    std::string detail_;
};

/** Why a connection ended, for a person: "" when the daemon did not say. */
std::string ending_text(ending why, const std::string &detail) {
    switch (why) {
        case ending::restart: return "the daemon restarts";
        case ending::stop: return "the daemon stopped";
        case ending::kicked:
            return detail.empty() ? "kicked by an administrator" : "kicked by " + printable(detail);
        case ending::in_use: return "the name " + printable(detail) + " is in use";
        case ending::too_big:
            return "a message was too big (the daemon takes frames of at most " +
                   printable(detail) + " bytes)";
        case ending::none:
        case ending::closed: break;
    }
    return "";
}

/** Whether a session that ended so may connect again: not once the user
 *  was kicked, its name is taken or the daemon stopped. */
bool may_reconnect(ending why) {
    return why == ending::closed || why == ending::restart || why == ending::too_big;
}

/** The one line "HOST:PORT closed the connection[: reason]". */
std::string closed_line(const Session &s) {
    std::string why = ending_text(s.why(), s.detail());
    return s.where() + " closed the connection" + (why.empty() ? "" : ": " + why);
}

/** The pause before the next attempt to connect, from its ceiling, which
 *  doubles up to the cap. */
int next_pause(int &ceiling) {
    static std::mt19937 rng{std::random_device{}()};
    int pause = ceiling / 2 + static_cast<int>(rng() % static_cast<unsigned>(ceiling / 2 + 1));
    ceiling = std::min(ceiling * 2, RECONNECT_CAP_MS);
    return pause;
}

/** A name with its daemon when that is not ours. */
std::string who_text(const std::string &name, const std::string &origin, const std::string &ours,
                     bool raw) {
    std::string n = raw ? name : printable(name);
    if (origin.empty() || origin == ours) return n;
    return n + "@" + (raw ? origin : printable(origin));
}

/** The line a chat session shows for one frame; empty for none. */
std::string chat_line(const Session &s, const qb::ChatFrame &f, bool raw) {
    auto text = [&](const std::string &t) { return raw ? t : printable(t); };
    if (f.word == "FORWARD") return text(f.text);
    if (f.word == "MSG") {
        const std::string &from = f.fields[0], &origin = f.fields[1], &to = f.fields[2];
        bool own = from == s.name() && (origin.empty() || origin == s.daemon());
        bool all = !to.empty() && to[0] == '*';
        std::string who = own ? "you" : who_text(from, origin, s.daemon(), raw);
        return who + (all ? "" : " (privately)") + ": " + text(f.text);
    }
    if (f.word == "JOIN" || f.word == "LEAVE") {
        if (f.fields.size() < 2) return "";
        return "* " + who_text(f.fields[1], f.fields[0], s.daemon(), raw) +
               (f.word == "JOIN" ? " joined" : " left");
    }
    if (f.word == "NAMES") {
        std::vector<std::string> names;
        for (size_t i = 0; i + 1 < f.fields.size(); i += 2)
            names.push_back(who_text(f.fields[i + 1], f.fields[i], s.daemon(), raw));
        if (names.empty()) return "* nobody is here";
        std::string line = "* here (" + std::to_string(names.size()) + "):";
        for (size_t i = 0; i < names.size() && i < ROSTER_SHOWN_MAX; i++)
            line += (i ? ", " : " ") + names[i];
        if (names.size() > ROSTER_SHOWN_MAX)
            line += " and " + std::to_string(names.size() - ROSTER_SHOWN_MAX) + " more";
        return line;
    }
    if (f.word == "NOTICE" && !f.fields.empty()) {
        const std::string &code = f.fields[0];
        std::string field = f.fields.size() > 1 ? f.fields[1] : "";
        if (code == "nobody")
            return "* nobody called " + text(field) + " is here: message not delivered";
        if (code == "welcome") return "";
        std::string why = ending_text(s.why(), s.detail());
        if (!why.empty()) return "* " + why;
    }
    return "";
}

/** The lines of a chat session, written to standard output: above the line
 *  being typed when libedit edits it, else one after another. */
class Screen {
  public:
    explicit Screen(bool editing) : editing_(editing) {}
    bool editing() const { return editing_; }
    bool show(const std::string &line) {
        if (line.empty()) return true;
        if (!editing_) return write_fd(STDOUT_FILENO, line + "\n");
        // Clear the line being typed, print above it, then draw it again
        // with the prompt and the cursor where they were. The editor leaves
        // the terminal's output processing on, which ends the line.
        bool ok = write_fd(STDOUT_FILENO, "\r\033[K" + line + "\n");
        rl_forced_update_display();
        return ok;
    }

  private:
    bool editing_;
};

/** The lines that libedit's callback interface hands over, and the end of
 *  input (Ctrl-D). The interface calls a plain function, hence one set of
 *  them for the process. */
struct typed_lines {
    std::vector<std::string> lines;
    bool eof = false;
};
typed_lines typed;

void on_typed_line(char *line) {
    if (!line) {
        typed.eof = true;
        return;
    }
    if (*line) add_history(line);
    typed.lines.emplace_back(line);
    free(line);
}

/** Standard input as lines, through libedit on a terminal and read as
 *  they come otherwise. */
class Input {
  public:
    explicit Input(const std::string &prompt) : editing_(isatty(STDIN_FILENO) != 0) {
        if (!editing_) return;
        prompt_ = prompt;
        rl_callback_handler_install(prompt_.c_str(), on_typed_line);
    }
    ~Input() {
        if (editing_) rl_callback_handler_remove();
    }
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;

    bool editing() const { return editing_; }
    /** Reads what standard input has (it polled readable); lines typed go
     *  to lines. False at the end of input (after its last lines). */
    bool read(std::vector<std::string> &lines) {
        if (editing_) {
            rl_callback_read_char();
            lines.insert(lines.end(), typed.lines.begin(), typed.lines.end());
            typed.lines.clear();
            return !typed.eof;
        }
        char buf[STDIN_CHUNK];
        ssize_t n;
        do n = ::read(STDIN_FILENO, buf, sizeof buf);
        while (n < 0 && errno == EINTR);
        bool eof = n <= 0;
        if (n > 0) pending_.append(buf, static_cast<size_t>(n));
        if (eof && !pending_.empty()) pending_ += '\n';
        size_t nl;
        while ((nl = pending_.find('\n')) != std::string::npos) {
            lines.push_back(pending_.substr(0, nl));
            pending_.erase(0, nl + 1);
        }
        return !eof;
    }

  private:
    bool editing_;
    std::string prompt_;   // kept for the library, which holds its pointer
    std::string pending_;  // bytes read not yet ended by a line end
};

/** What one typed chat line asks for. */
struct chat_command {
    enum { nothing, say, who, quit, help, bad } what = nothing;
    std::string to, text;  // say: the recipient and the text
    std::string problem;   // bad: why
};

chat_command parse_chat_line(const std::string &line) {
    chat_command c;
    if (line.empty()) return c;
    c.what = chat_command::say;
    c.to = "*";
    c.text = line;
    if (line[0] == '@' || line.rfind("/msg ", 0) == 0) {
        std::string rest = line[0] == '@' ? line.substr(1) : line.substr(5);
        size_t sp = rest.find(' ');
        c.to = rest.substr(0, sp);
        c.text = sp == std::string::npos ? "" : rest.substr(sp + 1);
        if (c.to.empty()) {
            c.what = chat_command::bad;
            c.problem = line[0] == '@' ? "'@' must be followed by a name" : "/msg needs a NAME";
        }
    } else if (line[0] == '\\' || line.rfind("//", 0) == 0) {
        c.text = line.substr(1);
    } else if (line[0] == '/') {
        std::string word = line.substr(0, line.find(' '));
        if (word == "/who") {
            c.what = chat_command::who;
        } else if (word == "/quit") {
            c.what = chat_command::quit;
        } else if (word == "/help") {
            c.what = chat_command::help;
        } else {
            c.what = chat_command::bad;
            c.problem = "unknown command " + printable(word) + " (try /help)";
        }
    }
    return c;
}

const char CHAT_COMMANDS[] =
    "* text: to everybody; @NAME text or /msg NAME text: to NAME alone; //text: \"/text\" to "
    "everybody; /who: who is here; /quit: end";

bool max_frame_arg(const Args &a, size_t &max) {
    if (!a.has("max-frame")) {
        max = CTL_DEFAULT_MAX_FRAME;
        return true;
    }
    std::optional<long> v = parse_count(a.get("max-frame"));
    if (!v || *v < 1) {
        errorf("bad --max-frame '%s': a positive number of bytes", a.get("max-frame").c_str());
        return false;
    }
    max = static_cast<size_t>(*v);
    return true;
}

/** The command line of a command that signs on as NAME (chat, listen). */
struct SignOnArgs {
    Args args;
    std::string name;
    target where;
    size_t max_frame = 0;
};

/** Reads the command line of cmd as rules allow: its --help, exactly one
 *  NAME, --port, --max-frame and the TLS options. False when the command
 *  ends here, with its exit status in status. */
bool sign_on_args(int argc, char **argv, const ArgRules &rules, const char *help, const char *cmd,
                  SignOnArgs &out, int &status) {
    status = CTL_USAGE;
    Args &a = out.args;
    if (!parse_args(argc, argv, 2, rules, a)) return false;
    if (a.help) {
        write_fd(STDOUT_FILENO, help_text(std::string(help) + CTL_TLS_HELP));
        status = CTL_OK;
        return false;
    }
    if (a.pos.size() != 1) {
        errorf("%s needs exactly one NAME (try --help)", cmd);
        return false;
    }
    out.name = a.pos[0];
    out.where.host = a.get("host", CTL_DEFAULT_HOST);
    return user_name_ok(out.name, "NAME") && port_arg(a, CTL_DEFAULT_USERPORT, out.where.port) &&
           max_frame_arg(a, out.max_frame) && tls_args(a, out.where.tls);
}

/** Waits pause_ms before the next attempt to connect, reading input
 *  meanwhile: false when the user ended the session (quit or end of
 *  input) instead. */
bool pause_for_input(Input &in, Screen &screen, int pause_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(pause_ms);
    for (;;) {
        long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return true;
        struct pollfd p = {STDIN_FILENO, POLLIN, 0};
        int pr = poll(&p, 1, static_cast<int>(left));
        if (pr < 0 && errno != EINTR) return true;
        if (pr <= 0) continue;
        std::vector<std::string> lines;
        bool open = in.read(lines);
        for (const std::string &l : lines) {
            chat_command c = parse_chat_line(l);
            if (c.what == chat_command::quit) return false;
            if (c.what != chat_command::nothing)
                screen.show("* not connected: " + printable(l.substr(0, 40)) + " not sent");
        }
        if (!open) return false;
    }
}

}  // namespace

int cmd_chat(int argc, char **argv) {
    SignOnArgs c;
    int status;
    if (!sign_on_args(argc, argv,
                      {{"host", "port", "max-frame", CTL_TLS_VALUED}, {"raw", CTL_TLS_FLAGS}},
                      CHAT_HELP, "chat", c, status))
        return status;
    const bool raw = c.args.flag("raw");
    Session s(c.where, c.name, c.max_frame);
    Input in(c.name + "> ");
    Screen screen(in.editing());
    int ceiling = RECONNECT_FIRST_MS;
    bool ever = false;  // signed on once: a later failure to connect is retried

    for (;;) {
        std::vector<qb::ChatFrame> frames;
        int r = s.connect(CTL_DEFAULT_TIMEOUT_MS, frames);
        if (r == 0) {
            errorf("%s", closed_line(s).c_str());
            return CTL_FAIL;
        }
        if (r < 0) {
            if (!ever) return CTL_FAIL;
            int pause = next_pause(ceiling);
            screen.show("* connecting again in " + std::to_string((pause + 999) / 1000) + " s");
            if (!pause_for_input(in, screen, pause)) return CTL_OK;
            continue;
        }
        ever = true;
        ceiling = RECONNECT_FIRST_MS;
        if (s.rich()) {
            screen.show("* connected to " + s.where() + " (" + printable(s.daemon()) + ") as " +
                        printable(s.name()));
            // Who is here, and from then on who comes and goes.
            if (!s.ask_who()) return CTL_FAIL;
        } else {
            screen.show("* connected to " + s.where() + " as " + printable(s.name()) +
                        " (the daemon tells neither senders nor who is here)");
        }
        for (const qb::ChatFrame &f : frames) screen.show(chat_line(s, f, raw));

        bool gone = false;
        while (!gone) {
            struct pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {s.fd(), POLLIN, 0}};
            int pr = poll(p, 2, -1);
            if (pr < 0) {
                if (errno == EINTR) continue;
                errorf("poll: %s", qb::error_text(errno).c_str());
                return CTL_FAIL;
            }
            if (p[1].revents) {
                frames.clear();
                int rr = s.read(frames);
                for (const qb::ChatFrame &f : frames)
                    if (!screen.show(chat_line(s, f, raw))) return CTL_FAIL;
                if (rr < 0) return CTL_FAIL;
                if (rr == 0) {
                    if (!may_reconnect(s.why())) {
                        errorf("%s", closed_line(s).c_str());
                        return CTL_FAIL;
                    }
                    // A restart, or a connection lost: connect again, as the
                    // link tool and the page do.
                    gone = true;
                    continue;
                }
            }
            if (!p[0].revents) continue;
            std::vector<std::string> lines;
            bool open = in.read(lines);
            for (const std::string &line : lines) {
                chat_command cmd = parse_chat_line(line);
                bool sent;
                switch (cmd.what) {
                    case chat_command::nothing: break;
                    case chat_command::bad: screen.show("* " + cmd.problem); break;
                    case chat_command::help: screen.show(CHAT_COMMANDS); break;
                    case chat_command::who:
                        if (!s.rich()) {
                            screen.show("* this daemon does not tell who is here");
                        } else if (!s.ask_who()) {
                            return CTL_FAIL;
                        }
                        break;
                    case chat_command::quit: open = false; break;
                    case chat_command::say:
                        if (!s.send_text(cmd.to, cmd.text, &sent)) return CTL_FAIL;
                        break;
                }
                if (!open) break;
            }
            if (!open) {
                // Let the daemon take what was typed last before leaving.
                frames.clear();
                s.link().finish(CTL_DEFAULT_TIMEOUT_MS, frames);
                for (const qb::ChatFrame &f : frames) screen.show(chat_line(s, f, raw));
                return CTL_OK;
            }
        }
        int pause = next_pause(ceiling);
        std::string why = ending_text(s.why(), s.detail());
        screen.show("* " + s.where() + " closed the connection" + (why.empty() ? "" : ": " + why) +
                    "; connecting again in " + std::to_string((pause + 999) / 1000) + " s");
        if (!pause_for_input(in, screen, pause)) return CTL_OK;
    }
}

int cmd_send(int argc, char **argv) {
    Args a;
    if (!parse_args(argc, argv, 2,
                    {{"host", "port", "from", "to", "timeout", "max-frame", CTL_TLS_VALUED},
                     {CTL_TLS_FLAGS}},
                    a))
        return CTL_USAGE;
    if (a.help) {
        write_fd(STDOUT_FILENO, help_text(std::string(SEND_HELP) + CTL_TLS_HELP));
        return CTL_OK;
    }
    if (!a.has("from") || !a.has("to")) {
        errorf("send needs --from NAME and --to NAME (try --help)");
        return CTL_USAGE;
    }
    int timeout;
    size_t max_frame;
    target t;
    t.host = a.get("host", CTL_DEFAULT_HOST);
    std::string from = a.get("from"), to = a.get("to");
    if (!user_name_ok(from, "--from") || !port_arg(a, CTL_DEFAULT_USERPORT, t.port) ||
        !ms_arg(a, "timeout", CTL_DEFAULT_TIMEOUT_MS, timeout) || !max_frame_arg(a, max_frame))
        return CTL_USAGE;
    if (to.empty()) {
        errorf("--to must not be empty; '*' addresses everybody");
        return CTL_USAGE;
    }
    if (!tls_args(a, t.tls)) return CTL_USAGE;

    std::vector<std::string> texts;
    if (!a.pos.empty()) {
        std::string text;
        for (size_t i = 0; i < a.pos.size(); i++) text += (i ? " " : "") + a.pos[i];
        texts.push_back(text);
    } else {
        std::string in;
        char buf[STDIN_CHUNK];
        ssize_t n;
        while ((n = read(STDIN_FILENO, buf, sizeof buf)) != 0) {
            if (n < 0) {
                if (errno == EINTR) continue;
                errorf("cannot read standard input: %s", qb::error_text(errno).c_str());
                return CTL_FAIL;
            }
            in.append(buf, static_cast<size_t>(n));
        }
        size_t start = 0;
        while (start < in.size()) {
            size_t nl = in.find('\n', start);
            if (nl == std::string::npos) nl = in.size();
            texts.push_back(in.substr(start, nl - start));
            start = nl + 1;
        }
    }
    for (const std::string &text : texts) {
        size_t size = qb::user_frame(from, to, text).size();
        if (size > max_frame) {
            errorf("message of %zu bytes gives a frame of %zu bytes, more than %zu", text.size(),
                   size, max_frame);
            return CTL_FAIL;
        }
    }

    Session s(t, from, max_frame);
    std::vector<qb::ChatFrame> frames;
    int r = s.connect(timeout, frames);
    if (r == 0) {
        errorf("cannot send as %s: %s on %s", printable(from).c_str(),
               ending_text(s.why(), s.detail()).c_str(), s.where().c_str());
        return CTL_FAIL;
    }
    if (r < 0) return CTL_FAIL;
    std::string all;
    for (const std::string &text : texts) {
        std::string f = qb::user_frame(from, to, text);
        if (f.size() > s.max_frame()) {
            errorf("message of %zu bytes gives a frame of %zu bytes, more than the %zu %s takes",
                   text.size(), f.size(), s.max_frame(), s.where().c_str());
            return CTL_FAIL;
        }
        all += f;
    }
    // The daemon handles a connection's frames in order: its delivery of an
    // empty text to ourselves, sent last, proves that it took the others,
    // and any notice about them comes before it.
    if (!s.rich()) s.link().expect_echo();
    if (!s.link().send(all + qb::user_frame(from, from, ""))) return CTL_FAIL;
    int nobody = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    for (bool echoed = false; !echoed;) {
        if (!s.rich() && s.link().signed_on()) break;
        long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        struct pollfd p = {s.fd(), POLLIN, 0};
        int pr = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) {
            errorf("%s did not confirm the message within %d ms", s.where().c_str(), timeout);
            return CTL_FAIL;
        }
        frames.clear();
        int rr = s.read(frames);
        for (const qb::ChatFrame &f : frames) {
            if (f.word == "NOTICE" && f.fields.size() > 1 && f.fields[0] == "nobody") {
                errorf(
                    "%s: nobody called %s is there, and no other daemon is linked to pass "
                    "the message on",
                    s.where().c_str(), printable(f.fields[1]).c_str());
                nobody++;
            }
            if (f.word == "MSG" && f.fields[0] == from && f.fields[2] == from && f.text.empty())
                echoed = true;
        }
        if (rr < 0) return CTL_FAIL;
        if (rr == 0 && !echoed && !(!s.rich() && s.link().signed_on())) {
            std::string why = ending_text(s.why(), s.detail());
            errorf("%s closed the connection before taking the message%s", s.where().c_str(),
                   why.empty() ? "" : (": " + why).c_str());
            return CTL_FAIL;
        }
    }
    s.link().finish(timeout, frames);
    return nobody ? CTL_FAIL : CTL_OK;
}

int cmd_listen(int argc, char **argv) {
    SignOnArgs c;
    int status;
    if (!sign_on_args(argc, argv,
                      {{"host", "port", "count", "max-frame", CTL_TLS_VALUED},
                       {"raw", "no-reconnect", CTL_TLS_FLAGS}},
                      LISTEN_HELP, "listen", c, status))
        return status;
    const Args &a = c.args;
    long count = -1;
    if (a.has("count")) {
        std::optional<long> v = parse_count(a.get("count"));
        if (!v || *v < 1) {
            errorf("bad --count '%s': a positive number", a.get("count").c_str());
            return CTL_USAGE;
        }
        count = *v;
    }
    const bool raw = a.flag("raw");
    const bool reconnect = !a.flag("no-reconnect");
    Session s(c.where, c.name, c.max_frame);
    int ceiling = RECONNECT_FIRST_MS;
    bool ever = false;
    for (;;) {
        std::vector<qb::ChatFrame> frames;
        int r = s.connect(CTL_DEFAULT_TIMEOUT_MS, frames, c.max_frame);
        if (r == 0) {
            errorf("%s", closed_line(s).c_str());
            return CTL_FAIL;
        }
        if (r > 0) {
            ever = true;
            ceiling = RECONNECT_FIRST_MS;
            errorf("listening as %s on %s", c.name.c_str(), s.where().c_str());
            for (;;) {
                for (const qb::ChatFrame &f : frames) {
                    if (f.word != "FORWARD" && f.word != "MSG") continue;
                    if (!write_fd(STDOUT_FILENO, (raw ? f.text : printable(f.text)) + "\n"))
                        return CTL_FAIL;
                    if (count > 0 && --count == 0) return CTL_OK;
                }
                frames.clear();
                struct pollfd p = {s.fd(), POLLIN, 0};
                int pr = poll(&p, 1, -1);
                if (pr < 0) {
                    if (errno == EINTR) continue;
                    errorf("poll: %s", qb::error_text(errno).c_str());
                    return CTL_FAIL;
                }
                int rr = s.read(frames);
                if (rr < 0) return CTL_FAIL;
                if (rr == 0) break;
            }
            // Texts that came with the end were printed; the end itself.
            for (const qb::ChatFrame &f : frames) {
                if (f.word != "FORWARD" && f.word != "MSG") continue;
                if (!write_fd(STDOUT_FILENO, (raw ? f.text : printable(f.text)) + "\n"))
                    return CTL_FAIL;
                if (count > 0 && --count == 0) return CTL_OK;
            }
            if (!reconnect || !may_reconnect(s.why())) {
                errorf("%s", closed_line(s).c_str());
                return CTL_FAIL;
            }
        } else if (!ever || !reconnect) {
            return CTL_FAIL;
        }
        int pause = next_pause(ceiling);
        std::string why = ending_text(s.why(), s.detail());
        errorf("%s: connecting again in %d ms%s", s.where().c_str(), pause,
               why.empty() ? "" : (" (" + why + ")").c_str());
        struct timespec ts = {pause / 1000, (pause % 1000) * 1000000L};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
}

}  // namespace ctl
