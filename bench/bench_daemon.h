// bench_daemon.h: what the benchmark programs share: the daemon run in a
// directory of its own, free ports, and the daemon's resident memory and
// open descriptors read from /proc.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace qbbench {

/** How long the daemon may take to start or to stop, in milliseconds. */
constexpr int DAEMON_WAIT_MS = 20000;

inline void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

/** A TCP port on 127.0.0.1 that nothing is bound to at the moment; -1 if none. */
inline int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (s != -1 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (s != -1) close(s);
    return port;
}

inline std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

/** Open descriptors of a process; -1 when it cannot be read. */
inline int fd_count(pid_t pid) {
    int n = 0;
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(path.c_str());
    if (!d) return -1;
    while (struct dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

/** Resident memory of a process in kB; -1 when it cannot be read. */
inline long rss_kb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

/** Lets this program hold as many connections as its hard limit allows. */
inline void raise_descriptor_limit() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

/** The test copy of the daemon, which reads quelbysrv.conf from its working
 *  directory: tests/quelbysrvd-test beside the running program. */
inline std::string default_daemon() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return std::filesystem::absolute("tests/quelbysrvd-test").string();
    self[n] = '\0';
    return (std::filesystem::path(self).parent_path() / "tests" / "quelbysrvd-test").string();
}

/** The daemon in a directory of its own, stopped by its pid. This process
 *  becomes the reaper of orphans, so it collects the detached daemon's exit
 *  status. */
struct daemon_run {
    std::string dir;
    int userport = -1, serverport = -1;
    pid_t pid = -1;
    int status = -1;  // exit status once reaped

    std::string log() const { return read_file(dir + "/quelbysrvd.log"); }

    bool alive() {
        if (pid <= 0 || status != -1) return false;
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return false;
        }
        return true;
    }

    /** Starts binary with a configuration of its ports, name and password
     *  and the extra lines; true once it listens. */
    bool start(const std::string &binary, const std::string &name, const std::string &password,
               const std::string &extra = "") {
        char tmpl[] = "/tmp/quelbybench.XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir = tmpl;
        userport = free_port();
        do serverport = free_port();
        while (serverport == userport);
        std::ofstream conf(dir + "/quelbysrv.conf");
        conf << "# benchmark\nuserport " << userport << "\nserverport " << serverport
             << "\nservername " << name << "\nserverpassword " << password << "\nlogfile " << dir
             << "/quelbysrvd.log\npidfile " << dir << "/quelbysrvd.pid\n"
             << extra;
        conf.close();
        if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return false;
        pid_t launcher = fork();
        if (launcher == -1) return false;
        if (launcher == 0) {
            if (chdir(dir.c_str()) != 0) _exit(126);
            int null = open("/dev/null", O_RDWR);
            if (null != -1) dup2(null, STDIN_FILENO);
            execl(binary.c_str(), "quelbysrvd", static_cast<char *>(nullptr));
            _exit(127);
        }
        int st;
        waitpid(launcher, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return false;
        for (int waited = 0; waited < DAEMON_WAIT_MS; waited += 10) {
            std::string pidtext = read_file(dir + "/quelbysrvd.pid");
            if (!pidtext.empty() && log().find("Listening for servers") != std::string::npos) {
                pid = std::atoi(pidtext.c_str());
                return pid > 0;
            }
            sleep_ms(10);
        }
        return false;
    }

    /** TERM, then KILL if it does not end; its exit status, -1 if killed. */
    int stop() {
        if (alive()) kill(pid, SIGTERM);
        for (int waited = 0; alive() && waited < DAEMON_WAIT_MS; waited += 10) sleep_ms(10);
        if (alive()) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            status = -1;
        }
        return status;
    }

    ~daemon_run() {
        if (alive()) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

}  // namespace qbbench
