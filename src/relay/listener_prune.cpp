// listener_prune.cpp: relayed frames along one tree per origin (the peer
// word PRUNE, doc/peer-words.md). Each daemon announces its entry: its name,
// the daemons behind its links that speak prune, a sequence (the TIME field)
// and the digest of its view. Entries are flooded to every link that speaks
// prune, so every daemon holds the same entries once links are quiet. The
// view is the daemons connected to this one, an edge counting when both of
// its ends list each other.
//
// Why no frame is lost: with identical views every daemon computes the same
// breadth-first tree from each origin (a daemon's parent is its neighbour
// nearest the origin, the smallest name among equals). Every daemon but the
// origin has exactly one parent, which passes the frame to it when it gets
// the frame first, from whichever road: so the tree reaches everyone, and
// copies by other roads are dropped by the duplicate memory as before. A
// daemon uses its tree only while its view has been still for
// PRUNE_SETTLE_MS and every daemon in it reported the digest of this view;
// any change of a link or of the view sends it back to flooding at once, and
// flooding sends a superset of the tree. What can go missing is what a tree
// edge that just failed had on its way, until the daemons around it flood.
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "relay.h"
#include "stats.h"

namespace {

/** The first field of an entry's payload. */
const char LINKS_WORD[] = "LINKS";
/** Hex digits of a view digest: 128 bits of SHA-256, far beyond any chance
 *  collision among the views of one mesh. */
constexpr size_t DIGEST_HEX = 32;
/** How often the settle check runs at most while the view waits for
 *  agreement, in ms: soon enough that a settled mesh prunes within a
 *  fraction of a second of the last digest arriving. */
constexpr long PRUNE_CHECK_MS = 250;
/** How often a daemon whose view has settled but is not agreed announces
 *  its entry again, in ms: an entry dropped on a full link queue must not
 *  keep the mesh flooding for ever. */
constexpr long long PRUNE_REFRESH_MS = 5000;
/** Neighbours one entry may list: far more than links a daemon has; an
 *  entry with more is malformed. */
constexpr size_t PRUNE_LINKS_MAX = 4096;

/** One daemon's entry, as it last announced it. */
struct prune_entry {
    std::string stamp;               // its TIME: 17 digits, newer sorts later
    std::string digest;              // the digest of its view then
    std::vector<std::string> links;  // its neighbours that speak prune, sorted
    std::string frame;               // the whole frame, passed on and handed out
};

/** A server connection whose far daemon speaks prune. */
struct prune_link {
    std::string name;       // the daemon behind it
    unsigned long long id;  // its number, never used twice (peer.prune_id)
};

/** Hashes an origin's name as std::string and as the frame's text alike,
 *  so that looking up a forwarded frame's origin makes no string. */
struct origin_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

/** What forwarding reads: per origin the neighbours to leave out. */
struct prune_table_data {
    std::unordered_map<std::string, std::vector<unsigned long long>, origin_hash, std::equal_to<>>
        skip;
};

/** The module's state, under mutex. */
struct prune_state {
    std::mutex mutex;
    std::map<std::string, prune_entry> entries;            // other daemons, by name
    std::map<CLIENT *, prune_link> links;                  // neighbours that speak prune
    std::vector<std::string> announced_links;              // own links last announced
    std::string announced_digest;                          // own digest last announced
    bool announced = false;                                // an own entry went out this run
    long long own_seq_ms = 0;                              // the last own sequence
    std::string own_frame;                                 // the last own announcement
    long long announced_ms = 0;                            // monotonic ms it went out
    std::string digest;                                    // of the view now
    std::map<std::string, std::vector<std::string>> view;  // connected daemons and edges
    long long changed_ms = 0;                              // monotonic ms of the last change
    unsigned long long next_id = 1;
    bool tree = false;  // a table is in use
};

/** Called when the view changes (presence), or null. */
std::atomic<void (*)()> view_watcher{nullptr};

prune_state &state() {
    static prune_state s;
    return s;
}

/** The table forwarding reads, swapped under its own small mutex. */
std::mutex table_mutex;
std::shared_ptr<const prune_table_data> table;

void table_set(std::shared_ptr<const prune_table_data> t) {
    std::lock_guard<std::mutex> lock(table_mutex);
    table = std::move(t);
}

/** The STATS gauges of the state. */
void gauges_locked(const prune_state &s) {
    stats_mesh_view_set(s.view.empty() ? 1 : static_cast<long>(s.view.size()));
    stats_mesh_tree_set(s.tree ? 1 : 0);
}

/** Back to flooding, at once. Under the state's mutex. */
void flood_locked(prune_state &s) {
    if (s.tree) table_set(nullptr);
    s.tree = false;
    gauges_locked(s);
}

/** The lowercase hex SHA-256 of text, cut to DIGEST_HEX digits. */
std::string digest_of(const std::string &text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr)) return "";
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n && out.size() < DIGEST_HEX; i++) {
        out += HEX[md[i] >> 4];
        out += HEX[md[i] & 15];
    }
    return out;
}

/** This daemon's links that speak prune, by name, sorted. */
std::vector<std::string> own_links(const prune_state &s) {
    std::vector<std::string> out;
    for (const auto &[link, l] : s.links) out.push_back(l.name);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

/** The neighbours a daemon lists, or null when it has no entry. */
const std::vector<std::string> *listed(const prune_state &s, const std::vector<std::string> &own,
                                       const std::string &name) {
    if (name == OPT_SERVERNAME) return &own;
    auto it = s.entries.find(name);
    return it == s.entries.end() ? nullptr : &it->second.links;
}

/** Computes the view (the daemons connected to this one by edges that both
 *  ends list) and its digest; true when the digest changed. */
bool recompute_locked(prune_state &s) {
    const std::vector<std::string> own = own_links(s);
    std::map<std::string, std::vector<std::string>> view;
    std::deque<std::string> todo = {OPT_SERVERNAME};
    view[OPT_SERVERNAME];
    while (!todo.empty()) {
        std::string at = todo.front();
        todo.pop_front();
        const std::vector<std::string> *mine = listed(s, own, at);
        std::vector<std::string> edges;
        for (const std::string &n : *mine) {
            const std::vector<std::string> *theirs = listed(s, own, n);
            if (!theirs || !std::binary_search(theirs->begin(), theirs->end(), at)) continue;
            edges.push_back(n);
            if (!view.count(n)) {
                view[n];
                todo.push_back(n);
            }
        }
        view[at] = std::move(edges);
    }
    // Names and edges only, never the digests: a digest that changes does
    // not change the digest of anyone who hears of it.
    std::string text;
    for (const auto &[name, edges] : view) {
        text += name;
        text += '\0';
        for (const std::string &e : edges) {
            text += e;
            text += '\0';
        }
        text += '\1';
    }
    std::string d = digest_of(text);
    s.view = std::move(view);
    gauges_locked(s);
    if (d == s.digest) return false;
    s.digest = d;
    return true;
}

/** True when every daemon of the view reported this view's digest. */
bool agreed_locked(const prune_state &s) {
    for (const auto &[name, edges] : s.view) {
        if (name == OPT_SERVERNAME) continue;
        auto it = s.entries.find(name);
        if (it == s.entries.end() || it->second.digest != s.digest) return false;
    }
    return true;
}

/** Queues the frame to link. */
void send_frame(CLIENT *link, const std::string &frame) {
    tag__SEND_COOKIE cook = {};
    cook.buf1 = reinterpret_cast<const unsigned char *>(frame.data());
    cook.buf1len = static_cast<int>(frame.size());
    add_message(link, &cook);
}

/** Announces this daemon's entry to every link that speaks prune, with a
 *  sequence above every earlier one of this name. */
void announce_locked(prune_state &s) {
    std::vector<std::string> own = own_links(s);
    long long seq = std::max(wall_clock_ms(), s.own_seq_ms + 1);
    s.own_seq_ms = seq;
    char stamp[TIMESTAMP_LEN + 1];
    format_timestamp(stamp, static_cast<time_t>(seq / MS_PER_SECOND),
                     static_cast<long>(seq % MS_PER_SECOND) * USEC_PER_MS);
    std::string body = OPT_SERVERNAME;
    body += '\0';
    body += stamp;
    body += '\0';
    body += PRUNE_WORD;
    body += '\0';
    body += LINKS_WORD;
    body += '\0';
    body += s.digest;
    body += '\0';
    for (const std::string &n : own) {
        body += n;
        body += '\0';
    }
    s.own_frame = std::to_string(body.size());
    s.own_frame += '\0';
    s.own_frame += body;
    s.announced_links = std::move(own);
    s.announced_digest = s.digest;
    s.announced = true;
    s.announced_ms = monotonic_ms();
    for (const auto &[link, l] : s.links) send_frame(link, s.own_frame);
}

/** After any change: the view again, flooding at once when it or a link
 *  changed, and a new own entry when what it says changed. */
void update_locked(prune_state &s, bool link_changed) {
    bool changed = recompute_locked(s) || link_changed;
    if (changed) {
        flood_locked(s);
        s.changed_ms = monotonic_ms();
        stats_add(STATS_MESH_VIEW_CHANGES);
        // The main thread's wait may have no end now: it must check again.
        main_wake();
        // Presence drops the names of daemons the view no longer reaches.
        if (void (*hear)() = view_watcher.load()) hear();
    }
    if (!s.announced || own_links(s) != s.announced_links || s.digest != s.announced_digest)
        announce_locked(s);
    // Another daemon that sees another view is in doubt: so is this one.
    if (s.tree && !agreed_locked(s)) {
        flood_locked(s);
        main_wake();
    }
}

/** The table of the settled view: for each origin, the neighbours whose
 *  parent in the origin's tree is another daemon. */
std::shared_ptr<const prune_table_data> build_locked(const prune_state &s) {
    auto t = std::make_shared<prune_table_data>();
    const std::vector<std::string> &mine = s.view.at(OPT_SERVERNAME);
    for (const auto &[origin, unused] : s.view) {
        if (origin == OPT_SERVERNAME) continue;  // its own frames go to all
        std::map<std::string, int> dist = {{origin, 0}};
        std::deque<std::string> todo = {origin};
        while (!todo.empty()) {
            std::string at = todo.front();
            todo.pop_front();
            for (const std::string &n : s.view.at(at)) {
                if (dist.count(n)) continue;
                dist[n] = dist[at] + 1;
                todo.push_back(n);
            }
        }
        std::vector<unsigned long long> skip;
        for (const auto &[link, l] : s.links) {
            // A link whose edge the view does not hold gets everything.
            if (!std::binary_search(mine.begin(), mine.end(), l.name)) continue;
            auto d = dist.find(l.name);
            if (d == dist.end() || d->second == 0) continue;
            // Its parent: the smallest name one step nearer the origin (the
            // edges are sorted).
            std::string parent;
            for (const std::string &n : s.view.at(l.name)) {
                auto dn = dist.find(n);
                if (dn != dist.end() && dn->second == d->second - 1) {
                    parent = n;
                    break;
                }
            }
            if (parent != OPT_SERVERNAME) skip.push_back(l.id);
        }
        if (!skip.empty()) t->skip[origin] = std::move(skip);
    }
    return t;
}

/** The NUL-ended fields of a payload of n bytes; false when one has no NUL. */
bool split_fields(const unsigned char *p, int n, std::vector<std::string> *out) {
    int at = 0;
    while (at < n) {
        const void *nul = memchr(p + at, 0, static_cast<size_t>(n - at));
        if (!nul) return false;
        int end = static_cast<int>(static_cast<const unsigned char *>(nul) - p);
        out->emplace_back(reinterpret_cast<const char *>(p + at), static_cast<size_t>(end - at));
        at = end + 1;
    }
    return true;
}

/** True for a daemon name an entry may carry. */
bool name_ok(const std::string &n) { return !n.empty() && n.size() <= SERVER_NAME_MAX; }

}  // namespace

const char PRUNE_WORD[] = "PRUNE";

void prune_link_update(CLIENT *link, const std::string &far, bool speaks) {
    prune_state &s = state();
    bool want = speaks && !far.empty() && (peer_words_served() & PEER_WORD_PRUNE);
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.links.find(link);
    if (!want) {
        if (it == s.links.end()) return;
        flood_locked(s);
        s.links.erase(it);
        link->peer.prune_id.store(0, std::memory_order_release);
        update_locked(s, true);
        return;
    }
    if (it != s.links.end() && it->second.name == far) return;
    // Flooding first, then the new number: a forwarding that still reads
    // the old table does not know the number and sends everything to it.
    flood_locked(s);
    unsigned long long id = s.next_id++;
    s.links[link] = {far, id};
    link->peer.prune_id.store(id, std::memory_order_release);
    // The new neighbour learns the whole view at once.
    for (const auto &[name, e] : s.entries) send_frame(link, e.frame);
    update_locked(s, true);
}

void prune_link_down(CLIENT *link) {
    if (!link->peer.prune_id.load(std::memory_order_acquire)) return;
    prune_link_update(link, std::string(), false);
}

int prune_receive(CLIENT *link, const server_frame *f, const unsigned char *frame, int size) {
    std::vector<std::string> fields;
    if (!split_fields(f->ptr, f->ptrlen, &fields) || fields.empty()) return 0;
    if (fields[0] != LINKS_WORD) return 1;  // a later form: not this daemon's
    if (fields.size() < 2 || fields[1].size() != DIGEST_HEX || fields.size() - 2 > PRUNE_LINKS_MAX)
        return 0;
    const std::string announcer = f->msg_server;
    const std::string stamp = f->msg_time;
    if (!name_ok(announcer) || stamp.size() != TIMESTAMP_LEN || stamp_ms_of(stamp.c_str()) <= 0)
        return 0;
    prune_entry e;
    e.stamp = stamp;
    e.digest = fields[1];
    for (size_t i = 2; i < fields.size(); i++) {
        if (!name_ok(fields[i])) return 0;
        e.links.push_back(fields[i]);
    }
    std::sort(e.links.begin(), e.links.end());
    e.links.erase(std::unique(e.links.begin(), e.links.end()), e.links.end());
    e.frame.assign(reinterpret_cast<const char *>(frame), static_cast<size_t>(size));

    prune_state &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto from = s.links.find(link);
    if (from == s.links.end()) return 1;  // not a neighbour that speaks prune
    if (announcer == OPT_SERVERNAME) {
        // An entry of this daemon's earlier run: the next one must be newer
        // everywhere.
        // Its own entry coming back round is no news.
        long long ms = stamp_ms_of(stamp.c_str());
        if (ms > s.own_seq_ms || (ms == s.own_seq_ms && e.frame != s.own_frame)) {
            s.own_seq_ms = ms;
            announce_locked(s);
        }
        return 1;
    }
    // From the announcer itself it is always taken: a daemon that started
    // again below its old stamps is believed by its neighbours.
    const bool direct = from->second.name == announcer;
    auto it = s.entries.find(announcer);
    if (it != s.entries.end()) {
        if (it->second.frame == e.frame) return 1;
        if (!direct && stamp <= it->second.stamp) return 1;
    } else if (s.entries.size() >= static_cast<size_t>(std::max(OPT_MAXORIGINS, 1))) {
        // Room is made from a daemon outside the view; with none, the
        // entry is not kept (the view then lacks it, and its frames flood).
        auto out = std::find_if(s.entries.begin(), s.entries.end(),
                                [&](const auto &kv) { return !s.view.count(kv.first); });
        if (out == s.entries.end()) return 1;
        s.entries.erase(out);
    }
    s.entries[announcer] = std::move(e);
    for (const auto &[other, l] : s.links)
        if (other != link) send_frame(other, s.entries[announcer].frame);
    update_locked(s, false);
    return 1;
}

void prune_route_for(const char *origin, prune_route *r) {
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        r->table = table;
    }
    r->skip = nullptr;
    r->skipped = 0;
    if (!r->table) return;
    const prune_table_data *t = static_cast<const prune_table_data *>(r->table.get());
    auto it = t->skip.find(std::string_view(origin));
    if (it != t->skip.end()) r->skip = &it->second;
}

bool prune_skips(const prune_route *r, const CLIENT *client) {
    if (!r || !r->skip) return false;
    unsigned long long id = client->peer.prune_id.load(std::memory_order_relaxed);
    if (!id) return false;
    return std::find(r->skip->begin(), r->skip->end(), id) != r->skip->end();
}

void prune_route_done(prune_route *r) {
    if (r->skipped) stats_add(STATS_FORWARDS_PRUNED, static_cast<uint64_t>(r->skipped));
    r->table.reset();
}

long prune_due_ms() {
    prune_state &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.tree || s.links.empty()) return -1;
    long long left = s.changed_ms + PRUNE_SETTLE_MS - monotonic_ms();
    return left > 0 ? static_cast<long>(left) : PRUNE_CHECK_MS;
}

void prune_tick() {
    prune_state &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.tree || s.links.empty()) return;
    long long now = monotonic_ms();
    if (now - s.changed_ms < PRUNE_SETTLE_MS) return;
    if (!agreed_locked(s)) {
        // Some entry may have been lost on the way: this one goes again,
        // and every daemon in doubt does the same.
        if (now - s.announced_ms >= PRUNE_REFRESH_MS) announce_locked(s);
        return;
    }
    table_set(build_locked(s));
    s.tree = true;
    gauges_locked(s);
}

void prune_watch_view(void (*on_change)()) { view_watcher.store(on_change); }

std::vector<std::string> prune_cut_off() {
    prune_state &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<std::string> out;
    for (const auto &[name, e] : s.entries)
        if (!s.view.count(name)) out.push_back(name);
    return out;
}
