// fuzz_frame_cutter.cpp: the frame cutter of the connection turn, run through
// the real receive path. The input arrives on a socket pair at a user
// connection's record, and client_process turns read and cut it: once whole,
// in two pieces at every split point of a short input, and one byte at a
// time. How the bytes are cut into reads must not change what the daemon
// does: the bytes it produces for the peer (a user's own deliveries, sent or
// still queued when the connection closes), whether it closes and why.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fuzz_support.h"
#include "queue_private.h"

namespace {

/** Inputs up to this size are also fed in two pieces at every split point. */
constexpr size_t SPLIT_ALL_MAX = 64;
/** Inputs up to this size are also fed one byte at a time: a little more
 *  than the initial receive buffer, so that its growth is fed so too, and
 *  little enough to keep a turn per byte affordable. */
constexpr size_t BYTEWISE_MAX = 1536;

struct outcome {
    bool closed = false;
    std::string reason;  // the record's close reason when closed
    std::string sent;    // every byte the daemon sent or queued for the peer
};

/** Bytes waiting unread on fd. */
int pending(int fd) {
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) != 0) qbfuzz::fail("FIONREAD");
    return n;
}

void drain(int fd, std::string *into) {
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            into->append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

/** Appends what is queued for c and not sent yet: a connection that closes
 *  drops it, and when it closes depends on the reads. */
void unsent(const CLIENT *c, std::string *into) {
    for (const tagCLIENTMSG *m = c->sendq->out; m; m = m->next) {
        int skip = m == c->sendq->out ? c->sendq->out_sent : 0;
        into->append(
            reinterpret_cast<const char *>(const_cast<tagCLIENTMSG *>(m)->data_ptr()) + skip,
            static_cast<size_t>(m->data_size - skip));
    }
    for (const tagCLIENTMSG *m = c->sendq->sq; m; m = m->next)
        into->append(reinterpret_cast<const char *>(const_cast<tagCLIENTMSG *>(m)->data_ptr()),
                     static_cast<size_t>(m->data_size));
}

void check_invariants(const CLIENT *c) {
    if (c->data_size < 0 || c->data_size > c->data_allocsize)
        qbfuzz::fail("data_size out of buffer");
    if (!c->waitheader && !(c->data_size < c->data_msgsize && c->data_msgsize <= c->data_allocsize))
        qbfuzz::fail("body wait without room for the frame");
}

/** Feeds data in the pieces that cuts (ascending offsets) make. */
outcome feed(const uint8_t *data, size_t size, const std::vector<size_t> &cuts) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) qbfuzz::fail("socketpair");
    // Room for the whole input at once, so that a write never blocks.
    int room = static_cast<int>(qbfuzz::FUZZ_MAX_INPUT * 4);
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    struct sockaddr_storage addr;
    memset(&addr, 0, sizeof addr);
    CLIENT *c = client_create(sv[0], &addr, CLIENT_USER);
    if (!c) qbfuzz::fail("client_create failed");
    clist_add(userlist, c);

    outcome o;
    size_t start = 0;
    for (size_t k = 0; k <= cuts.size() && !o.closed; k++) {
        size_t end = k < cuts.size() ? cuts[k] : size;
        if (end > start) {
            ssize_t w = send(sv[1], data + start, end - start, MSG_NOSIGNAL);
            if (w != static_cast<ssize_t>(end - start)) qbfuzz::fail("short write to the pair");
        }
        start = end;
        // Every turn with input pending reads at least one byte or closes,
        // so the input bounds the turns.
        size_t turns = 0;
        while (pending(sv[0]) > 0) {
            if (++turns > size + 2) qbfuzz::fail("turns that read nothing");
            if (!client_process(c)) {
                o.closed = true;
                o.reason = close_reason_text(c->reason.load());
                break;
            }
            check_invariants(c);
            drain(sv[1], &o.sent);
        }
    }
    drain(sv[1], &o.sent);
    unsent(c, &o.sent);
    clist_remove(userlist, c);
    client_clean(c);  // closes sv[0]
    close(sv[1]);
    return o;
}

void same(const outcome &a, const outcome &b, const char *how) {
    if (a.closed != b.closed || a.reason != b.reason || a.sent != b.sent) {
        fprintf(stderr,
                "whole: closed %d reason '%s' sent %zu; %s: closed %d reason '%s' sent %zu\n",
                a.closed, a.reason.c_str(), a.sent.size(), how, b.closed, b.reason.c_str(),
                b.sent.size());
        qbfuzz::fail("the cut of the reads changed the outcome");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return qbfuzz::cuts_agree(data, size, SPLIT_ALL_MAX, BYTEWISE_MAX, feed, same);
}
