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

#include "conn.h"
#include "netaddr.h"
#include "tls.h"
#include "stats.h"
#include "web.h"

namespace {

/** Spare receive buffers kept for the next connection with input: about as
 *  many as connections read at the same moment on a busy daemon. */
constexpr int SPARE_BUFFERS_MAX = 256;
/** Reads one turn makes while input is already there: one batch then
 *  wakes each recipient, or sends to it, once for some hundreds of a busy
 *  sender's frames, and each read looks for a kick, stop or restart. */
constexpr int TURN_READS = 64;
/** How long a connection must be quiet after deep work (a turn that read
 *  input) before it gives back the stack pages that work touched, in ms:
 *  it then wakes once more, if nothing else woke it, for that alone. */
constexpr long STACK_QUIET_MS = 250;
/** How long a server port connection's opening lines are held after it
 *  opened or handed in its last frame, in ms: longer than a query tool's
 *  round trip between its login and its STATS, short enough that a log
 *  reader sees a new link at once. */
constexpr long OPENING_HOLD_MS = 250;

/** The moment (monotonic ms) at which the connection closes unless it has
 *  become of use by then, and the reason it then closes with; 0 for none. */
long client_deadline(const CLIENT *client, close_reason *reason) {
    if (client->linger_until) {
        *reason = CLOSE_INVALID_PASSWORD;
        return client->linger_until;
    }
    if (client->identifier) {
        // A peer daemon's link drops what its full queue cannot take rather
        // than close; one that takes nothing at all is gone, though its
        // socket is still open (a stopped daemon, a cut that closes no
        // socket), and the link tool on its far side starts a new one.
        if (client->type != CLIENT_USER && queue_holds_output(client) &&
            OPT_SERVERSTALLTIMEOUT > 0) {
            *reason = CLOSE_NO_PROGRESS;
            return static_cast<long>(queue_progress_ms(client) +
                                     OPT_SERVERSTALLTIMEOUT * MS_PER_SECOND);
        }
        return 0;
    }
    if (client->type != CLIENT_USER && OPT_LOGINTIMEOUT > 0) {
        *reason = CLOSE_NO_LOGIN_IN_TIME;
        return client->started_ms + OPT_LOGINTIMEOUT * MS_PER_SECOND;
    }
    // A user without a name receives nothing unless nullclients is on.
    if (client->type == CLIENT_USER && !OPT_ENABLENULLUSER && OPT_NAMETIMEOUT > 0) {
        *reason = CLOSE_NO_NAME_IN_TIME;
        return client->started_ms + OPT_NAMETIMEOUT * MS_PER_SECOND;
    }
    return 0;
}

/** Records made so far: the creation order of each record. */
std::atomic<unsigned long> records_made{0};

}  // namespace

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
    client->named_holds = 0;
    client->clientsocket = clientsocket;
    client->clientaddr = *clientaddr;
    client->identifier = nullptr;
    client->data_size = 0;
    client->data_msgsize = 0;
    client->waitheader = 1;
    client->need2break = 0;
    client->reason = CLOSE_NONE;
    // The buffer itself is taken when input arrives (client_take_buffer):
    // an idle connection holds none.
    client->data_allocsize = OPT_INITIALMSGBUFSIZE > 0 ? OPT_INITIALMSGBUFSIZE : 0;
    client->input_held = 0;
    client->close_after_send = 0;
    client->drain_until = 0;
    client->meter_bytes = 0;
    client->meter_frames = 0;
    client->meter_ms = 0;
    client->meter_waits = 0;
    client->meter_paused = 0;
    client->tls = nullptr;
    client->tls_read_wait = 0;
    client->tls_write_wait = 0;
    client->started_ms = client_now_ms();
    client->linger_until = 0;
    client->refused_frames = 0;
    client->guard_counted = 0;
    client->admin = 0;
    client->cert_admin = 0;
    client->cert_verified = 0;
    client->opening_held = 0;
    client->opening_quiet = 0;
    client->opening_until = 0;
    client->web = nullptr;
    if (!queue_init(client)) {
        print2log("ERROR: Unable to allocate memory for client");
        delete client;
        return nullptr;
    }
    return client;
}

void client_clean(CLIENT *client) {
    queue_wait_unpinned(client);
    if (client->watching) presence_unwatch(client);
    if (client->type != CLIENT_USER) {
        presence_link_down(client);
        prune_link_down(client);
    }
    if (client->named_indexed) {
        // Taken off its list without client_unlist: no named message may
        // find it once it is released.
        clist_lock lock(userlist);
        names_remove(client);
    }
    // Unreachable now: a named delivery that found it before holds it for
    // as long as its message takes.
    while (client->named_holds.load(std::memory_order_acquire)) sched_yield();
    web_conn_free(client->web);
    tls_session_free(client->tls);
    shutdown(client->clientsocket, SHUT_RDWR);
    close(client->clientsocket);
    free(client->identifier);
    queue_release(client);
    delete client;
}

void client_set_transport(CLIENT *client) {
    // A web connection sends each frame as one WebSocket message, also on
    // the TLS web port.
    queue_set_transport(client, client->web   ? client_web_send
                                : client->tls ? client_tls_send
                                              : nullptr);
}

void client_unlist(CLIENT *client) {
    CLIST *list = client->type == CLIENT_USER ? userlist : serverlist;
    // A link's names go with it, before its record can be released.
    if (client->type != CLIENT_USER) {
        presence_link_down(client);
        prune_link_down(client);
    }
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
    size_t size = 0;  // bytes of each buffer held (data_allocsize)
    int count = 0;
    unsigned char *held[SPARE_BUFFERS_MAX];
};
spare_buffers spares;

/** Takes the receive buffer, data_allocsize bytes, for input that has
 *  arrived; 0 (logged) when there is no memory for it. */
int client_take_buffer(CLIENT *client) {
    size_t size = static_cast<size_t>(client->data_allocsize);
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
    size_t size = static_cast<size_t>(client->data_allocsize);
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
/** 1 once the connection has been quiet for STACK_QUIET_MS after deep work:
 *  its next sleep gives back the stack pages. */
thread_local bool stack_quiet = false;

/** Gives back the stack pages below the one in use, before the sleep of a
 *  connection that has been quiet for STACK_QUIET_MS after deep work: a
 *  relayed frame touches a few pages that an idle connection would
 *  otherwise keep for as long as it lives. Nothing below the stack pointer
 *  is live, and the pages come back zeroed when touched again. A TLS
 *  connection's thread gives back what OpenSSL made for it on the way (its
 *  error queue) as well. */
void stack_trim(void *cookie) {
    stack_quiet = false;
    if (!stack_low || !stack_deep) return;
    stack_deep = false;
    if (static_cast<const CLIENT *>(cookie)->tls) tls_thread_settle();
    client_stack_rest(nullptr);
}

}  // namespace

void client_stack_rest(void *) {
    if (!stack_low) return;
    char here;
    uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t below = reinterpret_cast<uintptr_t>(&here) & ~(page - 1);
    if (below > stack_low)
        madvise(reinterpret_cast<void *>(stack_low), below - stack_low, MADV_DONTNEED);
}

void client_log_accepted(const struct sockaddr_storage *addr, int user) {
    // A peer that connects again and again must not fill the log either.
    log_limited("connection", addr, "INFO: New client connection (%i) from %s", user,
                netaddr_peer_text(reinterpret_cast<const struct sockaddr *>(addr)).c_str());
}

namespace {

/** Writes a connection's held opening lines: from now on it logs as every
 *  connection does. */
void write_opening(void *arg) {
    CLIENT *client = static_cast<CLIENT *>(arg);
    client->opening_held = 0;
    client->opening_quiet = 0;
    client_log_accepted(&client->clientaddr, client->type == CLIENT_USER);
    if (client->identifier) server_log_login(client);
}

}  // namespace

int client_opening_quiet(const CLIENT *client) {
    return client->opening_held && client->opening_quiet;
}

void client_thread_started(CLIENT *client) {
    client_thread_known(client);
    if (client->opening_held) {
        client->opening_until = client->started_ms + OPENING_HOLD_MS;
        log_hold_lines(write_opening, client);
    }
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void *low;
    size_t size;
    if (pthread_attr_getstack(&attr, &low, &size) == 0)
        stack_low = reinterpret_cast<uintptr_t>(low);
    pthread_attr_destroy(&attr);
}

int poll_data(CLIENT *client, int checkforsendalso, int wantinput, int waitms) {
    // A connection that must be of use by some moment sleeps no longer than
    // until then, and the moment is checked whenever the wait wakes; one
    // held back by its meter sleeps until the meter allows again.
    close_reason late = CLOSE_NONE;
    long deadline = client_deadline(client, &late);
    long timeout = waitms;
    if (deadline) {
        long left = deadline - client_now_ms();
        if (left <= 0) {
            client->reason = late;
            return -1;
        }
        if (timeout == CLIENT_WAIT_FOREVER || left < timeout) timeout = left;
    }
    // Held opening lines are written when their time is up, unless the
    // connection has become a quiet STATS query by then.
    if (client->opening_held && !client->opening_quiet) {
        long left = client->opening_until - client_now_ms();
        if (left <= 0) {
            log_write_held();
        } else if (timeout == CLIENT_WAIT_FOREVER || left < timeout) {
            timeout = left;
        }
    }
    int events = (wantinput ? POLLIN : 0) | (checkforsendalso ? POLLOUT : 0);
    if (client->tls) {
        // Wait for what the session needs: a write that waits for input
        // must not poll for room, a read that waits for room must.
        if (client->tls_write_wait == POLLIN) events &= ~POLLOUT;
        if (client->tls_read_wait == POLLOUT) events |= POLLOUT;
    }
    // Bytes the session has decrypted already are input, though the socket
    // shows none: the wait does not sleep on them.
    bool held = wantinput && (tls_pending(client->tls) || client_web_pending(client));
    // After deep work the wait lasts at most STACK_QUIET_MS: a connection
    // quiet that long gives back its stack pages before its next sleep,
    // one that is busy keeps them. Giving them back before every sleep
    // costs a busy daemon dearly: each madvise interrupts every processor
    // that runs one of its threads, and the pages fault in again.
    bool settling = stack_low && stack_deep && !stack_quiet;
    long started = settling ? client_now_ms() : 0;
    if (settling && (timeout == CLIENT_WAIT_FOREVER || timeout > STACK_QUIET_MS))
        timeout = STACK_QUIET_MS;
    // A connection that lingers before its close reads nothing more. The
    // wait sleeps only while nothing is queued.
    int r = client_wait(client, client->linger_until ? -1 : client->clientsocket, events, timeout,
                        CLIENT_WAIT_QUEUE | (held ? CLIENT_WAIT_READY : 0),
                        stack_quiet ? stack_trim : nullptr, client);
    if (r < 0) return -1;
    // Quiet since the deep work (or woken only at the end of the span: its
    // cause is seen by this turn all the same).
    if (settling && r == 0 && client_now_ms() - started >= STACK_QUIET_MS) stack_quiet = true;
    if (deadline && client_now_ms() >= deadline) {
        client->reason = late;
        return -1;
    }
    if (r & (POLLIN | POLLOUT)) return (held ? POLLIN : 0) | (r & (POLLIN | POLLOUT));
    if (r) {
        client->reason = CLOSE_UNEXPECTED_POLL_EVENT;
        return -1;
    }
    return held ? POLLIN : 0;
}

namespace {

/** The administrative words of the server port, made from their list in
 *  query_words.h. A peer that may only relay has its CLIST answered with an
 *  empty list: link tools send one behind their LOGIN and as a probe, and
 *  the answer that comes in order proves the login and the link; it shows
 *  them no user. */
#define QUELBY_QUERY_COMMAND(word, counter, handler, rights, relay, lines, help) \
    {#word, handler, rights, relay, lines, STATS_QUERIES_##word},
const server_command query_commands[] = {QUELBY_QUERY_WORDS(QUELBY_QUERY_COMMAND)};
#undef QUELBY_QUERY_COMMAND

}  // namespace

const server_words server_queries = {
    query_commands, static_cast<int>(sizeof query_commands / sizeof query_commands[0]), send_reply};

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
                client->reason = CLOSE_NO_LENGTH;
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
                if (client->chat) {
                    client->chat_goodbye = "toobig";
                    client->chat_detail = std::to_string(frame_limit(client->type));
                }
                log_limited("message too big", &client->clientaddr,
                            "ERROR: The message is very big: %i bytes. Discarding",
                            client->data_msgsize);
                stats_add(STATS_DROPPED_BAD_FRAME);
                return 0;
            }
            if (client->data_msgsize > client->data_allocsize) {
                // The buffer grows to exactly the largest frame seen so far.
                unsigned char *grown =
                    new (std::nothrow) unsigned char[static_cast<size_t>(client->data_msgsize)];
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
        int ok = client->type == CLIENT_USER ? user_process_data(client)
                                             : server_process_data(client, &server_queries);
        if (!ok) return 0;
        if (client->opening_held) client->opening_until = client_now_ms() + OPENING_HOLD_MS;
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

/** Bytes the connection has read off its socket so far where a read's
 *  result is not what came off it: what its TLS session read (records,
 *  handshake and alerts), or else what its WebSocket read (frame heads and
 *  control frames). 0 on a plain socket, whose reads say it themselves. */
uint64_t wire_read(const CLIENT *client) {
    if (client->tls) return tls_bytes_read(client->tls);
    return client_web_wire(client);
}

/** Bytes a read of a WebSocket may take off the socket: what the meter
 *  allows now (the turn reads only while it allows some), or any. */
size_t wire_allowed(const CLIENT *client) {
    if (!metered(client) || OPT_MAXUSERBYTES <= 0) return SIZE_MAX;
    return static_cast<size_t>(std::max(1.0, std::ceil(client->meter_bytes)));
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
    if (queue_reply_bytes(client) > OPT_MAXSENDQUEUE) return false;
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
    if (queue_holds_output(client) && !send_out(client, 1)) return 0;
    if (!queue_holds_output(client)) return 0;
    long long left = client->drain_until - monotonic_ms();
    if (left <= 0) {
        long unsent = queue_unsent_bytes(client);
        print2log("WARN: %ld bytes for %s not sent within %i s of the end of its input, closing",
                  unsent,
                  client->identifier ? log_escape(client->identifier).c_str() : "unidentified",
                  CLIENT_DRAIN_MS / static_cast<int>(MS_PER_SECOND));
        return 0;
    }
    int events = POLLOUT;
    if (client->tls && client->tls_write_wait == POLLIN) events = POLLIN;
    // A kick, stop or restart is seen without delay.
    int r = client_wait(client, client->clientsocket, events, static_cast<long>(left),
                        CLIENT_WAIT_PLAIN);
    if (r < 0) return 0;
    // The peer has gone altogether: nobody is left to send to.
    if (r & (POLLERR | POLLHUP | POLLNVAL)) return 0;
    return 1;
}

int start_drain(CLIENT *client) {
    client->drain_until = monotonic_ms() + CLIENT_DRAIN_MS;
    return drain_turn(client);
}

/** Whether a read's failure was the end of the peer's input. */
bool input_ended(const CLIENT *client) { return client->reason.load() == CLOSE_NO_DATA; }

}  // namespace

int frame_may_go(CLIENT *client) {
    if (client->need2break || client->close_after_send || client->drain_until) return 0;
    if (queue_reply_bytes(client) > OPT_MAXSENDQUEUE) return 0;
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
    int events = poll_data(client, queue_holds_output(client) || client_web_wants_write(client),
                           input, waitms);
    if (client->need2break) return 0;
    if (int err = queue_send_error(client)) {
        // Another thread's send straight to this socket failed.
        print2log("ERROR: Can't send to client socket of %s: %s", client_conn_name(client).c_str(),
                  errtext(err).c_str());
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
            uint64_t wire_before = wire_read(client);
            int n = client->web ? client_web_read(client, client->dataptr.get() + client->data_size,
                                                  want, wire_allowed(client))
                    : client->tls
                        ? client_tls_read(client, client->dataptr.get() + client->data_size, want)
                        : read_data(client->clientsocket, client->dataptr.get() + client->data_size,
                                    want, &client->reason, i == 0 ? 0 : MSG_DONTWAIT, client);
            // The meter counts what came off the wire, whatever it held:
            // frame heads, pings and empty frames cost what their bytes cost.
            uint64_t wire = client->web || client->tls ? wire_read(client) - wire_before
                            : n > 0                    ? static_cast<uint64_t>(n)
                                                       : 0;
            if (metered(client)) client->meter_bytes -= static_cast<double>(wire);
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
            if (!client_process_data(client)) {
                ok = 0;
                break;
            }
            // Past the budget of queued bytes: the largest queues are closed
            // before this sender adds more.
            if (client->need2break || need2exit || need2restart || client->linger_until ||
                client->input_held || client->close_after_send || delivery_over_budget())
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
    if (!queue_holds_output(client)) return client->web ? client_web_flush(client) : 1;
    return send_out(client, 0);
}

void client_chat_goodbye(CLIENT *client) {
    if (!client->chat) return;
    const char *code = client->chat_goodbye;
    std::string field = client->chat_detail;
    close_reason why = client->reason.load();
    if (!code) {
        if (why == CLOSE_KICKED) {
            code = "kicked";
            clist_lock lock(userlist);
            field = client->kicked_by;
        } else if (why == CLOSE_RESTART) {
            code = "restart";
        } else if (why == CLOSE_EXIT) {
            code = "stop";
        } else {
            return;  // it closed, or broke a rule it was told of in the log
        }
    }
    std::string_view f[] = {field};
    std::string frame = chat_notice(code, f, 1);
    tag__SEND_COOKIE cook = {};
    cook.buf1 = reinterpret_cast<const unsigned char *>(frame.data());
    cook.buf1len = static_cast<int>(frame.size());
    // Held to the reply bound: a full relay queue must not keep the reason
    // from a user whose connection ends now. What the socket takes at once
    // goes; nothing waits for a peer that does not read.
    cook.reply = 1;
    add_message(client, &cook);
    take_queue(client);
    if (queue_holds_output(client)) send_out(client, 1);
}

void client_log_closing(const CLIENT *client) {
    if (client->meter_waits == 0) return;
    print2log("INFO: Input of %s was held back by its meter %s",
              client->identifier ? log_escape(client->identifier).c_str() : "unidentified",
              count_of(static_cast<size_t>(client->meter_waits), "time", "times").c_str());
}
