// listener_query.cpp: the administrative queries that act on the connected
// users and on the daemon itself: CLIST lists the users, KICK disconnects
// one, RESTART runs the start-up again.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "listener.h"
#include "netaddr.h"

namespace {

/** Shown by CLIST for a user that has not sent a frame yet, so that every
 *  line keeps its three blank-separated fields. */
const char CLIST_NO_NAME[] = "-";

/** Releases a malloc'd reply buffer when the query ends. */
struct reply_buffer {
    char *ptr = nullptr;
    ~reply_buffer() { free(ptr); }
};

/** True when name begins with the n payload bytes: the bytes are compared
 *  one by one, and a NUL that both share ends the comparison as equal, so a
 *  payload with a NUL inside matches only a name that ends right there. */
int kick_matches(const char *name, const unsigned char *payload, int n) {
    for (int i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c != payload[i]) return 0;
        if (c == 0) return 1;
    }
    return 1;
}

}  // namespace

int query_clist(SERVER *server, const server_frame *) {
    reply_buffer clistbuff;
    int buffsize = CLIST_INITIAL_SIZE;
    clistbuff.ptr = static_cast<char *>(calloc(static_cast<size_t>(buffsize), 1));
    if (!clistbuff.ptr) {
        print2log("ERROR: cannot alloc %d bytes for clisting", CLIST_INITIAL_SIZE);
        return 1;
    }
    size_t len = 0;
    int complete = 1;
    {
        // Held for the whole walk: no record leaves the list and no name
        // changes while its line is written.
        clist_lock lock(userlist);
        for (CLISTITEM *item = userlist->head; item; item = item->next) {
            CLIENT *user = client_of(item);
            // An IPv4 peer of an IPv6 socket is listed as IPv4.
            const std::string addrtext =
                netaddr_host_text(reinterpret_cast<const struct sockaddr *>(&user->clientaddr));
            const char *addr = addrtext.c_str();
            // Escaped as in the log, so that a name holding a line feed or a
            // terminal control cannot add a line to the reply or hide one.
            const std::string name =
                user->identifier ? log_escape(user->identifier) : std::string(CLIST_NO_NAME);
            // Measured first, so that a name of any length is listed whole.
            int linelen = snprintf(nullptr, 0, "%s %s %d\n", name.c_str(), addr, user->type);
            if (linelen < 0) continue;
            size_t need = len + static_cast<size_t>(linelen) + 1;
            if (need > static_cast<size_t>(buffsize)) {
                size_t steps =
                    (need - static_cast<size_t>(buffsize) + CLIST_GROW_STEP - 1) / CLIST_GROW_STEP;
                size_t newsize = static_cast<size_t>(buffsize) + steps * CLIST_GROW_STEP;
                char *grown = newsize > static_cast<size_t>(QUERY_REPLY_MAX)
                                  ? nullptr
                                  : static_cast<char *>(realloc(clistbuff.ptr, newsize));
                if (!grown) {
                    print2log("ERROR: cannot realloc to %zu bytes buffer for clisting", newsize);
                    // A list with users missing would read as a true answer:
                    // send none.
                    complete = 0;
                    break;
                }
                clistbuff.ptr = grown;
                buffsize = static_cast<int>(newsize);
            }
            snprintf(clistbuff.ptr + len, static_cast<size_t>(buffsize) - len, "%s %s %d\n",
                     name.c_str(), addr, user->type);
            len += static_cast<size_t>(linelen);
        }
    }
    // Queued after the list mutex is released: the asking connection's queue
    // lock is never taken inside the walk.
    if (complete) send_reply(server, "CLIST", clistbuff.ptr, static_cast<int>(len));
    return 1;
}

int query_kick(SERVER *, const server_frame *f) {
    clist_lock lock(userlist);
    CLIENT *victim = nullptr;
    for (CLISTITEM *item = userlist->head; item; item = item->next) {
        CLIENT *user = client_of(item);
        if (!user->identifier || !kick_matches(user->identifier, f->ptr, f->ptrlen)) continue;
        print2log("KICK: found %s", log_field(user->identifier).c_str());
        // The list runs newest first, so the last match is the user of that
        // name who has been connected longest.
        victim = user;
    }
    if (victim) {
        // The record stays listed while we hold the mutex; its own thread is
        // woken, sees the flag and closes the connection.
        victim->reason = "kicked";
        victim->need2break = 1;
        client_wake(victim);
    }
    return 1;
}

int query_restart(SERVER *, const server_frame *) {
    // The main thread reads and checks the file first, then makes every
    // connection close; a file with errors closes none.
    main_request_restart();
    return 1;
}
