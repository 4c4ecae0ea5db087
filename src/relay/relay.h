// relay.h: the interface of the relay layer: origin clocks and the
// duplicate memory (listener_time.cpp), the send queue (listener_queue.cpp),
// delivery (listener_delivery.cpp), the user relay (listener_user.cpp) and
// the server link (listener_server.cpp). It stands on the wire layer.
#pragma once

#include <memory>
#include <vector>

#include "wire.h"

// ---------------------------------------------------------------------------
// Origin clocks (listener_time.cpp). Calls frames and the base.
/** 1 when the stamp time is not older than the latest one accepted from
 *  server, 0 when it is. The table keeps at most OPT_MAXORIGINS origins and
 *  forgets the least recently seen first. */
int check_and_update_servertime(const char *server, const char *time);
/** Origins forgotten for room in this cycle. */
long time_evictions();
/** A LOGIN of origin server itself (or a link tool's WORDS naming it,
 *  with its stamp) at time: a stamp older than the origin's latest by more
 *  than meshwindow means it started again below its old stamps (its clock
 *  was stepped back), so the latest becomes this one and its frames are
 *  taken at once; else the stamp counts as check_and_update_servertime's.
 *  1 when the clock was reset. */
int time_login_reset(const char *server, const char *time);
/** Origins shown at most in the STATS line of frames dropped as too old. */
constexpr size_t TOO_OLD_ORIGINS_SHOWN = 16;
/** The origins whose frames were dropped as too old, most first, as lines
 *  of STATS: TOO_OLD_LINE_PREFIX, the origin's name and the count. */
std::string time_too_old_text();
/** The start of the name of such a line. */
constexpr char TOO_OLD_LINE_PREFIX[] = "dropped_too_old_from_";

/** What the duplicate memory makes of a FORWARD frame. */
enum mesh_verdict {
    MESH_ACCEPTED,   // delivered and passed on; remembered
    MESH_DUPLICATE,  // the same frame was accepted already (another road)
    MESH_TOO_OLD     // older than the origin's latest by more than meshwindow
};
/** Judges the FORWARD frame of len bytes from origin server stamped time
 *  (17 digits, already validated) and remembers it when it is accepted.
 *  With meshwindow 0 it is check_and_update_servertime's rule: older is
 *  too old, equal passes, nothing is remembered. */
mesh_verdict mesh_accept(const char *server, const char *time, const unsigned char *frame,
                         size_t len);
/** The keyed hash of len bytes that the duplicate memory keeps. */
uint64_t mesh_frame_hash(const unsigned char *data, size_t len);
/** The stamp as milliseconds since the epoch; -1 when it is not 17 digits. */
long long stamp_to_ms(const char *time);
/** Frames the duplicate memory holds now over every origin. */
size_t mesh_memory_size();

/** Why a TIME field cannot be an origin's stamp at the wall clock reading
 *  now_ms: null when it can, else a static text. A stamp is exactly 17
 *  digits, and no more than OPT_MAXCLOCKSKEW seconds ahead of the clock. */
const char *stamp_refusal(const char *time, long long now_ms);
/** The texts of stamp_refusal. */
extern const char STAMP_MALFORMED[];
extern const char STAMP_AHEAD[];
/** The gate of the refused stamp line of one origin: 1 when the line may
 *  be written now, with the lines held back since the last in *heldp and
 *  the milliseconds since it in *sincep. */
int time_refusal_gate(const char *server, long *heldp, long long *sincep);

// ---------------------------------------------------------------------------
// The send queue (listener_queue.cpp; its top comment gives the rules of its
// locks and wake-ups). Appenders are any thread; taking, sending and the
// wait are the owner's. Calls the base; a TLS or web connection's send is
// handed in as its transport.

/** One non-blocking send of the n pieces to socket fd, retried when a
 *  signal interrupts it: the bytes taken, 0 when the socket has no room,
 *  or -1 with errno set. */
long queue_send_iov(int fd, const struct iovec *iov, int n);

/** A delivery request; read only, its pieces are copied when queued. */
struct tag__SEND_COOKIE {
    void *skipit;               // a connection a broadcast leaves out, or null
    const char *id_to;          // recipient name for __senduser
    const unsigned char *buf1;  // first piece, for example a prefix
    int buf1len;
    const unsigned char *buf2;   // second piece sent right after it, or null
    int buf2len;                 // not used when buf2 is null
    int reply;                   // 1 for a query reply to the asking connection:
                                 // asked for and sent whole, so it is held to
                                 // the reply bound (back-pressure on the
                                 // asker's input), not the relay bound
    int queued;                  // messages add_message queued for it so far
    struct chat_delivery *chat;  // the same message for users of the chat
                                 // protocol, or null: it goes to them too
    struct prune_route *route;   // a relayed frame's tree (listener_prune.cpp),
                                 // or null: the servers it leaves out
};

/** A message as users of the chat protocol get it: who sent it, from
 *  where, to whom. The frame is made when the first such user is met, so
 *  that a message that reaches none costs nothing more. */
struct chat_delivery {
    const char *from;    // the FROM of the user frame
    const char *origin;  // the daemon its user is on
    const char *to;      // the TO of the user frame
    const unsigned char *text;
    int textlen;
    std::string prefix;       // the frame's bytes before the text, once made
    tag__SEND_COOKIE cook{};  // buf1 the prefix, buf2 the text, once made
    bool made = false;
};
/** The request that queues d's frame, made at the first call. */
tag__SEND_COOKIE *chat_delivery_cookie(chat_delivery *d);

/** Queues one copy of the request's bytes on client's send queue, held to
 *  its bound (maxsendqueue, the reply bound for a reply, the total budget);
 *  wakes the owner if it sleeps, at the end of this thread's batch if one
 *  is open. */
void add_message(CLIENT *client, tag__SEND_COOKIE *cook);

/** Gives client its queue, empty and not yet known to any thread
 *  (client_create): 1, or 0 when there is no memory for it. */
int queue_init(CLIENT *client);

/** What a queue does with a relayed frame offered to it, by its state. */
enum queue_verdict {
    QUEUE_TAKE,     // it fits: queued (or sent straight)
    QUEUE_DROP,     // a logged-in server's full queue: dropped and counted,
                    // the link stays up
    QUEUE_CUT_OFF,  // a user or unidentified peer over its bound: nothing
                    // more is queued to it, and it closes at its next turn
    QUEUE_CLOSING   // cut off already: dropped, it is closing
};
/** The state of a queue that its verdict on one frame depends on. */
struct queue_state {
    bool cut_off;  // the bound was hit before (sq_overflow)
    bool reply;    // the frame is a query reply, held to its own bound
    bool link;     // the recipient is a logged-in server
    long queued;   // relayed bytes queued or taken and not yet sent
    long size;     // bytes of the frame
    long bound;    // maxsendqueue
};
/** The slow-reader rule, as one function of the queue's state: a queue
 *  takes what fits its bound; over it, a logged-in server drops the frame
 *  (closing it would let one user's flood split the mesh), any other peer
 *  is cut off. Replies are never refused here: their bound holds back the
 *  asker's input instead (client_process). */
queue_verdict queue_decide(const queue_state &s);

/** The owner's view of its queue, for its turn (owner only): whether it
 *  holds bytes it took and has not sent, and the monotonic ms of its last
 *  send that moved, or of the moment output began to wait. */
bool queue_holds_output(const CLIENT *client);
long long queue_progress_ms(const CLIENT *client);
/** Bytes of query replies queued or taken and not sent: while above
 *  maxsendqueue the owner reads no further frames. */
long queue_reply_bytes(const CLIENT *client);
/** Bytes of every kind queued or taken and not sent. */
long queue_unsent_bytes(const CLIENT *client);
/** The errno of another thread's failed straight send to the socket, for
 *  the owner to report and close; 0 for none. */
int queue_send_error(const CLIENT *client);

/** A transport's own send of one frame for other threads, made under the
 *  queue's lock: bytes taken as queue_send_iov's. */
typedef long (*queue_straight_send)(CLIENT *client, const unsigned char *buf1, int len1,
                                    const unsigned char *buf2, int len2);
/** Takes the socket for the owner alone: no other thread sends straight to
 *  it from now on. under_lock runs first, under the queue's lock, which a
 *  straight send holds until its bytes are out (the rest of one cut short
 *  is put ahead of the owner's bytes there). */
void queue_claim_socket(CLIENT *client, void (*under_lock)(CLIENT *client));
/** Lets other threads send to the socket straight, through straight, once
 *  under_lock has run under the queue's lock. */
void queue_share_socket(CLIENT *client, queue_straight_send straight,
                        void (*under_lock)(CLIENT *client));
/** queue_claim_socket from within a straight send, which holds the lock. */
void queue_claim_socket_locked(CLIENT *client);
/** Sends through transport (a TLS or web session) instead of the plain
 *  socket; no other thread then sends straight to the socket. Before the
 *  record is listed. */
void queue_set_transport(CLIENT *client, long (*transport)(CLIENT *, const struct iovec *, int));
/** Waits until no delivery batch holds the record: off its list, before it
 *  is released. */
void queue_wait_unpinned(CLIENT *client);
/** Frees everything queued, unsent (client_clean, off its list). */
void queue_release(CLIENT *client);

/** Moves everything queued by other threads to the owner's private list. */
void take_queue(CLIENT *client);
/** Sends as much of the owner's list as the socket takes without blocking.
 *  Returns 1 to go on (all sent, or the rest waits for room), 0 on failure.
 *  quiet: a peer that has gone is no error worth a line (its input ended). */
int send_out(CLIENT *client, int quiet);
/** The connection's name for a socket error line: its identifier, or the
 *  peer's address and port while it has none. Owner only. */
std::string client_conn_name(const CLIENT *client);

/** Between these two calls, add_message on this thread puts off waking a
 *  sleeping recipient. The end hands the recipients put off, when they are
 *  at most DELIVERY_BATCH_SENDS, to the round of batches open on its
 *  processor; the round's last end sends the queue of each one whose owner
 *  has nothing in flight, and wakes, once, each one it did not send to
 *  whole. More recipients than that are woken at the batch's end. */
constexpr int DELIVERY_BATCH_SENDS = 128;
void delivery_batch_begin();
void delivery_batch_end();
/** Tells the batches of this thread how many reads the turn took: after a
 *  turn of more than one, the thread is flooding, and its next batch leaves
 *  every send to the recipients' own threads. */
void delivery_batch_pace(int reads);
/** True once this thread's batch has pushed the bytes queued over all
 *  connections past maxtotalsendqueue: the turn stops reading, and the end
 *  of the batch closes the largest queues. */
bool delivery_over_budget();
/** Names the connection this thread serves, which the budget spares: its
 *  own turn sends its queue next. */
void delivery_budget_self(CLIENT *client);
/** Bytes queued over all connections and not yet sent. */
long delivery_total_queued();
/** The owner has sent n bytes of its queue. */
void delivery_sent(CLIENT *client, long n);
/** The queue of a record that is being released leaves the total. */
void delivery_forget(CLIENT *client);

/** Makes this thread the one that wake-ups of client signal. */
void client_thread_known(CLIENT *client);
/** Wakes the connection's thread at once, whether or not it sleeps, so that
 *  its next wait returns and looks at need2break and the request flags. The
 *  caller keeps the record alive: its list's mutex, or its own thread. */
void client_wake(CLIENT *client);
/** The signal mask of this thread's waits: its own, less the wake-up. */
const sigset_t *client_wait_mask();

/** How a connection's wait ends besides its socket, its time and a wake-up. */
enum {
    CLIENT_WAIT_PLAIN = 0,  // by those alone
    CLIENT_WAIT_QUEUE = 1,  // by a message queued meanwhile too: the owner
                            // sleeps only with an empty queue, and appenders
                            // wake it
    CLIENT_WAIT_READY = 2   // with CLIENT_WAIT_QUEUE: input is held already
                            // (in a session), so the wait does not sleep
};
/** The one wait of a connection thread: fd (-1 for none) for events, at
 *  most timeout_ms (CLIENT_WAIT_FOREVER: no limit), or until a wake-up;
 *  before_sleep(cookie), when given, runs just before a wait that may
 *  sleep. Returns -1 to close: the poll failed (logged), or a stop or
 *  restart (reason set) or a kick was asked for; else the socket's
 *  returned events, 0 for none (the time is up, or a wake-up came). */
int client_wait(CLIENT *client, int fd, int events, long timeout_ms, int flags,
                void (*before_sleep)(void *cookie) = nullptr, void *cookie = nullptr);

/** The CLIENT record behind a list item handed to a walk callback. */
inline CLIENT *client_of(void *item) {
    return static_cast<CLIENT *>(static_cast<CLISTITEM *>(item));
}

// ---------------------------------------------------------------------------
// Delivery (listener_delivery.cpp): the recipient selectors, the index of
// named users and the naming of a connection. Calls the queue, frames and
// the base.

/** Queues the delivery frame of a text to the local users that `to`
 *  addresses: every named user for a TO that begins with "*", else the user
 *  of that name. skipit is left out of a broadcast. Returns 1 when the
 *  message must also go to the servers: always for "*", and when no local
 *  user has the name. */
int deliver_to_users(const char *to, const unsigned char *text, int textlen, void *skipit,
                     const char *from = nullptr, const char *origin = nullptr);

/** Presence, for users of the chat protocol that asked for it (WHO): the
 *  names of this daemon's users, then a JOIN or LEAVE as a name comes or
 *  goes. watch queues the NAMES frame to user and makes it hear of every
 *  change from then on; unwatch ends that (also when it closes). Each with
 *  userlist's mutex not held. */
void presence_watch(CLIENT *user);
void presence_unwatch(CLIENT *user);
/** Users that hear of names coming and going now. */
int presence_watchers();
/** Presence between daemons, over the links whose peer speaks the peer
 *  word PRESENCE (doc/peer-words.md): a link that comes up is sent every
 *  name this daemon knows (its own users and those its other links told
 *  of), and from then on each change; the names a link told of go when it
 *  goes down. Each with userlist's mutex not held. */
extern const char PRESENCE_WORD[];
void presence_link_up(CLIENT *link);
void presence_link_down(CLIENT *link);
/** A PRESENCE frame's payload of n bytes from link: 1 taken (or ignored,
 *  from a link that does not speak presence), 0 malformed. */
int presence_receive(CLIENT *link, const unsigned char *payload, int n);
/** The thread that sends presence in rounds (JOIN and LEAVE to watchers,
 *  PRESENCE to links, gathered over a short interval): started by the
 *  daemon's main thread with the cycle, with signals blocked, and stopped
 *  once its connections have all closed, before userlist goes. */
void presence_start();
void presence_stop();
/** One round at once: every change noted so far goes out now, as the
 *  round thread sends it (for the fuzz target, which runs no thread). */
void presence_round_now();

/** The index of named users: every named record of userlist by its name,
 *  so that a named message finds its recipient in constant expected time.
 *  Each call needs userlist's mutex held. */
void names_add(CLIENT *user);
void names_remove(CLIENT *user);
/** The user that a named message to `name` reaches: among those that hold
 *  the name, the first in list order (the one admitted last); null for
 *  none. Under userlist's mutex, or the index's own lock shared as the
 *  named delivery takes it. */
CLIENT *names_find(const char *name);
/** A holder of name that is not about to close, or null; under userlist's
 *  mutex. */
CLIENT *names_live_holder(const char *name);

int __sendbroadcast(void *item, void *cookie);
int __senduser(void *item, void *cookie);

/** Stores a copy of name as the connection's identifier, under its list's
 *  mutex so that readers holding that mutex never see it half written. */
void client_set_identifier(CLIENT *client, const char *name);
/** Names a user after name unless another local user holds it (with
 *  uniquenames on): 1 when named (or left unnamed for want of memory), 0
 *  when the name is in use. A holder whose peer has already closed or
 *  reset is closed instead, and the name passes to this user. */
int client_claim_identifier(USER *user, const char *name);
/** True when the peer of a connection has closed or reset it, seen from any
 *  thread without reading: a pending end of stream, a hang-up or an error. */
int client_peer_gone(const CLIENT *client);

// ---------------------------------------------------------------------------
// Processors (listener_user.cpp, listener_server.cpp): the user relay and
// the server link. Call delivery, the queue, origin clocks, frames and the
// base. The administrative words of the server port are not the link's:
// the layer above hands them in (server_words), so the link never calls up
// into the queries.

/** The user processor (listener_user.cpp). */
int user_process_data(USER *user);
/** Writes the FORWARD prefix for the user frame of size bytes, like
 *  make_server_prefix, with a stamp that no byte-identical frame of this
 *  daemon had: peers drop a frame they accepted already, so two equal
 *  messages of one user in one millisecond get different stamps, the
 *  second one a millisecond on, at most FORWARD_STAMP_LEAD_MS ahead of the
 *  clock. Beyond it the caller waits until the clock has caught up: the
 *  sender of a burst of equal messages is slowed, and none is lost.
 *  listener_user.cpp. */
int make_forward_prefix(char *prefix, const unsigned char *frame, int size);

// ---------------------------------------------------------------------------
// Peer words (listener_words.cpp): the words of this daemon's own that two
// daemons speak between them beyond LOGIN and FORWARD. A peer offers the
// mechanism with a CLIST whose payload is PEER_WORDS_OFFER (a daemon that
// does not know it answers the CLIST as ever); this daemon then answers with
// a WORDS frame naming the words it speaks, before the CLIST reply. The peer
// says which it speaks with a WORDS frame of its own, and only those are
// ever sent to it. Each word is one capability: its name in capitals.

/** The capabilities, one bit each. */
enum {
    PEER_WORD_PRUNE = 1,     // PRUNE: per-origin pruning of relayed frames
    PEER_WORD_PRESENCE = 2,  // PRESENCE: the users across the mesh
    PEER_WORD_CLOCK = 4      // CLOCK: the peer refused this daemon's stamps as ahead
};
/** The payload of a CLIST that offers the mechanism. */
extern const char PEER_WORDS_OFFER[];
/** The longest WORDS payload looked at, in bytes: far more than every
 *  capability's name; the rest is ignored. */
constexpr int PEER_WORDS_MAX = 1024;
/** The capability bits named in a WORDS payload of n bytes: names apart by
 *  blanks; unknown names, and anything past PEER_WORDS_MAX, are ignored. */
unsigned peer_words_parse(const unsigned char *payload, int n);
/** The names of the bits of mask, blank-separated, in table order. */
std::string peer_words_text(unsigned mask);
/** The capabilities this daemon speaks. */
unsigned peer_words_served();
/** 1 when the payload of a CLIST is the offer of the mechanism. */
int peer_words_offered(const unsigned char *payload, int n);
/** 1 when the peer on server has said it speaks the capability bit. */
inline int peer_speaks(const SERVER *server, unsigned bit) {
    return (server->peer.words.load(std::memory_order_acquire) & bit) != 0;
}

// ---------------------------------------------------------------------------
// Trees (listener_prune.cpp): relayed frames go along one tree per origin
// once the links have been still for a while, over the links whose far
// daemon speaks prune (doc/peer-words.md; the top comment of listener_prune.cpp
// says why no frame is lost). Every call is thread-safe.

/** The word of an entry of the topology. */
extern const char PRUNE_WORD[];
/** How long the view must stay unchanged before frames go along trees, in
 *  ms: longer than an entry takes to cross a mesh, so that every daemon has
 *  the same view by then, and short enough that a mesh settles in seconds. */
constexpr long long PRUNE_SETTLE_MS = 2500;
/** The connection's far daemon is far now, speaking prune or not (its
 *  WORDS; an empty far for none): the links and the view change, and
 *  frames flood at once. Its own thread, no list's mutex held. */
void prune_link_update(CLIENT *link, const std::string &far, bool speaks);
/** The connection goes: as prune_link_update with no daemon behind it. */
void prune_link_down(CLIENT *link);
/** A PRUNE frame f (the whole frame is the size bytes at frame) from link:
 *  kept and passed on to the other links when it is news. 1 taken (or
 *  ignored), 0 malformed. */
int prune_receive(CLIENT *link, const struct server_frame *f, const unsigned char *frame, int size);
/** Which servers a relayed frame of one origin leaves out, read once per
 *  frame: the table in use (held for the walk) and its list for the origin,
 *  null to send to all; skipped counts those left out. */
struct prune_route {
    std::shared_ptr<const void> table;
    const std::vector<unsigned long long> *skip = nullptr;
    long long skipped = 0;
};
void prune_route_for(const char *origin, prune_route *r);
/** True when the frame of r is not sent to client: a neighbour whose
 *  parent in the origin's tree is another daemon. */
bool prune_skips(const prune_route *r, const CLIENT *client);
/** Counts what the walk left out and lets the table go. */
void prune_route_done(prune_route *r);
/** Milliseconds until the settle check is due, -1 for none (the main
 *  thread's wait); prune_tick makes it, and starts the trees once the view
 *  has settled and every daemon in it reported its digest. */
long prune_due_ms();
void prune_tick();
/** The daemons that announced an entry but that the view no longer
 *  reaches by any road: their links to the rest were cut. */
std::vector<std::string> prune_cut_off();
/** on_change is called whenever the view changes, from whichever thread
 *  changed it and with the module's lock held: it may only note the fact
 *  (null: nobody). */
void prune_watch_view(void (*on_change)());
/** Takes capabilities out of those this daemon speaks (the test build's
 *  stand-in for an older daemon); before any connection. */
void peer_words_withhold(unsigned mask);

/** The fields of one server frame, as the server processor splits them. */
struct server_frame {
    const char *msg_server;    // SERVER: the origin daemon's name
    const char *msg_time;      // TIME: the origin's time stamp
    const char *msg_query;     // CMD: the command word
    const unsigned char *ptr;  // payload, ptrlen bytes, no NUL of its own
    int ptrlen;
};

/** What a word does to the held opening lines of its connection (a
 *  monitor's STATS query must not fill the log). */
enum word_lines {
    WORD_LINES_WRITTEN,  // they are written: the connection does real work
    WORD_LINES_KEPT,     // they stay as they are (a tool's CLIST barrier)
    WORD_LINES_QUIET,    // the connection logs nothing unless it does more
};

/** What a word of the server port asks of the connection that sends it. */
enum server_word_rights {
    SERVER_WORD_OPEN = 0,   // nothing: no login needed
    SERVER_WORD_RELAY = 1,  // a login, with either password
    SERVER_WORD_ADMIN = 2   // a login with administrative rights: the admin
                            // password or certificate while adminpassword
                            // is set, any login while it is not
};

/** One word of the server port: its handler, called with the split frame
 *  (1 go on, 0 close), what it needs (server_word_rights), and what a
 *  peer that may only relay gets for an administrative word instead of the
 *  refusal: a handler, or null for the refusal. */
struct server_command {
    const char *word;
    int (*handler)(SERVER *server, const server_frame *f);
    int rights;
    int (*relay_handler)(SERVER *server, const server_frame *f);
    word_lines lines;  // what it does to the connection's held lines
    int counter;       // its counter (stats.h), counted once it is let in
};

/** The word of the reply that refuses an administrative word to a peer that
 *  may only relay; its payload is the refused word, ": ", and the reason.
 *  Sent only while adminpassword is set. */
#define SERVER_REFUSED_WORD "REFUSED"

/** What the server link is handed by the layer above it: the words it
 *  serves besides its own LOGIN and FORWARD, tried in this order, and how
 *  an answer is queued to the asking connection alone. */
struct server_words {
    const server_command *words;
    int count;
    void (*reply)(SERVER *server, const char *word, const char *text, int n);
};

/** The server processor (listener_server.cpp): splits the frame, serves
 *  LOGIN and FORWARD and dispatches the other words of more, each after the
 *  login test; an unknown word closes the connection. */
int server_process_data(SERVER *server, const server_words *more);
/** Writes the login line of a logged-in server connection ("INFO: Server
 *  information discovered: NAME"): at its LOGIN, or when its held opening
 *  lines are written. */
void server_log_login(const SERVER *server);
