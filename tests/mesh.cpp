// mesh.cpp: see mesh.h.
#include "mesh.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace qbt {
namespace {

using clock_type = std::chrono::steady_clock;

/** How long a user's naming echo or a process's end may take, in ms. */
constexpr int MESH_WAIT_MS = 10000;
/** Bytes read from a user's connection in one call. */
constexpr size_t MESH_READ_CHUNK = 65536;
/** Longest single wait of collect, in milliseconds, so that done() is
 *  looked at often. */
constexpr int MESH_POLL_MS = 20;

/** The text of a delivery frame; empty for anything else. */
std::string delivery_text(const std::string &frame) {
    // An empty delivery also gives an empty string, so a caller that waits for a frame has to
    // count entries, as add_user does, and not look at the text.
    auto f = qb::split_body(qb::frame_body(frame), 2);
    return f ? (*f)[1] : std::string();
}

/** Reads what is there on u's connection into its reader; false once the
 *  connection is closed or broken. */
bool read_user(MeshUser &u) {
    // A full chunk may have left more bytes behind, so the loop reads again; a short one means the
    // socket is drained. A close that follows the last bytes is thus seen by the next call, after
    // these bytes have been taken.
    for (;;) {
        char *room = u.reader.room(MESH_READ_CHUNK);
        ssize_t n = recv(u.conn.fd(), room, MESH_READ_CHUNK, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        u.reader.commit(static_cast<size_t>(n));
        if (static_cast<size_t>(n) < MESH_READ_CHUNK) return true;
    }
}

/** Moves the whole delivery frames of u's reader to got. */
void cut_user(MeshUser &u) {
    // Each read_user has to be followed by this call, since got grows nowhere else. The string f
    // is reused from frame to frame.
    std::string f;
    while (u.reader.next(f) == 1) u.got.push_back(delivery_text(f));
}

}  // namespace

// ---------------------------------------------------------------------------
// CtlProc

CtlProc::CtlProc(const std::string &ctl, const std::vector<std::string> &args,
                 const std::string &password, const std::string &errfile)
    : errfile_(errfile) {
    std::vector<std::string> argv_text = {"quelbyctl"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // The pointers lead into the strings of argv_text, which therefore must not change or go away
    // before execve; the null pointer ends the list, as execve demands.
    for (std::string &a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The environment is made before the fork: the child only execs.
    std::vector<std::string> env_text;
    // An inherited password is left out, so that the child finds exactly one entry, the one added
    // below. Searching backwards from position 0 matches at the start of the entry or not at all.
    for (char **e = environ; *e; e++)
        if (std::string(*e).rfind("QUELBY_PASSWORD=", 0) != 0) env_text.push_back(*e);
    env_text.push_back("QUELBY_PASSWORD=" + password);
    std::vector<char *> envp;
    for (std::string &e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Appending matters: Mesh::restore starts a second tool on the same file, and offsets taken
    // during the first one's life must still point at the same text.
    int out = open(errfile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // A constructor that throws gets no destructor call, so whichever of the two files did open is
    // closed here.
    if (out == -1 || null == -1) {
        if (out != -1) close(out);
        if (null != -1) close(null);
        throw std::runtime_error("cannot open " + errfile_);
    }
    pid_ = fork();
    if (pid_ == 0) {
        // dup2 clears close-on-exec on the copies, so the three standard streams survive execve
        // while the descriptors they came from close.
        dup2(null, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        execve(ctl.c_str(), argv.data(), envp.data());
        // Reached if execve failed. _exit skips the exit handlers and stdio buffers copied from
        // the test process, whose pending output would otherwise be written twice; 127 is the
        // shell's status for a command that cannot be run.
        _exit(127);
    }
    // The parent gives up its copies before looking at the result of fork, so that a failed fork
    // leaks no descriptor either.
    close(out);
    close(null);
    if (pid_ == -1) throw std::runtime_error("fork");
}

CtlProc::~CtlProc() { child_kill(pid_, &status_); }

bool CtlProc::running() { return child_running(pid_, &status_); }

// Both tests guard kill: a pid of 0 or -1 would address a whole group of processes, and once an
// exit status has been recorded the number may belong to another process.
bool CtlProc::signal(int sig) const { return pid_ > 0 && status_ == -1 && kill(pid_, sig) == 0; }

int CtlProc::wait_exit(int timeout_ms) { return child_wait_exit(pid_, &status_, timeout_ms); }

int CtlProc::stop(int sig, int timeout_ms) {
    // Asking running() first brings status_ up to date, so a tool that has already ended gets no
    // signal and wait_exit just reports how it ended.
    if (running()) signal(sig);
    return wait_exit(timeout_ms);
}

bool CtlProc::wait_err(const std::string &needle, int timeout_ms, size_t from) const {
    return file_wait_for(errfile_, needle, timeout_ms, from);
}

// ---------------------------------------------------------------------------
// Mesh

Mesh::Mesh(int n, const std::string &extra_conf) {
    // mkdtemp writes the name it made over the X's, which is why this is an array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quelbymesh.XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    // The daemons are configured here but not yet running; start() does that. Their names m0, m1
    // and so on follow their index.
    for (int i = 0; i < n; i++) {
        daemons.push_back(std::make_unique<Daemon>());
        Daemon &d = *daemons.back();
        d.name = "m" + std::to_string(i);
        d.write_conf(d.default_conf(extra_conf));
    }
}

Mesh::~Mesh() {
    // Links first, so that no tool reconnects to a daemon that is going.
    for (MeshLink &l : links) l.proc.reset();
    users.clear();
    daemons.clear();
    // The overload with an error code does not throw on a failed removal, which matters in a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

bool Mesh::start() {
    // The first failure ends the loop; daemons already started are left to the destructor or
    // stop_all.
    for (auto &d : daemons)
        if (!d->start()) return false;
    return true;
}

std::string Mesh::start_link(MeshLink &l) {
    // Daemon a's password is the one handed over, for a tool that logs in at both ends. restore()
    // comes through here too, with the same arguments and the same error file.
    l.proc = std::make_unique<CtlProc>(ctl_path, l.args, daemon(l.a).password, l.errfile);
    return l.errfile;
}

int Mesh::add_link(int a, int b, const std::vector<std::string> &extra, const std::string &host_b) {
    MeshLink l;
    l.a = a;
    l.b = b;
    // The number is the index the link is about to get: the first is link0, writes to link0.err
    // and is returned as 0. Cutting a link keeps its entry, so an index stays good for the life of
    // the mesh.
    l.name = "link" + std::to_string(links.size());
    l.addr_a = "127.0.0.1:" + std::to_string(daemon(a).serverport);
    l.addr_b = host_b + ":" + std::to_string(daemon(b).serverport);
    l.args = {"link", l.addr_a, l.addr_b, "--name", l.name};
    l.args.insert(l.args.end(), extra.begin(), extra.end());
    l.errfile = dir_ + "/" + l.name + ".err";
    // Started before it is stored: if the start throws, links is unchanged.
    start_link(l);
    links.push_back(std::move(l));
    return static_cast<int>(links.size()) - 1;
}

std::string Mesh::link_err(int l) { return read_file(link(l).errfile); }

bool Mesh::wait_link_up(int l, int timeout_ms, size_t from) {
    MeshLink &k = link(l);
    if (!k.proc) return false;
    // Both ends share one deadline: with 10000 ms in all and a first login after 4000 ms, the
    // second has 6000 ms left.
    auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (const std::string *addr : {&k.addr_a, &k.addr_b}) {
        long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now()).count();
        if (!k.proc->wait_err("logged in to " + *addr + " ", static_cast<int>(std::max(0L, left)),
                              from))
            return false;
    }
    return true;
}

void Mesh::cut(int l) {
    MeshLink &k = link(l);
    // SIGKILL gives the tool no chance to say goodbye and works on a frozen one as well. The empty
    // proc then marks the link as cut for wait_link_up, freeze and restore.
    if (k.proc) k.proc->stop(SIGKILL, MESH_WAIT_MS);
    k.proc.reset();
}

void Mesh::restore(int l) {
    MeshLink &k = link(l);
    // A link that was not cut keeps its tool. A new tool's messages land behind the old one's, so
    // a wait for its logins needs an offset taken before this call.
    if (!k.proc) start_link(k);
}

// Unlike cut, this leaves the tool's connections open: its peers see silence, not a close. A cut
// link gives false.
bool Mesh::freeze(int l) { return link(l).proc && link(l).proc->signal(SIGSTOP); }
bool Mesh::thaw(int l) { return link(l).proc && link(l).proc->signal(SIGCONT); }

// The kernel keeps a stopped daemon's sockets open and goes on taking bytes until their buffers
// are full, so its peers notice no close.
bool Mesh::pause(int i) { return daemon(i).signal(SIGSTOP); }
bool Mesh::resume(int i) { return daemon(i).signal(SIGCONT); }

int Mesh::add_user(int d, const std::string &name) {
    MeshUser u;
    u.daemon = d;
    u.name = name;
    u.conn = daemon(d).user_conn();
    if (!u.conn.ok()) return -1;
    // A first frame to itself names the connection and comes straight back;
    // a frame to a user of its own daemon is never relayed to the mesh.
    u.conn.send(qb::user_frame(name, name, ""));
    auto end = clock_type::now() + std::chrono::milliseconds(MESH_WAIT_MS);
    // The echo's text is empty, so the loop asks whether an entry has come, not what it says. A
    // close or the time limit gives -1 and the user is not stored.
    while (u.got.empty()) {
        if (clock_type::now() >= end) return -1;
        struct pollfd p = {u.conn.fd(), POLLIN, 0};
        if (poll(&p, 1, MESH_POLL_MS) > 0 && !read_user(u)) return -1;
        cut_user(u);
    }
    // The naming echo must not count among the texts that tests look for.
    u.got.clear();
    users.push_back(std::move(u));
    return static_cast<int>(users.size()) - 1;
}

bool Mesh::send(int u, const std::string &to, const std::string &text) {
    MeshUser &x = user(u);
    return x.conn.send(qb::user_frame(x.name, to, text));
}

bool Mesh::collect(int timeout_ms, const std::function<bool()> &done) {
    auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    // Sized once for the whole call, so done() must not add or remove users.
    std::vector<struct pollfd> p(users.size());
    for (;;) {
        if (done && done()) return true;
        long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now()).count();
        // Without a done() the call simply reads for the whole time and returns true; with one,
        // running out of time is a failure.
        if (left <= 0) return !done;
        // Filled anew on each pass, since a user may have been closed in the one before.
        for (size_t k = 0; k < users.size(); k++) p[k] = {users[k].conn.fd(), POLLIN, 0};
        int r = poll(p.data(), p.size(), static_cast<int>(std::min<long>(left, MESH_POLL_MS)));
        // A timeout and an interrupted poll both lead back to done() and the deadline.
        if (r <= 0) continue;
        for (size_t k = 0; k < users.size(); k++) {
            // Tests for any event, because poll also reports hang-ups and errors that were not
            // asked for, and read_user has to see those.
            if (!p[k].revents) continue;
            if (!read_user(users[k])) users[k].conn.close();  // a closed user stops counting
            // Done for a closed user too: the bytes read before the close may still hold whole
            // frames.
            cut_user(users[k]);
        }
    }
}

int Mesh::count(int u, const std::string &text) const {
    const std::vector<std::string> &got = users.at(static_cast<size_t>(u)).got;
    return static_cast<int>(std::count(got.begin(), got.end(), text));
}

bool Mesh::stop_all() {
    bool ok = true;
    for (MeshLink &l : links) {
        if (l.proc) l.proc->signal(SIGCONT);  // a frozen tool must see the TERM
        // stop() stands to the left of ok, so that each running tool is ended even after an
        // earlier one has failed. Exit status 0 is what counts as clean.
        if (l.proc && l.proc->running()) ok = l.proc->stop(SIGTERM, MESH_WAIT_MS) == 0 && ok;
        l.proc.reset();
    }
    users.clear();
    for (auto &d : daemons) {
        d->signal(SIGCONT);  // a paused daemon must see the TERM
        ok = d->stop() == 0 && ok;
    }
    return ok;
}

std::map<std::string, long> Mesh::stats(int i) {
    std::map<std::string, long> out;
    Daemon &d = daemon(i);
    // Static, so that each call in the process logs in under a name of its own, such as stats-1
    // and then stats-2, even across several meshes.
    static int asked = 0;
    qb::Conn c = d.login("stats-" + std::to_string(++asked));
    // A failed login gives an empty map: stats_sum then adds 0, while run_mesh_fault notes -1
    // connections.
    if (!c.ok()) return out;
    // Frames the daemon passes to every peer may come first: the reply is
    // the frame whose command word is STATS.
    c.send(qb::server_frame("stats", qb::timestamp(), "STATS", ""));
    auto deadline = clock_type::now() + std::chrono::milliseconds(MESH_WAIT_MS);
    while (clock_type::now() < deadline) {
        auto f = c.recv_frame(MESH_WAIT_MS);
        if (!f) break;
        auto fields = qb::split_body(qb::frame_body(*f), 4);
        if (!fields || (*fields)[2] != "STATS") continue;
        const std::string &text = (*fields)[3];
        size_t at = 0;
        while (at < text.size()) {
            size_t nl = text.find('\n', at);
            if (nl == std::string::npos) nl = text.size();
            std::string line = text.substr(at, nl - at);
            size_t sp = line.find(' ');
            // A line "servers_connected 4" becomes the entry servers_connected with value 4; a
            // line without a space is passed over.
            if (sp != std::string::npos) out[line.substr(0, sp)] = atol(line.c_str() + sp + 1);
            at = nl + 1;
        }
        break;
    }
    return out;
}

long Mesh::stats_sum(const std::string &counter) {
    long sum = 0;
    for (int i = 0; i < size(); i++) sum += stats(i)[counter];
    return sum;
}

}  // namespace qbt

// ---------------------------------------------------------------------------
// Fault cases.

namespace qbt {
namespace {

/** Pause between two rounds of broadcasts (one from each sender), in ms. */
constexpr int FAULT_PACE_MS = 10;
/** Load before the fault, in ms. */
constexpr int FAULT_BEFORE_MS = 1500;
/** Load after the fault has been undone, in ms: enough for the links to come
 *  back, and then a stretch that must reach every user. */
constexpr int FAULT_AFTER_MS = 6000;
/** Reading after the load for what is still on the way, in ms. */
constexpr int FAULT_DRAIN_MS = 1500;
/** How often the daemons' resident memory is read during the load, in ms. */
constexpr int FAULT_RSS_EVERY_MS = 250;
/** How long the server connections may take to settle at the end, in ms. */
constexpr int FAULT_SETTLE_MS = 5000;
/** The daemons of a fault case: a full mesh of four. */
constexpr int FAULT_DAEMONS = 4;

/** One sent broadcast: its text and when it went out. */
struct Sent {
    std::string text;
    clock_type::time_point at;
};

/** What user u made of the broadcasts in sent that went out in [from, to). */
MeshTally tally(const MeshUser &u, const std::vector<Sent> &sent, clock_type::time_point from,
                clock_type::time_point to) {
    // Counting the user's texts once makes each lookup below cheap. It works because no two
    // broadcasts share a text: each holds its sender's name and its round.
    std::map<std::string, int> got;
    for (const std::string &t : u.got) got[t]++;
    MeshTally t;
    for (const Sent &s : sent) {
        // The window holds its start but not its end. Within it every broadcast is either lost or
        // delivered, and further copies are counted apart: a text received three times adds 1 to
        // delivered and 2 to duplicated.
        if (s.at < from || s.at >= to) continue;
        auto it = got.find(s.text);
        int n = it == got.end() ? 0 : it->second;
        if (n == 0) t.lost++;
        if (n >= 1) t.delivered++;
        if (n > 1) t.duplicated += n - 1;
    }
    return t;
}

}  // namespace

// Runs in fixed stages: mesh up, load, fault, load during it, fault undone, load again, drain,
// tally, settle, stop. An empty failure means that all stages ran; on an early return the Mesh
// destructor ends whatever is running.
MeshFaultReport run_mesh_fault(const MeshFault &fault) {
    MeshFaultReport r;
    Mesh mesh(FAULT_DAEMONS, fault.extra_conf);
    if (!mesh.start()) {
        r.failure = "a daemon did not start";
        return r;
    }
    int struck_link = -1;
    for (int a = 0; a < FAULT_DAEMONS; a++) {
        for (int b = a + 1; b < FAULT_DAEMONS; b++) {
            // Four daemons give six links, 0-1, 0-2, 0-3, 1-2, 1-3 and 2-3, so the link to be
            // struck is the first.
            int l = mesh.add_link(a, b, fault.link_options);
            if (a == 0 && b == 1) struck_link = l;
        }
    }
    for (size_t l = 0; l < mesh.links.size(); l++) {
        if (!mesh.wait_link_up(static_cast<int>(l))) {
            r.failure = "link " + std::to_string(l) +
                        " did not come up: " + mesh.link_err(static_cast<int>(l));
            return r;
        }
    }
    std::vector<int> senders, receivers;
    // Daemon 3 gets a receiver, r3, but no sender.
    for (int d = 0; d < 3; d++) senders.push_back(mesh.add_user(d, "s" + std::to_string(d)));
    for (int d = 0; d < FAULT_DAEMONS; d++)
        receivers.push_back(mesh.add_user(d, "r" + std::to_string(d)));
    for (int u : senders)
        if (u < 0) r.failure = "a sender was not named";
    for (int u : receivers)
        if (u < 0) r.failure = "a receiver was not named";
    if (!r.failure.empty()) return r;

    // The links whose logins show the fault undone, and the side to watch.
    struct Watch {
        int link;
        std::string needle;
    };
    std::vector<Watch> watches;
    for (size_t l = 0; l < mesh.links.size(); l++) {
        const MeshLink &k = mesh.links[l];
        // A killed tool has to log in again at both ends of its one link. For a struck daemon it
        // is each link touching it, and there just the login on its own side, as the other daemon
        // kept running.
        if (fault.kind == FAULT_KILL_LINK_TOOL) {
            if (static_cast<int>(l) != struck_link) continue;
            watches.push_back({static_cast<int>(l), "logged in to " + k.addr_a + " "});
            watches.push_back({static_cast<int>(l), "logged in to " + k.addr_b + " "});
        } else if (k.a == MESH_FAULT_STRUCK || k.b == MESH_FAULT_STRUCK) {
            const std::string &addr = k.a == MESH_FAULT_STRUCK ? k.addr_a : k.addr_b;
            watches.push_back({static_cast<int>(l), "logged in to " + addr + " "});
        }
    }
    // Offsets into the links' error files. The logins from the start of the mesh are in there too
    // and would otherwise pass for new ones.
    std::vector<size_t> marks(mesh.links.size(), 0);
    clock_type::time_point undone_at;
    bool watching = false;

    // The baseline is taken with links and users in place, so that growth shows what the load
    // costs. The report keeps the highest growth seen, and negative readings are skipped.
    long rss0[FAULT_DAEMONS];
    for (int d = 0; d < FAULT_DAEMONS; d++) rss0[d] = proc_rss_kb(mesh.daemon(d).pid());
    auto last_rss = clock_type::now();
    auto read_rss = [&] {
        for (int d = 0; d < FAULT_DAEMONS; d++) {
            long kb = proc_rss_kb(mesh.daemon(d).pid());
            if (kb >= 0 && rss0[d] >= 0)
                r.rss_growth_kb[d] = std::max(r.rss_growth_kb[d], kb - rss0[d]);
        }
        last_rss = clock_type::now();
    };

    std::vector<Sent> sent;
    long round = 0;
    // The padding stands between name and round, as in "s0 xxx 17", so the round is always what
    // follows the last space.
    const std::string pad = fault.pad_bytes ? std::string(fault.pad_bytes, 'x') + " " : "";
    long undone_round = 0;  // the first round sent after the fault was undone
    size_t seen_got = 0;    // texts of the struck daemon's user looked at
    auto since_undone = [&] {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - undone_at)
                .count());
    };
    // One round is a broadcast from each sender and then 10 ms of reading. Round numbers run on
    // from one call to the next, which keeps the texts unique over the whole case.
    auto load = [&](int ms) {
        auto end = clock_type::now() + std::chrono::milliseconds(ms);
        while (clock_type::now() < end) {
            for (int s : senders) {
                std::string text = mesh.user(s).name + " " + pad + std::to_string(round);
                mesh.send(s, "*", text);
                sent.push_back({text, clock_type::now()});
            }
            round++;
            mesh.collect(FAULT_PACE_MS);
            if (clock_type::now() - last_rss >= std::chrono::milliseconds(FAULT_RSS_EVERY_MS))
                read_rss();
            if (watching && r.reached_ms < 0) {
                const MeshUser &u = mesh.user(receivers[MESH_FAULT_STRUCK]);
                // Each text is looked at once, and rounds from before undone_round do not count:
                // with 150 there, a late "s1 149" is mere backlog, while "s1 150" proves that new
                // broadcasts get through.
                for (; seen_got < u.got.size() && r.reached_ms < 0; seen_got++) {
                    size_t sp = u.got[seen_got].rfind(' ');
                    if (sp != std::string::npos &&
                        atol(u.got[seen_got].c_str() + sp + 1) >= undone_round)
                        r.reached_ms = since_undone();
                }
            }
            if (watching && r.relogin_ms < 0) {
                // Every watched login must have appeared behind its mark; one missing link leaves
                // the time open for the next round.
                bool all = true;
                for (const Watch &w : watches)
                    all = all &&
                          mesh.link_err(w.link).find(
                              w.needle, marks[static_cast<size_t>(w.link)]) != std::string::npos;
                if (all) r.relogin_ms = since_undone();
            }
        }
    };
    auto mark = [&] {
        for (size_t l = 0; l < mesh.links.size(); l++)
            marks[l] = mesh.link_mark(static_cast<int>(l));
    };

    const auto start = clock_type::now();
    load(FAULT_BEFORE_MS);
    switch (fault.kind) {
        case FAULT_KILL_LINK_TOOL:
            mesh.cut(struck_link);
            load(fault.hold_ms);
            // Marked before the undoing, since a login that came first would lie ahead of the mark
            // and be missed.
            mark();
            undone_at = clock_type::now();
            mesh.restore(struck_link);
            break;
        case FAULT_STOP_DAEMON:
            // A failure here does not end the case at once: the daemon is still continued below,
            // and the check after the switch returns.
            if (!mesh.pause(MESH_FAULT_STRUCK)) r.failure = "the daemon could not be stopped";
            load(fault.hold_ms);
            mark();
            undone_at = clock_type::now();
            if (!mesh.resume(MESH_FAULT_STRUCK)) r.failure = "the daemon could not be continued";
            break;
        case FAULT_HUP_DAEMON: {
            Daemon &d = mesh.daemon(MESH_FAULT_STRUCK);
            // The wait for the HUP message starts at the log's present end.
            size_t from = d.log().size();
            mark();
            undone_at = clock_type::now();
            if (!d.signal(SIGHUP) || !d.wait_log("SIGNAL: HUP", MESH_WAIT_MS, from)) {
                r.failure = "the daemon took no HUP";
                return r;
            }
            // Its users were closed by the restart and connect again.
            int again = -1;
            // A restarting daemon may refuse at first, so there are up to 100 tries. The reading
            // between them keeps the other users' connections from filling up.
            for (int i = 0; i < 100 && again < 0; i++) {
                again = mesh.add_user(MESH_FAULT_STRUCK, "r3");
                if (again < 0) mesh.collect(FAULT_PACE_MS);
            }
            if (again < 0) {
                r.failure = "the restarted daemon's user could not connect again";
                return r;
            }
            // The new connection has a new index; the old entry stays in the mesh's users, as
            // indices must not shift.
            receivers[MESH_FAULT_STRUCK] = again;
            load(fault.hold_ms);
            break;
        }
    }
    if (!r.failure.empty()) return r;
    const auto reconnected = clock_type::now();
    // load() has already stepped round past the last one sent, so this is the number the next
    // broadcasts carry.
    undone_round = round;
    seen_got = mesh.user(receivers[MESH_FAULT_STRUCK]).got.size();
    watching = true;
    load(FAULT_AFTER_MS);
    // Taken before the drain: nothing is sent during it, and the last broadcasts still get their
    // time to arrive before they are judged.
    const auto end = clock_type::now();
    mesh.collect(FAULT_DRAIN_MS);
    read_rss();

    r.broadcasts = sent.size();
    r.seconds = std::chrono::duration<double>(end - start).count();
    for (int d = 0; d < FAULT_DAEMONS; d++) {
        const MeshUser &u = mesh.user(receivers[static_cast<size_t>(d)]);
        // After a HUP the struck daemon's user is a new connection that cannot have received the
        // earlier broadcasts, so its window starts later than the others'.
        auto from = fault.kind == FAULT_HUP_DAEMON && d == MESH_FAULT_STRUCK ? reconnected : start;
        r.all[d] = tally(u, sent, from, end);
        r.late[d] = tally(u, sent, end - std::chrono::milliseconds(MESH_FAULT_REACHED_MS), end);
    }
    // Every daemon settles at one connection per link and the asking one:
    // no abandoned stream stays beside the new one.
    auto settle = clock_type::now() + std::chrono::milliseconds(FAULT_SETTLE_MS);
    for (int d = 0; d < FAULT_DAEMONS; d++) {
        for (;;) {
            auto st = mesh.stats(d);
            r.servers_connected[d] = st.count("servers_connected") ? st["servers_connected"] : -1;
            // The wanted number is 4: three links and the login that stats() makes to ask. The
            // deadline is shared by all daemons, but each is asked at least once.
            if (r.servers_connected[d] == FAULT_DAEMONS || clock_type::now() >= settle) break;
            mesh.collect(FAULT_PACE_MS * 10);
        }
    }
    // The counters have to be read before stop_all, as stats() needs running daemons.
    r.evicted = mesh.stats_sum("mesh_memory_evicted");
    r.link_full = mesh.stats_sum("dropped_link_full");
    if (!mesh.stop_all()) r.failure = "a daemon or link tool did not stop cleanly";
    return r;
}

void print_mesh_fault(const MeshFault &fault, const MeshFaultReport &r) {
    printf("%s: %zu broadcasts in %.1f s\n", fault.name.c_str(), r.broadcasts, r.seconds);
    for (int d = 0; d < FAULT_DAEMONS; d++) {
        printf(
            "  r%d on m%d: %ld delivered, %ld duplicated, %ld lost; resident memory +%ld kB; "
            "%ld server connections at the end\n",
            d, d, r.all[d].delivered, r.all[d].duplicated, r.all[d].lost, r.rss_growth_kb[d],
            r.servers_connected[d]);
    }
    // A negative time means that the event was not seen during the load after the fault.
    if (r.reached_ms >= 0)
        printf("  the struck daemon's user reached again %ld ms after the fault was undone\n",
               r.reached_ms);
    else
        printf("  the struck daemon's user NOT reached again within %d ms\n", FAULT_AFTER_MS);
    if (r.relogin_ms >= 0)
        printf("  its links logged in again %ld ms after the fault was undone\n", r.relogin_ms);
    else
        printf("  its links did not log in again (the tools kept their connections)\n");
    printf("  %ld frames dropped for a full link queue, %ld forgotten by the duplicate memory\n",
           r.link_full, r.evicted);
    if (!r.failure.empty()) printf("  FAILED: %s\n", r.failure.c_str());
    // Output to a pipe or file is buffered in full, so without this the report could appear long
    // after the case it belongs to.
    fflush(stdout);
}

}  // namespace qbt
