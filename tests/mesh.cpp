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

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

/** The text of a delivery frame; empty for anything else. */
std::string delivery_text(const std::string &frame) {
    auto f = qb::split_body(qb::frame_body(frame), 2);
    return f ? (*f)[1] : std::string();
}

/** Reads what is there on u's connection into its reader; false once the
 *  connection is closed or broken. */
bool read_user(MeshUser &u) {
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
    for (std::string &a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The environment is made before the fork: the child only execs.
    std::vector<std::string> env_text;
    for (char **e = environ; *e; e++)
        if (std::string(*e).rfind("QUELBY_PASSWORD=", 0) != 0) env_text.push_back(*e);
    env_text.push_back("QUELBY_PASSWORD=" + password);
    std::vector<char *> envp;
    for (std::string &e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out = open(errfile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out == -1 || null == -1) {
        if (out != -1) close(out);
        if (null != -1) close(null);
        throw std::runtime_error("cannot open " + errfile_);
    }
    pid_ = fork();
    if (pid_ == 0) {
        dup2(null, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        execve(ctl.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(out);
    close(null);
    if (pid_ == -1) throw std::runtime_error("fork");
}

CtlProc::~CtlProc() {
    if (pid_ > 0 && status_ == -1) {
        kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
    }
}

bool CtlProc::running() {
    if (pid_ <= 0 || status_ != -1) return false;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = decode_status(st);
        return false;
    }
    return true;
}

bool CtlProc::signal(int sig) const { return pid_ > 0 && status_ == -1 && kill(pid_, sig) == 0; }

int CtlProc::wait_exit(int timeout_ms) {
    auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (running()) {
        if (clock_type::now() >= end) return -1;
        sleep_ms(5);
    }
    return status_;
}

int CtlProc::stop(int sig, int timeout_ms) {
    if (running()) signal(sig);
    return wait_exit(timeout_ms);
}

bool CtlProc::wait_err(const std::string &needle, int timeout_ms, size_t from) const {
    auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        std::string e = err();
        if (e.size() > from && e.find(needle, from) != std::string::npos) return true;
        if (clock_type::now() >= end) return false;
        sleep_ms(5);
    }
}

// ---------------------------------------------------------------------------
// Mesh

Mesh::Mesh(int n, const std::string &extra_conf) {
    char tmpl[] = "/tmp/quelbymesh.XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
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
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

bool Mesh::start() {
    for (auto &d : daemons)
        if (!d->start()) return false;
    return true;
}

std::string Mesh::start_link(MeshLink &l) {
    l.proc = std::make_unique<CtlProc>(ctl_path, l.args, daemon(l.a).password, l.errfile);
    return l.errfile;
}

int Mesh::add_link(int a, int b, const std::vector<std::string> &extra, const std::string &host_b) {
    MeshLink l;
    l.a = a;
    l.b = b;
    l.name = "link" + std::to_string(links.size());
    l.addr_a = "127.0.0.1:" + std::to_string(daemon(a).serverport);
    l.addr_b = host_b + ":" + std::to_string(daemon(b).serverport);
    l.args = {"link", l.addr_a, l.addr_b, "--name", l.name};
    l.args.insert(l.args.end(), extra.begin(), extra.end());
    l.errfile = dir_ + "/" + l.name + ".err";
    start_link(l);
    links.push_back(std::move(l));
    return static_cast<int>(links.size()) - 1;
}

std::string Mesh::link_err(int l) { return read_file(link(l).errfile); }

bool Mesh::wait_link_up(int l, int timeout_ms, size_t from) {
    MeshLink &k = link(l);
    if (!k.proc) return false;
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
    if (k.proc) k.proc->stop(SIGKILL, MESH_WAIT_MS);
    k.proc.reset();
}

void Mesh::restore(int l) {
    MeshLink &k = link(l);
    if (!k.proc) start_link(k);
}

bool Mesh::freeze(int l) { return link(l).proc && link(l).proc->signal(SIGSTOP); }
bool Mesh::thaw(int l) { return link(l).proc && link(l).proc->signal(SIGCONT); }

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
    while (u.got.empty()) {
        if (clock_type::now() >= end) return -1;
        struct pollfd p = {u.conn.fd(), POLLIN, 0};
        if (poll(&p, 1, MESH_POLL_MS) > 0 && !read_user(u)) return -1;
        cut_user(u);
    }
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
    std::vector<struct pollfd> p(users.size());
    for (;;) {
        if (done && done()) return true;
        long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now()).count();
        if (left <= 0) return !done;
        for (size_t k = 0; k < users.size(); k++) p[k] = {users[k].conn.fd(), POLLIN, 0};
        int r = poll(p.data(), p.size(), static_cast<int>(std::min<long>(left, MESH_POLL_MS)));
        if (r <= 0) continue;
        for (size_t k = 0; k < users.size(); k++) {
            if (!p[k].revents) continue;
            if (!read_user(users[k])) users[k].conn.close();  // a closed user stops counting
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
    static int asked = 0;
    qb::Conn c = d.login("stats-" + std::to_string(++asked));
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
