// main_guard.cpp: what keeps one peer from taking the daemon from everybody
// else: limits on connections in total and per address (an IPv6 peer counts
// by its network of ipv6prefix bits), a reserve of
// descriptors that only the server port may use, so that an administrator
// can always log in, and the lock-out of an address that guesses passwords.
#include <arpa/inet.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "process.h"
#include "banlist.h"
#include "netaddr.h"
#include "stats.h"

std::atomic<long> guard_clock_skew_ms{0};

namespace {

/** Descriptors the daemon needs besides its connections: standard streams,
 *  the two listening sockets, the wake pipe, the log, the pid file, the ban
 *  list and the log file that each LOG query opens for its reading. */
constexpr long BASE_DESCRIPTORS = 64;
/** Connections that only the server port may use beyond every limit that
 *  users meet, so that an administrator gets in to a saturated daemon. */
constexpr long SERVER_PORT_RESERVE = 16;
/** Under a descriptor limit this many times BASE_DESCRIPTORS (and
 *  SERVER_PORT_RESERVE) the reserves shrink in proportion, so that a daemon
 *  given very few descriptors still serves what they allow. */
constexpr long BASE_SHARE = 16;
constexpr long SERVER_RESERVE_SHARE = 64;

long base_descriptors(long limit) { return std::min(BASE_DESCRIPTORS, limit / BASE_SHARE); }

long server_reserve(long limit) {
    return std::min(SERVER_PORT_RESERVE, limit / SERVER_RESERVE_SHARE);
}
/** The window in which refused LOGINs of an address are counted, in ms;
 *  more than lockoutrefusals in it lock the address out for lockoutseconds. */
constexpr long LOGIN_WINDOW_MS = 60 * 1000;
/** Addresses with refused LOGINs remembered at once: more than any real
 *  set of administrators. When a further address comes, the one whose last
 *  LOGIN is oldest is forgotten, so that nobody is refused for want of room
 *  and guessing from many addresses still gets no more tries per address. */
constexpr size_t LOGIN_ADDRESSES_MAX = 65536;

/** Counts of connections, per port, in the order of the port kinds
 *  (PORT_USER, PORT_SERVER; a TLS or web port counts as its kind's). */
struct port_counts {
    long held[PORT_SERVER + 1] = {};
};

/** The connections of one address, and the group (its IPv6 network) they
 *  are counted in: fixed while the address has any, so that every release
 *  finds the count its admission made, whatever ipv6prefix became meanwhile. */
struct address_count {
    port_counts n;
    ban_addr group;
};

/** The index of held for a user (1) or server (0) connection. */
int held_index(int user) { return user ? PORT_USER : PORT_SERVER; }

/** Addresses of the lock-out table by a time in ms: by their last LOGIN,
 *  or by the end of their lock-out. Ordered, so that what is due is always
 *  at the front and is found without a walk over the table; times come in
 *  rising order, so an insertion at the end costs amortised constant time. */
using login_queue = std::multimap<long, ban_addr>;

/** LOGINs of one address. */
struct login_state {
    std::deque<long> attempts;  // times (ms) of refused or pending LOGINs in the window
    long locked_until = 0;      // end of its lock-out (ms), 0 when not locked
    // Its place in by_activity (the time of its last LOGIN), end() once a
    // locked address's last LOGIN left the window; its place in by_unlock
    // while it is locked.
    login_queue::iterator active;
    login_queue::iterator unlock;
};

std::mutex guard_mutex;  // guards everything below
// Keyed by address of either family; an IPv4 peer of an IPv6 socket counts
// as its IPv4 address. per_group holds the sums by group, which
// maxperaddress limits; logins is keyed by group too.
std::unordered_map<ban_addr, address_count, netaddr_key_hash, netaddr_key_equal> per_address;
std::unordered_map<ban_addr, port_counts, netaddr_key_hash, netaddr_key_equal> per_group;
using login_table = std::unordered_map<ban_addr, login_state, netaddr_key_hash, netaddr_key_equal>;
login_table logins;
login_queue by_activity;              // every address of logins, by the time of its last LOGIN
login_queue by_unlock;                // the locked addresses of logins, by the end of the lock-out
std::string exempt_text;              // the lockoutexempt that exempt_list was read from
std::vector<net_prefix> exempt_list;  // its addresses and prefixes
long held_connections = 0;            // admitted and not yet released
unsigned long refused_total = 0;      // connections refused by a limit

long now_ms() { return static_cast<long>(monotonic_ms()) + guard_clock_skew_ms; }

/** A peer's address, the key of per_address. */
ban_addr address_of(const struct sockaddr_storage *peer) {
    return netaddr_key(reinterpret_cast<const struct sockaddr *>(peer));
}

/** A peer's group: its address, or its IPv6 network of ipv6prefix bits. */
ban_addr key_of(const struct sockaddr_storage *peer) {
    return netaddr_group_key(reinterpret_cast<const struct sockaddr *>(peer), OPT_IPV6PREFIX);
}

std::string group_text(const ban_addr &group) { return netaddr_group_text(group, OPT_IPV6PREFIX); }

/** Whether the lock-out passes the peer by: lockoutrefusals 0, or an
 *  address of lockoutexempt (read again when a restart changed it); under
 *  guard_mutex. */
bool never_locked(const struct sockaddr_storage *peer) {
    if (OPT_LOCKOUTREFUSALS <= 0) return true;
    if (exempt_text != OPT_LOCKOUTEXEMPT) {
        exempt_text = OPT_LOCKOUTEXEMPT;
        std::string bad;  // the check of the configuration refused it already
        netaddr_parse_list(exempt_text.c_str(), &exempt_list, &bad);
    }
    return netaddr_in_list(address_of(peer), exempt_list);
}

/** The soft descriptor limit now; read at every admission, so a limit
 *  changed while the daemon runs counts at once. */
long descriptor_limit() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return LONG_MAX / 4;
    return static_cast<long>(rl.rlim_cur);
}

/** Forgets attempts older than the window; under guard_mutex. */
void prune(login_state &s, long now) {
    while (!s.attempts.empty() && now - s.attempts.front() >= LOGIN_WINDOW_MS)
        s.attempts.pop_front();
}

/** Forgets one address of the table and its places in the queues; under
 *  guard_mutex. */
void forget_login(login_table::iterator it) {
    login_state &s = it->second;
    if (s.active != by_activity.end()) by_activity.erase(s.active);
    if (s.locked_until) by_unlock.erase(s.unlock);
    logins.erase(it);
}

/** Ends the lock-outs that are over and forgets quiet addresses, with one
 *  line for each end; under guard_mutex, the lines go to *lines. Only what
 *  is due is visited, each once: amortised constant time per LOGIN. */
void expire(long now, std::vector<std::string> *lines) {
    while (!by_unlock.empty() && by_unlock.begin()->first <= now) {
        auto it = logins.find(by_unlock.begin()->second);
        lines->push_back("INFO: Server port connections from " + group_text(it->first) +
                         " are accepted again");
        forget_login(it);
    }
    while (!by_activity.empty() && now - by_activity.begin()->first >= LOGIN_WINDOW_MS) {
        auto it = logins.find(by_activity.begin()->second);
        if (it->second.locked_until) {
            // Still locked: by_unlock forgets it when the lock-out ends.
            by_activity.erase(it->second.active);
            it->second.active = by_activity.end();
        } else {
            forget_login(it);
        }
    }
}

/** Makes room for one more address when the table is full: forgets the
 *  address whose last LOGIN is oldest, or, when every address left is a
 *  lock-out past its window, the one whose lock-out ends first; under
 *  guard_mutex. */
void make_room() {
    if (logins.size() < LOGIN_ADDRESSES_MAX) return;
    const login_queue &from = by_activity.empty() ? by_unlock : by_activity;
    if (!from.empty()) forget_login(logins.find(from.begin()->second));
}

/** The entry of addr with one more LOGIN at now, made when addr had none;
 *  under guard_mutex. */
login_state &touch_login(const ban_addr &addr, long now) {
    auto it = logins.find(addr);
    if (it == logins.end()) {
        make_room();
        it = logins.emplace(addr, login_state{}).first;
        it->second.active = by_activity.end();
    }
    login_state &s = it->second;
    if (s.active != by_activity.end()) by_activity.erase(s.active);
    s.active = by_activity.emplace_hint(by_activity.end(), now, addr);
    s.attempts.push_back(now);
    return s;
}

void write_lines(const std::vector<std::string> &lines) {
    for (const std::string &l : lines) print2log("%s", l.c_str());
}

}  // namespace

long guard_max_connections() {
    long limit = descriptor_limit();
    long usable = limit - base_descriptors(limit);
    long by_descriptors = usable / GUARD_CONNECTION_DESCRIPTORS - server_reserve(limit);
    if (by_descriptors < 0) by_descriptors = 0;
    if (OPT_MAXCONNECTIONS > 0 && OPT_MAXCONNECTIONS < by_descriptors) return OPT_MAXCONNECTIONS;
    return by_descriptors;
}

int guard_admit(const struct sockaddr_storage *peer, int user, int lock_at_login) {
    std::string why;
    int counter = STATS_REFUSED_MAXCONNECTIONS;  // the refusal's counter, with why
    std::vector<std::string> lines;
    unsigned long refused = 0;
    {
        std::lock_guard<std::mutex> lock(guard_mutex);
        long now = now_ms();
        ban_addr exact = address_of(peer);
        auto known = per_address.find(exact);
        ban_addr addr = known == per_address.end() ? key_of(peer) : known->second.group;
        long maxconn = guard_max_connections();
        long limit = descriptor_limit();
        long reserve = server_reserve(limit);
        // Descriptors for one more connection, less those only the server
        // port may use when this one is a user.
        long room = limit - base_descriptors(limit) -
                    (held_connections + 1 + (user ? reserve : 0)) * GUARD_CONNECTION_DESCRIPTORS;
        auto found = per_group.find(addr);
        long from_here = found == per_group.end() ? 0 : found->second.held[held_index(user)];
        if (!user) expire(now, &lines);
        if (!user && !lock_at_login && !never_locked(peer)) {
            auto l = logins.find(addr);
            if (l != logins.end() && l->second.locked_until) {
                why = "locked out after invalid passwords";
                counter = STATS_REFUSED_LOCKED_OUT;
            }
        }
        if (!why.empty()) {
        } else if (room < 0) {
            why = user ? "no descriptors left beyond the server port's reserve"
                       : "no descriptors left";
            counter = STATS_REFUSED_DESCRIPTORS;
        } else if (held_connections >= maxconn + (user ? 0 : reserve)) {
            why = std::to_string(held_connections) + " connections (maxconnections " +
                  std::to_string(maxconn) + ")";
            counter = STATS_REFUSED_MAXCONNECTIONS;
        } else if (OPT_MAXPERADDRESS > 0 && from_here >= OPT_MAXPERADDRESS) {
            bool network = addr.family == AF_INET6 && OPT_IPV6PREFIX < 128;
            why = std::to_string(from_here) +
                  (network ? " connections from network " + group_text(addr) + " (maxperaddress " +
                                 std::to_string(OPT_MAXPERADDRESS) + ", ipv6prefix " +
                                 std::to_string(OPT_IPV6PREFIX) + ")"
                           : " connections from this address (maxperaddress " +
                                 std::to_string(OPT_MAXPERADDRESS) + ")");
            counter = STATS_REFUSED_MAXPERADDRESS;
        }
        if (why.empty()) {
            address_count &c = per_address[exact];
            c.group = addr;
            c.n.held[held_index(user)]++;
            per_group[addr].held[held_index(user)]++;
            held_connections++;
        } else {
            refused = ++refused_total;
        }
    }
    write_lines(lines);
    if (why.empty()) return 1;
    stats_add(counter);
    log_limited("connection refused", peer,
                "WARN: Connection (%i) from %s refused: %s (%lu refused so far)", user,
                netaddr_peer_text(reinterpret_cast<const struct sockaddr *>(peer)).c_str(),
                why.c_str(), refused);
    return 0;
}

void guard_release(const struct sockaddr_storage *peer, int user) {
    std::lock_guard<std::mutex> lock(guard_mutex);
    auto it = per_address.find(address_of(peer));
    if (it != per_address.end()) {
        auto take = [user](port_counts &c) {
            long &n = c.held[held_index(user)];
            if (n > 0) n--;
            return c.held[PORT_USER] == 0 && c.held[PORT_SERVER] == 0;
        };
        auto g = per_group.find(it->second.group);
        if (g != per_group.end() && take(g->second)) per_group.erase(g);
        if (take(it->second.n)) per_address.erase(it);
    }
    if (held_connections > 0) held_connections--;
}

int guard_login_begin(const struct sockaddr_storage *peer, int verified) {
    std::vector<std::string> lines;
    int ok;
    {
        std::lock_guard<std::mutex> lock(guard_mutex);
        long now = now_ms();
        expire(now, &lines);
        ban_addr addr = key_of(peer);
        auto it = logins.find(addr);
        ok = 1;
        if (verified || never_locked(peer)) {
            // Neither counted nor refused.
        } else if (it != logins.end()) {
            login_state &s = it->second;
            prune(s, now);
            // Counted before the password is compared, so that LOGINs sent on
            // many connections at once still get no more tries than one
            // connection at a time.
            ok = !s.locked_until && s.attempts.size() <= static_cast<size_t>(OPT_LOCKOUTREFUSALS);
            if (ok) touch_login(addr, now);
        } else {
            touch_login(addr, now);
        }
    }
    write_lines(lines);
    return ok;
}

void guard_login_end(const struct sockaddr_storage *peer, int accepted, int verified) {
    std::string line;
    {
        std::lock_guard<std::mutex> lock(guard_mutex);
        if (verified || never_locked(peer)) return;  // guard_login_begin counted nothing
        auto it = logins.find(key_of(peer));
        if (it == logins.end() || it->second.attempts.empty()) return;
        login_state &s = it->second;
        if (accepted) {
            // Not a refusal: the newest pending attempt is taken back.
            s.attempts.pop_back();
            return;
        }
        if (!s.locked_until && s.attempts.size() > static_cast<size_t>(OPT_LOCKOUTREFUSALS)) {
            s.locked_until = now_ms() + OPT_LOCKOUTSECONDS * MS_PER_SECOND;
            s.unlock = by_unlock.emplace_hint(by_unlock.end(), s.locked_until, it->first);
            line = "WARN: More than " + std::to_string(OPT_LOCKOUTREFUSALS) +
                   " invalid passwords from " + group_text(it->first) + " in " +
                   std::to_string(LOGIN_WINDOW_MS / MS_PER_SECOND) +
                   " s: its server port connections are refused for " +
                   std::to_string(OPT_LOCKOUTSECONDS) + " s";
        }
    }
    if (!line.empty()) print2log("%s", line.c_str());
}

long guard_next_unlock_ms() {
    std::vector<std::string> lines;
    long next = -1;
    {
        std::lock_guard<std::mutex> lock(guard_mutex);
        long now = now_ms();
        expire(now, &lines);
        // What expire left in by_unlock ends later than now.
        if (!by_unlock.empty()) next = by_unlock.begin()->first - now;
    }
    write_lines(lines);
    return next;
}
