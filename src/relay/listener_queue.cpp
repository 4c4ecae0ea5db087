// listener_queue.cpp: the send queue of a connection, and how its owner
// sleeps and is woken. Processors never write to sockets: they append
// copies of their bytes here (add_message), and each connection's own
// thread takes what was appended and sends it (take_queue, send_out).
//
// Locks. Every queue has its own sq_mutex, which guards sq, sq_tail, the
// counts that grow with them (sq_bytes, reply_bytes, link_dropped) and the
// sleeping flag's setting. An appender that reached the record through a
// list walk holds that list's mutex first; the order is always a list's
// mutex, then one sq_mutex, and nothing here takes a list's mutex while it
// holds an sq_mutex. The owner takes sq_mutex alone and only briefly: it
// moves the whole of sq to its private out list (take_queue) and sends
// from there with no lock held, so a slow peer never holds up the threads
// that queue for it. out, out_tail, out_sent and progress_ms are the
// owner's alone. The owner lowers sq_bytes and reply_bytes as the kernel
// takes the bytes (atomics, and under sq_mutex for sq_bytes, which the
// total of every queue follows).
//
// Bounds. Relayed frames are held to maxsendqueue bytes a queue: a user or
// an unidentified peer that reads nothing is cut off (sq_overflow) and
// closed at its next turn; a logged-in server's queue drops what does not
// fit and counts it, and its own turn closes a link that takes nothing for
// serverstalltimeout. Query replies have a bound of their own
// (reply_bytes), which holds back the asker's input instead of closing it.
// Over every queue, maxtotalsendqueue bounds the bytes queued and not sent;
// the batch that pushes the total past it closes the largest queues when
// it ends. The rule for one queue is one function of its state,
// queue_decide (take, drop, cut off, or closing already); add_message
// carries out its verdict.
//
// The record. The queue's fields are this file's alone (queue_private.h);
// the turn and the transports see the queue through relay.h: what the
// owner holds unsent, the reply bound, a straight send's failure, and the
// web transport's claim and release of the socket, made under sq_mutex.
//
// Sleeping and waking. The owner sleeps in client_wait, and only with its
// queue empty: under sq_mutex it looks at sq and at a wake-up noted since
// its last wait, and sets `sleeping` when there is neither. An appender
// that finds `sleeping` set clears it and wakes the owner (client_wake):
// it notes the wake-up in wake_signalled, then sends the wake-up signal to
// the owner's thread, which that thread blocks everywhere but inside its
// wait. A wake-up therefore ends the wait at once whether it comes before
// the wait (the note), or during it (the signal), and is never lost. A
// kick, a stop or a restart wakes the owner whatever `sleeping` says, and
// every wait looks at need2exit, need2restart and need2break when it ends.
//
// The delivery batch. While a sender's turn cuts its frames, wake-ups of
// the recipients it queues for are put off to the end of the batch, so
// that a burst costs each recipient one wake-up and one send. A recipient
// put off is pinned: client_clean waits until that batch has let go of it.
// At its end a batch that put off few wake-ups sends each such queue itself,
// under its sq_mutex, when the owner holds nothing taken (out_empty), and
// wakes the owner only for what the socket did not take (batch_send); a
// batch that put off many wakes them all, to send side by side.
//
// Rounds. Batches that overlap on one processor make a round: a batch
// that ends while others of its round are open leaves the sends it owes
// to the round, with their records pinned, and the round's last batch to
// end sends for all of them (or the first to end once the oldest has
// waited ROUND_LONGEST_US). Texts of many senders to one recipient then
// leave in one send, and an owner that takes its queue meanwhile leaves
// the round nothing to send. A lone sender's batch is a round of its own
// and sends at its end, as soon as before. A sender that is not flooding,
// alone in its round, may also send straight to a sleeping plain socket
// whose queue is empty (direct_send_fits). Either saves the owner's
// wake-up; the owner sleeps on, and the batch sets `sleeping` again for the
// next appender. An owner that has just woken may find it set once more,
// which costs at most one wake-up more, as above.
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>
#include <vector>

#include "queue_private.h"
#include "netaddr.h"
#include "stats.h"

namespace {

/** Queued messages handed to one sendmsg call: the most the kernel takes. */
constexpr int SEND_BATCH = IOV_MAX;
/** Room of a block opened for a message that joins a backlog, in bytes:
 *  the next messages of the same burst are copied behind it, so a burst costs
 *  a recipient a few allocations and a few pieces of one send. */
constexpr int QUEUE_BLOCK_ROOM = 4096;
/** Rounds of closing the largest queues after one batch: each round closes
 *  queues of one list from the largest down, so a few rounds serve both. */
constexpr int BUDGET_ROUNDS = 4;
/** Spreads the batch numbers of different threads apart (an odd constant:
 *  any two threads' sequences meet rarely). A batch id that another thread
 *  shares only makes a recipient miss, or get, one direct send more. */
constexpr uint64_t BATCH_ID_SPREAD = 0x9e3779b97f4a7c15ull;
/** Nanoseconds in a millisecond. */
constexpr long NS_PER_MS = 1000000L;

/** The delivery batch of this thread: while it is open, wake-ups of
 *  sleeping recipients are put off and made once at its end. */
struct delivery_batch {
    bool open;         // between delivery_batch_begin and delivery_batch_end
    uint64_t id;       // tells this batch from the thread's others and, almost
                       // always, from other threads' batches
    uint64_t count;    // batches this thread has opened
    CLIENT *pinned;    // recipients to wake at the end, linked by pin_next
    int pinned_count;  // how many
    bool direct;       // this batch may send straight to sleeping recipients
    bool quiet;        // this thread's last turn took all its input in one read
    int round;         // the round of the processor it began on
};
thread_local delivery_batch batch = {false, 0, 0, nullptr, 0, true, true, 0};

/** Rounds kept apart, one per processor up to this many: senders on
 *  different processors then share no lock at the end of their batches. */
constexpr int ROUND_SLOTS = 16;
/** The longest a recipient's send waits for the other batches of its round,
 *  in microseconds: long enough for the texts of many senders to one
 *  recipient to meet in one send on a busy processor, short beside the
 *  latency of a processor that has that many senders to serve. */
constexpr long long ROUND_LONGEST_US = 2000;
/** Recipients one round owes a send before it sends them all: bounds what
 *  one batch's end sends for the others. */
constexpr int ROUND_MOST_OWED = 1024;
/** Microseconds in a millisecond and nanoseconds in a microsecond. */
constexpr long long US_PER_MS = 1000;
constexpr long long NS_PER_US = 1000;

/** The round of one processor: the batches open on it, and the recipients
 *  their ended batches owe a send (or a wake-up), held pinned until the
 *  last open batch ends, or until the oldest has waited ROUND_LONGEST_US.
 *  A lone sender's batch is the whole round, and sends at its end as it
 *  would alone. */
struct alignas(64) delivery_round {
    std::mutex mutex;
    std::atomic<int> open{0};        // batches begun here and not ended
    std::atomic<int> owed_count{0};  // recipients in owed; written under mutex
    CLIENT *owed = nullptr;          // linked by pin_next; under mutex
    long long since_us = 0;          // monotonic us of the oldest owed; mutex
};
delivery_round rounds[ROUND_SLOTS];

long long monotonic_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * MS_PER_SECOND * US_PER_MS + ts.tv_nsec / NS_PER_US;
}

/** True while other batches share this thread's round, or it owes sends
 *  already: a send made now would only go before theirs. */
bool round_busy() {
    const delivery_round &r = rounds[batch.round];
    return r.open.load(std::memory_order_relaxed) > 1 ||
           r.owed_count.load(std::memory_order_relaxed) > 0;
}

/** Set when this thread's queueing pushed the total past its budget. */
thread_local bool over_budget = false;
/** The connection this thread serves: its queue is sent right after the
 *  batch, so it is never the one closed for the budget. */
thread_local CLIENT *budget_self = nullptr;

/** Bytes queued to every connection and not yet sent, less those of queues
 *  that are cut off, but for what threads hold in total_unmoved. */
std::atomic<long> total_queued{0};

/** Between a batch's beginning and its end, the changes this thread makes
 *  to the total add up here and move to it at the end, or once they reach
 *  TOTAL_MOVE_BYTES either way: senders on many processors would otherwise
 *  take turns at the total's cache line with every frame they queue. The
 *  budget sees the total and this thread's own part, so it is late by less
 *  than TOTAL_MOVE_BYTES for each other thread in a batch. */
constexpr long TOTAL_MOVE_BYTES = 16384;
thread_local long total_unmoved = 0;
thread_local bool total_deferred = false;

void total_move() {
    if (total_unmoved) total_queued.fetch_add(total_unmoved, std::memory_order_relaxed);
    total_unmoved = 0;
}

/** Changes the total by n bytes. */
void total_change(long n) {
    total_unmoved += n;
    if (!total_deferred || total_unmoved >= TOTAL_MOVE_BYTES || total_unmoved <= -TOTAL_MOVE_BYTES)
        total_move();
}

bool total_over_budget() {
    return OPT_MAXTOTALSENDQUEUE > 0 &&
           total_queued.load(std::memory_order_relaxed) + total_unmoved > OPT_MAXTOTALSENDQUEUE;
}

/** Cuts a queue off, under its sq_mutex: nothing more is queued to it and
 *  its bytes leave the total now, as it closes at its next turn. */
void cut_off(send_queue *q) {
    q->sq_overflow = 1;
    total_change(-q->sq_bytes);
}

/** Takes n bytes of relayed frames that went out off the queue's count and
 *  the total, under its sq_mutex. */
void uncount_sent(send_queue *q, long n) {
    q->sq_bytes -= n;
    if (!q->sq_overflow) total_change(-n);
}

void free_chain(tagCLIENTMSG *m) {
    while (m) {
        tagCLIENTMSG *next = m->next;
        clientmsg_free(m);
        m = next;
    }
}

/** The unsent bytes of a chain of messages as the pieces of one send, at
 *  most SEND_BATCH of them: from byte `head_sent` of the first message on.
 *  Returns how many pieces it filled in. */
int chain_pieces(tagCLIENTMSG *head, int head_sent, struct iovec *iov) {
    int n = 0;
    for (tagCLIENTMSG *m = head; m && n < SEND_BATCH; m = m->next, n++) {
        int skip = n == 0 ? head_sent : 0;
        iov[n].iov_base = m->data_ptr() + skip;
        iov[n].iov_len = static_cast<size_t>(m->data_size - skip);
    }
    return n;
}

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

/** May a thread other than the owner send to its socket now? Only on a
 *  port that lets it (direct_ok), with no replies waiting, which nothing
 *  may go ahead of, and no close or failed send under way. Needs sq_mutex. */
bool others_may_send(const CLIENT *client) {
    const send_queue *q = client->sendq.get();
    return q->direct_ok && q->reply_bytes.load() == 0 && !client->need2break && !q->send_error;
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
    send_queue *q = client->sendq.get();
    if (cook->reply || !q->sleeping.load(std::memory_order_relaxed)) return false;
    // Nothing may go ahead of bytes still queued for it.
    if (q->sq_bytes.load() != 0 || !others_may_send(client)) return false;
    if (batch.open && (!batch.direct || q->direct_batch == batch.id || round_busy())) return false;
    q->direct_batch = batch.open ? batch.id : 0;
    return true;
}

/** One non-blocking send of the request's bytes to the recipient's socket:
 *  the bytes taken (0 when it has no room), or -1 with errno set. */
long send_direct(CLIENT *client, const tag__SEND_COOKIE *cook, int size) {
    if (size == 0) return 0;
    struct iovec iov[2];
    int n = 0;
    if (cook->buf1len > 0)
        iov[n++] = {const_cast<unsigned char *>(cook->buf1), static_cast<size_t>(cook->buf1len)};
    if (cook->buf2 && cook->buf2len > 0)
        iov[n++] = {const_cast<unsigned char *>(cook->buf2), static_cast<size_t>(cook->buf2len)};
    return queue_send_iov(client->clientsocket, iov, n);
}

/** A logged-in server: its queue never outgrows maxsendqueue (it drops
 *  instead), so the total budget does not close it. */
bool bounded_link(const CLIENT *client) {
    return client->type != CLIENT_USER && client->identifier != nullptr;
}

/** The connection's name for a log line. The caller holds the record's
 *  list mutex (or is its owner), so the name is stable. */
std::string queue_name(const CLIENT *client) {
    return client->identifier ? log_field(client->identifier) : std::string("unidentified");
}

/** Closes client as a slow consumer unless it is closing already. Its
 *  list's mutex is held, so the record is alive. */
void close_slow(CLIENT *client) {
    long bytes;
    {
        std::lock_guard<std::mutex> lock(client->sendq->sq_mutex);
        if (client->sendq->sq_overflow) return;
        bytes = client->sendq->sq_bytes;
        cut_off(client->sendq.get());
    }
    client->reason = CLOSE_SLOW_CONSUMER;
    client->need2break = 1;
    client_wake(client);
    log_limited("slow consumer", &client->clientaddr,
                "WARN: Total send queue over %i bytes: closing %s, a slow consumer with %ld "
                "bytes queued",
                OPT_MAXTOTALSENDQUEUE, queue_name(client).c_str(), bytes);
}

/** Walk callback: the largest queue of a list that is not cut off yet. */
int queue_note_largest(void *item, void *cookie) {
    CLIENT *client = client_of(item);
    long *largest = static_cast<long *>(cookie);
    if (client != budget_self && !client->sendq->sq_overflow && !bounded_link(client) &&
        client->sendq->sq_bytes > *largest)
        *largest = client->sendq->sq_bytes;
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
            if (lists[i]) clist_firstthat(lists[i], queue_note_largest, &largest[i]);
        int at = largest[0] >= largest[1] ? 0 : 1;
        if (largest[at] <= 0) return;
        clist_lock lock(lists[at]);
        std::vector<std::pair<long, CLIENT *>> queues;
        for (CLISTITEM *item = lists[at]->head; item; item = item->next) {
            CLIENT *c = client_of(item);
            if (c != budget_self && !c->sendq->sq_overflow && !bounded_link(c) &&
                c->sendq->sq_bytes > 0)
                queues.emplace_back(c->sendq->sq_bytes, c);
        }
        std::sort(queues.begin(), queues.end(),
                  [](const auto &a, const auto &b) { return a.first > b.first; });
        for (const auto &q : queues) {
            if (!total_over_budget() || q.first < largest[1 - at]) break;
            close_slow(q.second);
        }
    }
}

/** Sent bytes of one send, by the bound they were held to. */
struct sent_bytes {
    long relayed = 0;  // relayed frames: the send queue and the total budget
    long replies = 0;  // query replies: the reply bound
};

/** Counts n sent bytes of message m into *sent. */
void count_sent(sent_bytes *sent, const tagCLIENTMSG *m, size_t n) {
    if (m->reply) {
        sent->replies += static_cast<long>(n);
    } else {
        sent->relayed += static_cast<long>(n);
    }
}

/** Takes n bytes that went out off the front of a chain whose first message
 *  went from byte *head_sent on. The messages that went whole, and empty
 *  ones behind them, leave the chain for the list returned, to be freed; an
 *  offset into one that went in part stays in *head_sent, so its rest
 *  follows next. The bytes are counted into *sent by their bound. */
tagCLIENTMSG *chain_take_sent(tagCLIENTMSG **head, tagCLIENTMSG **tail, int *head_sent, size_t n,
                              sent_bytes *sent) {
    tagCLIENTMSG *gone = nullptr;
    tagCLIENTMSG **gone_tail = &gone;
    while (*head) {
        tagCLIENTMSG *m = *head;
        size_t rest = static_cast<size_t>(m->data_size - *head_sent);
        if (n < rest) {
            count_sent(sent, m, n);
            *head_sent += static_cast<int>(n);
            break;
        }
        count_sent(sent, m, rest);
        n -= rest;
        *head = m->next;
        *head_sent = 0;
        m->next = nullptr;
        *gone_tail = m;
        gone_tail = &m->next;
    }
    if (!*head) *tail = nullptr;
    return gone;
}

/** Walk callback: wakes one listed record unconditionally. */
int queue_wake_visit(void *item, void *) {
    client_wake(client_of(item));
    return 1;
}

}  // namespace

long queue_send_iov(int fd, const struct iovec *iov, int n) {
    struct msghdr mh;
    memset(&mh, 0, sizeof mh);
    mh.msg_iov = const_cast<struct iovec *>(iov);
    mh.msg_iovlen = static_cast<size_t>(n);
    for (;;) {
        ssize_t r = sendmsg(fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r >= 0) return static_cast<long>(r);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

// ---------------------------------------------------------------------------
// Message blocks and the record.

tagCLIENTMSG *clientmsg_alloc(int size, int room) {
    int alloc = room > size ? room : size;
    void *block = ::operator new(sizeof(tagCLIENTMSG) + static_cast<size_t>(alloc), std::nothrow);
    if (!block) return nullptr;
    tagCLIENTMSG *m = new (block) tagCLIENTMSG;
    m->next = nullptr;
    m->reply = 0;
    m->data_size = size;
    m->data_alloc = alloc;
    return m;
}

void clientmsg_free(tagCLIENTMSG *m) {
    m->~tagCLIENTMSG();
    ::operator delete(m);
}

void send_queue_free::operator()(send_queue *q) const { delete q; }

int queue_init(CLIENT *client) {
    client->sendq.reset(new (std::nothrow) send_queue);
    if (!client->sendq) return 0;
    send_queue *q = client->sendq.get();
    q->sq = q->sq_tail = nullptr;
    q->sq_bytes = 0;
    q->sq_overflow = 0;
    q->link_dropped = 0;
    q->link_dropped_logged = 0;
    q->progress_ms = 0;
    q->reply_bytes = 0;
    q->sleeping = 0;
    q->wake_pending = 0;
    q->pinned = 0;
    q->pin_next = nullptr;
    q->wake_signalled = 0;
    q->thread_known = 0;
    q->transport = nullptr;
    q->direct_ok = 1;
    q->straight = nullptr;
    q->direct_batch = 0;
    q->send_error = 0;
    q->parked = 0;
    q->out_empty = 1;
    q->sq_sent = 0;
    q->out = q->out_tail = nullptr;
    q->out_sent = 0;
    return 1;
}

void queue_set_transport(CLIENT *client, long (*transport)(CLIENT *, const struct iovec *, int)) {
    client->sendq->transport = transport;
    // Its socket carries the session's records: only the owner writes it.
    client->sendq->direct_ok = transport == nullptr;
}

void queue_wait_unpinned(CLIENT *client) {
    // Off its list, so no batch can pin it again; one that did wakes it and
    // lets go within its sender's turn.
    while (client->sendq->pinned.load(std::memory_order_acquire)) sched_yield();
}

void queue_release(CLIENT *client) {
    // Off its list: no thread can reach the queue any more.
    delivery_forget(client);
    free_chain(client->sendq->out);
    free_chain(client->sendq->sq);
    client->sendq->out = client->sendq->sq = nullptr;
}

// ---------------------------------------------------------------------------
// Appending.

queue_verdict queue_decide(const queue_state &s) {
    if (s.cut_off) return QUEUE_CLOSING;
    // Replies have a bound of their own, which holds back the asker's input
    // instead of closing it (see client_process).
    if (s.reply || s.queued + s.size <= s.bound) return QUEUE_TAKE;
    // A logged-in server carries every user's messages: closing it would
    // let one user's flood split the mesh and throw away all that was
    // queued. It keeps what fits, and a link that takes nothing at all is
    // closed by its own thread after serverstalltimeout. A reader that does
    // not read must not grow the daemon without bound: it loses its
    // connection, others are not affected.
    return s.link ? QUEUE_DROP : QUEUE_CUT_OFF;
}

namespace {

/** What one add_message did beyond queuing, for the lines and wake-ups it
 *  owes once the queue's lock is let go. */
struct offer_outcome {
    queue_verdict verdict = QUEUE_TAKE;
    long overflow_bytes = 0;  // queued when the bound was hit
    long link_drops = 0;      // frames dropped for a link to report now, if any
    bool wake = false;        // the owner sleeps and must be woken
    bool failed = false;      // a straight send failed
    bool lost = false;        // no memory for the rest of a straight send
};

/** Counts a frame that a logged-in server's full queue dropped, and the
 *  frames to report in a line now (once in LINK_DROP_LOG_INTERVAL_MS).
 *  Under sq_mutex. */
void count_link_drop(send_queue *q, offer_outcome *o) {
    q->link_dropped++;
    long held = 0;
    long long since = 0;
    if (log_gate_pass(&q->link_drop_gate, monotonic_ms(), LINK_DROP_LOG_INTERVAL_MS, &held,
                      &since)) {
        o->link_drops = q->link_dropped - q->link_dropped_logged;
        q->link_dropped_logged = q->link_dropped;
    }
}

/** Counts size bytes that joined the queue, by their bound. Under sq_mutex. */
void count_queued(send_queue *q, bool reply, long size) {
    // The total budget is one of relayed frames.
    if (reply) {
        q->reply_bytes += size;
    } else {
        q->sq_bytes += size;
        total_change(size);
        if (total_over_budget()) over_budget = true;
    }
}

/** Sends the request straight to the sleeping owner's socket, which saves
 *  its wake-up; the rest of a send cut short waits at the head of the
 *  queue. Under sq_mutex. */
void send_straight_locked(CLIENT *client, tag__SEND_COOKIE *cook, int size, offer_outcome *o) {
    send_queue *q = client->sendq.get();
    long sent = q->straight
                    ? q->straight(client, cook->buf1, cook->buf1len, cook->buf2, cook->buf2len)
                    : send_direct(client, cook, size);
    if (sent > 0) stats_add(STATS_BYTES_SENT, static_cast<uint64_t>(sent));
    if (sent >= 0) cook->queued++;
    if (sent < 0) {
        // The owner reports it and closes, as for its own send.
        q->send_error = errno;
        o->failed = true;
    } else if (sent < size) {
        // The rest waits for room, ahead of anything queued after it: made
        // here, under the lock, in the rare case of a full socket.
        tagCLIENTMSG *rest = clientmsg_alloc(size - static_cast<int>(sent));
        if (!rest) {
            // Part of a frame went out: the stream cannot go on.
            o->lost = true;
            return;
        }
        queue_copy_from(rest->data_ptr(), cook, static_cast<int>(sent));
        q->sq = q->sq_tail = rest;
        count_queued(q, false, size - sent);
        o->wake = q->sleeping && q->sleeping.exchange(0);
    }
}

/** Appends the request to the queue: in the block *m made for it (which it
 *  then takes), or behind the bytes of the tail block when they fit there.
 *  False when neither can be: the caller makes a block and comes back, and
 *  *backlog says whether the queue holds messages already. Under sq_mutex. */
bool append_locked(send_queue *q, tag__SEND_COOKIE *cook, int size, tagCLIENTMSG **m,
                   offer_outcome *o, bool *backlog) {
    tagCLIENTMSG *tail = q->sq_tail;
    if (*m) {
        if (tail) {
            tail->next = *m;
        } else {
            q->sq = *m;
        }
        q->sq_tail = *m;
        *m = nullptr;
    } else if (tail && tail->reply == cook->reply && tail->data_alloc - tail->data_size >= size) {
        // Behind the last message of a backlog: its block is not being
        // sent, as the owner sends only what it took off sq.
        queue_copy(tail->data_ptr() + tail->data_size, cook);
        tail->data_size += size;
    } else {
        *backlog = q->sq != nullptr;
        return false;
    }
    count_queued(q, cook->reply != 0, size);
    cook->queued++;
    o->wake = q->sleeping && q->sleeping.exchange(0);
    return true;
}

/** Puts off the owner's wake-up to the end of this thread's batch, which
 *  holds the record pinned until then. Only one batch at a time pins a
 *  record: the others find its wake-up pending. Under sq_mutex. */
void pin_for_batch(CLIENT *client) {
    send_queue *q = client->sendq.get();
    if (q->wake_pending.exchange(1)) return;
    q->pinned.store(1, std::memory_order_relaxed);
    q->pin_next = batch.pinned;
    batch.pinned = client;
    batch.pinned_count++;
}

/** One pass under the queue's lock: the verdict on the request, then, when
 *  it is taken, the straight send or the append. True when done; false
 *  when a block must be made first (*backlog as append_locked's). */
bool offer_locked(CLIENT *client, tag__SEND_COOKIE *cook, int size, tagCLIENTMSG **m,
                  offer_outcome *o, bool *backlog) {
    send_queue *q = client->sendq.get();
    std::lock_guard<std::mutex> lock(q->sq_mutex);
    o->verdict = queue_decide({q->sq_overflow != 0, cook->reply != 0, bounded_link(client),
                               q->sq_bytes.load(), size, OPT_MAXSENDQUEUE});
    switch (o->verdict) {
        case QUEUE_CLOSING: return true;
        case QUEUE_DROP: count_link_drop(q, o); return true;
        case QUEUE_CUT_OFF:
            o->overflow_bytes = q->sq_bytes;
            cut_off(q);
            return true;
        case QUEUE_TAKE: break;
    }
    bool done = true;
    if (!*m && direct_send_fits(client, cook)) {
        send_straight_locked(client, cook, size, o);
    } else {
        done = append_locked(q, cook, size, m, o, backlog);
    }
    if (o->wake && batch.open) {
        pin_for_batch(client);
        o->wake = false;
    }
    return done;
}

/** The lines, counts and wake-ups an offer owes, outside every lock. */
void offer_settle(CLIENT *client, const offer_outcome &o) {
    if (o.verdict == QUEUE_DROP) {
        stats_add(STATS_DROPPED_LINK_FULL);
        if (o.link_drops) {
            print2log(
                "WARN: Send queue of %s full at maxsendqueue %i bytes: %ld frame(s) for it "
                "dropped since the last line, the link stays up",
                log_field(client->identifier).c_str(), OPT_MAXSENDQUEUE, o.link_drops);
        }
        return;
    }
    if (o.verdict == QUEUE_CUT_OFF) {
        client->reason = CLOSE_SEND_QUEUE_OVERFLOW;
        client->need2break = 1;
        // Whether it sleeps or not: it may be about to wait for room that a
        // peer that does not read never makes.
        client_wake(client);
        print2log("WARN: send queue of %s exceeded (%ld bytes queued, bound %d), closing",
                  queue_name(client).c_str(), o.overflow_bytes, OPT_MAXSENDQUEUE);
    }
    if (o.lost) {
        print2log("ERROR (non-fatal): Can't allocate memory for message");
        client->need2break = 1;
    }
    if (o.failed || o.lost || o.wake) client_wake(client);
}

}  // namespace

void add_message(CLIENT *client, tag__SEND_COOKIE *cook) {
    int size = cook->buf1len + (cook->buf2 ? cook->buf2len : 0);
    tagCLIENTMSG *m = nullptr;  // a block of our own, made outside the lock
    offer_outcome o;
    for (;;) {
        bool backlog = false;
        if (offer_locked(client, cook, size, &m, &o, &backlog)) break;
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
    offer_settle(client, o);
}

// ---------------------------------------------------------------------------
// The owner's view, and the web transport's hold of the socket.

bool queue_holds_output(const CLIENT *client) { return client->sendq->out != nullptr; }

long long queue_progress_ms(const CLIENT *client) { return client->sendq->progress_ms; }

long queue_reply_bytes(const CLIENT *client) { return client->sendq->reply_bytes; }

long queue_unsent_bytes(const CLIENT *client) {
    return client->sendq->sq_bytes + client->sendq->reply_bytes;
}

int queue_send_error(const CLIENT *client) { return client->sendq->send_error.load(); }

void queue_claim_socket(CLIENT *client, void (*under_lock)(CLIENT *client)) {
    std::lock_guard<std::mutex> lock(client->sendq->sq_mutex);
    if (under_lock) under_lock(client);
    client->sendq->direct_ok = 0;
}

void queue_share_socket(CLIENT *client, queue_straight_send straight,
                        void (*under_lock)(CLIENT *client)) {
    std::lock_guard<std::mutex> lock(client->sendq->sq_mutex);
    client->sendq->straight = straight;
    client->sendq->direct_ok = 1;
    if (under_lock) under_lock(client);
}

void queue_claim_socket_locked(CLIENT *client) { client->sendq->direct_ok = 0; }

// ---------------------------------------------------------------------------
// The budget over every queue.

bool delivery_over_budget() { return over_budget; }

void delivery_budget_self(CLIENT *client) { budget_self = client; }

long delivery_total_queued() { return total_queued + total_unmoved; }

void delivery_sent(CLIENT *client, long n) {
    std::lock_guard<std::mutex> lock(client->sendq->sq_mutex);
    uncount_sent(client->sendq.get(), n);
}

void delivery_forget(CLIENT *client) {
    // Off its list: nobody else reaches the queue any more.
    if (!client->sendq->sq_overflow) total_change(-client->sendq->sq_bytes);
    client->sendq->sq_bytes = 0;
}

// ---------------------------------------------------------------------------
// The delivery batch.

namespace {

/** At the end of a batch, for a recipient whose wake-up it put off: sends
 *  the recipient's queue from this thread, in one call, when nothing of the
 *  owner's is in flight, so that the owner, asleep, need not be woken to
 *  send it. Holding sq_mutex keeps the owner from taking the queue during
 *  the send, so the bytes stay in order. 1 when the owner need not be
 *  woken: the queue went out whole (or the owner took it already, and is
 *  awake); 0 when it must be: the socket had no room for all of it, the
 *  send failed, or the owner alone may send (replies queued, a TLS or web
 *  transport, a closing connection). */
bool batch_send(CLIENT *client) {
    send_queue *q = client->sendq.get();
    tagCLIENTMSG *gone = nullptr;  // blocks sent whole, freed after the lock
    bool whole;
    {
        std::lock_guard<std::mutex> lock(q->sq_mutex);
        if (q->sq) {
            if (q->transport || q->sq_overflow || !q->out_empty.load(std::memory_order_acquire) ||
                !others_may_send(client))
                return false;
            struct iovec iov[SEND_BATCH];
            int n = chain_pieces(q->sq, q->sq_sent, iov);
            long r = queue_send_iov(client->clientsocket, iov, n);
            if (r < 0) {
                // The owner reports it and closes, as for its own send.
                q->send_error = errno;
                return false;
            }
            if (r > 0) stats_add(STATS_BYTES_SENT, static_cast<uint64_t>(r));
            sent_bytes sent;
            gone = chain_take_sent(&q->sq, &q->sq_tail, &q->sq_sent, static_cast<size_t>(r), &sent);
            uncount_sent(q, sent.relayed);
        }
        // Sent whole, or taken by an owner that woke on its own: nothing is
        // owed, and an owner still asleep is woken, or sent to straight, by
        // the next appender, as before this batch.
        whole = !q->sq;
        if (whole && q->parked.load(std::memory_order_relaxed)) q->sleeping = 1;
    }
    free_chain(gone);
    return whole;
}

}  // namespace

void delivery_batch_begin() {
    batch.open = true;
    total_deferred = true;
    batch.direct = batch.quiet;
    batch.count++;
    batch.id = batch.count * BATCH_ID_SPREAD + reinterpret_cast<uintptr_t>(&batch);
    int cpu = sched_getcpu();
    batch.round = cpu > 0 ? cpu % ROUND_SLOTS : 0;
    rounds[batch.round].open.fetch_add(1);
}

void delivery_batch_pace(int reads) { batch.quiet = reads <= 1; }

namespace {

/** Sends, or wakes, each recipient of a chain of pinned records, and lets
 *  go of it. */
void settle_pinned(CLIENT *c, bool send_here) {
    while (c) {
        // Read before the pin goes: from then on the record may be released.
        CLIENT *next = c->sendq->pin_next;
        c->sendq->wake_pending = 0;
        if (!send_here || !batch_send(c)) client_wake(c);
        c->sendq->pinned.store(0, std::memory_order_release);
        c = next;
    }
}

}  // namespace

void delivery_batch_end() {
    batch.open = false;
    total_move();
    if (over_budget) {
        over_budget = false;
        close_largest_queues();
    }
    CLIENT *mine = batch.pinned;
    int count = batch.pinned_count;
    batch.pinned = nullptr;
    batch.pinned_count = 0;
    // A send from this thread costs far less than waking an owner with a
    // signal. Past some hundred recipients, though, this one thread's sends
    // would hold up the sender more than the owners' sends side by side:
    // such a batch wakes them at once, and owes the round nothing.
    if (count > DELIVERY_BATCH_SENDS) {
        settle_pinned(mine, false);
        mine = nullptr;
    }
    CLIENT *tail = mine;
    while (tail && tail->sendq->pin_next) tail = tail->sendq->pin_next;
    // The sends this batch owes wait for the round while other batches of
    // it are open: their texts to the same recipients then leave in the
    // same send. The last batch of a round to end, or the first to find the
    // oldest send owed too long, sends for all.
    delivery_round &r = rounds[batch.round];
    CLIENT *due = nullptr;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        int others = r.open.fetch_sub(1) - 1;
        if (mine) {
            if (!r.owed) r.since_us = monotonic_us();
            tail->sendq->pin_next = r.owed;
            r.owed = mine;
            r.owed_count.store(r.owed_count.load(std::memory_order_relaxed) + count,
                               std::memory_order_relaxed);
        }
        if (r.owed &&
            (others == 0 || r.owed_count.load(std::memory_order_relaxed) >= ROUND_MOST_OWED ||
             monotonic_us() - r.since_us >= ROUND_LONGEST_US)) {
            due = r.owed;
            r.owed = nullptr;
            r.owed_count.store(0, std::memory_order_relaxed);
        }
    }
    settle_pinned(due, true);
    // What the sends took off the total.
    total_deferred = false;
    total_move();
}

// ---------------------------------------------------------------------------
// Taking and sending; the owner only.

void take_queue(CLIENT *client) {
    send_queue *q = client->sendq.get();
    std::lock_guard<std::mutex> lock(q->sq_mutex);
    if (!q->sq) return;
    // Output that begins to wait starts the stall clock.
    if (!q->out) q->progress_ms = monotonic_ms();
    if (q->out_tail) {
        q->out_tail->next = q->sq;
    } else {
        // Part of the head may have gone out already, sent by a batch.
        q->out = q->sq;
        q->out_sent = q->sq_sent;
    }
    q->sq_sent = 0;
    q->out_empty.store(0, std::memory_order_relaxed);
    q->out_tail = q->sq_tail;
    q->sq = q->sq_tail = nullptr;
}

int send_out(CLIENT *client, int quiet) {
    send_queue *q = client->sendq.get();
    int result = 1;
    while (q->out) {
        struct iovec iov[SEND_BATCH];
        int n = chain_pieces(q->out, q->out_sent, iov);
        // A web connection sends each frame as one WebSocket message, a TLS
        // one through its session; either logs its own failures.
        long r = q->transport ? q->transport(client, iov, n)
                              : queue_send_iov(client->clientsocket, iov, n);
        if (r == 0) break;  // no room, or the session waits for the event it named
        if (r < 0) {
            if (!q->transport && (!quiet || (errno != EPIPE && errno != ECONNRESET)))
                log_limited("socket error", &client->clientaddr,
                            "ERROR: Can't send to client socket of %s: %s",
                            client_conn_name(client).c_str(), errtext(errno).c_str());
            result = 0;
            break;
        }
        stats_add(STATS_BYTES_SENT, static_cast<uint64_t>(r));
        q->progress_ms = monotonic_ms();
        // The bytes are counted off at once, so that appenders measuring
        // the queue see the bytes the kernel has taken as gone.
        sent_bytes sent;
        tagCLIENTMSG *gone =
            chain_take_sent(&q->out, &q->out_tail, &q->out_sent, static_cast<size_t>(r), &sent);
        if (sent.relayed) delivery_sent(client, sent.relayed);
        if (sent.replies) q->reply_bytes -= sent.replies;
        free_chain(gone);
    }
    // Nothing of ours is in flight: a batch may send the queue for us.
    if (!q->out) q->out_empty.store(1, std::memory_order_release);
    return result;
}

// ---------------------------------------------------------------------------
// Sleeping and waking.

void client_wake_handler(int) {}

namespace {

/** This process's id, for the wake-up signal: read once, after any fork of
 *  the start. */
pid_t wake_pid() {
    static const pid_t pid = getpid();
    return pid;
}

}  // namespace

void client_thread_known(CLIENT *client) {
    wake_pid();
    client->sendq->thread_tid = gettid();
    client->sendq->thread_known.store(1, std::memory_order_release);
}

void client_wake(CLIENT *client) {
    // Noted first: a thread that has not started yet, or is awake, finds
    // the note before it sleeps; one that sleeps gets the signal, which its
    // wait alone lets through (and which waits for that wait otherwise).
    client->sendq->wake_signalled = 1;
    if (client->sendq->thread_known.load(std::memory_order_acquire)) {
        // Straight to the thread: the C library's pthread_kill blocks and
        // restores every signal around the call and asks for the process id
        // each time, four system calls where this takes one. The owner's
        // thread lives at least as long as its record.
        syscall(SYS_tgkill, wake_pid(), client->sendq->thread_tid, client_wake_signal());
    }
}

void client_wake_all(CLIST *list) {
    if (list) clist_firstthat(list, queue_wake_visit, nullptr);
}

const sigset_t *client_wait_mask() {
    // This thread's mask, less the wake-up signal: other signals stay with
    // the main thread, and the wake-up interrupts only the wait.
    static thread_local sigset_t mask;
    static thread_local bool made = false;
    if (!made) {
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        sigdelset(&mask, client_wake_signal());
        made = true;
    }
    return &mask;
}

int client_wait(CLIENT *client, int fd, int events, long timeout_ms, int flags,
                void (*before_sleep)(void *cookie), void *cookie) {
    send_queue *q = client->sendq.get();
    long timeout = timeout_ms < 0 ? CLIENT_WAIT_FOREVER : std::min<long>(timeout_ms, INT_MAX);
    if (flags & CLIENT_WAIT_QUEUE) {
        // Sleep only when nothing is queued, and then for as long as nothing
        // happens: an appender that finds the flag set wakes the thread.
        std::lock_guard<std::mutex> lock(q->sq_mutex);
        if (q->sq || (flags & CLIENT_WAIT_READY) || q->wake_signalled.exchange(0)) {
            timeout = 0;
        } else {
            q->sleeping = 1;
            q->parked = 1;
        }
    } else if (q->wake_signalled.exchange(0)) {
        // A wake-up noted before the wait makes it return at once; one that
        // comes during it interrupts it.
        timeout = 0;
    }
    if (timeout != 0 && before_sleep) before_sleep(cookie);
    struct pollfd pfd = {fd, static_cast<short>(events), 0};
    struct timespec ts = {static_cast<time_t>(timeout / MS_PER_SECOND),
                          (timeout % MS_PER_SECOND) * NS_PER_MS};
    int r = ppoll(&pfd, 1, timeout < 0 ? nullptr : &ts, client_wait_mask());
    int err = errno;
    // Awake again. An appender that still saw the flag set only signals
    // once more, which the next wait takes at once.
    if (flags & CLIENT_WAIT_QUEUE) {
        q->parked = 0;
        q->sleeping = 0;
    }
    if (r < 0 && err == EINTR) q->wake_signalled = 0;
    if (r < 0 && err != EINTR) {
        print2log("ERROR: Can't poll client socket of %s: %s", client_conn_name(client).c_str(),
                  errtext(err).c_str());
        return -1;
    }
    // Looked at after every wait, also when the socket is ready, so that a
    // stop, restart or kick wins over pending input.
    if (need2exit) {
        client->reason = CLOSE_EXIT;
        return -1;
    }
    if (need2restart) {
        client->reason = CLOSE_RESTART;
        return -1;
    }
    if (client->need2break) return -1;
    return r > 0 ? pfd.revents : 0;
}

std::string client_conn_name(const CLIENT *client) {
    if (client->identifier) return log_field(client->identifier);
    return netaddr_peer_text(reinterpret_cast<const struct sockaddr *>(&client->clientaddr));
}
