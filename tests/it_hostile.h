// it_hostile.h: what the hostile-peer tests share: a look at the daemon's
// descriptors, processor time and resident memory through /proc, and the
// check that the daemon still relays between two fresh users.
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"
#include "relay_util.h"

namespace qbh {

/** The descriptor numbers that process pid holds open. */
inline std::set<int> fd_numbers(pid_t pid) {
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

inline int fd_count(pid_t pid) { return static_cast<int>(fd_numbers(pid).size()); }

/** User and system processor time of pid, in clock ticks. */
inline long cpu_ticks(pid_t pid) {
    std::string stat = qbt::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name may hold blanks; the fields after it do not.
    size_t at = stat.rfind(')');
    if (at == std::string::npos) return -1;
    std::istringstream fields(stat.substr(at + 2));
    std::string skip;
    // Fields 3 to 13 come before utime (14) and stime (15).
    for (int i = 3; i <= 13; i++) fields >> skip;
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return utime + stime;
}

/** Resident memory of pid in kB, -1 when unknown. */
inline long rss_kb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
    }
    return -1;
}

/** Lets this test process hold as many descriptors as its hard limit. */
inline void raise_own_fd_limit() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

/** The users the daemon lists in a CLIST reply to an administrator logged
 *  in on admin, named or not; -1 without a reply. */
inline int listed_users(qb::Conn &admin) {
    if (!admin.send(qb::server_frame("ctl", qb::timestamp(), "CLIST", ""))) return -1;
    auto f = admin.recv_frame(qbr::WAIT_MS);
    if (!f) return -1;
    auto fields = qb::split_body(qb::frame_body(*f), 4);
    if (!fields) return -1;
    int n = 0;
    for (char c : (*fields)[3]) n += c == '\n';
    return n;
}

/** Waits until CLIST lists want users; the number last listed. */
inline int wait_listed(qb::Conn &admin, int want, int timeout_ms = 30000) {
    int n = -1;
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        n = listed_users(admin);
        if (n >= want) return n;
        usleep(20 * 1000);
    }
    return n;
}

/** Two fresh users: the first sends a text to the second, who must get it
 *  as a delivery frame. */
inline ::testing::AssertionResult relays(const qbt::Daemon &d) {
    static int round = 0;
    round++;
    std::string a = "fresh-a" + std::to_string(round), b = "fresh-b" + std::to_string(round);
    qb::Conn ca = qbr::named_user(d, a);
    qb::Conn cb = qbr::named_user(d, b);
    std::string text = "still relaying " + std::to_string(round);
    if (!ca.send(qb::user_frame(a, b, text))) return ::testing::AssertionFailure() << "send failed";
    std::string got = qbr::next_frame(cb);
    if (got != qb::delivery_frame(text))
        return ::testing::AssertionFailure() << "fresh user got '" << got << "'";
    return ::testing::AssertionSuccess();
}

}  // namespace qbh
