// queue_private.h: the record of a connection's send queue, private to the
// queue's module (listener_queue.cpp). Every other file of src/ sees the
// queue through the functions of relay.h (tests/layers.py checks that no
// other folder includes this header); the queue's unit test and the
// fuzzers look inside it to see what was queued.
#pragma once

#include "relay.h"

/** One queued outgoing message: link, size and bytes in one block.
 *  Made only by clientmsg_alloc and released by clientmsg_free. */
struct tagCLIENTMSG {
    tagCLIENTMSG *next;  // the next message, null at the tail
    int reply;           // 1 when it holds query replies, counted in
                         // reply_bytes; 0 for relayed frames (sq_bytes)
    int data_size;       // bytes to send
    int data_alloc;      // bytes the block holds; more messages for the same
                         // recipient may be appended behind data_size while
                         // the block is the tail of the queue
    unsigned char *data_ptr() { return reinterpret_cast<unsigned char *>(this + 1); }
};
/** A block for size bytes with room for at least `room` (0: exactly size). */
tagCLIENTMSG *clientmsg_alloc(int size, int room = 0);
void clientmsg_free(tagCLIENTMSG *m);

/** One connection's send queue (listener_queue.cpp, whose top comment
 *  gives the rules of its locks and wake-ups). Other threads append to sq
 *  under sq_mutex; the owner moves sq to its private out list and sends. */
struct send_queue {
    std::mutex sq_mutex;
    tagCLIENTMSG *sq;                 // oldest message first, null when empty
    tagCLIENTMSG *sq_tail;            // newest message, for constant-time append
    std::atomic<long> sq_bytes;       // bytes queued or taken and not yet sent;
                                      // grown under sq_mutex, shrunk by the owner
    std::atomic<int> sq_overflow;     // 1 once the queue bound was hit (logged once)
    long link_dropped;                // frames a logged-in server's full queue
                                      // could not take; under sq_mutex
    long link_dropped_logged;         // of them, counted in a line already
    log_gate link_drop_gate;          // its line, once in ten seconds; sq_mutex
    long long progress_ms;            // owner only: monotonic ms of the last
                                      // send that moved, or of output that
                                      // began to wait; a logged-in server
                                      // whose output stands still for
                                      // serverstalltimeout is closed
    std::atomic<long> reply_bytes;    // bytes of query replies queued or taken and
                                      // not yet sent; while above maxsendqueue
                                      // the owner reads no further frames
    std::atomic<int> sleeping;        // 1 while the owner may sleep in its wait:
                                      // an appender then wakes it; set under
                                      // sq_mutex, cleared by the owner at will
    std::atomic<int> wake_pending;    // 1 when an appender put off its wake-up
                                      // to the end of its turn's frames
    std::atomic<int> pinned;          // 1 while the batch that put off the wake-up
                                      // holds the record: it is not released
                                      // before that batch has woken it
    struct tagCLIENT *pin_next;       // the next record that batch holds
    std::atomic<int> wake_signalled;  // 1 when a wake-up came that the owner has
                                      // not taken yet: its next wait returns at once
    pid_t thread_tid;                 // the owner's thread id, once thread_known is 1
    std::atomic<int> thread_known;    // set by the owner when it starts; a wake-up
                                      // signals the owner from then on
    long (*transport)(struct tagCLIENT *client, const struct iovec *iov, int n);
    // the send of a TLS or web connection: bytes
    // taken, 0 when its session waits, -1 on a
    // failure (logged); null on a plain socket,
    // which the queue sends to itself
    long (*straight)(struct tagCLIENT *client, const unsigned char *buf1, int len1,
                     const unsigned char *buf2, int len2);
    // a transport's own send of one frame from
    // another thread, under sq_mutex (a web
    // connection makes it one message): bytes
    // as send_direct's; null for send_direct
    int direct_ok;                // 1 when other threads may send to the socket
                                  // straight (a plain port); set before listing,
                                  // or by a web connection under sq_mutex
    uint64_t direct_batch;        // the batch that sent to it straight last;
                                  // under sq_mutex
    std::atomic<int> send_error;  // errno of a failed straight send, for the
                                  // owner to report and close; 0 for none
    std::atomic<int> parked;      // 1 from the owner's decision to sleep, under
                                  // sq_mutex, until its wait returns
    std::atomic<int> out_empty;   // 1 while the owner holds nothing taken and
                                  // unsent: cleared under sq_mutex as it takes,
                                  // set by the owner as its last bytes go
    int sq_sent;                  // bytes of sq's head sent by the batch that
                                  // sent the queue for the owner; sq_mutex

    // Messages the owner has taken off sq and not yet sent whole; owner only.
    tagCLIENTMSG *out;  // oldest first
    tagCLIENTMSG *out_tail;
    int out_sent;  // bytes of out's head already sent
};
