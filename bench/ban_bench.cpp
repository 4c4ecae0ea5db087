// ban_bench: admissions per second in an accept burst, without a ban list
// and with ban lists of growing length, and the daemon's resident memory
// with each list. Each burst connects N users at once, then has each echo
// one message to itself, so every connection was admitted and served.
//   ban_bench [--burst N] [LINES ...]     (default: 2000 users; 0, 1000, 1000000 lines)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qbclient.h"
#include "runner.h"

namespace {

/** Connections in one burst, unless --burst says otherwise. */
constexpr int DEFAULT_BURST = 2000;
/** Longest wait for one echo, in milliseconds. */
constexpr int ECHO_WAIT_MS = 10000;
/** How long the daemon may take to start or to stop, in milliseconds: it
 *  reads a long ban list first. */
constexpr int DAEMON_WAIT_MS = 20000;

/** A ban list of n lines of distinct addresses that no test peer uses. */
std::string ban_text(long n) {
    std::string s;
    s.reserve(static_cast<size_t>(n) * 14);
    for (long i = 0; i < n; i++) {
        s += "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
             std::to_string(i & 255) + "\n";
    }
    return s;
}

}  // namespace

int main(int argc, char **argv) {
    int burst = DEFAULT_BURST;
    std::vector<long> sizes;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--burst") == 0 && i + 1 < argc) {
            burst = std::atoi(argv[++i]);
        } else {
            sizes.push_back(std::atol(argv[i]));
        }
    }
    if (sizes.empty()) sizes = {0, 1000, 1000000};
    qbt::raise_fd_limit();
    printf("%-12s %14s %12s\n", "ban lines", "admissions/s", "RSS kB");
    for (long lines : sizes) {
        qbt::Daemon d;
        d.name = "bench";
        d.password = "pw";
        if (lines > 0) {
            qbt::write_file(d.ban_path(), ban_text(lines));
            d.write_conf(d.default_conf());
        } else {
            d.write_conf(qbt::conf_without_banlist(d));
        }
        if (!d.start(DAEMON_WAIT_MS)) {
            std::string log = d.launch_err + d.log();
            fprintf(stderr, "the daemon did not start; its log ends:\n%s\n",
                    log.substr(log.size() > 2000 ? log.size() - 2000 : 0).c_str());
            return 1;
        }
        auto t0 = std::chrono::steady_clock::now();
        std::vector<qb::Conn> conns(static_cast<size_t>(burst));
        for (qb::Conn &c : conns) c.open("127.0.0.1", d.userport);
        for (int i = 0; i < burst; i++) {
            std::string name = "u" + std::to_string(i);
            conns[static_cast<size_t>(i)].send(qb::user_frame(name, name, "x"));
        }
        int served = 0;
        for (qb::Conn &c : conns) served += c.recv_frame(ECHO_WAIT_MS) == qb::delivery_frame("x");
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
        long rss = qbt::proc_rss_kb(d.pid());
        if (served != burst) fprintf(stderr, "only %d of %d served\n", served, burst);
        printf("%-12ld %14.0f %12ld\n", lines, served / took.count(), rss);
        conns.clear();
        d.stop(DAEMON_WAIT_MS);
    }
    return 0;
}
