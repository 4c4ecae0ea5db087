// listener_delivery.cpp: how processors hand bytes to connections. Each
// recipient gets its own copy in its send queue; its own thread sends it.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "listener.h"
#include "stats.h"

namespace {

/** The delivery batch of this thread: while it is open, wake-ups of
 *  sleeping recipients are put off and made once at its end, so that a
 *  sender of many frames costs each recipient one wake-up and one send per
 *  turn of the sender rather than per message. */
struct delivery_batch {
    bool open;         // between delivery_batch_begin and delivery_batch_end
    bool put_off[2];   // some wake-up was put off on userlist [0] / serverlist [1]
};
thread_local delivery_batch batch = {false, {false, false}};

/** Room of a block opened for a message that joins a backlog, in bytes:
 *  the next messages of the same burst are copied behind it, so a burst costs
 *  a recipient a few allocations and a few pieces of one send. */
constexpr int QUEUE_BLOCK_ROOM = 4096;

/** Copies the request's pieces, buf1 then buf2, to `to`. */
void queue_copy(unsigned char *to, const tag__SEND_COOKIE *cook) {
    if (cook->buf1len > 0) memcpy(to, cook->buf1, static_cast<size_t>(cook->buf1len));
    if (cook->buf2 && cook->buf2len > 0) {
        memcpy(to + cook->buf1len, cook->buf2, static_cast<size_t>(cook->buf2len));
    }
}

void wake(CLIENT *client) { client_wake(client); }

/** Walk callback: makes the wake-up put off for one listed record. The
 *  walk holds the list's mutex, so the record and its eventfd are alive. */
int __wakeputoff(void *item, void *) {
    CLIENT *client = client_of(item);
    if (client->wake_pending.load(std::memory_order_relaxed) &&
        client->wake_pending.exchange(0)) {
        wake(client);
    }
    return 1;
}

/** The named users of userlist, guarded by its mutex: each name maps to
 *  every user that holds it (one, unless names are shared). A key views the
 *  record's own identifier, which lives as long as the entry. */
std::unordered_multimap<std::string_view, CLIENT *> named_users;

}  // namespace

void names_add(CLIENT *user) {
    named_users.emplace(std::string_view(user->identifier), user);
    user->named_indexed = 1;
}

void names_remove(CLIENT *user) {
    if (!user->named_indexed) return;
    auto range = named_users.equal_range(std::string_view(user->identifier));
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == user) {
            named_users.erase(it);
            break;
        }
    }
    user->named_indexed = 0;
}

CLIENT *names_find(const char *name) {
    auto range = named_users.equal_range(std::string_view(name));
    CLIENT *first = nullptr;
    for (auto it = range.first; it != range.second; ++it) {
        // The list keeps the newest record first.
        if (!first || it->second->admitted > first->admitted) first = it->second;
    }
    return first;
}

void delivery_batch_begin() { batch.open = true; }

void delivery_batch_end() {
    batch.open = false;
    CLIST *lists[2] = {userlist, serverlist};
    for (int i = 0; i < 2; i++) {
        if (!batch.put_off[i]) continue;
        batch.put_off[i] = false;
        // A recipient that left meanwhile is off the list, and not woken.
        if (lists[i]) clist_firstthat(lists[i], __wakeputoff, nullptr);
    }
}

int deliver_to_users(const char *to, const unsigned char *text, int textlen, void *skipit) {
    char prefix[DELIVERY_PREFIX_SIZE];
    tag__SEND_COOKIE cook = {};
    cook.skipit = skipit;
    cook.id_to = to;
    cook.buf1 = reinterpret_cast<const unsigned char *>(prefix);
    cook.buf1len = make_delivery_prefix(prefix, textlen);
    cook.buf2 = text;
    cook.buf2len = textlen;
    if (to[0] == '*') {
        clist_firstthat(userlist, __sendbroadcast, &cook);
        stats_add(STATS_DELIVERIES_TO_USERS, static_cast<uint64_t>(cook.queued));
        return 1;
    }
    // The index gives the user that a walk with __senduser would stop at.
    clist_lock lock(userlist);
    CLIENT *user = names_find(to);
    if (!user) return 1;
    add_message(user, &cook);
    stats_add(STATS_DELIVERIES_TO_USERS, static_cast<uint64_t>(cook.queued));
    return 0;
}

void add_message(CLIENT *client, tag__SEND_COOKIE *cook) {
    int size = cook->buf1len + (cook->buf2 ? cook->buf2len : 0);
    tagCLIENTMSG *m = nullptr;  // a block of our own, made outside the lock
    bool overflow = false;
    bool wake = false;
    for (;;) {
        bool backlog = false;
        bool done = false;
        {
            std::lock_guard<std::mutex> lock(client->sq_mutex);
            tagCLIENTMSG *tail = client->sq_tail;
            if (client->sq_overflow) {
                done = true;  // already cut off: it closes at its next turn
            } else if (!cook->reply && client->sq_bytes + size > OPT_MAXSENDQUEUE) {
                // A reader that does not read must not grow the daemon without
                // bound: it loses its connection, others are not affected.
                client->sq_overflow = 1;
                overflow = true;
                done = true;
            } else if (m || (tail && tail->data_alloc - tail->data_size >= size)) {
                if (m) {
                    if (tail) {
                        tail->next = m;
                    } else {
                        client->sq = m;
                    }
                    client->sq_tail = m;
                    m = nullptr;
                } else {
                    // Behind the last message of a backlog: its block is not
                    // being sent, as the owner sends only what it took off sq.
                    queue_copy(tail->data_ptr() + tail->data_size, cook);
                    tail->data_size += size;
                }
                client->sq_bytes += size;
                cook->queued++;
                done = true;
                wake = client->sleeping && client->sleeping.exchange(0);
            } else {
                backlog = client->sq != nullptr;
            }
            if (wake && batch.open) {
                // The end of this thread's batch wakes it, under the list's mutex.
                client->wake_pending = 1;
                batch.put_off[client->type == CLIENT_USER ? 0 : 1] = true;
                wake = false;
            }
        }
        if (done) break;
        // A message to an empty queue gets a block of its own size; one that
        // joins a backlog gets room for the next ones of the same burst.
        m = clientmsg_alloc(size, backlog ? QUEUE_BLOCK_ROOM : 0);
        if (!m) {
            print2log("ERROR (non-fatal): Can't allocate memory for message");
            return;
        }
        queue_copy(m->data_ptr(), cook);
    }
    if (m) clientmsg_free(m);
    if (overflow) {
        client->reason = "send queue overflow";
        client->need2break = 1;
        // Whether it sleeps or not: it may be about to wait for room that a
        // peer that does not read never makes.
        ::wake(client);
        // The caller holds the recipient's list mutex (or is the recipient),
        // so its name is stable here.
        print2log("WARN: send queue of %s exceeded, closing",
                  client->identifier ? log_escape(client->identifier).c_str() : "unidentified");
    }
    if (wake) ::wake(client);
}

int __sendbroadcast(void *item, void *cookie) {
    CLIENT *client = client_of(item);
    tag__SEND_COOKIE *cook = static_cast<tag__SEND_COOKIE *>(cookie);
    if (cook->skipit && cook->skipit == static_cast<void *>(client)) return 1;
    if (client->identifier || OPT_ENABLENULLUSER) add_message(client, cook);
    return 1;
}

int __senduser(void *item, void *cookie) {
    CLIENT *client = client_of(item);
    tag__SEND_COOKIE *cook = static_cast<tag__SEND_COOKIE *>(cookie);
    if (client->identifier && strcmp(client->identifier, cook->id_to) == 0) {
        add_message(client, cook);
        return 0;
    }
    return 1;
}
