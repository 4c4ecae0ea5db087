// listener_client.cpp: the connection record and its turn. A turn waits for
// input or for queued messages, reads what is there, cuts every complete
// frame and hands it to the processor of the connection's type, then sends
// everything queued, whole and in order.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <new>

#include "listener.h"
#include "tls.h"
#include "stats.h"
#include "web.h"

namespace {

/** Queued messages handed to one sendmsg call: the most the kernel takes. */
constexpr int SEND_BATCH = IOV_MAX;
/** Spare receive buffers kept for the next connection with input: about as
 *  many as connections read at the same moment on a busy daemon. */
constexpr int SPARE_BUFFERS_MAX = 256;
/** Reads one turn makes while input is already there: enough for one batch
 *  of wake-ups to cover many frames of a busy sender, few enough that a
 *  kick, stop or restart is still seen at once. */
constexpr int TURN_READS = 16;
/** Event bit that poll_data adds when queued messages woke the wait. */
constexpr int POLL_WAKE = 0x10000;
/** Milliseconds in one second. */
constexpr long MS_PER_SECOND = 1000;

/** The moment (monotonic ms) at which the connection closes unless it has
 *  become of use by then, and the reason it then closes with; 0 for none. */
long client_deadline(const CLIENT *client, const char **reason) {
    if (client->linger_until) {
        *reason = "invalid password";
        return client->linger_until;
    }
    if (client->identifier) {
        // A peer daemon's link drops what its full queue cannot take rather
        // than close; one that takes nothing at all is gone, though its
        // socket is still open (a stopped daemon, a cut that closes no
        // socket), and the link tool on its far side starts a new one.
        if (client->type != CLIENT_USER && client->out && OPT_SERVERSTALLTIMEOUT > 0) {
            *reason = "no progress";
            return static_cast<long>(client->progress_ms + OPT_SERVERSTALLTIMEOUT * MS_PER_SECOND);
        }
        return 0;
    }
    if (client->type != CLIENT_USER && OPT_LOGINTIMEOUT > 0) {
        *reason = "no login in time";
        return client->started_ms + OPT_LOGINTIMEOUT * MS_PER_SECOND;
    }
    // A user without a name receives nothing unless nullclients is on.
    if (client->type == CLIENT_USER && !OPT_ENABLENULLUSER && OPT_NAMETIMEOUT > 0) {
        *reason = "no name in time";
        return client->started_ms + OPT_NAMETIMEOUT * MS_PER_SECOND;
    }
    return 0;
}

/** Records made so far: the creation order of each record. */
std::atomic<unsigned long> records_made{0};

void free_chain(tagCLIENTMSG *m) {
    while (m) {
        tagCLIENTMSG *next = m->next;
        clientmsg_free(m);
        m = next;
    }
}

/** Moves everything queued by other threads to the owner's private list. */
void take_queue(CLIENT *client) {
    std::lock_guard<std::mutex> lock(client->sq_mutex);
    if (!client->sq) return;
    // Output that begins to wait starts the stall clock.
    if (!client->out) client->progress_ms = monotonic_ms();
    if (client->out_tail) {
        client->out_tail->next = client->sq;
    } else {
        client->out = client->sq;
    }
    client->out_tail = client->sq_tail;
    client->sq = client->sq_tail = nullptr;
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

/** Sends as much of the owner's list as the socket takes without blocking.
 *  Returns 1 to go on (all sent, or the rest waits for room), 0 on failure.
 *  quiet: a peer that has gone is no error worth a line (its input ended). */
int send_out(CLIENT *client, int quiet) {
    int result = 1;
    while (client->out) {
        struct iovec iov[SEND_BATCH];
        int n = 0;
        for (tagCLIENTMSG *m = client->out; m && n < SEND_BATCH; m = m->next, n++) {
            int skip = n == 0 ? client->out_sent : 0;
            iov[n].iov_base = m->data_ptr() + skip;
            iov[n].iov_len = static_cast<size_t>(m->data_size - skip);
        }
        ssize_t r;
        if (client->web || client->tls) {
            // A web connection sends each frame as one WebSocket message.
            r = client->web ? client_web_send(client, iov, n) : client_tls_send(client, iov, n);
            if (r == 0) break;  // the session waits for the event it named
            if (r < 0) {
                result = 0;
                break;
            }
        } else {
            struct msghdr mh;
            memset(&mh, 0, sizeof mh);
            mh.msg_iov = iov;
            mh.msg_iovlen = static_cast<size_t>(n);
            r = sendmsg(client->clientsocket, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            if (!quiet || (errno != EPIPE && errno != ECONNRESET))
                log_limited("socket error", &client->clientaddr,
                            "ERROR: Can't send to client socket: %s", errtext(errno).c_str());
            result = 0;
            break;
        }
        stats_add(STATS_BYTES_SENT, static_cast<uint64_t>(r));
        if (r > 0) client->progress_ms = monotonic_ms();
        // Release the messages that went out whole; keep the offset into a
        // message that went out in part, so its rest follows next. The bytes
        // are counted off at once, so that appenders measuring the queue see
        // the bytes the kernel has taken as gone.
        size_t left = static_cast<size_t>(r);
        sent_bytes sent;
        while (client->out && left > 0) {
            tagCLIENTMSG *m = client->out;
            size_t rest = static_cast<size_t>(m->data_size - client->out_sent);
            if (left < rest) {
                count_sent(&sent, m, left);
                client->out_sent += static_cast<int>(left);
                left = 0;
                break;
            }
            count_sent(&sent, m, rest);
            left -= rest;
            client->out = m->next;
            if (!client->out) client->out_tail = nullptr;
            client->out_sent = 0;
            clientmsg_free(m);
        }
        if (sent.relayed) delivery_sent(client, sent.relayed);
        if (sent.replies) client->reply_bytes -= sent.replies;
        // Empty messages take no bytes; release them too.
        while (client->out && client->out->data_size == 0) {
            tagCLIENTMSG *m = client->out;
            client->out = m->next;
            if (!client->out) client->out_tail = nullptr;
            clientmsg_free(m);
        }
    }
    return result;
}

}  // namespace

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

CLIENT *client_create(int clientsocket, const struct sockaddr_storage *clientaddr, int type) {
    CLIENT *client = new (std::nothrow) CLIENT;
    if (!client) {
        print2log("ERROR: Unable to allocate memory for client");
        return nullptr;
    }
    client->next = nullptr;
    client->type = type;
    client->admitted = ++records_made;
    client->named_indexed = 0;
    client->clientsocket = clientsocket;
    client->clientaddr = *clientaddr;
    client->identifier = nullptr;
    client->data_size = 0;
    client->data_msgsize = 0;
    client->waitheader = 1;
    client->need2break = 0;
    client->reason = "no reason";
    // The buffer itself is taken when input arrives (client_take_buffer):
    // an idle connection holds none.
    client->data_allocsize = OPT_INITIALMSGBUFSIZE > 0 ? OPT_INITIALMSGBUFSIZE : 0;
    client->sq = client->sq_tail = nullptr;
    client->sq_bytes = 0;
    client->sq_overflow = 0;
    client->link_dropped = 0;
    client->link_dropped_logged = 0;
    client->progress_ms = 0;
    client->reply_bytes = 0;
    client->input_held = 0;
    client->close_after_send = 0;
    client->drain_until = 0;
    client->meter_bytes = 0;
    client->meter_frames = 0;
    client->meter_ms = 0;
    client->meter_waits = 0;
    client->meter_paused = 0;
    client->sleeping = 0;
    client->wake_pending = 0;
    client->pinned = 0;
    client->pin_next = nullptr;
    client->direct_ok = 1;
    client->direct_batch = 0;
    client->send_error = 0;
    client->out = client->out_tail = nullptr;
    client->out_sent = 0;
    client->tls = nullptr;
    client->tls_read_wait = 0;
    client->tls_write_wait = 0;
    client->started_ms = client_now_ms();
    client->linger_until = 0;
    client->refused_frames = 0;
    client->guard_counted = 0;
    client->wake_signalled = 0;
    client->thread_known = 0;
    client->web = nullptr;
    return client;
}

void client_clean(CLIENT *client) {
    // Off its list, so no batch can pin it again; one that did wakes it and
    // lets go within its sender's turn.
    while (client->pinned.load(std::memory_order_acquire)) sched_yield();
    if (client->named_indexed) {
        // Taken off its list without client_unlist: no named message may
        // find it once it is released.
        clist_lock lock(userlist);
        names_remove(client);
    }
    web_conn_free(client->web);
    tls_session_free(client->tls);
    shutdown(client->clientsocket, SHUT_RDWR);
    close(client->clientsocket);
    free(client->identifier);
    // Off its list: no thread can reach the queue any more.
    delivery_forget(client);
    free_chain(client->out);
    free_chain(client->sq);
    delete client;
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
        holder->reason = "name taken over";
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

void client_unlist(CLIENT *client) {
    CLIST *list = client->type == CLIENT_USER ? userlist : serverlist;
    clist_lock lock(list);
    if (client->named_indexed) names_remove(client);
    clist_remove_locked(list, client);
}

namespace {

/** Receive buffers of one size not in use, shared by every connection: a
 *  connection holds a buffer only while it has input, and a buffer it gives
 *  back serves the next one instead of staying in the cache of the thread
 *  that freed it. A plain array, so that its buffers stay reachable to the
 *  end of the process. */
struct spare_buffers {
    std::mutex mutex;
    size_t size = 0;  // bytes of each buffer held (data_allocsize + 1)
    int count = 0;
    unsigned char *held[SPARE_BUFFERS_MAX];
};
spare_buffers spares;

/** Takes the receive buffer, data_allocsize bytes, for input that has
 *  arrived; 0 (logged) when there is no memory for it. */
int client_take_buffer(CLIENT *client) {
    // One byte beyond the frame lets a processor end the last field with a NUL.
    size_t size = static_cast<size_t>(client->data_allocsize) + 1;
    {
        std::lock_guard<std::mutex> lock(spares.mutex);
        if (spares.count > 0 && spares.size == size) {
            client->dataptr.reset(spares.held[--spares.count]);
            return 1;
        }
    }
    client->dataptr.reset(new (std::nothrow) unsigned char[size]);
    if (client->dataptr) return 1;
    print2log("ERROR: Unable to allocate initial message buffer");
    return 0;
}

/** Gives the receive buffer back while the connection holds no input. */
void client_give_buffer(CLIENT *client) {
    size_t size = static_cast<size_t>(client->data_allocsize) + 1;
    {
        std::lock_guard<std::mutex> lock(spares.mutex);
        // Buffers of the usual size are kept; a new size (a larger frame, a
        // new initial size after a restart) takes over once none is held.
        if (spares.count == 0) spares.size = size;
        if (spares.size == size && spares.count < SPARE_BUFFERS_MAX) {
            spares.held[spares.count++] = client->dataptr.release();
            return;
        }
    }
    client->dataptr.reset();
}

}  // namespace

long client_now_ms() { return static_cast<long>(monotonic_ms()); }

namespace {

/** The lowest address of this connection thread's stack, 0 on a thread
 *  that is not one (set by client_thread_started). */
thread_local uintptr_t stack_low = 0;
/** 1 when this thread's stack has run deep since it was last trimmed. */
thread_local bool stack_deep = false;

/** Gives back the stack pages below the one in use, before a sleep that
 *  follows deep work: a relayed frame touches a few pages that an idle
 *  connection would otherwise keep for as long as it lives. Nothing below
 *  the stack pointer is live, and the pages come back zeroed when touched
 *  again. */
void stack_trim() {
    if (!stack_low || !stack_deep) return;
    stack_deep = false;
    char here;
    uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t below = reinterpret_cast<uintptr_t>(&here) & ~(page - 1);
    if (below > stack_low)
        madvise(reinterpret_cast<void *>(stack_low), below - stack_low, MADV_DONTNEED);
}

}  // namespace

void client_thread_started(CLIENT *client) {
    client->thread = pthread_self();
    client->thread_known.store(1, std::memory_order_release);
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void *low;
    size_t size;
    if (pthread_attr_getstack(&attr, &low, &size) == 0)
        stack_low = reinterpret_cast<uintptr_t>(low);
    pthread_attr_destroy(&attr);
}

int poll_data(CLIENT *client, int checkforsendalso, int breakontimeout, int wantinput, int waitms) {
    for (;;) {
        struct pollfd pfd[1];
        // A connection that lingers before its close reads nothing more.
        pfd[0] = {client->linger_until ? -1 : client->clientsocket,
                  static_cast<short>((wantinput ? POLLIN : 0) | (checkforsendalso ? POLLOUT : 0)),
                  0};
        // Sleep only when nothing is queued, and then for as long as nothing
        // happens: an appender that finds the flag set wakes the thread
        // (client_wake), and a kick, stop or restart wakes it whatever the
        // flag says, so no timer needs to look at the requests. A connection that must be
        // of use by some moment sleeps no longer than until then, and the
        // moment is checked whenever the wait wakes; one held back by its
        // meter sleeps until the meter allows again.
        const char *late = nullptr;
        long deadline = client_deadline(client, &late);
        int timeout = waitms;
        if (deadline) {
            long left = deadline - client_now_ms();
            if (left <= 0) {
                client->reason = late;
                return -1;
            }
            int until = left > INT_MAX ? INT_MAX : static_cast<int>(left);
            if (timeout == CLIENT_WAIT_FOREVER || until < timeout) timeout = until;
        }
        if (client->tls) {
            // Wait for what the session needs: a write that waits for input
            // must not poll for room, a read that waits for room must.
            if (client->tls_write_wait == POLLIN) pfd[0].events &= ~POLLOUT;
            if (client->tls_read_wait == POLLOUT) pfd[0].events |= POLLOUT;
        }
        {
            std::lock_guard<std::mutex> lock(client->sq_mutex);
            if (client->sq ||
                (wantinput && (tls_pending(client->tls) || client_web_pending(client))) ||
                client->wake_signalled.exchange(0)) {
                timeout = 0;
            } else {
                client->sleeping = 1;
            }
        }
        if (timeout != 0) stack_trim();
        struct timespec ts = {timeout / 1000, (timeout % 1000) * 1000000L};
        int r = ppoll(pfd, 1, timeout < 0 ? nullptr : &ts, client_wait_mask());
        int err = errno;
        // Awake again. An appender that still saw the flag set only signals
        // once more, which the next wait takes at once.
        client->sleeping = 0;
        int events = 0;
        if (r < 0 && err == EINTR) {
            client->wake_signalled = 0;
            events |= POLL_WAKE;
        }
        if (r < 0 && err != EINTR) {
            print2log("ERROR: Can't poll client socket: %s", errtext(err).c_str());
            return -1;
        }
        if (need2exit) {
            client->reason = "need2exit";
            return -1;
        }
        if (need2restart) {
            client->reason = "need2restart";
            return -1;
        }
        if (deadline && client_now_ms() >= deadline) {
            client->reason = late;
            return -1;
        }
        // Bytes the session has decrypted already are input, though the
        // socket shows none.
        if (wantinput && (tls_pending(client->tls) || client_web_pending(client))) events |= POLLIN;
        if (r > 0 && (pfd[0].revents & (POLLIN | POLLOUT))) {
            return events | (pfd[0].revents & (POLLIN | POLLOUT));
        }
        if (r > 0 && pfd[0].revents) {
            client->reason = "unexpected poll event";
            return -1;
        }
        if (events & POLLIN) return events;
        if (events || timeout == 0) return events | POLL_WAKE;
        if (r == 0 && breakontimeout) return 0;
    }
}

void client_wake_handler(int) {}

int client_wake_signal() { return SIGRTMIN + CLIENT_WAKE_SIGNAL_OFFSET; }

void client_wake(CLIENT *client) {
    // Noted first: a thread that has not started yet, or is awake, finds
    // the note before it sleeps; one that sleeps gets the signal, which its
    // wait alone lets through (and which waits for that wait otherwise).
    client->wake_signalled = 1;
    if (client->thread_known.load(std::memory_order_acquire)) {
        pthread_kill(client->thread, client_wake_signal());
    }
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

namespace {

/** Walk callback: wakes one listed record unconditionally. */
int __wakeone(void *item, void *) {
    client_wake(client_of(item));
    return 1;
}

}  // namespace

void client_wake_all(CLIST *list) {
    if (list) clist_firstthat(list, __wakeone, nullptr);
}

int read_data(int clientsocket, unsigned char *buffer, int bufsize,
              std::atomic<const char *> *reason, int flags, const struct sockaddr_storage *peer) {
    ssize_t n = recv(clientsocket, buffer, static_cast<size_t>(bufsize), flags);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
        *reason = "no data";
        return -1;
    }
    if (errno == EINTR) {
        if (need2exit) {
            *reason = "need2exit";
        } else if (need2restart) {
            *reason = "need2restart";
        } else {
            *reason = "unknown signal during read";
        }
        return -1;
    }
    if (errno == EAGAIN) return 0;
    log_limited("socket error", peer, "ERROR: Can't read client socket: %s",
                errtext(errno).c_str());
    return -1;
}

int client_process_data(CLIENT *client) {
    for (;;) {
        if (client->linger_until) {
            // Refused: whatever else it sent is dropped unread.
            client->data_size = 0;
            client->waitheader = 1;
            return 1;
        }
        if (client->waitheader) {
            if (client->data_size < OPT_MINHEADERLENGTH) return 1;
            long total = frame_total(client->dataptr.get(), client->data_size);
            if (total == 0) {
                client->reason = "no message length in header";
                stats_add(STATS_DROPPED_BAD_FRAME);
                return 0;
            }
            if (total < 0) {
                int textlen =
                    static_cast<int>(strnlen(reinterpret_cast<const char *>(client->dataptr.get()),
                                             static_cast<size_t>(client->data_size)));
                log_limited("bad length", &client->clientaddr,
                            "ERROR: Unusable message length in header: '%s'. Discarding",
                            log_field(reinterpret_cast<const char *>(client->dataptr.get()),
                                      static_cast<size_t>(textlen))
                                .c_str());
                stats_add(STATS_DROPPED_BAD_FRAME);
                return 0;
            }
            client->data_msgsize = static_cast<int>(total);
            if (client->data_msgsize > frame_limit(client->type)) {
                log_limited("message too big", &client->clientaddr,
                            "ERROR: The message is very big: %i bytes. Discarding",
                            client->data_msgsize);
                stats_add(STATS_DROPPED_BAD_FRAME);
                return 0;
            }
            if (client->data_msgsize > client->data_allocsize) {
                // The buffer grows to exactly the largest frame seen so far.
                unsigned char *grown =
                    new (std::nothrow) unsigned char[static_cast<size_t>(client->data_msgsize) + 1];
                if (!grown) {
                    log_limited("no memory", &client->clientaddr,
                                "ERROR: No memory to hold received message, %i bytes",
                                client->data_msgsize);
                    return 0;
                }
                memcpy(grown, client->dataptr.get(), static_cast<size_t>(client->data_size));
                client->dataptr.reset(grown);
                client->data_allocsize = client->data_msgsize;
            }
            client->waitheader = 0;
        }
        if (client->data_size < client->data_msgsize) return 1;
        if (!frame_may_go(client)) {
            // Held in the buffer, whole, until the replies drain or the
            // meter allows: nothing is dropped.
            client->input_held = 1;
            return 1;
        }
        stats_add(client->type == CLIENT_USER ? STATS_FRAMES_FROM_USERS
                                              : STATS_FRAMES_FROM_SERVERS);
        int ok =
            client->type == CLIENT_USER ? user_process_data(client) : server_process_data(client);
        if (!ok) return 0;
        client->waitheader = 1;
        if (client->data_size > client->data_msgsize) {
            memmove(client->dataptr.get(), client->dataptr.get() + client->data_msgsize,
                    static_cast<size_t>(client->data_size - client->data_msgsize));
            client->data_size -= client->data_msgsize;
            continue;
        }
        client->data_size = 0;
        return 1;
    }
}

namespace {

/** Whether the input meter applies: users, and server port peers until
 *  they log in. A logged-in server carries many users' messages. */
bool metered(const CLIENT *client) {
    return (OPT_MAXUSERBYTES > 0 || OPT_MAXUSERFRAMES > 0) &&
           (client->type == CLIENT_USER || !client->identifier);
}

/** Fills the meter for the time since it was last filled, up to its burst. */
void meter_fill(CLIENT *client, long long now) {
    const double burst_bytes = static_cast<double>(OPT_MAXUSERBYTES) * METER_BURST_SECONDS;
    const double burst_frames = static_cast<double>(OPT_MAXUSERFRAMES) * METER_BURST_SECONDS;
    if (client->meter_ms == 0) {
        // A new connection starts with a whole burst.
        client->meter_bytes = burst_bytes;
        client->meter_frames = burst_frames;
    } else {
        double secs = static_cast<double>(now - client->meter_ms) / MS_PER_SECOND;
        client->meter_bytes = std::min(burst_bytes, client->meter_bytes + secs * OPT_MAXUSERBYTES);
        client->meter_frames =
            std::min(burst_frames, client->meter_frames + secs * OPT_MAXUSERFRAMES);
    }
    client->meter_ms = now;
}

/** Milliseconds until a meter at `have`, filled at rate a second, holds
 *  enough to go on (`need`, at most its burst); 0 when it does now. */
long meter_wait(double have, double need, int rate) {
    if (rate <= 0 || have >= need) return 0;
    return static_cast<long>(std::ceil((need - have) * MS_PER_SECOND / rate));
}

/** 0 when the meter lets input go on now, else the milliseconds to wait. */
long meter_wait_ms(CLIENT *client) {
    if (!metered(client)) return 0;
    meter_fill(client, monotonic_ms());
    // Reading resumes once a little more than a crumb is allowed again.
    const double resume = static_cast<double>(METER_RESUME_MS) / MS_PER_SECOND;
    long wait = 0;
    if (OPT_MAXUSERBYTES > 0 && client->meter_bytes <= 0) {
        wait = meter_wait(client->meter_bytes, OPT_MAXUSERBYTES * resume, OPT_MAXUSERBYTES);
    }
    if (OPT_MAXUSERFRAMES > 0 && client->meter_frames < 1 && client->input_held) {
        double need = std::max(1.0, OPT_MAXUSERFRAMES * resume);
        wait = std::max(wait, meter_wait(client->meter_frames, need, OPT_MAXUSERFRAMES));
    }
    return wait;
}

/** Notes that the meter holds the input back (counted once a pause). */
void meter_pause(CLIENT *client) {
    if (client->meter_paused) return;
    client->meter_paused = 1;
    if (client->meter_waits++ == 0) {
        print2log(
            "INFO: Input of %s held back by its meter (maxuserbytes %i, maxuserframes %i): "
            "reading waits, nothing is dropped",
            client->identifier ? log_escape(client->identifier).c_str() : "unidentified",
            OPT_MAXUSERBYTES, OPT_MAXUSERFRAMES);
    }
}

/** Whether the turn may read input now; *waitmsp then bounds the wait
 *  when the meter must refill first. */
bool input_open(CLIENT *client, int *waitmsp) {
    *waitmsp = CLIENT_WAIT_FOREVER;
    // The replies the connection asked for drain first: its own queries
    // cannot grow the daemon, and it is never cut off for them.
    if (client->reply_bytes > OPT_MAXSENDQUEUE) return false;
    long wait = meter_wait_ms(client);
    if (wait > 0) {
        meter_pause(client);
        *waitmsp = static_cast<int>(std::min<long>(wait, INT_MAX));
        return false;
    }
    client->meter_paused = 0;
    return true;
}

/** Starts the end of a connection whose input ended (or whose processor
 *  asked to close): nothing more is read, and what is queued is sent
 *  within CLIENT_DRAIN_MS. */
int start_drain(CLIENT *client);

/** A turn of a connection whose input has ended: send what is queued,
 *  then close with the reason the end gave. */
int drain_turn(CLIENT *client) {
    take_queue(client);
    if (client->out && !send_out(client, 1)) return 0;
    if (!client->out) return 0;
    long long left = client->drain_until - monotonic_ms();
    if (left <= 0) {
        long unsent = client->sq_bytes + client->reply_bytes;
        print2log("WARN: %ld bytes for %s not sent within %i s of the end of its input, closing",
                  unsent,
                  client->identifier ? log_escape(client->identifier).c_str() : "unidentified",
                  CLIENT_DRAIN_MS / static_cast<int>(MS_PER_SECOND));
        return 0;
    }
    short events = POLLOUT;
    if (client->tls && client->tls_write_wait == POLLIN) events = POLLIN;
    struct pollfd pfd[1] = {{client->clientsocket, events, 0}};
    // A wake-up noted before the wait ends it at once, one during it
    // interrupts it: a kick, stop or restart is seen without delay.
    struct timespec ts = {static_cast<time_t>(left / 1000),
                          static_cast<long>(left % 1000) * 1000000L};
    if (client->wake_signalled.exchange(0)) ts = {0, 0};
    int r = ppoll(pfd, 1, &ts, client_wait_mask());
    if (r < 0 && errno != EINTR) {
        print2log("ERROR: Can't poll client socket: %s", errtext(errno).c_str());
        return 0;
    }
    if (need2exit) {
        client->reason = "need2exit";
        return 0;
    }
    if (need2restart) {
        client->reason = "need2restart";
        return 0;
    }
    if (client->need2break) return 0;
    // The peer has gone altogether: nobody is left to send to.
    if (r > 0 && (pfd[0].revents & (POLLERR | POLLHUP | POLLNVAL))) return 0;
    return 1;
}

int start_drain(CLIENT *client) {
    client->drain_until = monotonic_ms() + CLIENT_DRAIN_MS;
    return drain_turn(client);
}

/** Whether a read's failure was the end of the peer's input. */
bool input_ended(const CLIENT *client) { return strcmp(client->reason.load(), "no data") == 0; }

}  // namespace

int frame_may_go(CLIENT *client) {
    if (client->need2break || client->close_after_send || client->drain_until) return 0;
    if (client->reply_bytes > OPT_MAXSENDQUEUE) return 0;
    if (metered(client) && OPT_MAXUSERFRAMES > 0) {
        meter_fill(client, monotonic_ms());
        if (client->meter_frames < 1) {
            meter_pause(client);
            return 0;
        }
        client->meter_frames -= 1;
    }
    return 1;
}

int client_process(CLIENT *client) {
    if (client->drain_until) return drain_turn(client);
    int waitms = CLIENT_WAIT_FOREVER;
    bool input = input_open(client, &waitms);
    if (input && client->input_held) {
        // Frames held back in the buffer go first, before anything is read.
        client->input_held = 0;
        delivery_batch_begin();
        int ok = client_process_data(client);
        delivery_batch_end();
        if (!ok) return 0;
        if (client->close_after_send) return start_drain(client);
        input = !client->input_held && input_open(client, &waitms);
    }
    int events = poll_data(client, client->out != nullptr || client_web_wants_write(client), 1,
                           input, waitms);
    if (client->need2break) return 0;
    if (int err = client->send_error.load()) {
        // Another thread's send straight to this socket failed.
        print2log("ERROR: Can't send to client socket: %s", errtext(err).c_str());
        return 0;
    }
    if (events == -1) return 0;
    // A session whose read waits for room reads again once there is room.
    bool readable =
        input && ((events & POLLIN) ||
                  (client->tls && client->tls_read_wait == POLLOUT && (events & POLLOUT)));
    bool ended = false;
    if (readable) {
        if (!client->dataptr && !client_take_buffer(client)) return 0;
        // Input that is already there when a read has been cut is read in the
        // same turn, so that the recipients of many frames are woken once.
        delivery_budget_self(client);
        delivery_batch_begin();
        stack_deep = true;
        int ok = 1;
        int reads = 0;
        for (int i = 0; i < TURN_READS; i++) {
            if (i > 0 && !input_open(client, &waitms)) break;
            int want = client->waitheader ? client->data_allocsize - client->data_size
                                          : client->data_msgsize - client->data_size;
            // Only the first read may ask for nothing (a buffer too small for
            // a header): it then reads as a closed peer.
            if (i > 0 && want == 0) break;
            int n = client->web
                        ? client_web_read(client, client->dataptr.get() + client->data_size, want)
                    : client->tls
                        ? client_tls_read(client, client->dataptr.get() + client->data_size, want)
                        : read_data(client->clientsocket, client->dataptr.get() + client->data_size,
                                    want, &client->reason, i == 0 ? 0 : MSG_DONTWAIT,
                                    &client->clientaddr);
            if (n == -1) {
                // The end of the peer's input: what is queued for it still
                // goes out (a script that closes its sending side after its
                // queries waits for the replies).
                if (input_ended(client)) {
                    ended = true;
                } else {
                    ok = 0;
                }
            }
            if (n <= 0) break;
            reads++;
            client->data_size += n;
            stats_add(STATS_BYTES_RECEIVED, static_cast<uint64_t>(n));
            if (metered(client)) client->meter_bytes -= n;
            if (!client_process_data(client)) {
                ok = 0;
                break;
            }
            // Past the budget of queued bytes: the largest queues are closed
            // before this sender adds more.
            if (client->need2break || client->linger_until || client->input_held ||
                client->close_after_send || delivery_over_budget())
                break;
        }
        delivery_batch_end();
        delivery_batch_pace(reads);
        if (!ok) return 0;
        // Between frames nothing is held: the buffer goes, and comes back,
        // of the size it had grown to, with the next input. Most of the
        // connections of a chat are idle most of the time.
        if (client->data_size == 0) client_give_buffer(client);
    }
    if (client->need2break) return 0;
    if (ended || client->close_after_send) return start_drain(client);
    take_queue(client);
    if (!client->out) return client->web ? client_web_flush(client) : 1;
    return send_out(client, 0);
}

void client_log_closing(const CLIENT *client) {
    if (client->meter_waits == 0) return;
    print2log("INFO: Input of %s was held back by its meter %ld times",
              client->identifier ? log_escape(client->identifier).c_str() : "unidentified",
              client->meter_waits);
}
