// guard_bench: what a server port connection costs the daemon while its
// lock-out table remembers many addresses. It fills the table with refused
// LOGINs from distinct loopback addresses, then has an administrator
// connect, log in and list the users again and again, and prints the
// daemon's processor time per connection (from /proc) and the slowest login.
//   guard_bench [--daemon PATH] [--connections N] [ADDRESSES ...]
//   (default: this build's daemon; 1000 connections; 0 and 8000 addresses)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qbclient.h"
#include "runner.h"

namespace {

/** Administrator connections measured, unless --connections says otherwise. */
constexpr int DEFAULT_CONNECTIONS = 1000;
/** Refused LOGINs sent at once while the table fills: each holds its
 *  connection for the second the daemon waits before it closes it. */
constexpr int FILL_BATCH = 500;
/** Longest wait for a reply or a close, in milliseconds. */
constexpr int WAIT_MS = 10000;
/** Addresses of one loopback /8 usable as sources: 127.1.0.0 and up. */
constexpr long MAX_ADDRESSES = 254L * 65536;

/** The i-th guessing address, away from the 127.0.0.x that others use. */
std::string guesser(long i) {
    return "127." + std::to_string(1 + i / 65536) + "." + std::to_string((i / 256) % 256) + "." +
           std::to_string(i % 256);
}

/** A connection to 127.0.0.1:port from the loopback address src. */
qb::Conn connect_from(const std::string &src, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) return qb::Conn();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, src.c_str(), &a.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return qb::Conn();
    }
    return qb::Conn(fd);
}

/** One refused LOGIN from each of n addresses; the number the daemon
 *  answered with its close. */
long fill(const qbt::Daemon &d, long n) {
    long refused = 0;
    for (long first = 0; first < n; first += FILL_BATCH) {
        std::vector<qb::Conn> batch;
        for (long i = first; i < std::min(n, first + FILL_BATCH); i++) {
            batch.push_back(connect_from(guesser(i), d.serverport));
            batch.back().send(qb::server_frame("g", qb::timestamp(), "LOGIN", "wrong"));
        }
        for (qb::Conn &c : batch) refused += c.ok() && c.wait_closed(WAIT_MS);
    }
    return refused;
}

}  // namespace

int main(int argc, char **argv) {
    int connections = DEFAULT_CONNECTIONS;
    std::vector<long> sizes;
    std::string daemon_path = qbt::default_daemon();
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--daemon") == 0 && i + 1 < argc) {
            daemon_path = argv[++i];
        } else if (strcmp(argv[i], "--connections") == 0 && i + 1 < argc) {
            connections = std::atoi(argv[++i]);
        } else {
            sizes.push_back(std::min(std::atol(argv[i]), MAX_ADDRESSES));
        }
    }
    if (sizes.empty()) sizes = {0, 8000};
    qbt::raise_fd_limit();
    printf("%-10s %10s %16s %14s %14s\n", "addresses", "refused", "CPU/connection", "login median",
           "login max");
    for (long n : sizes) {
        qbt::Daemon d;
        d.binary = daemon_path;
        d.name = "bench";
        d.password = "pw";
        d.write_conf(qbt::conf_without_banlist(d));
        if (!d.start()) {
            fprintf(stderr, "the daemon did not start: %s\n", d.launch_err.c_str());
            return 1;
        }
        long refused = fill(d, n);
        std::vector<double> login_ms;
        double cpu0 = qbt::proc_cpu_seconds(d.pid());
        int served = 0;
        for (int i = 0; i < connections; i++) {
            auto t0 = std::chrono::steady_clock::now();
            qb::Conn c = connect_from("127.0.0.2", d.serverport);
            c.send(qb::server_frame("ctl", qb::timestamp(), "LOGIN", d.password) +
                   qb::server_frame("ctl", qb::timestamp(), "CLIST", ""));
            bool answered = c.recv_frame(WAIT_MS).has_value();
            std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - t0;
            served += answered;
            login_ms.push_back(took.count());
        }
        double cpu = qbt::proc_cpu_seconds(d.pid()) - cpu0;
        if (served != connections) fprintf(stderr, "only %d of %d served\n", served, connections);
        std::sort(login_ms.begin(), login_ms.end());
        printf("%-10ld %10ld %13.3f ms %11.2f ms %11.2f ms\n", n, refused,
               1000.0 * cpu / std::max(connections, 1), login_ms[login_ms.size() / 2],
               login_ms.back());
        d.stop();
    }
    return 0;
}
