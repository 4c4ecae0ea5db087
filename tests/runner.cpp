// runner.cpp: see runner.h.
#include "runner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qbt {
namespace {

using clock_type = std::chrono::steady_clock;

/** How long the launch waits for the end of the daemon's standard error, in
 *  milliseconds: the parent itself waits at most 10 s for the daemon. */
constexpr int LAUNCH_ERR_WAIT_MS = 15000;
/** Prefix of the files a sanitizer writes its reports of the daemon to. */
const char SANITIZER_LOG[] = "sanitizer";
/** Lowest port the tests hand out. */
constexpr int PORT_FLOOR = 10000;
/** Smallest usable span of ports below the ephemeral range. */
constexpr int PORT_MIN_SPAN = 1000;
/** Start of the ephemeral range when the kernel does not say. */
constexpr int EPHEMERAL_LOW_DEFAULT = 32768;
/** Spreads the starting places of test processes with nearby pids. */
constexpr long PORT_SPREAD = 97;
/** Where test processes claim the ports they hand out (see port_claim). */
constexpr const char *PORT_CLAIMS_DIR = "/tmp/quelbyit-ports";

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

/** Makes this process the reaper of its orphaned descendants, once. */
void become_subreaper() {
    static bool done = [] {
        if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
            throw std::runtime_error("PR_SET_CHILD_SUBREAPER");
        return true;
    }();
    (void)done;
}

/** The pids of this process's children, from every thread's children list. */
std::set<pid_t> children() {
    std::set<pid_t> out;
    DIR *d = opendir("/proc/self/task");
    if (!d) return out;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/children");
        pid_t p;
        while (f >> p) out.insert(p);
    }
    closedir(d);
    return out;
}

/** Where the sanitizer reports of a daemon go; set once, before daemons run. */
report_fn report_hook = nullptr;
void *report_cookie = nullptr;

}  // namespace

int decode_status(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

void runner_set_report(report_fn fn, void *cookie) {
    report_hook = fn;
    report_cookie = cookie;
}

std::string default_daemon() { return QUELBY_DAEMON_PATH; }

namespace {

/** Claims a port for this process against every other test process: a
 *  lock on /tmp/quelbyit-ports/PORT, released by the kernel when the
 *  process ends however it ends. 1 when claimed, 0 when another holds it.
 *  Without the directory (a read-only /tmp) every port counts as claimed. */
bool port_claim(int port) {
    const std::string path = std::string(PORT_CLAIMS_DIR) + "/" + std::to_string(port);
    int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd == -1) return true;
    if (flock(fd, LOCK_EX | LOCK_NB) == -1) {
        close(fd);
        return false;
    }
    return true;  // the descriptor stays open: it holds the claim
}

}  // namespace

int free_port() {
    // Ports are taken below the kernel's ephemeral range: a port from that
    // range can be handed at any moment to the local end of some test's
    // outgoing connection, and the daemon could then not bind it. Each test
    // process starts at its own place in the range and never hands out a
    // port twice. A port that is free now may still be taken by another
    // test process while this one's daemon is down (a test that restarts
    // its daemon on one port), so each port handed out is also claimed
    // with a lock on a file of its own, held until this process ends.
    static std::mutex m;
    static int next = -1;
    std::lock_guard<std::mutex> lock(m);
    mkdir(PORT_CLAIMS_DIR, 01777);
    int low = EPHEMERAL_LOW_DEFAULT;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    if (!(range >> low) || low <= PORT_FLOOR + PORT_MIN_SPAN) low = EPHEMERAL_LOW_DEFAULT;
    const int span = low - PORT_FLOOR;
    if (next == -1) next = static_cast<int>((getpid() * PORT_SPREAD) % span);
    for (int tries = 0; tries < span; tries++) {
        int port = PORT_FLOOR + next;
        next = (next + 1) % span;
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s == -1) break;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);  // as the daemon binds it
        a.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(s);
        if (ok && port_claim(port)) return port;
    }
    throw std::runtime_error("free_port");
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

bool file_wait_for(const std::string &path, const std::string &needle, int timeout_ms,
                   size_t from) {
    auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        std::string text = read_file(path);
        if (text.size() > from && text.find(needle, from) != std::string::npos) return true;
        if (clock_type::now() >= end) return false;
        sleep_ms(5);
    }
}

Daemon::Daemon() {
    become_subreaper();
    char tmpl[] = "/tmp/quelbyit.XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    userport = free_port();
    do serverport = free_port();
    while (serverport == userport);
}

bool child_running(pid_t pid, int *status) {
    if (pid <= 0 || *status != -1) return false;
    int st;
    if (waitpid(pid, &st, WNOHANG) == pid) {
        *status = decode_status(st);
        return false;
    }
    return true;
}

int child_wait_exit(pid_t pid, int *status, int timeout_ms) {
    auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (child_running(pid, status)) {
        if (clock_type::now() >= end) return -1;
        sleep_ms(5);
    }
    return *status;
}

void child_kill(pid_t pid, int *status) {
    if (pid <= 0 || *status != -1) return;
    kill(pid, SIGKILL);
    int st;
    if (waitpid(pid, &st, 0) == pid) *status = decode_status(st);
}

Daemon::~Daemon() {
    child_kill(pid_, &status_);
    std::error_code ec;
    std::string reports;
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (it->path().filename().string().rfind(SANITIZER_LOG, 0) != 0) continue;
        reports += read_file(it->path().string());
    }
    if (!reports.empty()) {
        if (report_hook) {
            report_hook(report_cookie, reports);
        } else {
            fprintf(stderr, "sanitizer report of the daemon:\n%s", reports.c_str());
        }
    }
    std::filesystem::remove_all(dir, ec);
}

std::string Daemon::default_conf(const std::string &extra) const {
    // A keyword on the file's first line would be taken for a continuation,
    // so the file opens with a comment line.
    std::ostringstream c;
    c << "# test configuration\n"
      << "userport " << userport << "\n"
      << "serverport " << serverport << "\n"
      << "reuseaddress 1\n"
      << "servername " << name << "\n"
      << "serverpassword " << password << "\n"
      << "logfile " << log_path() << "\n"
      << "pidfile " << pid_path() << "\n"
      << "banlist " << ban_path() << "\n"
      << extra;
    return c.str();
}

std::string conf_without_banlist(const Daemon &d, const std::string &extra) {
    std::string c = d.default_conf(extra);
    size_t at = c.find("banlist ");
    size_t end = c.find('\n', at);
    return c.erase(at, end - at + 1);
}

void Daemon::write_conf(const std::string &text) const {
    write_file(dir + "/quelbysrv.conf", text);
}

pid_t Daemon::launch() {
    std::set<pid_t> before = children();
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Made before the fork: the child of a threaded process allocates nothing.
    std::string name = "quelbysrvd";
    std::vector<char *> argv{name.data()};
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t launcher = fork();
    if (launcher == -1) throw std::runtime_error("fork");
    if (launcher == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        int null = open("/dev/null", O_RDWR);
        if (null != -1) dup2(null, STDIN_FILENO);
        dup2(err[1], STDERR_FILENO);
        // The daemon lets go of its standard error once it serves, so a
        // sanitizer's report goes to a file in dir, shown at the end.
        for (const char *var : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
            const char *old = getenv(var);
            std::string v = std::string(old ? old : "") + ":log_path=" + dir + "/" + SANITIZER_LOG;
            setenv(var, v.c_str(), 1);
        }
        for (const auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    close(err[1]);
    int st = 0;
    waitpid(launcher, &st, 0);
    launch_status = decode_status(st);
    // Everything the parent and the daemon wrote to the caller's standard
    // error: the daemon lets go of it once it serves, or ends.
    launch_err.clear();
    auto end = clock_type::now() + std::chrono::milliseconds(LAUNCH_ERR_WAIT_MS);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now());
        if (left.count() <= 0) break;
        struct pollfd p = {err[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        ssize_t n = read(err[0], buf, sizeof buf);
        if (n <= 0) break;
        launch_err.append(buf, static_cast<size_t>(n));
    }
    close(err[0]);
    before.insert(launcher);
    // The detached daemon is now our child: the one child we did not have.
    for (int i = 0; i < 200; i++) {
        for (pid_t p : children())
            if (!before.count(p)) return p;
        // It may already have ended and wait for us to reap it.
        int wst;
        pid_t p = waitpid(-1, &wst, WNOHANG);
        if (p > 0 && !before.count(p)) {
            status_ = decode_status(wst);
            return p;
        }
        sleep_ms(10);
    }
    return -1;
}

bool Daemon::start(int timeout_ms) {
    status_ = -1;
    pid_ = launch();
    if (pid_ <= 0 || launch_status != 0) return false;
    auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (clock_type::now() < end) {
        if (!running()) return false;
        std::string l = log();
        size_t at = l.rfind("successfully");
        // The last listening line: a daemon without a server port has none
        // for servers.
        const char *last = serverport == -1 ? "Listening for users" : "Listening for servers";
        if (at != std::string::npos && l.find(last, at) != std::string::npos) return true;
        sleep_ms(10);
    }
    return false;
}

int Daemon::start_expect_exit(int timeout_ms) {
    status_ = -1;
    pid_ = launch();
    if (pid_ <= 0) return -1;
    return wait_exit(timeout_ms);
}

bool Daemon::running() { return child_running(pid_, &status_); }

bool Daemon::signal(int sig) const { return pid_ > 0 && status_ == -1 && kill(pid_, sig) == 0; }

int Daemon::wait_exit(int timeout_ms) { return child_wait_exit(pid_, &status_, timeout_ms); }

int Daemon::stop(int timeout_ms) {
    if (!running()) return status_;
    signal(SIGTERM);
    return wait_exit(timeout_ms);
}

bool Daemon::wait_log(const std::string &needle, int timeout_ms, size_t from) const {
    return file_wait_for(log_path(), needle, timeout_ms, from);
}

int Daemon::log_count(const std::string &needle) const {
    std::string l = log();
    int n = 0;
    for (size_t at = l.find(needle); at != std::string::npos; at = l.find(needle, at + 1)) n++;
    return n;
}

qb::Conn Daemon::user_conn() const {
    qb::Conn c;
    c.open("127.0.0.1", userport);
    return c;
}

qb::Conn Daemon::server_conn() const {
    qb::Conn c;
    c.open("127.0.0.1", serverport);
    return c;
}

qb::Conn Daemon::login(const std::string &peer) const {
    qb::Conn c = server_conn();
    c.send(qb::server_frame(peer, qb::timestamp(), "LOGIN", password));
    return c;
}

std::set<int> proc_fd_numbers(pid_t pid) {
    std::set<int> out;
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(path.c_str());
    if (!d) return out;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') out.insert(atoi(e->d_name));
    }
    closedir(d);
    return out;
}

int proc_fd_count(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(path.c_str());
    if (!d) return -1;
    int n = 0;
    while (struct dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

long proc_cpu_ticks(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name may hold blanks; the fields after it do not.
    size_t at = stat.rfind(')');
    if (at == std::string::npos || at + 2 > stat.size()) return -1;
    std::istringstream fields(stat.substr(at + 2));
    std::string skip;
    // Fields 3 to 13 come before utime (14) and stime (15).
    for (int i = 3; i <= 13; i++) fields >> skip;
    long utime = 0, stime = 0;
    if (!(fields >> utime >> stime)) return -1;
    return utime + stime;
}

double proc_cpu_seconds(pid_t pid) {
    long ticks = proc_cpu_ticks(pid);
    if (ticks < 0) return -1;
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long proc_status_kb(pid_t pid, const char *field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    const std::string key = std::string(field) + ":";
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind(key, 0) == 0) return atol(line.c_str() + key.size());
    }
    return -1;
}

long raise_fd_limit(long need) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
    if (need > 0 && rl.rlim_max != RLIM_INFINITY && static_cast<long>(rl.rlim_max) < need) {
        struct rlimit more = {static_cast<rlim_t>(need), static_cast<rlim_t>(need)};
        if (setrlimit(RLIMIT_NOFILE, &more) == 0) return need;
    }
    if (rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
    if (rl.rlim_cur == RLIM_INFINITY) return need > 0 ? need : LONG_MAX;
    return static_cast<long>(rl.rlim_cur);
}

}  // namespace qbt
