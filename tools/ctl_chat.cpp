// ctl_chat.cpp: the user port commands: chat (interactive), send and listen
// (scriptable).
//
// A user connection is named after the FROM of its first frame, and only a
// named connection receives messages. chat and listen therefore begin with a
// sign-on: an empty text addressed to their own name, which names the
// connection and comes straight back to it (a message that a local user
// takes is not forwarded to other daemons). That first empty text is not
// shown.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "ctl.h"

namespace ctl {
namespace {

/** Receive chunk of a user connection, in bytes. */
constexpr size_t USER_RECV_CHUNK = 65536;
/** Read chunk of standard input, in bytes. */
constexpr size_t STDIN_CHUNK = 4096;

const char CHAT_HELP[] =
    "usage: quelbyctl chat NAME [--host H] [--port P] [--raw] [--max-frame N]\n"
    "\n"
    "Chat on a daemon's user port as NAME. Each line typed is one message:\n"
    "  text          goes to everybody (your own copy comes back too)\n"
    "  @bob text     goes to bob only (on this daemon, or on a linked one)\n"
    "  \\@text        goes to everybody as \"@text\" (a leading backslash is dropped)\n"
    "Empty lines are not sent. Messages are printed as they arrive, one a line;\n"
    "they carry no sender name. Control bytes are shown as \\xNN unless --raw.\n"
    "The session ends at end of input (Ctrl-D), with status 0, or when the daemon\n"
    "closes the connection (a kick, a restart or a stop), with status 1.\n"
    "\n"
    "  --host H       daemon host (default {host})\n"
    "  --port P       user port (default {userport})\n"
    "  --raw          print received texts unchanged\n"
    "  --max-frame N  refuse messages whose frame exceeds N bytes (default {maxmsgsize},\n"
    "                 the daemon's default maxmsgsize)\n";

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
    "Exit status: 0 once the daemon has taken every message; 1 when a frame is\n"
    "larger than --max-frame, or the daemon closed the connection first or did\n"
    "not answer in time; 2 for bad arguments.\n";

const char LISTEN_HELP[] =
    "usage: quelbyctl listen NAME [--host H] [--port P] [--count N] [--raw] [--max-frame N]\n"
    "\n"
    "Sign on as NAME and print every message NAME receives, one text a line, on\n"
    "standard output. Control bytes and line ends inside a text are shown as\n"
    "\\xNN and a backslash as \\\\, unless --raw. \"listening as NAME\" goes to\n"
    "standard error once the daemon has named the connection.\n"
    "\n"
    "  --host H       daemon host (default {host})\n"
    "  --port P       user port (default {userport})\n"
    "  --count N      end after N messages\n"
    "  --raw          print texts unchanged\n"
    "  --max-frame N  refuse a delivered frame of more than N bytes (default {maxmsgsize},\n"
    "                 the daemon's default maxmsgsize)\n"
    "\n"
    "Exit status: 0 after --count messages, 1 when the daemon closes or sends a\n"
    "frame larger than --max-frame.\n";

/** A connection to the user port with its own frame cutting. */
class UserLink {
  public:
    bool open(const std::string &host, int port, const qb::TlsConfig &tls) {
        where_ = host_port_text(host, port);
        std::string err;
        if (!conn_.open(host, port, &err, &tls)) {
            errorf("%s%s", tls.enabled ? (where_ + ": ").c_str() : "", err.c_str());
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

    /** Names the connection; its echo is swallowed by read_some. */
    bool sign_on(const std::string &name) {
        expect_echo();
        return send(qb::user_frame(name, name, ""));
    }
    /** The next empty text is our own echo: swallowed, and it marks the
     *  connection as signed on. */
    void expect_echo() { echo_pending_ = true; }
    /** Delivered frames larger than this are refused (0: no limit). */
    void set_max_frame(size_t max) { max_frame_ = max; }

    /** Reads what is there and appends each delivered text to texts.
     *  1 go on, 0 closed by the daemon, -1 broken (printed). */
    int read_some(std::vector<std::string> &texts) {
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
            std::optional<std::vector<std::string>> fields = qb::split_body(qb::frame_body(f), 2);
            if (!fields || (*fields)[0] != "FORWARD") {
                errorf("malformed delivery frame from %s", where_.c_str());
                return -1;
            }
            if (echo_pending_ && (*fields)[1].empty()) {
                echo_pending_ = false;
                signed_on_ = true;
                continue;
            }
            texts.push_back((*fields)[1]);
        }
        if (r == -1) {
            errorf("%s sent bytes that are no frame", where_.c_str());
            return -1;
        }
        return 1;
    }
    bool signed_on() const { return signed_on_; }

    /** Waits up to timeout_ms for our own echo; texts that arrive before it
     *  go to texts. 1 echoed, 0 closed by the daemon first, -1 broken
     *  (printed), -2 no echo in time. */
    int wait_echo(int timeout_ms, std::vector<std::string> &texts) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!signed_on_) {
            long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) return -2;
            struct pollfd p = {conn_.fd(), POLLIN, 0};
            int pr = poll(&p, 1, static_cast<int>(left));
            if (pr < 0 && errno == EINTR) continue;
            if (pr <= 0) return -2;
            int r = read_some(texts);
            if (r <= 0) return signed_on_ ? 1 : r;
        }
        return 1;
    }

    /** Ends our side and waits up to timeout_ms for the daemon to close,
     *  which it does after it has handled every frame we sent; texts that
     *  arrive meanwhile go to texts. True when the daemon closed. */
    bool finish(int timeout_ms, std::vector<std::string> &texts) {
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
            int r = read_some(texts);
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

bool print_texts(std::vector<std::string> &texts, bool raw) {
    for (const std::string &t : texts)
        if (!write_fd(STDOUT_FILENO, (raw ? t : printable(t)) + "\n")) return false;
    texts.clear();
    return true;
}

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
    int port = 0;
    size_t max_frame = 0;
    qb::TlsConfig tls;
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
    return user_name_ok(out.name, "NAME") && port_arg(a, CTL_DEFAULT_USERPORT, out.port) &&
           max_frame_arg(a, out.max_frame) && tls_args(a, out.tls);
}

/** The user frame for one typed chat line; false (with a message) for a
 *  line that cannot be sent. An empty line gives an empty frame. */
bool chat_line_frame(const std::string &name, const std::string &line, size_t max_frame,
                     std::string &frame) {
    frame.clear();
    if (line.empty()) return true;
    std::string to = "*", text = line;
    if (line[0] == '@') {
        size_t sp = line.find(' ');
        to = line.substr(1, sp == std::string::npos ? std::string::npos : sp - 1);
        text = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (to.empty()) {
            errorf("'@' must be followed by a name");
            return false;
        }
    } else if (line[0] == '\\') {
        text = line.substr(1);
    }
    frame = qb::user_frame(name, to, text);
    if (frame.size() > max_frame) {
        errorf("message not sent: its frame of %zu bytes exceeds %zu bytes", frame.size(),
               max_frame);
        frame.clear();
        return false;
    }
    return true;
}

}  // namespace

int cmd_chat(int argc, char **argv) {
    SignOnArgs c;
    int status;
    if (!sign_on_args(argc, argv,
                      {{"host", "port", "max-frame", CTL_TLS_VALUED}, {"raw", CTL_TLS_FLAGS}},
                      CHAT_HELP, "chat", c, status))
        return status;
    const Args &a = c.args;
    const std::string &name = c.name;
    const size_t max_frame = c.max_frame;
    bool raw = a.flag("raw");

    UserLink link;
    if (!link.open(a.get("host", CTL_DEFAULT_HOST), c.port, c.tls) || !link.sign_on(name))
        return CTL_FAIL;

    std::string pending;  // typed bytes not yet ended by a line end
    std::vector<std::string> texts;
    for (;;) {
        struct pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {link.fd(), POLLIN, 0}};
        int pr = poll(p, 2, -1);
        if (pr < 0) {
            if (errno == EINTR) continue;
            errorf("poll: %s", qb::error_text(errno).c_str());
            return CTL_FAIL;
        }
        if (p[1].revents) {
            int r = link.read_some(texts);
            if (!print_texts(texts, raw)) return CTL_FAIL;
            if (r == 0) {
                // A kick, a restart or a stop: the session did not end as
                // its user asked, which a script must be able to tell.
                errorf("%s closed the connection", link.where().c_str());
                return CTL_FAIL;
            }
            if (r < 0) return CTL_FAIL;
        }
        if (p[0].revents) {
            char buf[STDIN_CHUNK];
            ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            bool eof = n <= 0;
            if (n > 0) pending.append(buf, static_cast<size_t>(n));
            if (eof && !pending.empty()) pending += '\n';
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl), frame;
                pending.erase(0, nl + 1);
                if (chat_line_frame(name, line, max_frame, frame) && !frame.empty() &&
                    !link.send(frame))
                    return CTL_FAIL;
            }
            if (eof) {
                // Let the daemon take what was typed last before leaving.
                link.finish(CTL_DEFAULT_TIMEOUT_MS, texts);
                print_texts(texts, raw);
                return CTL_OK;
            }
        }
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
    int port, timeout;
    size_t max_frame;
    std::string from = a.get("from"), to = a.get("to");
    if (!user_name_ok(from, "--from") || !port_arg(a, CTL_DEFAULT_USERPORT, port) ||
        !ms_arg(a, "timeout", CTL_DEFAULT_TIMEOUT_MS, timeout) || !max_frame_arg(a, max_frame))
        return CTL_USAGE;
    if (to.empty()) {
        errorf("--to must not be empty; '*' addresses everybody");
        return CTL_USAGE;
    }
    qb::TlsConfig tls;
    if (!tls_args(a, tls)) return CTL_USAGE;

    std::vector<std::string> frames;
    auto add = [&](const std::string &text) {
        std::string f = qb::user_frame(from, to, text);
        if (f.size() > max_frame) {
            errorf("message of %zu bytes gives a frame of %zu bytes, more than %zu", text.size(),
                   f.size(), max_frame);
            return false;
        }
        frames.push_back(f);
        return true;
    };
    if (!a.pos.empty()) {
        std::string text;
        for (size_t i = 0; i < a.pos.size(); i++) text += (i ? " " : "") + a.pos[i];
        if (!add(text)) return CTL_FAIL;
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
            if (!add(in.substr(start, nl - start))) return CTL_FAIL;
            start = nl + 1;
        }
    }

    UserLink link;
    if (!link.open(a.get("host", CTL_DEFAULT_HOST), port, tls)) return CTL_FAIL;
    std::string all;
    for (const std::string &f : frames) all += f;
    // The daemon handles a connection's frames in order: its delivery of an
    // empty text to ourselves, sent last, proves that it took the others.
    link.expect_echo();
    if (!link.send(all + qb::user_frame(from, from, ""))) return CTL_FAIL;
    std::vector<std::string> ignored;
    switch (link.wait_echo(timeout, ignored)) {
        case 0:
            errorf("%s closed the connection before taking the message", link.where().c_str());
            return CTL_FAIL;
        case -1: return CTL_FAIL;
        case -2:
            errorf("%s did not confirm the message within %d ms", link.where().c_str(), timeout);
            return CTL_FAIL;
        default: break;
    }
    link.finish(timeout, ignored);
    return CTL_OK;
}

int cmd_listen(int argc, char **argv) {
    SignOnArgs c;
    int status;
    if (!sign_on_args(
            argc, argv,
            {{"host", "port", "count", "max-frame", CTL_TLS_VALUED}, {"raw", CTL_TLS_FLAGS}},
            LISTEN_HELP, "listen", c, status))
        return status;
    const Args &a = c.args;
    const std::string &name = c.name;
    long count = -1;
    if (a.has("count")) {
        std::optional<long> v = parse_count(a.get("count"));
        if (!v || *v < 1) {
            errorf("bad --count '%s': a positive number", a.get("count").c_str());
            return CTL_USAGE;
        }
        count = *v;
    }
    bool raw = a.flag("raw");

    UserLink link;
    link.set_max_frame(c.max_frame);
    if (!link.open(a.get("host", CTL_DEFAULT_HOST), c.port, c.tls) || !link.sign_on(name))
        return CTL_FAIL;
    std::vector<std::string> texts;
    bool announced = false;
    for (;;) {
        struct pollfd p = {link.fd(), POLLIN, 0};
        int pr = poll(&p, 1, -1);
        if (pr < 0) {
            if (errno == EINTR) continue;
            errorf("poll: %s", qb::error_text(errno).c_str());
            return CTL_FAIL;
        }
        int r = link.read_some(texts);
        if (link.signed_on() && !announced) {
            announced = true;
            errorf("listening as %s on %s", name.c_str(), link.where().c_str());
        }
        for (const std::string &t : texts) {
            if (!write_fd(STDOUT_FILENO, (raw ? t : printable(t)) + "\n")) return CTL_FAIL;
            if (count > 0 && --count == 0) return CTL_OK;
        }
        texts.clear();
        if (r == 0) {
            errorf("%s closed the connection", link.where().c_str());
            return CTL_FAIL;
        }
        if (r < 0) return CTL_FAIL;
    }
}

}  // namespace ctl
