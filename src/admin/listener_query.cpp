// listener_query.cpp: the query replies, and the administrative queries that
// act on the connected users and on the daemon itself: CLIST lists the
// users, KICK disconnects one, RESTART runs the start-up again. Every reply
// text is gathered in a std::string and queued by send_reply.
#include <new>
#include <string>

#include "admin.h"
#include "netaddr.h"

namespace {

/** Shown by CLIST for a user that has not sent a frame yet, so that every
 *  line keeps its three blank-separated fields. */
const char CLIST_NO_NAME[] = "-";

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

void send_reply(SERVER *server, const char *word, const char *text, int n) {
    if (n < 0 || n > QUERY_REPLY_MAX) {
        // The reply's length text could not count it.
        print2log("ERROR: Query reply too long: %i bytes", n);
        return;
    }
    char prefix[SERVER_PREFIX_SIZE];
    tag__SEND_COOKIE cook = {};
    cook.buf1 = reinterpret_cast<const unsigned char *>(prefix);
    cook.buf1len = make_server_prefix(prefix, n, word);
    cook.buf2 = reinterpret_cast<const unsigned char *>(text);
    cook.buf2len = n;
    cook.reply = 1;
    add_message(server, &cook);
}

int reply_reserve(std::string *text, size_t n) {
    if (n > static_cast<size_t>(QUERY_REPLY_MAX)) return 0;
    // A reply is the one text whose size a peer chooses: when its memory
    // cannot be had, the query is answered with nothing and a line, and the
    // daemon goes on.
    try {
        text->reserve(n);
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return 1;
}

int query_clist(SERVER *server, const server_frame *) {
    std::string clist;
    {
        // Held for the whole walk: no record leaves the list and no name
        // changes while its line is written.
        clist_lock lock(userlist);
        for (CLISTITEM *item = userlist->head; item; item = item->next) {
            CLIENT *user = client_of(item);
            // Escaped as in the log, so that a name holding a line feed or a
            // terminal control cannot add a line to the reply or hide one.
            // A name of any length is listed whole.
            std::string line =
                user->identifier ? log_escape(user->identifier) : std::string(CLIST_NO_NAME);
            // An IPv4 peer of an IPv6 socket is listed as IPv4.
            line += ' ';
            line += netaddr_host_text(reinterpret_cast<const struct sockaddr *>(&user->clientaddr));
            line += ' ';
            line += std::to_string(user->type);
            line += '\n';
            size_t need = clist.size() + line.size();
            if (!reply_reserve(&clist, need)) {
                if (clist.empty())
                    print2log("ERROR: cannot alloc %zu bytes for clisting", need);
                else
                    print2log("ERROR: cannot realloc to %zu bytes buffer for clisting", need);
                // A list with users missing would read as a true answer:
                // send none.
                return 1;
            }
            clist += line;
        }
    }
    // Queued after the list mutex is released: the asking connection's queue
    // lock is never taken inside the walk.
    send_reply(server, "CLIST", clist.data(), static_cast<int>(clist.size()));
    return 1;
}

int query_clist_relay(SERVER *server, const server_frame *) {
    send_reply(server, "CLIST", "", 0);
    return 1;
}

int query_kick(SERVER *server, const server_frame *f) {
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
        victim->reason = CLOSE_KICKED;
        // A user of the chat protocol hears whose KICK it was.
        if (victim->chat) victim->kicked_by = server->identifier ? server->identifier : "";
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
