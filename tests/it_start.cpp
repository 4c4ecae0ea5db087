// it_start.cpp: the daemon's start as its caller sees it: the command line,
// the start report of the launching parent, the detached standard streams,
// one daemon per pid file, the foreground mode, and stops that no signal
// can lose.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "harness.h"
#include "it_lines.h"
#include "relay_util.h"

using qbt::Daemon;

namespace {

/** A run of the daemon binary with arguments, in dir, with its standard
 *  output and error read to their end. */
struct Outcome {
    int status = -1;
    std::string out, err;
};

/** Reads fd to its end or for at most timeout_ms. */
std::string read_to_end(int fd, int timeout_ms) {
    std::string text;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

/** Starts the binary with args in dir; out and err are pipes to us. */
pid_t spawn(const std::string &dir, const std::vector<std::string> &args, int *outfd, int *errfd) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        int null = open("/dev/null", O_RDWR);
        if (null != -1) dup2(null, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>("quelbysrvd"));
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(QUELBY_DAEMON_PATH, argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    *outfd = out[0];
    *errfd = err[0];
    return pid;
}

/** Runs the binary with args to its end (it must not serve). */
Outcome run(const std::string &dir, const std::vector<std::string> &args) {
    Outcome r;
    int out, err;
    pid_t pid = spawn(dir, args, &out, &err);
    if (pid <= 0) return r;
    r.out = read_to_end(out, 10000);
    r.err = read_to_end(err, 10000);
    close(out);
    close(err);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

}  // namespace

TEST(Start, CommandLine) {
    Daemon d;
    d.write_conf(d.default_conf("maxmsgsize 16k\n"));
    Outcome version = run(d.dir, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("quelbysrvd ") + QUELBY_VERSION + "\n");
    Outcome help = run(d.dir, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: quelbysrvd"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--foreground"), std::string::npos) << help.out;
    // A check of a file, as quelbyctl checkconf makes it.
    Outcome check = run(d.dir, {"-t"});
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.err, "quelbysrv.conf:10: warning: maxmsgsize '16k' is read as 16\n");
    qbt::write_file(d.dir + "/bad.conf", "\nuserport 70000\n");
    Outcome bad = run(d.dir, {"--check", "bad.conf"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("ERROR: Invalid port values specified"), std::string::npos) << bad.err;
    // Anything else is refused with the usage, and no daemon starts.
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{"-x"},
                                               {"--help", "extra"},
                                               {"start"},
                                               {"-f", "-f"},
                                               {"-t", "a", "b"},
                                               {"-c"},
                                               {"-c", "-f"},
                                               {"--config="},
                                               {"-c", "a", "-c", "b"},
                                               {"-t", "-f"},
                                               {"-c", "a", "-t", "b"}}) {
        Outcome r = run(d.dir, args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("usage: quelbysrvd", 0), 0u) << r.err;
    }
    EXPECT_EQ(qbt::read_file(d.log_path()), "");
}

TEST(Start, ASuccessfulStartIsSilentAndLetsGoOfTheCallersStreams) {
    Daemon d;
    d.write_conf(d.default_conf());
    int out, err;
    pid_t launcher = spawn(d.dir, {}, &out, &err);
    ASSERT_GT(launcher, 0);
    int st = 0;
    ASSERT_EQ(waitpid(launcher, &st, 0), launcher);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // The daemon serves already, and holds neither stream: both end at once
    // (as `quelbysrvd | cat` needs).
    EXPECT_NE(d.log().find("Listening for servers"), std::string::npos) << d.log();
    EXPECT_EQ(read_to_end(out, 5000), "");
    EXPECT_EQ(read_to_end(err, 5000), "");
    struct pollfd p[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    ASSERT_EQ(poll(p, 2, 0), 2);
    char byte;
    EXPECT_EQ(read(out, &byte, 1), 0);
    EXPECT_EQ(read(err, &byte, 1), 0);
    close(out);
    close(err);
    std::string pid = qbt::read_file(d.pid_path());
    ASSERT_FALSE(pid.empty());
    pid_t daemon = static_cast<pid_t>(std::stol(pid));
    EXPECT_EQ(kill(daemon, SIGTERM), 0);
    for (int i = 0; i < 1000 && access(d.pid_path().c_str(), F_OK) == 0; i++) usleep(10 * 1000);
    EXPECT_NE(access(d.pid_path().c_str(), F_OK), 0);
    int wst;
    waitpid(daemon, &wst, 0);  // reaped here: the test process is a subreaper
}

TEST(Start, OneDaemonPerPidFile) {
    Daemon first;
    first.write_conf(first.default_conf());
    ASSERT_TRUE(first.start()) << first.log();
    Daemon second;
    second.write_conf(first.default_conf());  // the same pid file, log and ports
    EXPECT_EQ(second.start_expect_exit(), 1);
    EXPECT_EQ(second.launch_status, 1);
    std::string refusal = "ERROR: quelbysrvd is already running as pid " +
                          std::to_string(first.pid()) + " (pid file " + first.pid_path() + ")";
    EXPECT_EQ(second.launch_err, refusal + "\n");
    EXPECT_EQ(qbt::line_count(first, refusal), 1) << first.log();
    // The holder's file is untouched, and the holder serves on.
    EXPECT_EQ(qbt::read_file(first.pid_path()), std::to_string(first.pid()) + "\n");
    qb::Conn u = qbr::named_user(first, "still");
    EXPECT_TRUE(u.ok());
    EXPECT_EQ(first.stop(), 0);
    EXPECT_NE(access(first.pid_path().c_str(), F_OK), 0);
}

TEST(Start, ForegroundDoesEverythingButDetach) {
    Daemon d;
    d.write_conf(d.default_conf());
    int out, err;
    pid_t pid = spawn(d.dir, {"--foreground"}, &out, &err);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(d.wait_log("Listening for servers", 10000)) << d.log();
    // The process we started is the daemon: its pid file names it.
    EXPECT_EQ(qbt::read_file(d.pid_path()), std::to_string(pid) + "\n");
    qb::Conn u = qbr::named_user(d, "fg");
    EXPECT_TRUE(u.ok());
    EXPECT_EQ(kill(pid, SIGTERM), 0);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_NE(access(d.pid_path().c_str(), F_OK), 0);
    EXPECT_EQ(read_to_end(err, 1000), "");
    close(out);
    close(err);
}

TEST(Start, StopsTakenAroundARestartAreNeverLost) {
    // HUP and TERM together, and TERM while the restart drains a user: the
    // daemon stops with status 0 and removes its pid file, with no
    // connection arriving to wake it.
    for (bool wait_for_drain : {false, true}) {
        SCOPED_TRACE(wait_for_drain ? "TERM during the drain" : "HUP and TERM together");
        Daemon d;
        d.write_conf(d.default_conf());
        ASSERT_TRUE(d.start()) << d.log();
        qb::Conn u = qbr::named_user(d, "draining");
        ASSERT_TRUE(d.signal(SIGHUP));
        if (wait_for_drain) {
            ASSERT_TRUE(d.wait_log("INFO: Detected RESTART request")) << d.log();
        }
        ASSERT_TRUE(d.signal(SIGTERM));
        EXPECT_EQ(d.wait_exit(10000), 0) << d.log();
        EXPECT_NE(access(d.pid_path().c_str(), F_OK), 0);
        EXPECT_NE(d.log().find("SIGNAL: TERM"), std::string::npos) << d.log();
    }
}

namespace {

/** The bytes of /proc/PID/NAME; empty when it cannot be read. */
std::string proc_file(pid_t pid, const char *name) {
    return qbt::read_file("/proc/" + std::to_string(pid) + "/" + name);
}

/** The value of GLIBC_TUNABLES in the process's environment, as the loader
 *  left it; "-" when it has none. */
std::string tunables_of(pid_t pid) {
    const std::string env = proc_file(pid, "environ");
    const std::string key = "GLIBC_TUNABLES=";
    for (size_t at = 0; at < env.size();) {
        size_t end = env.find('\0', at);
        if (end == std::string::npos) end = env.size();
        if (env.compare(at, key.size(), key) == 0)
            return env.substr(at + key.size(), end - at - key.size());
        at = end + 1;
    }
    return "-";
}

}  // namespace

TEST(Start, ConfigFileNamedOnTheCommandLineIsReadAtStartAndRestart) {
    Daemon d;
    // The file of the build would not serve: only the named one can.
    d.write_conf("\nuserport 70000\n");
    const std::string named = d.dir + "/other.conf";
    qbt::write_file(named, d.default_conf());
    for (const char *option : {"-c", "--config"}) {
        SCOPED_TRACE(option);
        d.args = {option, named};
        ASSERT_TRUE(d.start()) << d.launch_err << d.log();
        // A restart rereads the same file: a bad edit there is refused by name.
        qbt::write_file(named, d.default_conf("maxmsgsize 1\n"));
        size_t from = d.log().size();
        ASSERT_TRUE(d.signal(SIGHUP));
        EXPECT_TRUE(d.wait_log("ERROR: Restart refused: " + named + " has errors", 5000, from))
            << d.log();
        qbt::write_file(named, d.default_conf());
        from = d.log().size();
        ASSERT_TRUE(d.signal(SIGHUP));
        EXPECT_TRUE(d.wait_log(QBT_RESTARTED_LINE, 5000, from)) << d.log();
        EXPECT_EQ(d.stop(), 0);
    }
    // --config=FILE is the same.
    d.args = {"--config=" + named};
    ASSERT_TRUE(d.start()) << d.launch_err << d.log();
    EXPECT_EQ(d.stop(), 0);
}

TEST(Start, NamedFilesThatCannotBeReadAreErrors) {
    Daemon d;
    d.write_conf(d.default_conf());
    const std::string missing = d.dir + "/none.conf";
    // The daemon does not run on its defaults instead of the named file.
    d.args = {"-c", missing};
    EXPECT_EQ(d.start_expect_exit(), 1);
    EXPECT_EQ(d.launch_status, 1);
    EXPECT_NE(
        d.launch_err.find("ERROR: Can't read config file '" + missing + "': " + strerror(ENOENT)),
        std::string::npos)
        << d.launch_err;
    // Nor do the checks call it fine.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"-t", missing}, {"--check", missing}, {"-c", missing, "-t"}}) {
        Outcome r = run(d.dir, args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err,
                  "ERROR: Can't read config file '" + missing + "': " + strerror(ENOENT) + "\n");
    }
    // The check of the -c file is the check of that file.
    qbt::write_file(d.dir + "/bad.conf", "\nuserport 70000\n");
    Outcome bad = run(d.dir, {"-c", "bad.conf", "--check"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err.rfind("bad.conf:2: ERROR: Invalid port values specified", 0), 0u) << bad.err;
}

TEST(Start, TheRestartedDaemonKeepsItsNameAndTheLoaderSettings) {
    // A setting whose name only holds one of the daemon's is another one:
    // it does not stop the start again.
    const char *saved = getenv("GLIBC_TUNABLES");
    std::string old = saved ? saved : "";
    setenv("GLIBC_TUNABLES", "xglibc.rtld.nnsx=3", 1);
    Daemon d;
    d.write_conf(d.default_conf());
    bool started = d.start();
    if (saved)
        setenv("GLIBC_TUNABLES", old.c_str(), 1);
    else
        unsetenv("GLIBC_TUNABLES");
    ASSERT_TRUE(started) << d.launch_err << d.log();
    // What ps -C and pgrep match: the program file's name, which the kernel
    // cuts to 15 characters; never the "exe" of the link to it.
    std::string program = QUELBY_DAEMON_PATH;
    program = program.substr(program.rfind('/') + 1).substr(0, 15);
    EXPECT_EQ(proc_file(d.pid(), "comm"), program + "\n");
    // The arguments are the caller's, argv[0] included.
    EXPECT_EQ(proc_file(d.pid(), "cmdline"), std::string("quelbysrvd\0", 11));
    // Started again with the settings added behind the caller's (the
    // loader may drop from the text what it does not know).
    const std::string tunables = tunables_of(d.pid());
    EXPECT_EQ(tunables.rfind("xglibc.rtld.nnsx=3:glibc.rtld.optional_static_tls=0", 0), 0u)
        << tunables;
    EXPECT_EQ(d.stop(), 0);

    // A setting of the very name is the caller's choice: no start again.
    setenv("GLIBC_TUNABLES", "glibc.rtld.nns=2", 1);
    Daemon e;
    e.write_conf(e.default_conf());
    started = e.start();
    if (saved)
        setenv("GLIBC_TUNABLES", old.c_str(), 1);
    else
        unsetenv("GLIBC_TUNABLES");
    ASSERT_TRUE(started) << e.launch_err << e.log();
    EXPECT_EQ(tunables_of(e.pid()), "glibc.rtld.nns=2");
    EXPECT_EQ(e.stop(), 0);
}

TEST(Start, APidFileThatCannotBeWrittenIsSaid) {
    Daemon d;
    const std::string pidfile = d.dir + "/no-such-dir/quelbysrvd.pid";
    std::string conf = d.default_conf();
    // The harness's pid file line gives way to one that cannot be written.
    size_t at = conf.find("pidfile ");
    ASSERT_NE(at, std::string::npos);
    conf.erase(at, conf.find('\n', at) - at + 1);
    d.write_conf(conf + "pidfile " + pidfile + "\n");
    ASSERT_TRUE(d.start()) << d.launch_err << d.log();
    const std::string line = "ERROR (non-fatal): Can't write pid file '" + pidfile +
                             "': " + strerror(ENOENT) + "; running without one";
    EXPECT_EQ(d.launch_err, line + "\n");
    EXPECT_EQ(d.log_count(line), 1) << d.log();
    EXPECT_EQ(d.stop(), 0);
}

TEST(Start, InTheForegroundTheLogMayBeTheJournalsSocket) {
    Daemon d;
    std::string conf = d.default_conf();
    size_t at = conf.find("logfile ");
    ASSERT_NE(at, std::string::npos);
    conf.erase(at, conf.find('\n', at) - at + 1);
    d.write_conf(conf + "logfile /dev/stderr\n");
    // The journal takes a service's standard error as a stream socket,
    // which no name opens.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(d.dir.c_str()) != 0) _exit(126);
        dup2(sv[1], STDERR_FILENO);
        execl(QUELBY_DAEMON_PATH, "quelbysrvd", "-f", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(sv[1]);
    ASSERT_GT(pid, 0);
    std::string got;
    auto wait_for = [&](const std::string &needle) {
        for (int i = 0; i < 500 && got.find(needle) == std::string::npos; i++) {
            struct pollfd p = {sv[0], POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            char buf[4096];
            ssize_t n = read(sv[0], buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got.find(needle) != std::string::npos;
    };
    EXPECT_TRUE(wait_for("]: Server started successfully\n")) << got;
    EXPECT_TRUE(wait_for("]: Listening for servers: ")) << got;
    // A restart opens the same stream again.
    kill(pid, SIGHUP);
    EXPECT_TRUE(wait_for("]: Server restarted successfully\n")) << got;
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    close(sv[0]);
    // Nothing was written to a file of that name in the working directory.
    EXPECT_NE(access((d.dir + "/dev").c_str(), F_OK), 0);
}
