// it_ctl_proc.h: runs the real quelbyctl binary for the integration tests,
// with pipes on its standard input, output and error. Every process is
// stopped by its pid and reaped by its owner.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace ctlt {

/** One quelbyctl process. */
class Ctl {
  public:
    /** Starts quelbyctl with args; env holds NAME=VALUE pairs added to (or,
     *  with an empty value, removed from) the test's environment. */
    Ctl(const std::vector<std::string> &args,
        const std::vector<std::pair<std::string, std::string>> &env = {}) {
        signal(SIGPIPE, SIG_IGN);  // a child that is gone must not end the test
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            for (const auto &[k, v] : env) {
                if (v.empty())
                    unsetenv(k.c_str());
                else
                    setenv(k.c_str(), v.c_str(), 1);
            }
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>("quelbyctl"));
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(QUELBY_CTL_PATH, argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }
    ~Ctl() {
        if (pid_ > 0 && status_ == -1) {
            kill(pid_, SIGKILL);
            int st;
            waitpid(pid_, &st, 0);
        }
        for (int fd : {in_, out_, err_})
            if (fd != -1) close(fd);
    }
    Ctl(const Ctl &) = delete;
    Ctl &operator=(const Ctl &) = delete;

    pid_t pid() const { return pid_; }
    bool write(const std::string &s) {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t r = ::write(in_, s.data() + off, s.size() - off);
            if (r <= 0) return false;
            off += static_cast<size_t>(r);
        }
        return true;
    }
    void close_input() {
        if (in_ != -1) close(in_);
        in_ = -1;
    }

    /** Reads standard output until it holds needle at or after from; true
     *  when it does within timeout_ms. */
    bool wait_out(const std::string &needle, int timeout_ms = 5000, size_t from = 0) {
        return wait_for(out_, out, needle, timeout_ms, from);
    }
    bool wait_err(const std::string &needle, int timeout_ms = 5000, size_t from = 0) {
        return wait_for(err_, err, needle, timeout_ms, from);
    }

    /** Waits for the end, collecting the output; the exit status (128+signal
     *  for a signal), -1 on timeout. */
    int wait(int timeout_ms = 10000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (status_ == -1) {
            drain(0);
            int st;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() >= end) return -1;
            drain(10);
        }
        while (drain(0)) {
        }
        return status_;
    }
    /** Sends sig and waits for the end. */
    int stop(int sig = SIGTERM, int timeout_ms = 10000) {
        if (status_ == -1) kill(pid_, sig);
        return wait(timeout_ms);
    }

    std::string out, err;  // what the process wrote so far

  private:
    /** Reads what is ready on either pipe, waiting up to ms; true if read. */
    bool drain(int ms) {
        struct pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (poll(p, 2, ms) <= 0) return false;
        bool got = false;
        char buf[4096];
        if (p[0].revents) {
            ssize_t n = read(out_, buf, sizeof buf);
            if (n > 0) out.append(buf, static_cast<size_t>(n)), got = true;
        }
        if (p[1].revents) {
            ssize_t n = read(err_, buf, sizeof buf);
            if (n > 0) err.append(buf, static_cast<size_t>(n)), got = true;
        }
        return got;
    }
    bool wait_for(int, std::string &text, const std::string &needle, int timeout_ms, size_t from) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            if (text.size() > from && text.find(needle, from) != std::string::npos) return true;
            long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) return false;
            if (!drain(static_cast<int>(left < 50 ? left : 50)) && status_ != -1) return false;
        }
    }

    pid_t pid_ = -1;
    int status_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
};

/** A user connection named by a first frame addressed to itself, which the
 *  daemon delivers back to it; returns once that echo arrived. Nothing of it
 *  reaches a linked daemon. */
inline qb::Conn named_user(const qbt::Daemon &d, const std::string &name) {
    qb::Conn c = d.user_conn();
    c.send(qb::user_frame(name, name, ""));
    c.recv_frame(5000);
    return c;
}

}  // namespace ctlt
