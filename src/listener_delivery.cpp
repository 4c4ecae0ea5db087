// listener_delivery.cpp: how processors hand bytes to connections. Each
// recipient gets its own copy in its send queue; its own thread sends it.
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "listener.h"
#include "stats.h"

namespace {

/** The delivery batch of this thread: while it is open, wake-ups of
 *  sleeping recipients are put off and made once at its end, so that a
 *  sender of many frames costs each recipient one wake-up and one send per
 *  turn of the sender rather than per message. A recipient whose wake-up is
 *  put off is pinned: it stays alive until the batch has woken it. */
struct delivery_batch {
    bool open;       // between delivery_batch_begin and delivery_batch_end
    uint64_t id;     // tells this batch from the thread's others and, almost
                     // always, from other threads' batches
    uint64_t count;  // batches this thread has opened
    CLIENT *pinned;  // recipients to wake at the end, linked by pin_next
    bool direct;     // this batch may send straight to sleeping recipients
    bool quiet;      // this thread's last turn took all its input in one read
};
thread_local delivery_batch batch = {false, 0, 0, nullptr, true, true};

/** Spreads the batch numbers of different threads apart (an odd constant:
 *  any two threads' sequences meet rarely). A batch id that another thread
 *  shares only makes a recipient miss, or get, one direct send more. */
constexpr uint64_t BATCH_ID_SPREAD = 0x9e3779b97f4a7c15ull;

/** Set when this thread's queueing pushed the total past its budget. */
thread_local bool over_budget = false;
/** The connection this thread serves: its queue is sent right after the
 *  batch, so it is never the one closed for the budget. */
thread_local CLIENT *budget_self = nullptr;

/** Bytes queued to every connection and not yet sent, less those of queues
 *  that are cut off: changed under the queue's own sq_mutex. */
std::atomic<long> total_queued{0};

/** Rounds of closing the largest queues after one batch: each round closes
 *  queues of one list from the largest down, so a few rounds serve both. */
constexpr int BUDGET_ROUNDS = 4;

bool total_over_budget() {
    return OPT_MAXTOTALSENDQUEUE > 0 && total_queued > OPT_MAXTOTALSENDQUEUE;
}

/** Cuts a queue off, under its sq_mutex: nothing more is queued to it and
 *  its bytes leave the total now, as it closes at its next turn. */
void cut_off(CLIENT *client) {
    client->sq_overflow = 1;
    total_queued -= client->sq_bytes;
}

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

/** Copies the request's bytes from offset `from` on to `to`. */
void queue_copy_from(unsigned char *to, const tag__SEND_COOKIE *cook, int from) {
    int n1 = cook->buf1len;
    if (from < n1) {
        memcpy(to, cook->buf1 + from, static_cast<size_t>(n1 - from));
        to += n1 - from;
        from = n1;
    }
    if (cook->buf2 && cook->buf2len > from - n1) {
        memcpy(to, cook->buf2 + (from - n1), static_cast<size_t>(cook->buf2len - (from - n1)));
    }
}

/** May the request go straight to the recipient's socket? Only when the
 *  owner sleeps with nothing queued or in flight, so that these bytes are
 *  the next ones on the stream whoever sends them; at most once a batch; and
 *  only from a sender that is not flooding (its last turn took one read):
 *  a flood's bursts are left to the owners, which send them whole in few
 *  calls on their own threads, while sends made here would all fall on the
 *  one sending thread. Replies stay with the owner; TLS
 *  sockets carry records only their owner may write. Needs sq_mutex. */
bool direct_send_fits(CLIENT *client, const tag__SEND_COOKIE *cook) {
    if (cook->reply || !client->direct_ok || !client->sleeping.load(std::memory_order_relaxed))
        return false;
    // Nothing may go ahead of bytes still queued for it, replies included.
    if (client->sq_bytes.load() != 0 || client->reply_bytes.load() != 0 || client->need2break ||
        client->send_error)
        return false;
    if (batch.open && (!batch.direct || client->direct_batch == batch.id)) return false;
    client->direct_batch = batch.open ? batch.id : 0;
    return true;
}

/** One non-blocking send of the request's bytes to the recipient's socket:
 *  the bytes taken (0 when it has no room), or -1 with errno set. */
long send_direct(CLIENT *client, const tag__SEND_COOKIE *cook, int size) {
    struct iovec iov[2];
    int n = 0;
    if (cook->buf1len > 0)
        iov[n++] = {const_cast<unsigned char *>(cook->buf1), static_cast<size_t>(cook->buf1len)};
    if (cook->buf2 && cook->buf2len > 0)
        iov[n++] = {const_cast<unsigned char *>(cook->buf2), static_cast<size_t>(cook->buf2len)};
    if (size == 0) return 0;
    struct msghdr mh;
    memset(&mh, 0, sizeof mh);
    mh.msg_iov = iov;
    mh.msg_iovlen = static_cast<size_t>(n);
    for (;;) {
        ssize_t r = sendmsg(client->clientsocket, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

void wake(CLIENT *client) { client_wake(client); }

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

CLIENT *names_live_holder(const char *name) {
    auto range = named_users.equal_range(std::string_view(name));
    for (auto it = range.first; it != range.second; ++it)
        if (!it->second->need2break) return it->second;
    return nullptr;
}

/** A logged-in server: its queue never outgrows maxsendqueue (it drops
 *  instead), so the total budget does not close it. */
bool bounded_link(const CLIENT *client) {
    return client->type != CLIENT_USER && client->identifier != nullptr;
}

/** Closes client as a slow consumer unless it is closing already. Its
 *  list's mutex is held, so the record is alive. */
void close_slow(CLIENT *client) {
    long bytes;
    {
        std::lock_guard<std::mutex> lock(client->sq_mutex);
        if (client->sq_overflow) return;
        bytes = client->sq_bytes;
        cut_off(client);
    }
    client->reason = "slow consumer";
    client->need2break = 1;
    client_wake(client);
    log_limited("slow consumer", &client->clientaddr,
                "WARN: Total send queue over %i bytes: closing %s, a slow consumer with %ld "
                "bytes queued",
                OPT_MAXTOTALSENDQUEUE,
                client->identifier ? log_field(client->identifier).c_str() : "unidentified", bytes);
}

/** Walk callback: the largest queue of a list that is not cut off yet. */
int __largestqueue(void *item, void *cookie) {
    CLIENT *client = client_of(item);
    long *largest = static_cast<long *>(cookie);
    if (client != budget_self && !client->sq_overflow && !bounded_link(client) &&
        client->sq_bytes > *largest)
        *largest = client->sq_bytes;
    return 1;
}

/** Closes the largest queues until the total is within its budget again:
 *  per round the list that holds the largest queue, from its largest down
 *  to the largest of the other list. Runs outside every lock. */
void close_largest_queues() {
    CLIST *lists[2] = {userlist, serverlist};
    for (int round = 0; round < BUDGET_ROUNDS && total_over_budget(); round++) {
        long largest[2] = {0, 0};
        for (int i = 0; i < 2; i++)
            if (lists[i]) clist_firstthat(lists[i], __largestqueue, &largest[i]);
        int at = largest[0] >= largest[1] ? 0 : 1;
        if (largest[at] <= 0) return;
        clist_lock lock(lists[at]);
        std::vector<std::pair<long, CLIENT *>> queues;
        for (CLISTITEM *item = lists[at]->head; item; item = item->next) {
            CLIENT *c = client_of(item);
            if (c != budget_self && !c->sq_overflow && !bounded_link(c) && c->sq_bytes > 0)
                queues.emplace_back(c->sq_bytes, c);
        }
        std::sort(queues.begin(), queues.end(),
                  [](const auto &a, const auto &b) { return a.first > b.first; });
        for (const auto &q : queues) {
            if (!total_over_budget() || q.first < largest[1 - at]) break;
            close_slow(q.second);
        }
    }
}

bool delivery_over_budget() { return over_budget; }

void delivery_budget_self(CLIENT *client) { budget_self = client; }

long delivery_total_queued() { return total_queued; }

void delivery_sent(CLIENT *client, long n) {
    std::lock_guard<std::mutex> lock(client->sq_mutex);
    client->sq_bytes -= n;
    if (!client->sq_overflow) total_queued -= n;
}

void delivery_forget(CLIENT *client) {
    // Off its list: nobody else reaches the queue any more.
    if (!client->sq_overflow) total_queued -= client->sq_bytes;
    client->sq_bytes = 0;
}

void delivery_batch_begin() {
    batch.open = true;
    batch.direct = batch.quiet;
    batch.count++;
    batch.id = batch.count * BATCH_ID_SPREAD + reinterpret_cast<uintptr_t>(&batch);
}

void delivery_batch_pace(int reads) { batch.quiet = reads <= 1; }

void delivery_batch_end() {
    batch.open = false;
    if (over_budget) {
        over_budget = false;
        close_largest_queues();
    }
    CLIENT *c = batch.pinned;
    batch.pinned = nullptr;
    while (c) {
        // Read before the pin goes: from then on the record may be released.
        CLIENT *next = c->pin_next;
        c->wake_pending = 0;
        wake(c);
        c->pinned.store(0, std::memory_order_release);
        c = next;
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
    bool failed = false;   // a direct send failed
    bool lost = false;     // no memory for the rest of a direct send
    bool dropped = false;  // a logged-in server's full queue refused it
    long link_drops = 0;   // frames dropped for it to report now, if any
    for (;;) {
        bool backlog = false;
        bool done = false;
        {
            std::lock_guard<std::mutex> lock(client->sq_mutex);
            tagCLIENTMSG *tail = client->sq_tail;
            if (client->sq_overflow) {
                done = true;  // already cut off: it closes at its next turn
            } else if (!cook->reply && client->sq_bytes + size > OPT_MAXSENDQUEUE &&
                       client->type != CLIENT_USER && client->identifier) {
                // A logged-in server carries every user's messages: closing
                // it would let one user's flood split the mesh and throw
                // away all that was queued. It keeps what fits; the rest is
                // dropped and counted, and a link that takes nothing at all
                // is closed by its own thread after serverstalltimeout.
                client->link_dropped++;
                long held = 0;
                long long since = 0;
                if (log_gate_pass(&client->link_drop_gate, monotonic_ms(),
                                  LINK_DROP_LOG_INTERVAL_MS, &held, &since)) {
                    link_drops = client->link_dropped - client->link_dropped_logged;
                    client->link_dropped_logged = client->link_dropped;
                }
                dropped = true;
                done = true;
            } else if (!cook->reply && client->sq_bytes + size > OPT_MAXSENDQUEUE) {
                // A reader that does not read must not grow the daemon without
                // bound: it loses its connection, others are not affected.
                cut_off(client);
                overflow = true;
                done = true;
            } else if (!m && direct_send_fits(client, cook)) {
                // Straight to the socket, which saves the owner's wake-up.
                long sent = send_direct(client, cook, size);
                done = true;
                if (sent > 0) stats_add(STATS_BYTES_SENT, static_cast<uint64_t>(sent));
                if (sent >= 0) cook->queued++;
                if (sent < 0) {
                    // The owner reports it and closes, as for its own send.
                    client->send_error = errno;
                    failed = true;
                } else if (sent < size) {
                    // The rest waits for room, ahead of anything queued after
                    // it: made here, under the lock, in the rare case of a
                    // full socket.
                    tagCLIENTMSG *rest = clientmsg_alloc(size - static_cast<int>(sent));
                    if (!rest) {
                        // Part of a frame went out: the stream cannot go on.
                        lost = true;
                    } else {
                        queue_copy_from(rest->data_ptr(), cook, static_cast<int>(sent));
                        client->sq = client->sq_tail = rest;
                        client->sq_bytes += size - sent;
                        total_queued += size - sent;
                        if (total_over_budget()) over_budget = true;
                        wake = client->sleeping && client->sleeping.exchange(0);
                    }
                }
            } else if (m || (tail && tail->reply == cook->reply &&
                             tail->data_alloc - tail->data_size >= size)) {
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
                // Replies have a bound of their own, which holds back the
                // asker's input instead of closing it (see client_process);
                // the total budget is one of relayed frames.
                if (cook->reply) {
                    client->reply_bytes += size;
                } else {
                    client->sq_bytes += size;
                    total_queued += size;
                    if (total_over_budget()) over_budget = true;
                }
                cook->queued++;
                done = true;
                wake = client->sleeping && client->sleeping.exchange(0);
            } else {
                backlog = client->sq != nullptr;
            }
            if (wake && batch.open) {
                // The end of this thread's batch wakes it. Only one batch at a
                // time pins a record: the others find its wake-up pending.
                if (!client->wake_pending.exchange(1)) {
                    client->pinned.store(1, std::memory_order_relaxed);
                    client->pin_next = batch.pinned;
                    batch.pinned = client;
                }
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
        m->reply = cook->reply;
        queue_copy(m->data_ptr(), cook);
    }
    if (m) clientmsg_free(m);
    if (dropped) {
        stats_add(STATS_DROPPED_LINK_FULL);
        if (link_drops) {
            // The caller holds the recipient's list mutex (or is the
            // recipient), so its name is stable here.
            print2log(
                "WARN: Send queue of %s full at maxsendqueue %i bytes: %ld frame(s) for it "
                "dropped since the last line, the link stays up",
                log_field(client->identifier).c_str(), OPT_MAXSENDQUEUE, link_drops);
        }
        return;
    }
    if (overflow) {
        client->reason = "send queue overflow";
        client->need2break = 1;
        // Whether it sleeps or not: it may be about to wait for room that a
        // peer that does not read never makes.
        ::wake(client);
        // The caller holds the recipient's list mutex (or is the recipient),
        // so its name is stable here.
        print2log("WARN: send queue of %s exceeded, closing",
                  client->identifier ? log_field(client->identifier).c_str() : "unidentified");
    }
    if (lost) {
        print2log("ERROR (non-fatal): Can't allocate memory for message");
        client->need2break = 1;
    }
    if (failed || lost) {
        ::wake(client);
        return;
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
