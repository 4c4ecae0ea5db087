// banlist.cpp: the ban list. The file is read and parsed once into a set of
// addresses, which admission looks peers up in without touching the disk. A
// watcher thread looks at the file at most once a second and loads it again
// when it has changed; BANADD and BANDEL write the new file and put the set
// made from it in force at once. Everything that reads the file goes through
// one reader, which creates a missing file (never emptying one), and every
// failure goes through one policy: the last list read stays in force, and an
// ERROR line is written at most once a minute. The daemon never stops for
// its ban list while it runs.
//
// Locks: `current_mutex` guards only the pointer to the set in force, and
// admission holds it for one lookup. `edit_mutex` orders loads and edits and
// is held while the file is read, parsed, written and synced; admission never
// takes it, so an admission never waits on the disk.
#include "banlist.h"
#include "netaddr.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>

#include "quelbyserv.h"

namespace {

// ---------------------------------------------------------------------------
// Named limits.

/** How often the watcher looks at the file, in milliseconds: a change made
 *  outside the daemon is in force within this time. */
constexpr int BAN_WATCH_MS = 1000;
/** Least time between two ERROR lines about an unusable list, in seconds. */
constexpr int BAN_ERROR_EVERY_S = 60;
/** Bytes of a received text shown in a log line; the rest is counted. */
constexpr size_t BAN_LOG_TEXT_MAX = 64;
/** Block in which the file is read, in bytes. */
constexpr size_t BAN_READ_BLOCK = 65536;
/** Mode of a ban list file that the daemon creates (before the umask). */
constexpr mode_t BAN_FILE_MODE = 0644;
/** The bits of a file's mode that a rewritten file keeps: the permissions,
 *  set-id and sticky bits. */
constexpr mode_t BAN_MODE_BITS = 07777;

// ---------------------------------------------------------------------------
// Hashing.

/** Multiplier of Fibonacci hashing: spreads near addresses (a block of a
 *  network) over the whole table. The list is the administrator's, so its
 *  keys are not chosen to collide. */
constexpr uint64_t HASH_MUL = 0x9e3779b97f4a7c15ull;

size_t slot_of(uint64_t h, size_t slots) {
    // slots is a power of two of at least 2; take the hash's top bits.
    int bits = std::countr_zero(slots);
    return static_cast<size_t>((h * HASH_MUL) >> (64 - bits));
}

uint64_t hash6(const std::array<uint8_t, 16> &k) {
    uint64_t hi, lo;
    memcpy(&hi, k.data(), 8);
    memcpy(&lo, k.data() + 8, 8);
    return hi ^ (lo * HASH_MUL + 0x632be59bd9b4e019ull);
}

uint32_t key4(const ban_addr &a) {
    uint32_t n;
    memcpy(&n, a.bytes.data(), 4);
    return ntohl(n);
}

/** Smallest power of two of at least 2 that holds n keys at most half full. */
size_t slots_for(size_t n) {
    size_t s = 2;
    while (s / 2 < n + 1) s *= 2;
    return s;
}

template <typename Table, typename Key, typename Hash>
bool table_insert(Table *t, const Key &k, Hash hash) {
    size_t mask = t->slots.size() - 1;
    for (size_t i = slot_of(hash(k), t->slots.size());; i = (i + 1) & mask) {
        if (t->slots[i] == Key{}) {
            t->slots[i] = k;
            return true;
        }
        if (t->slots[i] == k) return false;
    }
}

template <typename Table, typename Key, typename Hash>
bool table_find(const Table *t, const Key &k, Hash hash) {
    if (t->slots.empty()) return false;
    size_t mask = t->slots.size() - 1;
    for (size_t i = slot_of(hash(k), t->slots.size());; i = (i + 1) & mask) {
        if (t->slots[i] == k) return true;
        if (t->slots[i] == Key{}) return false;
    }
}

/** Grows a table to hold `want` keys at most half full, keeping its keys. */
template <typename Table, typename Hash>
void table_grow(Table *t, size_t want, Hash hash) {
    size_t need = slots_for(want);
    if (t->slots.size() >= need) return;
    auto old = std::move(t->slots);
    t->slots.assign(need, {});
    for (const auto &k : old)
        if (k != std::decay_t<decltype(k)>{}) table_insert(t, k, hash);
}

auto hash4 = [](uint32_t k) { return static_cast<uint64_t>(k); };

}  // namespace

// ---------------------------------------------------------------------------
// Addresses and the set.

int ban_addr_from_sockaddr(const struct sockaddr *sa, ban_addr *out) {
    // One rule for IPv4-mapped peers, shared with the log and the limits.
    ban_addr a = netaddr_key(sa);
    if (a.family == 0) return 0;
    *out = a;
    return 1;
}

std::string ban_addr_text(const ban_addr &a) {
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(a.family, a.bytes.data(), text, sizeof text)) return "?";
    return text;
}

void banset_reserve(banset *set, size_t n) { table_grow(&set->v4, set->v4.count + n, hash4); }

int banset_add(banset *set, const ban_addr &a) {
    if (a.family == AF_INET) {
        uint32_t k = key4(a);
        if (k == 0) {
            if (set->v4.has_zero) return 0;
            set->v4.has_zero = true;
            set->v4.count++;
            return 1;
        }
        table_grow(&set->v4, set->v4.count + 1, hash4);
        if (!table_insert(&set->v4, k, hash4)) return 0;
        set->v4.count++;
        return 1;
    }
    table_grow(&set->v6, set->v6.count + 1, hash6);
    if (!table_insert(&set->v6, a.bytes, hash6)) return 0;
    set->v6.count++;
    return 1;
}

int banset_add_prefix(banset *set, const ban_addr &a, int bits) {
    if (bits >= netaddr_family_bits(a.family)) return banset_add(set, a);
    auto at = std::find_if(set->prefixes.begin(), set->prefixes.end(), [&](const ban_nets &n) {
        return n.family == a.family && n.bits == bits;
    });
    if (at == set->prefixes.end()) {
        set->prefixes.push_back(ban_nets{a.family, bits, {}});
        at = set->prefixes.end() - 1;
    }
    if (!at->nets.insert(netaddr_mask(a, bits)).second) return 0;
    set->prefix_count++;
    return 1;
}

int banset_has(const banset *set, const ban_addr &a) {
    bool held;
    if (a.family == AF_INET) {
        uint32_t k = key4(a);
        held = k == 0 ? set->v4.has_zero : table_find(&set->v4, k, hash4);
    } else {
        held = table_find(&set->v6, a.bytes, hash6);
    }
    // One look for each length of prefix the list holds.
    for (const ban_nets &n : set->prefixes) {
        if (held) break;
        held = n.family == a.family && n.nets.count(netaddr_mask(a, n.bits)) > 0;
    }
    return held;
}

size_t banset_size(const banset *set) { return set->v4.count + set->v6.count + set->prefix_count; }

void ban_parse_text(const char *text, size_t len, ban_parsed *out) {
    size_t lines = 0;
    for (size_t i = 0; i < len; i++) lines += text[i] == '\n';
    banset_reserve(&out->set, lines + 1);
    size_t at = 0, number = 0;
    while (at < len) {
        const char *lf = static_cast<const char *>(memchr(text + at, '\n', len - at));
        size_t end = lf ? static_cast<size_t>(lf - text) : len;
        number++;
        ban_addr a;
        int bits;
        switch (ban_parse_line(text + at, end - at, &a, &bits)) {
            case BAN_LINE_BLANK: break;
            case BAN_LINE_ADDRESS:
                out->lines++;
                banset_add_prefix(&out->set, a, bits);
                break;
            case BAN_LINE_OTHER: {
                out->lines++;
                if (out->others++ == 0) {
                    out->first_other = number;
                    out->first_other_text.assign(text + at, end - at);
                }
                uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a over the line
                for (size_t i = at; i < end; i++)
                    h = (h ^ static_cast<unsigned char>(text[i])) * 0x100000001b3ull;
                out->others_print = out->others_print * HASH_MUL + h;
                break;
            }
        }
        at = end + 1;
    }
}

// ---------------------------------------------------------------------------
// The module's state.

namespace {

/** What identifies one state of the file: a change of any of these, made by
 *  an editor in place or by a new file renamed over it, is a change. */
struct file_identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    struct timespec mtime {};
};

file_identity identity_of(const struct stat &st) {
    file_identity id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
    return id;
}

bool same_identity(const file_identity &a, const file_identity &b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
           a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

/** The list in force: never changed once published. */
struct ban_loaded {
    ban_parsed parsed;
};

std::mutex current_mutex;                   // guards current only
std::shared_ptr<const ban_loaded> current;  // null while no list was read

std::mutex edit_mutex;          // orders loads and edits; guards what follows
file_identity loaded_id;        // the file state that `current` was read from
bool last_load_failed = false;  // the watcher then tries again every time
size_t warned_others = 0;       // what the last warning about other lines named
uint64_t warned_print = 0;
std::chrono::steady_clock::time_point last_error{};
bool any_error = false;  // an ERROR line was written in this cycle
int errors_held = 0;     // failures not logged since the last ERROR line

// The watcher thread and its stop request.
std::mutex watch_mutex;
std::condition_variable watch_cond;
bool watch_stop = false;
pthread_t watcher;
bool watcher_running = false;  // main thread only

/** Addresses in force, for the failure lines. */
size_t addresses_in_force() {
    std::lock_guard<std::mutex> lock(current_mutex);
    return current ? banset_size(&current->parsed.set) : 0;
}

/** A received text for a log line: escaped, and cut with its length noted. */
std::string shown(const char *text, size_t len) {
    if (len <= BAN_LOG_TEXT_MAX) return log_escape(text, len);
    return log_escape(text, BAN_LOG_TEXT_MAX) + "... (" + std::to_string(len) + " bytes)";
}

/** The one failure policy: the last list read stays in force, and one ERROR
 *  line a minute at most says why it could not be replaced, with a count
 *  of the failures held back since the last line. `info`, when set, is a
 *  line that belongs before the ERROR line and shares its limit. Called
 *  with edit_mutex held. */
void ban_unusable(const char *what, int err, const char *info = nullptr) {
    auto now = std::chrono::steady_clock::now();
    if (any_error && now - last_error < std::chrono::seconds(BAN_ERROR_EVERY_S)) {
        errors_held++;
        return;
    }
    if (info) print2log("INFO: %s", info);
    std::string held;
    if (errors_held > 0)
        held = " (" + std::to_string(errors_held) + " more since the last such line)";
    print2log(
        "ERROR: cannot %s %s: %s; admissions go on with the last ban list read "
        "(%s)%s",
        what, OPT_BANLIST, errtext(err).c_str(),
        count_of(addresses_in_force(), "address", "addresses").c_str(), held.c_str());
    any_error = true;
    last_error = now;
    errors_held = 0;
}

/** Closes a descriptor when its scope ends unless released. */
struct unique_fd {
    int fd = -1;
    ~unique_fd() {
        if (fd != -1) close(fd);
    }
};

/** The one reader of the file: its whole text and its state. A missing file
 *  is created empty, and an existing one is never emptied. Returns 1, or 0
 *  after the failure policy. Called with edit_mutex held. */
int ban_read_file(std::string *text, struct stat *st) {
    unique_fd f;
    f.fd = open(OPT_BANLIST, O_RDONLY | O_CLOEXEC);
    if (f.fd == -1 && errno == ENOENT) {
        std::string info =
            std::string("banlist ") + OPT_BANLIST + " doesn't exists, trying to create new file";
        f.fd = open(OPT_BANLIST, O_RDONLY | O_CREAT | O_CLOEXEC, BAN_FILE_MODE);
        if (f.fd == -1) {
            ban_unusable("create", errno, info.c_str());
            return 0;
        }
        print2log("INFO: %s", info.c_str());
    }
    if (f.fd == -1) {
        ban_unusable("open", errno);
        return 0;
    }
    if (fstat(f.fd, st) != 0) {
        ban_unusable("read", errno);
        return 0;
    }
    if (!S_ISREG(st->st_mode)) {
        ban_unusable("read", S_ISDIR(st->st_mode) ? EISDIR : EINVAL);
        return 0;
    }
    text->clear();
    text->reserve(static_cast<size_t>(st->st_size));
    char block[BAN_READ_BLOCK];
    for (;;) {
        ssize_t n = read(f.fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ban_unusable("read", errno);
            return 0;
        }
        if (n == 0) break;
        text->append(block, static_cast<size_t>(n));
    }
    // What was read is what counts: a file that grew meanwhile is read
    // again at the next look, since its size differs.
    st->st_size = static_cast<off_t>(text->size());
    return 1;
}

/** Writes all n bytes of data to fd; 1 on success. */
int write_all(int fd, const char *data, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return 1;
}

/** Replaces the file by text: a new file in the same directory, synced and
 *  renamed over the old one, so that a crash, a full disk or a reader at the
 *  same moment sees the old list or the new one, never a part. The new file
 *  keeps the old one's mode. Returns 1 and the new file's state, or 0 after
 *  the failure policy with the old file unchanged. Called with edit_mutex
 *  held, never with current_mutex. */
int ban_write_file(const std::string &text, mode_t mode, struct stat *st) {
    std::string tmpname = std::string(OPT_BANLIST) + ".XXXXXX";
    unique_fd tmp;
    tmp.fd = mkostemp(tmpname.data(), O_CLOEXEC);
    if (tmp.fd == -1) {
        ban_unusable("rewrite", errno);
        return 0;
    }
    int ok = fchmod(tmp.fd, mode) == 0 && write_all(tmp.fd, text.data(), text.size()) &&
             fsync(tmp.fd) == 0 && fstat(tmp.fd, st) == 0;
    int err = errno;
    if (ok) {
        int fd = tmp.fd;
        tmp.fd = -1;
        ok = close(fd) == 0;
        err = errno;
    }
    if (ok) {
        ok = rename(tmpname.c_str(), OPT_BANLIST) == 0;
        err = errno;
    }
    if (!ok) {
        unlink(tmpname.c_str());
        ban_unusable("rewrite", err);
        return 0;
    }
    // The rename itself lasts once the directory is synced.
    std::string dir = OPT_BANLIST;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    unique_fd d;
    d.fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d.fd != -1) fsync(d.fd);
    return 1;
}

/** Puts a parsed list in force, read from the file state st. The old list is
 *  released after the pointer lock is let go. Called with edit_mutex held. */
void ban_publish(ban_parsed &&parsed, const struct stat &st) {
    if (parsed.others > 0 &&
        (parsed.others != warned_others || parsed.others_print != warned_print)) {
        const std::string text =
            shown(parsed.first_other_text.data(), parsed.first_other_text.size());
        if (parsed.others == 1)
            print2log(
                "WARN: 1 line of ban list %s is not an address and bans nothing; it is "
                "line %zu: '%s'",
                OPT_BANLIST, parsed.first_other, text.c_str());
        else
            print2log(
                "WARN: %zu lines of ban list %s are not addresses and ban nothing; "
                "the first is line %zu: '%s'",
                parsed.others, OPT_BANLIST, parsed.first_other, text.c_str());
    }
    warned_others = parsed.others;
    warned_print = parsed.others_print;
    auto fresh = std::make_shared<ban_loaded>();
    fresh->parsed = std::move(parsed);
    std::shared_ptr<const ban_loaded> old;
    {
        std::lock_guard<std::mutex> lock(current_mutex);
        old = std::move(current);
        current = fresh;
    }
    loaded_id = identity_of(st);
    last_load_failed = false;
}

/** Reads, parses and puts in force the file as it stands; on failure the
 *  list in force stays. Called with edit_mutex held. */
void ban_load() {
    std::string text;
    struct stat st;
    if (!ban_read_file(&text, &st)) {
        last_load_failed = true;
        return;
    }
    ban_parsed parsed;
    ban_parse_text(text.data(), text.size(), &parsed);
    size_t addresses = banset_size(&parsed.set);
    ban_publish(std::move(parsed), st);
    print2log("INFO: Ban list %s loaded: %s", OPT_BANLIST,
              count_of(addresses, "address", "addresses").c_str());
}

/** The watcher: looks at the file once a second and loads it again when it
 *  is another file or has changed, or when the last load failed. */
void *ban_watch(void *) {
    std::unique_lock<std::mutex> lock(watch_mutex);
    for (;;) {
        watch_cond.wait_for(lock, std::chrono::milliseconds(BAN_WATCH_MS),
                            [] { return watch_stop; });
        if (watch_stop) return nullptr;
        lock.unlock();
        struct stat st;
        bool seen = stat(OPT_BANLIST, &st) == 0;
        {
            std::lock_guard<std::mutex> edit(edit_mutex);
            if (!seen || last_load_failed || !same_identity(identity_of(st), loaded_id)) ban_load();
        }
        lock.lock();
    }
}

/** The payload's text: up to its first NUL. */
size_t payload_text_len(const unsigned char *payload, size_t len) {
    const void *nul = memchr(payload, 0, len);
    return nul ? static_cast<size_t>(static_cast<const unsigned char *>(nul) - payload) : len;
}

/** Calls f(text, len) for each line of a text (without its line feed). */
template <typename F>
void for_each_line(const char *text, size_t len, F f) {
    size_t at = 0;
    while (at < len) {
        const char *lf = static_cast<const char *>(memchr(text + at, '\n', len - at));
        size_t end = lf ? static_cast<size_t>(lf - text) : len;
        f(text + at, end - at, lf != nullptr);
        at = end + 1;
    }
}

/** A line without the blanks, tabs and carriage returns around it. */
std::string trim(const char *line, size_t len) {
    auto trimmed = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    size_t b = 0, e = len;
    while (b < e && trimmed(line[b])) b++;
    while (e > b && trimmed(line[e - 1])) e--;
    return std::string(line + b, e - b);
}

/** One entry of a BANADD or BANDEL payload. */
struct ban_entry {
    ban_line_kind kind;
    ban_addr addr;     // for an address or a prefix
    int bits = 0;      // the prefix's length (the family's for an address)
    std::string text;  // the canonical address, or the trimmed other text
    size_t count = 0;  // BANADD: 1 when added; BANDEL: lines removed
};

std::vector<ban_entry> payload_entries(const unsigned char *payload, size_t len) {
    std::vector<ban_entry> out;
    const char *text = reinterpret_cast<const char *>(payload);
    for_each_line(text, payload_text_len(payload, len), [&](const char *l, size_t n, bool) {
        ban_entry e;
        e.kind = ban_parse_line(l, n, &e.addr, &e.bits);
        if (e.kind == BAN_LINE_BLANK) return;
        e.text = e.kind == BAN_LINE_ADDRESS ? ban_entry_text(e.addr, e.bits) : trim(l, n);
        out.push_back(std::move(e));
    });
    return out;
}

/** One edit of the file: the payload's entries, applied under edit_mutex
 *  to the file as it stands. edit(entries, text) changes text in place and
 *  returns whether it did; the changed text is then written in place of the
 *  file and put in force. report(entry, shown text) writes each entry's
 *  line, unless the new file could not be written (the failure policy has
 *  spoken for it then). */
template <typename Edit, typename Report>
void ban_edit(const unsigned char *payload, size_t len, Edit edit, Report report) {
    std::vector<ban_entry> entries = payload_entries(payload, len);
    if (entries.empty()) return;
    std::lock_guard<std::mutex> lock(edit_mutex);
    std::string text;
    struct stat st;
    if (!ban_read_file(&text, &st)) return;
    if (edit(entries, text)) {
        struct stat nst;
        if (!ban_write_file(text, st.st_mode & BAN_MODE_BITS, &nst)) return;
        ban_parsed now;
        ban_parse_text(text.data(), text.size(), &now);
        ban_publish(std::move(now), nst);
    }
    for (const ban_entry &e : entries) report(e, shown(e.text.data(), e.text.size()));
}

}  // namespace

// ---------------------------------------------------------------------------
// The module's operations.

int banlist_start() {
    if (OPT_BANLIST[0] == '\0') return 1;
    {
        std::lock_guard<std::mutex> lock(edit_mutex);
        loaded_id = file_identity{};
        warned_others = 0;
        warned_print = 0;
        any_error = false;
        errors_held = 0;
        ban_load();
    }
    watch_stop = false;
    int r = pthread_create(&watcher, nullptr, ban_watch, nullptr);
    watcher_running = r == 0;
    // Without it the list read now stays, and BANADD and BANDEL still work.
    if (!watcher_running)
        print2log(
            "ERROR: Can't create the ban list watcher: %s; changes made to %s outside the "
            "daemon are not seen until the next start",
            errtext(r).c_str(), OPT_BANLIST);
    std::lock_guard<std::mutex> lock(edit_mutex);
    return !last_load_failed;
}

void banlist_stop() {
    if (watcher_running) {
        {
            std::lock_guard<std::mutex> lock(watch_mutex);
            watch_stop = true;
        }
        watch_cond.notify_all();
        pthread_join(watcher, nullptr);
        watcher_running = false;
    }
    std::shared_ptr<const ban_loaded> old;
    std::lock_guard<std::mutex> lock(current_mutex);
    old = std::move(current);
}

int banlist_listed(const struct sockaddr *addr) {
    ban_addr a;
    if (!ban_addr_from_sockaddr(addr, &a)) return 0;
    std::lock_guard<std::mutex> lock(current_mutex);
    return current && banset_has(&current->parsed.set, a);
}

int banlist_read_text(std::string *text) {
    std::lock_guard<std::mutex> lock(edit_mutex);
    struct stat st;
    return ban_read_file(text, &st);
}

void banlist_add(const unsigned char *payload, size_t len) {
    auto edit = [](std::vector<ban_entry> &entries, std::string &text) {
        ban_parsed parsed;
        ban_parse_text(text.data(), text.size(), &parsed);
        // Lines that are not addresses are compared as trimmed text.
        std::vector<std::string> others;
        if (parsed.others > 0) {
            for_each_line(text.data(), text.size(), [&](const char *l, size_t n, bool) {
                ban_addr a;
                int bits;
                if (ban_parse_line(l, n, &a, &bits) == BAN_LINE_OTHER) others.push_back(trim(l, n));
            });
        }
        std::string added;
        for (ban_entry &e : entries) {
            bool fresh;
            if (e.kind == BAN_LINE_ADDRESS) {
                fresh = banset_add_prefix(&parsed.set, e.addr, e.bits) == 1;
            } else {
                fresh = true;
                for (const std::string &o : others) fresh = fresh && o != e.text;
                if (fresh) others.push_back(e.text);
            }
            // Every entry stands on a line of its own, so it can never run
            // into the line before it or the one after it.
            if (fresh) added += e.text + "\n";
            e.count = fresh;
        }
        if (added.empty()) return false;
        if (!text.empty() && text.back() != '\n') text += '\n';
        text += added;
        return true;
    };
    ban_edit(payload, len, edit, [](const ban_entry &e, const std::string &t) {
        if (e.count == 0)
            print2log("INFO: BANADD %s: already in ban list %s, nothing changed", t.c_str(),
                      OPT_BANLIST);
        else if (e.kind == BAN_LINE_ADDRESS)
            print2log("INFO: BANADD %s: added to ban list %s", t.c_str(), OPT_BANLIST);
        else
            print2log("WARN: BANADD '%s': not an address; added to ban list %s, bans nothing",
                      t.c_str(), OPT_BANLIST);
    });
}

void banlist_del(const unsigned char *payload, size_t len) {
    auto edit = [](std::vector<ban_entry> &entries, std::string &text) {
        // Every line that holds an entry goes, line end and all; every other
        // byte of the file stays as it is.
        std::string kept;
        kept.reserve(text.size());
        size_t removed = 0;
        for_each_line(text.data(), text.size(), [&](const char *l, size_t n, bool lf) {
            ban_addr a;
            int bits = 0;
            ban_line_kind kind = ban_parse_line(l, n, &a, &bits);
            ban_entry *hit = nullptr;
            if (kind != BAN_LINE_BLANK) {
                std::string other = kind == BAN_LINE_OTHER ? trim(l, n) : std::string();
                for (ban_entry &e : entries) {
                    bool same =
                        e.kind == kind &&
                        (kind == BAN_LINE_ADDRESS ? e.addr.family == a.family &&
                                                        e.addr.bytes == a.bytes && e.bits == bits
                                                  : e.text == other);
                    if (same) {
                        hit = &e;
                        break;
                    }
                }
            }
            if (hit) {
                hit->count++;
                removed++;
                return;
            }
            kept.append(l, n);
            if (lf) kept += '\n';
        });
        if (removed == 0) return false;
        text = std::move(kept);
        return true;
    };
    ban_edit(payload, len, edit, [](const ban_entry &e, const std::string &t) {
        if (e.count == 0)
            print2log("INFO: BANDEL %s: not in ban list %s, nothing changed", t.c_str(),
                      OPT_BANLIST);
        else
            print2log("INFO: BANDEL %s: removed from ban list %s (%s)", t.c_str(), OPT_BANLIST,
                      count_of(e.count, "line", "lines").c_str());
    });
}
