// listener_delivery.cpp: the recipient selectors. A processor names its
// recipients (every connection of a list, or the user of a name) and each
// one chosen gets its own copy of the bytes through its send queue
// (listener_queue.cpp); the index of named users finds a name's holder.
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "relay.h"
#include "stats.h"

namespace {

/** The index of named users, guarded by userlist's mutex and the slots of
 *  its own lock below: each name maps to every user that holds it (one,
 *  unless names are shared). A flat table with open addressing and linear
 *  probing, whose slots keep the name's hash, its first bytes and the
 *  record's creation order beside the record, so that a lookup reads one
 *  or two cache lines of the table and, for a short name, none of a
 *  record. Removal shifts the slots behind back, so that no mark of a
 *  removed entry is left to probe past. */
class name_table {
  public:
    /** Indexes user under its identifier; false when there is no memory to
     *  grow the table (the user then stays out of it). */
    bool add(CLIENT *user) {
        if ((count_ + 1) * MAX_LOAD_DIVISOR > slots_.size() && !grow()) return false;
        put(slot_for(user));
        count_++;
        return true;
    }
    /** Takes user out of the table, if it is in. */
    void remove(CLIENT *user) {
        if (slots_.empty()) return;
        size_t mask = slots_.size() - 1;
        uint32_t h = hash(user->identifier, strlen(user->identifier));
        for (size_t i = h & mask; slots_[i].user; i = (i + 1) & mask) {
            if (slots_[i].user != user) continue;
            erase_at(i);
            count_--;
            return;
        }
    }
    /** Entries of name. */
    size_t count(const char *name) const {
        size_t n = 0;
        each(name, [&](const slot &) {
            n++;
            return true;
        });
        return n;
    }
    /** Calls visit(slot) for each entry of name until it returns false. */
    template <typename F>
    void each(const char *name, F &&visit) const {
        if (slots_.empty()) return;
        size_t len = strlen(name);
        uint32_t h = hash(name, len);
        size_t mask = slots_.size() - 1;
        for (size_t i = h & mask; slots_[i].user; i = (i + 1) & mask) {
            const slot &sl = slots_[i];
            if (sl.hash != h || sl.len != len ||
                memcmp(sl.key, name, std::min(len, sizeof sl.key)) != 0)
                continue;
            // A name longer than the bytes kept is compared whole.
            if (len > sizeof sl.key && strcmp(sl.user->identifier, name) != 0) continue;
            if (!visit(sl)) return;
        }
    }

    /** One entry. */
    struct slot {
        CLIENT *user = nullptr;      // null for a free slot
        unsigned long admitted = 0;  // the record's creation order
        uint32_t hash = 0;           // of the whole name
        uint32_t len = 0;            // bytes of the name
        char key[8] = {};            // its first bytes, zero-padded
    };

  private:
    /** The table grows before more than one slot in this many is taken. */
    static constexpr size_t MAX_LOAD_DIVISOR = 2;
    /** Slots of the first table: room for a small daemon's users. */
    static constexpr size_t FIRST_SLOTS = 64;

    /** FNV-1a over the name: names are short, and this costs a few cycles
     *  a byte. */
    static uint32_t hash(const char *name, size_t len) {
        uint32_t h = 2166136261u;
        for (size_t i = 0; i < len; i++) {
            h ^= static_cast<unsigned char>(name[i]);
            h *= 16777619u;
        }
        return h;
    }
    static slot slot_for(CLIENT *user) {
        slot sl;
        size_t len = strlen(user->identifier);
        sl.user = user;
        sl.admitted = user->admitted;
        sl.hash = hash(user->identifier, len);
        sl.len = static_cast<uint32_t>(len);
        memcpy(sl.key, user->identifier, std::min(len, sizeof sl.key));
        return sl;
    }
    /** Places an entry in the first free slot of its probe. */
    void put(const slot &sl) {
        size_t mask = slots_.size() - 1;
        size_t i = sl.hash & mask;
        while (slots_[i].user) i = (i + 1) & mask;
        slots_[i] = sl;
    }
    /** Twice the slots (or the first ones), every entry placed again. */
    bool grow() {
        std::vector<slot> old;
        try {
            old.swap(slots_);
            slots_.assign(old.empty() ? FIRST_SLOTS : old.size() * 2, slot());
        } catch (const std::bad_alloc &) {
            slots_.swap(old);
            return false;
        }
        for (const slot &sl : old)
            if (sl.user) put(sl);
        return true;
    }
    /** Frees slot i, and moves back each entry behind it that its probe
     *  would no longer reach past the gap. */
    void erase_at(size_t i) {
        size_t mask = slots_.size() - 1;
        size_t gap = i;
        for (size_t j = (i + 1) & mask; slots_[j].user; j = (j + 1) & mask) {
            size_t home = slots_[j].hash & mask;
            // The entry at j may fill the gap unless its home lies
            // (cyclically) after the gap and up to j.
            bool stays = gap <= j ? (home > gap && home <= j) : (home > gap || home <= j);
            if (stays) continue;
            slots_[gap] = slots_[j];
            gap = j;
        }
        slots_[gap] = slot();
    }

    std::vector<slot> slots_;  // a power of two of them, or none yet
    size_t count_ = 0;         // entries
};
name_table named_users;
/** The index's lock, in slots. A named delivery reads the index without
 *  the list's mutex, so that the senders of thousands of users do not queue
 *  for the list, and takes only the slot of the processor it runs on
 *  shared: readers on different processors then write no cache line in
 *  common. A change of the index takes every slot, under userlist's mutex
 *  as well; names change only as users come, name themselves and go. */
constexpr int NAME_LOCK_SLOTS = 16;
struct alignas(64) name_lock_slot {
    std::shared_mutex mutex;
};
name_lock_slot name_locks[NAME_LOCK_SLOTS];

/** The index read under one slot, for as long as it lives. */
class names_read_lock {
  public:
    names_read_lock() {
        int cpu = sched_getcpu();
        slot_ = &name_locks[cpu > 0 ? cpu % NAME_LOCK_SLOTS : 0].mutex;
        slot_->lock_shared();
    }
    ~names_read_lock() { slot_->unlock_shared(); }
    names_read_lock(const names_read_lock &) = delete;
    names_read_lock &operator=(const names_read_lock &) = delete;

  private:
    std::shared_mutex *slot_;  // the one taken, wherever the thread runs now
};

/** The index held alone: every slot, always in the same order. */
class names_write_lock {
  public:
    names_write_lock() {
        for (name_lock_slot &s : name_locks) s.mutex.lock();
    }
    ~names_write_lock() {
        for (int i = NAME_LOCK_SLOTS - 1; i >= 0; i--) name_locks[i].mutex.unlock();
    }
    names_write_lock(const names_write_lock &) = delete;
    names_write_lock &operator=(const names_write_lock &) = delete;
};

/** The request a recipient gets: the chat protocol's frame for a user that
 *  asked for it, else the plain one. One relaxed load for everybody else. */
tag__SEND_COOKIE *pick_cookie(CLIENT *client, tag__SEND_COOKIE *cook) {
    if (cook->chat && client->chat.load(std::memory_order_relaxed))
        return chat_delivery_cookie(cook->chat);
    return cook;
}

/** Presence goes out in rounds: a change is noted under userlist's mutex
 *  (a few bytes kept), and the round thread below sends every change noted
 *  since its last round, at most once in PRESENCE_ROUND_MS, to each watcher
 *  in one piece of frames and to each presence link in one piece of
 *  PRESENCE frames, made and queued with no list lock held. A storm of
 *  users that come at once then costs each watcher a few sends, not one a
 *  name, and the senders of messages do not queue behind it for the list.
 *  A change after a quiet spell goes at once. */
constexpr long PRESENCE_ROUND_MS = 100;
/** The most bytes of notices queued to one recipient in one add_message:
 *  a round of thousands of names goes in pieces well below maxsendqueue's
 *  default, each many frames. */
constexpr size_t PRESENCE_PIECE_BYTES = 64 * 1024;

/** Who hears of a change: everybody (a name of this daemon's own), the
 *  watchers alone, or one link alone. */
enum presence_audience { PRESENCE_TO_ALL, PRESENCE_TO_WATCHERS, PRESENCE_TO_LINK };

/** One change: a name of origin came (JOIN) or went (LEAVE), for its
 *  audience (link: the one link of PRESENCE_TO_LINK; only compared, never
 *  followed: the link's record may be gone by the round). */
struct presence_change {
    const char *word;
    std::string origin;
    std::string name;
    presence_audience audience;
    const CLIENT *link;
};

/** A recipient of the rounds, and the number of the first change it is to
 *  hear of: those before were in the NAMES it was sent. */
struct presence_target {
    CLIENT *client;
    uint64_t first;
};

/** The users of the chat protocol that hear of names coming and going,
 *  guarded by userlist's mutex, under which every name comes and goes. */
std::vector<presence_target> watchers;

/** A user somewhere: its daemon's name and its own. */
using origin_name = std::pair<std::string, std::string>;

/** Presence across the mesh, guarded by userlist's mutex like the rest.
 *
 *  Links may close a loop, so a name cannot simply be counted by the links
 *  that told of it: two daemons of a loop would each hold it up for the
 *  other after its holder left. What this daemon believes of a name of
 *  the daemon O is instead a function of what its links told: when a link
 *  reaches O itself (its WORDS named O, and its NAMES came), that link
 *  alone says which names O has; else any link that told of the name
 *  carries it. A link is told what this daemon would believe without that
 *  link (never a name of the daemon behind it), so that no two daemons
 *  hold a name up for each other. Each change of what a link told, and
 *  each link that comes or goes, settles the names it touches: their
 *  belief and each link's view are made again and compared with what the
 *  watchers and each link were told, and only the differences are sent. */
struct link_presence {
    std::string far;              // the daemon behind the link
    bool named = false;           // its NAMES came
    std::set<origin_name> told;   // the names it told of (and not of going)
    std::set<origin_name> shown;  // the names it was told of
};
std::vector<presence_target> presence_links;
std::map<const CLIENT *, link_presence> link_states;
/** The names of other daemons the watchers were told of. */
std::set<origin_name> remote_names;
/** The daemons that the view of the mesh (listener_prune.cpp) knows of
 *  but reaches by no road: their names are held for gone whatever the
 *  links say, since on a loop the links would only echo each other. */
std::set<std::string> cut_off;

/** The changes not sent yet, under userlist's mutex, and the number of the
 *  first of them (changes are numbered from the start of the daemon). */
std::vector<presence_change> pending;
uint64_t pending_first = 0;

/** One round at a time: also held while a NAMES is queued, so that a NAMES
 *  never falls between a round's taking of the changes and its sends. Taken
 *  before userlist's mutex, never under it. */
std::mutex round_mutex;
/** The round thread's sleep: woken when a first change waits or the cycle
 *  ends. Taken under userlist's mutex (to wake it), never the other way. */
std::mutex round_wake_mutex;
std::condition_variable round_wake;
bool round_due = false;       // a change waits; under round_wake_mutex
bool round_stopping = false;  // the cycle ends; under round_wake_mutex
bool round_view = false;      // the view of the mesh changed; under round_wake_mutex
std::thread round_thread;     // started and joined by the daemon's main thread

/** The next change's number; under userlist's mutex. */
uint64_t presence_next() { return pending_first + pending.size(); }

/** Notes a change for the next round; under userlist's mutex. Nobody to
 *  tell, nothing kept: a watcher or link that comes later gets NAMES. */
void presence_note_change(const char *word, std::string_view origin, std::string_view name,
                          presence_audience audience, const CLIENT *link = nullptr) {
    if (audience == PRESENCE_TO_WATCHERS && watchers.empty()) return;
    if (watchers.empty() && presence_links.empty()) return;
    try {
        pending.push_back({word, std::string(origin), std::string(name), audience, link});
    } catch (const std::bad_alloc &) {
        print2log("ERROR (non-fatal): No memory to tell of the name %s",
                  log_field(std::string(name).c_str()).c_str());
        return;
    }
    if (pending.size() > 1) return;  // the round is called already
    std::lock_guard<std::mutex> lock(round_wake_mutex);
    round_due = true;
    round_wake.notify_one();
}

/** Queues bytes to client in pieces of whole frames of at most
 *  PRESENCE_PIECE_BYTES (a frame alone when it is longer); ends[i] is where
 *  frame i of bytes ends, from frame first on. */
void presence_queue(CLIENT *client, const std::string &bytes, const std::vector<size_t> &ends,
                    size_t first) {
    size_t start = first ? ends[first - 1] : 0;
    for (size_t i = first; i < ends.size();) {
        size_t stop = i;
        while (stop + 1 < ends.size() && ends[stop + 1] - start <= PRESENCE_PIECE_BYTES) stop++;
        tag__SEND_COOKIE cook = {};
        cook.buf1 = reinterpret_cast<const unsigned char *>(bytes.data() + start);
        cook.buf1len = static_cast<int>(ends[stop] - start);
        add_message(client, &cook);
        start = ends[stop];
        i = stop + 1;
    }
}

/** The PRESENCE frame of payload, appended to out. */
void presence_frame(std::string *out, const std::string &payload) {
    char prefix[SERVER_PREFIX_SIZE];
    int n = make_server_prefix(prefix, static_cast<int>(payload.size()), PRESENCE_WORD);
    out->append(prefix, static_cast<size_t>(n));
    out->append(payload);
}

/** The payload of a change: the word, the origin and the name, NUL-ended. */
std::string presence_payload(const presence_change &c) {
    std::string p = c.word;
    p += '\0';
    p += c.origin;
    p += '\0';
    p += c.name;
    p += '\0';
    return p;
}

/** One round: the changes noted since the last, to every watcher as JOIN
 *  and LEAVE frames and to every presence link as PRESENCE frames but for
 *  those the link told of itself, each recipient only those after its
 *  NAMES, in the order they came. The recipients are held as a named
 *  delivery holds its user, so that none is released while its piece is
 *  queued with no list lock held. */
void presence_round() {
    std::lock_guard<std::mutex> serial(round_mutex);
    std::vector<presence_change> changes;
    std::vector<presence_target> targets;  // the watchers, then the links
    size_t user_count;
    uint64_t base;
    {
        clist_lock lock(userlist);
        changes.swap(pending);
        base = pending_first;
        pending_first += changes.size();
        try {
            targets.reserve(watchers.size() + presence_links.size());
        } catch (const std::bad_alloc &) {
            print2log("ERROR (non-fatal): No memory to tell of %zu change(s) of names",
                      changes.size());
            return;
        }
        targets.insert(targets.end(), watchers.begin(), watchers.end());
        user_count = targets.size();
        targets.insert(targets.end(), presence_links.begin(), presence_links.end());
        for (presence_target &t : targets) t.client->named_holds.fetch_add(1);
    }
    // Let go of every hold however the sends end.
    struct holds {
        std::vector<presence_target> &of;
        ~holds() {
            for (presence_target &t : of)
                t.client->named_holds.fetch_sub(1, std::memory_order_release);
        }
    } release{targets};
    auto first_of = [&](const presence_target &t) {
        return static_cast<size_t>(
            t.first > base ? std::min<uint64_t>(t.first - base, changes.size()) : 0);
    };
    try {
        std::string bytes;
        std::vector<size_t> ends;
        // The watchers' frames, once for all: a watcher that came during
        // the spell takes them from its first change on.
        std::vector<size_t> user_first(changes.size() + 1, 0);
        if (user_count) {
            for (size_t i = 0; i < changes.size(); i++) {
                user_first[i] = ends.size();
                const presence_change &c = changes[i];
                if (c.audience == PRESENCE_TO_LINK) continue;
                std::string_view fields[] = {c.origin, c.name};
                bytes += chat_frame(c.word, fields, 2, {});
                ends.push_back(bytes.size());
            }
            user_first[changes.size()] = ends.size();
        }
        for (size_t k = 0; k < user_count; k++)
            presence_queue(targets[k].client, bytes, ends, user_first[first_of(targets[k])]);
        for (size_t k = user_count; k < targets.size(); k++) {
            bytes.clear();
            ends.clear();
            for (size_t i = first_of(targets[k]); i < changes.size(); i++) {
                const presence_change &c = changes[i];
                if (c.audience == PRESENCE_TO_WATCHERS ||
                    (c.audience == PRESENCE_TO_LINK && c.link != targets[k].client))
                    continue;
                presence_frame(&bytes, presence_payload(changes[i]));
                ends.push_back(bytes.size());
            }
            presence_queue(targets[k].client, bytes, ends, 0);
        }
    } catch (const std::bad_alloc &) {
        print2log("ERROR (non-fatal): No memory to tell of %zu change(s) of names", changes.size());
    }
}

void presence_settle(const origin_name &key);
std::set<origin_name> presence_keys(const std::string *origin);

/** The view of the mesh changed (listener_prune.cpp calls it, under its
 *  lock): the round thread looks at which daemons it reaches. */
void presence_view_changed() {
    std::lock_guard<std::mutex> lock(round_wake_mutex);
    round_view = true;
    round_wake.notify_one();
}

/** Takes the view's daemons that no road reaches, and settles the names
 *  of each that came or went from them. */
void presence_view_check() {
    std::vector<std::string> list = prune_cut_off();
    std::set<std::string> now(list.begin(), list.end());
    clist_lock lock(userlist);
    if (now == cut_off) return;
    std::set<std::string> flipped;
    std::set_symmetric_difference(now.begin(), now.end(), cut_off.begin(), cut_off.end(),
                                  std::inserter(flipped, flipped.begin()));
    cut_off = std::move(now);
    for (const std::string &origin : flipped)
        for (const origin_name &k : presence_keys(&origin)) presence_settle(k);
}

/** The round thread: sleeps until a change waits (or the view of the mesh
 *  changed, which it looks at first), lets the rest of the round's time
 *  pass (none after a quiet spell), and sends. */
void presence_rounds() {
    auto last = std::chrono::steady_clock::now() - std::chrono::milliseconds(PRESENCE_ROUND_MS);
    std::unique_lock<std::mutex> lock(round_wake_mutex);
    for (;;) {
        round_wake.wait(lock, [] { return round_due || round_view || round_stopping; });
        if (round_stopping) return;
        if (round_view) {
            round_view = false;
            lock.unlock();
            presence_view_check();
            lock.lock();
            continue;
        }
        round_wake.wait_until(lock, last + std::chrono::milliseconds(PRESENCE_ROUND_MS),
                              [] { return round_stopping; });
        if (round_stopping) return;
        round_due = false;
        lock.unlock();
        presence_round();
        last = std::chrono::steady_clock::now();
        lock.lock();
    }
}

/** A name of this daemon came or went: its watchers and its links hear. A
 *  name held twice (a user back on a new connection before its old one
 *  closed) comes with its first holder and goes with its last, so a roster
 *  never loses a user who is still there. */
void presence_note(const char *word, const char *name) {
    presence_note_change(word, OPT_SERVERNAME, name, PRESENCE_TO_ALL);
}

/** The link that reaches the daemon origin itself and has sent its
 *  NAMES, or null. */
const CLIENT *presence_direct(const std::string &origin) {
    for (const auto &[link, st] : link_states)
        if (st.named && st.far == origin) return link;
    return nullptr;
}

/** Whether this daemon holds the name for present, leaving out what the
 *  link without told (null: every link counts). */
bool presence_believes(const origin_name &key, const CLIENT *without) {
    if (cut_off.count(key.first)) return false;
    if (const CLIENT *direct = presence_direct(key.first))
        return direct != without && link_states[direct].told.count(key);
    for (const auto &[link, st] : link_states)
        if (link != without && st.told.count(key)) return true;
    return false;
}

/** Makes the watchers' and each link's view of one name again, and notes
 *  each difference from what they were told. */
void presence_settle(const origin_name &key) {
    bool here = presence_believes(key, nullptr);
    if (here != (remote_names.count(key) != 0)) {
        if (here) {
            remote_names.insert(key);
        } else {
            remote_names.erase(key);
        }
        presence_note_change(here ? CHAT_JOIN : CHAT_LEAVE, key.first, key.second,
                             PRESENCE_TO_WATCHERS);
    }
    for (auto &[link, st] : link_states) {
        bool show = st.far != key.first && presence_believes(key, link);
        if (show == (st.shown.count(key) != 0)) continue;
        if (show) {
            st.shown.insert(key);
        } else {
            st.shown.erase(key);
        }
        presence_note_change(show ? CHAT_JOIN : CHAT_LEAVE, key.first, key.second, PRESENCE_TO_LINK,
                             link);
    }
}

/** Every name of another daemon that anybody was told of, or told this
 *  daemon of, from origin (every origin for null). */
std::set<origin_name> presence_keys(const std::string *origin) {
    std::set<origin_name> keys;
    auto take = [&](const std::set<origin_name> &from) {
        for (const origin_name &k : from)
            if (!origin || k.first == *origin) keys.insert(k);
    };
    take(remote_names);
    for (const auto &[link, st] : link_states) {
        take(st.told);
        take(st.shown);
    }
    return keys;
}

/** The link told of a name of another daemon (JOIN), that it went
 *  (LEAVE), or every name it has (NAMES, the first of which also makes it
 *  the voice of the daemon behind it): kept as its word, and settled. */
void presence_told(CLIENT *link, const std::string &word, const std::vector<std::string> &fields) {
    link_presence &st = link_states[link];
    const bool names = word == CHAT_NAMES, join = word == CHAT_JOIN;
    // A NAMES is every name the link has: what it told before and leaves
    // out now goes.
    std::set<origin_name> touched;
    if (names) touched.swap(st.told);
    for (size_t i = 1; i + 1 < fields.size(); i += 2) {
        const std::string &origin = fields[i], &name = fields[i + 1];
        if (origin == OPT_SERVERNAME || origin.empty() || name.empty()) continue;
        origin_name key(origin, name);
        if (names || join) {
            st.told.insert(key);
        } else {
            st.told.erase(key);
        }
        touched.insert(std::move(key));
    }
    if (names && !st.named) {
        // From now on this link alone speaks for the daemon behind it.
        st.named = true;
        touched.merge(presence_keys(&st.far));
    }
    for (const origin_name &k : touched) presence_settle(k);
}

/** Where client stands in targets, or end. */
std::vector<presence_target>::iterator target_of(std::vector<presence_target> &targets,
                                                 const CLIENT *client) {
    return std::find_if(targets.begin(), targets.end(),
                        [client](const presence_target &t) { return t.client == client; });
}

/** Every name the link told of goes with it, and the daemon behind it is
 *  heard of through the other links again; under userlist's mutex. */
void link_forget(CLIENT *link) {
    auto pos = target_of(presence_links, link);
    if (pos != presence_links.end()) presence_links.erase(pos);
    auto it = link_states.find(link);
    if (it == link_states.end()) return;
    std::set<origin_name> touched = std::move(it->second.told);
    std::string far = it->second.far;
    link_states.erase(it);
    touched.merge(presence_keys(&far));
    for (const origin_name &k : touched) presence_settle(k);
}

/** Takes user off the watchers, if it is one. Called under userlist's
 *  mutex. */
void watchers_drop(CLIENT *user) {
    if (!user->watching) return;
    auto at = target_of(watchers, user);
    if (at != watchers.end()) {
        *at = watchers.back();
        watchers.pop_back();
    }
    user->watching = 0;
}

/** A NAMES payload: this daemon's own users, each name once however many
 *  hold it, then the users of the daemons across the mesh (those of
 *  others, the names shown to a link). Called under userlist's mutex. */
std::string presence_names(const std::set<origin_name> &others = remote_names) {
    std::string body = CHAT_NAMES;
    body += '\0';
    auto add = [&body](std::string_view origin, std::string_view name) {
        body += origin;
        body += '\0';
        body += name;
        body += '\0';
    };
    for (CLISTITEM *item = userlist->head; item; item = item->next) {
        CLIENT *c = client_of(item);
        if (!c->named_indexed || names_find(c->identifier) != c) continue;
        add(OPT_SERVERNAME, c->identifier);
    }
    for (const origin_name &key : others) add(key.first, key.second);
    return body;
}

}  // namespace

void names_add(CLIENT *user) {
    {
        names_write_lock lock;
        if (!named_users.add(user)) {
            // Named all the same: a named message then finds it by the walk
            // of servers instead, as a user of another daemon.
            print2log("ERROR (non-fatal): No memory to index the name %s",
                      log_field(user->identifier).c_str());
            return;
        }
        user->named_indexed = 1;
    }
    if (named_users.count(user->identifier) == 1) presence_note(CHAT_JOIN, user->identifier);
}

void names_remove(CLIENT *user) {
    if (!user->named_indexed) return;
    {
        names_write_lock lock;
        named_users.remove(user);
        user->named_indexed = 0;
    }
    watchers_drop(user);
    if (named_users.count(user->identifier) == 0) presence_note(CHAT_LEAVE, user->identifier);
}

void presence_watch(CLIENT *user) {
    std::lock_guard<std::mutex> serial(round_mutex);
    clist_lock lock(userlist);
    // The names and the watching start under one hold of the mutex, so
    // that no change falls between them; the changes noted before, which
    // the names show already, are not told again. A name is listed once,
    // however many hold it.
    const std::string body = presence_names();
    std::string frame = std::to_string(body.size());
    frame += '\0';
    frame += body;
    tag__SEND_COOKIE cook = {};
    cook.buf1 = reinterpret_cast<const unsigned char *>(frame.data());
    cook.buf1len = static_cast<int>(frame.size());
    // An answer to its own question: held to the reply bound, as a CLIST is.
    cook.reply = 1;
    add_message(user, &cook);
    if (user->watching) {
        target_of(watchers, user)->first = presence_next();
    } else if (user->named_indexed) {
        watchers.push_back({user, presence_next()});
        user->watching = 1;
    }
}

void presence_unwatch(CLIENT *user) {
    clist_lock lock(userlist);
    watchers_drop(user);
}

const char PRESENCE_WORD[] = "PRESENCE";

void presence_link_up(CLIENT *link) {
    std::lock_guard<std::mutex> serial(round_mutex);
    clist_lock lock(userlist);
    if (target_of(presence_links, link) != presence_links.end()) return;
    link_presence st;
    {
        std::lock_guard<std::mutex> words(link->peer.mutex);
        st.far = link->peer.far.empty() && link->identifier ? link->identifier : link->peer.far;
    }
    // What this daemon knows goes to the new link in one NAMES: its own
    // users, and those of the daemons behind its other links, but the
    // names of the daemon behind it.
    for (const origin_name &k : presence_keys(nullptr))
        if (k.first != st.far && presence_believes(k, link)) st.shown.insert(k);
    std::string frame;
    presence_frame(&frame, presence_names(st.shown));
    link_states[link] = std::move(st);
    tag__SEND_COOKIE cook = {};
    cook.buf1 = reinterpret_cast<const unsigned char *>(frame.data());
    cook.buf1len = static_cast<int>(frame.size());
    add_message(link, &cook);
    presence_links.push_back({link, presence_next()});
    link->presence_link = 1;
}

void presence_start() {
    {
        std::lock_guard<std::mutex> lock(round_wake_mutex);
        round_due = round_stopping = false;
        // The view may have changed before this cycle's thread: look once.
        round_view = true;
        round_thread = std::thread(presence_rounds);
    }
    prune_watch_view(presence_view_changed);
}

void presence_stop() {
    if (!round_thread.joinable()) return;
    prune_watch_view(nullptr);
    {
        std::lock_guard<std::mutex> lock(round_wake_mutex);
        round_stopping = true;
        round_wake.notify_one();
    }
    round_thread.join();
    // Every connection has closed: nobody is left to tell.
    pending_first += pending.size();
    pending.clear();
    cut_off.clear();
}

void presence_round_now() { presence_round(); }

void presence_link_down(CLIENT *link) {
    // Only a link that presence went to takes the lock: a record released
    // after the lists emptied must not touch userlist. A round under way
    // ends first, so that no PRESENCE follows the WORDS that stopped it.
    if (!link->presence_link) return;
    std::lock_guard<std::mutex> serial(round_mutex);
    clist_lock lock(userlist);
    link_forget(link);
    link->presence_link = 0;
}

int presence_receive(CLIENT *link, const unsigned char *payload, int n) {
    // NUL-ended fields: the word, then origin and name pairs.
    std::vector<std::string> fields;
    int at = 0;
    while (at < n) {
        const void *nul = memchr(payload + at, 0, static_cast<size_t>(n - at));
        if (!nul) return 0;
        int end = static_cast<int>(static_cast<const unsigned char *>(nul) - payload);
        fields.emplace_back(reinterpret_cast<const char *>(payload + at),
                            static_cast<size_t>(end - at));
        at = end + 1;
    }
    if (fields.empty() || fields.size() % 2 != 1) return 0;
    const std::string &word = fields[0];
    bool names = word == CHAT_NAMES, join = word == CHAT_JOIN;
    if (!names && !join && word != CHAT_LEAVE) return 0;
    if (!names && fields.size() != 3) return 0;
    clist_lock lock(userlist);
    if (target_of(presence_links, link) == presence_links.end())
        return 1;  // not a presence link (yet): nothing of it is kept
    presence_told(link, word, fields);
    return 1;
}

int presence_watchers() {
    clist_lock lock(userlist);
    return static_cast<int>(watchers.size());
}

tag__SEND_COOKIE *chat_delivery_cookie(chat_delivery *d) {
    if (!d->made) {
        chat_msg_prefix(&d->prefix, d->from ? d->from : "", d->origin ? d->origin : "",
                        d->to ? d->to : "", d->textlen);
        d->cook.buf1 = reinterpret_cast<const unsigned char *>(d->prefix.data());
        d->cook.buf1len = static_cast<int>(d->prefix.size());
        d->cook.buf2 = d->text;
        d->cook.buf2len = d->textlen;
        d->made = true;
    }
    return &d->cook;
}

CLIENT *names_find(const char *name) {
    const name_table::slot *first = nullptr;
    named_users.each(name, [&](const name_table::slot &sl) {
        // The list keeps the newest record first.
        if (!first || sl.admitted > first->admitted) first = &sl;
        return true;
    });
    return first ? first->user : nullptr;
}

CLIENT *names_live_holder(const char *name) {
    CLIENT *live = nullptr;
    named_users.each(name, [&](const name_table::slot &sl) {
        if (sl.user->need2break) return true;
        live = sl.user;
        return false;
    });
    return live;
}

int client_peer_gone(const CLIENT *client) {
    struct pollfd p = {client->clientsocket, static_cast<short>(POLLIN | POLLRDHUP), 0};
    if (poll(&p, 1, 0) <= 0) return 0;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return 1;
    if (!(p.revents & POLLIN)) return 0;
    // Peeked, not read: the holder's own thread still reads its bytes.
    char byte;
    return recv(client->clientsocket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

int client_claim_identifier(USER *user, const char *name) {
    char *copy = strdup(name);
    if (!copy) return 1;  // stays unnamed; the next frame tries again
    clist_lock lock(userlist);
    // Each pass closes one holder, so the loop ends with the list.
    while (CLIENT *holder = OPT_UNIQUENAMES ? names_live_holder(name) : nullptr) {
        if (!client_peer_gone(holder)) {
            free(copy);
            return 0;
        }
        // Its user has come back on a new connection before the old one was
        // seen to end: the old one goes, and its name with it.
        holder->reason = CLOSE_NAME_TAKEN_OVER;
        holder->need2break = 1;
        client_wake(holder);
        print2log("INFO: Name %s passes to a new connection: the peer of its holder has gone",
                  log_field(name).c_str());
    }
    user->identifier = copy;
    names_add(user);
    return 1;
}

void client_set_identifier(CLIENT *client, const char *name) {
    char *copy = strdup(name);
    if (!copy) return;  // stays unnamed; the next frame tries again
    clist_lock lock(client->type == CLIENT_USER ? userlist : serverlist);
    client->identifier = copy;
    if (client->type == CLIENT_USER) names_add(client);
}

int deliver_to_users(const char *to, const unsigned char *text, int textlen, void *skipit,
                     const char *from, const char *origin) {
    char prefix[DELIVERY_PREFIX_SIZE];
    tag__SEND_COOKIE cook = {};
    cook.skipit = skipit;
    cook.id_to = to;
    cook.buf1 = reinterpret_cast<const unsigned char *>(prefix);
    cook.buf1len = make_delivery_prefix(prefix, textlen);
    cook.buf2 = text;
    cook.buf2len = textlen;
    chat_delivery chat;
    chat.from = from;
    chat.origin = origin ? origin : OPT_SERVERNAME;
    chat.to = to;
    chat.text = text;
    chat.textlen = textlen;
    cook.chat = &chat;
    if (to[0] == '*') {
        clist_firstthat(userlist, __sendbroadcast, &cook);
        stats_add(STATS_DELIVERIES_TO_USERS,
                  static_cast<uint64_t>(cook.queued + (chat.made ? chat.cook.queued : 0)));
        return 1;
    }
    // The index gives the user that a walk with __senduser would stop at.
    // Only the index is locked, and only to find the user: the record is
    // held instead while the message is queued or sent, so that senders to
    // different users do not wait for each other's sends.
    CLIENT *user;
    {
        names_read_lock lock;
        user = names_find(to);
        if (!user) return 1;
        user->named_holds.fetch_add(1, std::memory_order_relaxed);
    }
    add_message(user, pick_cookie(user, &cook));
    user->named_holds.fetch_sub(1, std::memory_order_release);
    stats_add(STATS_DELIVERIES_TO_USERS,
              static_cast<uint64_t>(cook.queued + (chat.made ? chat.cook.queued : 0)));
    return 0;
}

int __sendbroadcast(void *item, void *cookie) {
    CLIENT *client = client_of(item);
    tag__SEND_COOKIE *cook = static_cast<tag__SEND_COOKIE *>(cookie);
    if (cook->skipit && cook->skipit == static_cast<void *>(client)) return 1;
    if (cook->route && prune_skips(cook->route, client)) {
        cook->route->skipped++;
        return 1;
    }
    if (client->identifier || OPT_ENABLENULLUSER) add_message(client, pick_cookie(client, cook));
    return 1;
}

int __senduser(void *item, void *cookie) {
    CLIENT *client = client_of(item);
    tag__SEND_COOKIE *cook = static_cast<tag__SEND_COOKIE *>(cookie);
    if (client->identifier && strcmp(client->identifier, cook->id_to) == 0) {
        add_message(client, pick_cookie(client, cook));
        return 0;
    }
    return 1;
}
