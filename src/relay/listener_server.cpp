// listener_server.cpp: the server processor. Every frame on the server port
// is split into SERVER, TIME, CMD and payload and dispatched on its command
// word: LOGIN and FORWARD are the link between daemons, the other words are
// the administrative queries.
#include <arpa/inet.h>
#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "relay.h"
#include "netaddr.h"
#include "stats.h"

namespace {

/** How often a peer's report that this daemon's clock is ahead is logged,
 *  at most, in ms. */
constexpr long long CLOCK_AHEAD_LOG_INTERVAL_MS = 60000;

/** The payload of the answer to a LOGIN under this daemon's own name. */
const char OWN_NAME_REFUSAL[] = "refused: this daemon's own name";
/** The same for a second link between two daemons, before its reason. */
const char SECOND_LINK_REFUSAL[] = "refused: a second link";

/** The name a close or error line shows for a connection not logged in. */
const char UNIDENTIFIED[] = "unidentified";

/** The connection's name for a log line, made printable. Its own thread is
 *  the only writer of identifier, so it reads it without a lock. */
std::string peer_name(const SERVER *server) {
    return server->identifier ? log_field(server->identifier) : std::string(UNIDENTIFIED);
}

/** Logs a frame whose fields do not lie inside it; the caller closes. */
int malformed(const SERVER *server) {
    log_limited("malformed frame", &server->clientaddr, "ERROR: Malformed server frame from '%s'",
                peer_name(server).c_str());
    stats_add(STATS_DROPPED_BAD_FRAME);
    return 0;
}

/** The peer's address and port as "192.0.2.7:40122" or "[2001:db8::7]:40122". */
std::string peer_address(const SERVER *server) {
    return netaddr_peer_text(reinterpret_cast<const struct sockaddr *>(&server->clientaddr));
}

/** A refused LOGIN is not answered at once: the connection reads nothing
 *  more and closes a moment later, so one connection guesses slowly. */
int refuse_login(SERVER *server) {
    server->linger_until = static_cast<long>(monotonic_ms()) + LOGIN_REFUSED_LINGER_MS;
    return 1;
}

/** True when the n offered bytes are the configured password `password`.
 *  The work does not depend on where the bytes differ, so the time taken
 *  tells an attacker nothing about how much of a guess was right. */
int password_matches(const char *password, const unsigned char *offered, int n) {
    size_t want = strlen(password);
    if (want == 0) return 0;  // no password configured: nobody logs in with it
    unsigned diff = static_cast<size_t>(n) != want;
    for (size_t i = 0; i < want; i++) {
        unsigned char c = i < static_cast<size_t>(n) ? offered[i] : 0;
        diff |= static_cast<unsigned char>(c ^ static_cast<unsigned char>(password[i]));
    }
    return diff == 0;
}

/** The reason a refused administrative word is given, in its reply and in
 *  its line. */
const char ADMIN_REFUSAL[] = "administrative words need the admin password";

/** Tells the origin of a stamp refused as ahead, when it is the daemon
 *  behind this connection and speaks CLOCK, how far ahead its clock is, at
 *  most as often as the refusal is logged: "ahead MS MAXCLOCKSKEW". */
void tell_clock_ahead(SERVER *server, const server_frame *f) {
    if (!peer_speaks(server, PEER_WORD_CLOCK)) return;
    {
        std::lock_guard<std::mutex> lock(server->peer.mutex);
        if (server->peer.far != f->msg_server) return;
    }
    long long ahead = stamp_to_ms(f->msg_time) - wall_clock_ms();
    std::string text = "ahead " + std::to_string(ahead) + " " + std::to_string(OPT_MAXCLOCKSKEW);
    char prefix[SERVER_PREFIX_SIZE];
    tag__SEND_COOKIE cook = {};
    cook.buf1 = reinterpret_cast<const unsigned char *>(prefix);
    cook.buf1len = make_server_prefix(prefix, static_cast<int>(text.size()), "CLOCK");
    cook.buf2 = reinterpret_cast<const unsigned char *>(text.data());
    cook.buf2len = static_cast<int>(text.size());
    add_message(server, &cook);
}

/** CLOCK from a peer: the daemon it names refused this daemon's stamps as
 *  too far ahead of its clock. One line a minute at most, and a count. */
int server_clock(SERVER *server, const server_frame *f) {
    std::string payload(reinterpret_cast<const char *>(f->ptr), static_cast<size_t>(f->ptrlen));
    long long ahead = 0;
    long skew = 0;
    if (sscanf(payload.c_str(), "ahead %lld %ld", &ahead, &skew) != 2) return 1;
    stats_add(STATS_CLOCK_AHEAD_REPORTS);
    static std::mutex gate_mutex;
    static log_gate gate;
    long held = 0;
    long long since = 0;
    {
        std::lock_guard<std::mutex> lock(gate_mutex);
        if (!log_gate_pass(&gate, monotonic_ms(), CLOCK_AHEAD_LOG_INTERVAL_MS, &held, &since))
            return 1;
    }
    print2log(
        "WARN: This daemon's clock is ahead of %s's by %lld.%03lld s, more than its maxclockskew "
        "(%ld s): it refuses this daemon's frames (told by %s); set the clocks right%s",
        log_field(f->msg_server).c_str(), ahead / MS_PER_SECOND,
        ahead % MS_PER_SECOND < 0 ? 0 : ahead % MS_PER_SECOND, skew, peer_name(server).c_str(),
        log_gate_note(held, since).c_str());
    return 1;
}

/** Drops a LOGIN or FORWARD whose stamp cannot be the origin's, with one
 *  line per origin a minute at most; the connection stays. A stamp that
 *  sorts after every real one would otherwise become the origin's latest
 *  and make every later frame of it look old, here and wherever it went. */
int refuse_stamp(SERVER *server, const server_frame *f, const char *why) {
    stats_add(STATS_DROPPED_BAD_STAMP);
    long held = 0;
    long long since = 0;
    if (!time_refusal_gate(f->msg_server, &held, &since)) return 1;
    std::string reason = why;
    if (!strcmp(why, STAMP_AHEAD)) {
        reason += " (" + std::to_string(OPT_MAXCLOCKSKEW) + " s)";
        tell_clock_ahead(server, f);
    }
    print2log("WARN: Refused the stamp '%s' of origin '%s' (from '%s'): %s; %s dropped%s",
              log_escape(f->msg_time).c_str(), log_escape(f->msg_server).c_str(),
              peer_name(server).c_str(), reason.c_str(), f->msg_query,
              log_gate_note(held, since).c_str());
    return 1;
}

/** Of two server connections logged in under one name, closes the older
 *  one (the one admitted first): a peer that logs in again (a link tool that
 *  reconnected) must not leave its old stream running beside the new one,
 *  to deliver a stale backlog out of order. The older one may be this one,
 *  when a stale connection's LOGIN is handled only after its successor's
 *  (a daemon that was stopped takes both at once). */
void replace_older_logins(SERVER *server) {
    clist_lock lock(serverlist);
    for (CLISTITEM *item = serverlist->head; item; item = item->next) {
        CLIENT *other = client_of(item);
        if (other == server || !other->identifier || other->need2break ||
            strcmp(other->identifier, server->identifier) != 0)
            continue;
        CLIENT *older = other->admitted < server->admitted ? other : server;
        CLIENT *newer = older == other ? server : other;
        print2log("INFO: Server %s logged in again from %s, closing its older connection from %s",
                  log_escape(server->identifier).c_str(), peer_address(newer).c_str(),
                  peer_address(older).c_str());
        // Its own thread is woken and closes it before another frame.
        older->reason = CLOSE_REPLACED;
        older->need2break = 1;
        client_wake(older);
        if (older == server) return;
    }
}

/** The line of an origin whose clock a LOGIN or WORDS reset. */
void log_origin_reset(const SERVER *server, const char *origin) {
    print2log(
        "INFO: Origin %s came back with older stamps (by %s): its clock is reset, "
        "its frames are taken again",
        log_field(origin).c_str(), peer_name(server).c_str());
}

int server_login(SERVER *server, const server_frame *f, const server_words *more) {
    if (!guard_login_begin(&server->clientaddr, server->cert_verified)) {
        // Locked out for guessing: refused without looking at the password.
        log_limited("locked login", &server->clientaddr,
                    "ERROR: Login from '%s' at %s refused: address locked out",
                    log_field(f->msg_server).c_str(), peer_address(server).c_str());
        return refuse_login(server);
    }
    // Both comparisons always run, so the time taken does not tell which
    // password a guess was closer to.
    int relay = password_matches(OPT_SERVERPASSWORD, f->ptr, f->ptrlen);
    int admin = password_matches(OPT_ADMINPASSWORD, f->ptr, f->ptrlen);
    int accepted = relay | admin;
    guard_login_end(&server->clientaddr, accepted, server->cert_verified);
    if (!accepted) {
        // The offered text is never logged, only its length; the line ends
        // as ever, so tools that read it find the address before the length.
        log_limited("invalid password", &server->clientaddr,
                    "ERROR: Invalid password from '%s' at %s (%i)",
                    log_field(f->msg_server).c_str(), peer_address(server).c_str(), f->ptrlen);
        stats_add(STATS_LOGINS_REFUSED);
        return refuse_login(server);
    }
    if (strcmp(f->msg_server, OPT_SERVERNAME) == 0) {
        print2log(
            "ERROR: Server '%s' logs in under this daemon's own name, closing: two daemons "
            "of one name lose each other's messages, so give each its own servername "
            "(names generated from an interface address collide on cloned machines)",
            log_escape(f->msg_server).c_str());
        // The refusal is answered, so that the peer learns whose name it
        // took (a link tool then stops instead of trying again), and the
        // connection closes once the answer is out.
        if (more && more->reply)
            more->reply(server, "LOGIN", OWN_NAME_REFUSAL,
                        static_cast<int>(strlen(OWN_NAME_REFUSAL)));
        server->close_after_send = 1;
        return 1;
    }
    if (const char *why = stamp_refusal(f->msg_time, wall_clock_ms()))
        return refuse_stamp(server, f, why);
    stats_add(STATS_LOGINS_ACCEPTED);
    // Without an admin password every login administers, as it always did;
    // with one, the server password only relays unless the connection's
    // client certificate stands in for the admin password.
    server->admin = OPT_ADMINPASSWORD[0] == '\0' || admin || server->cert_admin;
    if (!server->identifier) {
        client_set_identifier(server, f->msg_server);
        if (server->identifier) {
            // Held with the connection's opening line, when that is held.
            if (!server->opening_held) server_log_login(server);
            replace_older_logins(server);
        }
    }
    // A LOGIN sets the origin's clock; an older stamp does not refuse it,
    // and one far older resets it: the origin started again below its old
    // stamps, and its frames must not wait until its clock catches up.
    if (time_login_reset(f->msg_server, f->msg_time)) log_origin_reset(server, f->msg_server);
    if (OPT_LOGMESSAGES) {
        print2log("INFO: %s, LOGIN (time: %s, recv: %i)", log_field(f->msg_server).c_str(),
                  log_field(f->msg_time).c_str(), server->data_msgsize);
    }
    return 1;
}

int server_forward(SERVER *server, const server_frame *f) {
    const unsigned char *data = server->dataptr.get();
    int size = server->data_msgsize;
    // The payload is the user frame as its user sent it: skip its length
    // text, then FROM, CMD and TO, every field inside the outer frame.
    int pos = static_cast<int>(f->ptr - data);
    const char *lentext, *msg_from, *msg_cmd, *msg_to;
    if (!frame_field(data, size, &pos, &lentext) || !frame_field(data, size, &pos, &msg_from) ||
        !frame_field(data, size, &pos, &msg_cmd) || !frame_field(data, size, &pos, &msg_to)) {
        return malformed(server);
    }
    // This daemon's own frame came back round: it was delivered here when
    // it was made.
    if (strcmp(f->msg_server, OPT_SERVERNAME) == 0) {
        stats_add(STATS_DROPPED_OWN_ORIGIN);
        return 1;
    }
    if (const char *why = stamp_refusal(f->msg_time, wall_clock_ms()))
        return refuse_stamp(server, f, why);
    switch (mesh_accept(f->msg_server, f->msg_time, data, static_cast<size_t>(size))) {
        case MESH_ACCEPTED: break;
        case MESH_DUPLICATE:
            // Another road brought it first: normal wherever links form a cycle.
            stats_add(STATS_DROPPED_DUPLICATE);
            return 1;
        case MESH_TOO_OLD:
            log_limited("timedist", &server->clientaddr, "WARN: message skipped dueto timedist");
            stats_add(STATS_DROPPED_TOO_OLD);
            return 1;
    }
    const unsigned char *ptr2 = data + pos;
    int msglen = size - pos;

    if (deliver_to_users(msg_to, ptr2, msglen, server, msg_from, f->msg_server)) {
        // Passed on byte for byte: every daemon on the way checks the
        // origin's clock, not its neighbour's. Never back to the sender.
        tag__SEND_COOKIE cook = {};
        cook.skipit = server;
        cook.buf1 = data;
        cook.buf1len = size;
        // Along the origin's tree once the mesh has settled; else to all.
        prune_route route;
        prune_route_for(f->msg_server, &route);
        cook.route = &route;
        clist_firstthat(serverlist, __sendbroadcast, &cook);
        prune_route_done(&route);
        stats_add(STATS_FORWARDS_TO_SERVERS, static_cast<uint64_t>(cook.queued));
        if (!cook.queued && msg_to[0] != '*') stats_add(STATS_DROPPED_NO_RECIPIENT);
    }
    if (OPT_LOGMESSAGES) {
        print2log("INFO: %s, FORWARD from %s, %s -> %s (time: %s, recv: %i, message: %i)",
                  peer_name(server).c_str(), log_field(f->msg_server).c_str(),
                  log_field(msg_from).c_str(), log_field(msg_to).c_str(),
                  log_field(f->msg_time).c_str(), size, msglen);
    }
    return 1;
}

/** A second link between this daemon and the one its WORDS names: every
 *  frame would cross twice. It is refused with its reason, which tells its
 *  link tool to try again later (it then stands by until the first link
 *  goes), and closes once the answer is out. */
int refuse_second_link(SERVER *server, const server_frame *f, const server_words *more,
                       const std::string &other_name, const std::string &other_address) {
    log_limited("second link", &server->clientaddr,
                "WARN: Link %s from %s refused: %s and %s are joined already by link %s from %s",
                peer_name(server).c_str(), peer_address(server).c_str(),
                log_escape(OPT_SERVERNAME).c_str(), log_field(f->msg_server).c_str(),
                log_escape(other_name.c_str()).c_str(), other_address.c_str());
    if (more && more->reply) {
        std::string why = std::string(SECOND_LINK_REFUSAL) + ": " + OPT_SERVERNAME + " and " +
                          f->msg_server + " are joined already by " + other_name;
        more->reply(server, "LOGIN", why.data(), static_cast<int>(why.size()));
    }
    server->reason = CLOSE_SECOND_LINK;
    server->close_after_send = 1;
    return 1;
}

/** WORDS from a peer: the daemon behind the connection (its SERVER field;
 *  a link tool names the daemon on its other side, or itself while that
 *  side is down) and the words of this daemon's own that it speaks. Only
 *  those are sent to it from now on. */
int server_peer_words(SERVER *server, const server_frame *f, const server_words *more) {
    unsigned words = peer_words_parse(f->ptr, f->ptrlen);
    const bool itself = server->identifier && strcmp(f->msg_server, server->identifier) == 0;
    std::string far = itself ? std::string() : std::string(f->msg_server);
    bool changed;
    std::string other_name, other_address;
    {
        // One hold of the list for the search and the change, so that of
        // two links to one daemon named at once, exactly one is the second.
        clist_lock list(serverlist);
        if (!far.empty()) {
            for (CLISTITEM *item = serverlist->head; item; item = item->next) {
                CLIENT *other = client_of(item);
                if (other == server || other->need2break) continue;
                std::lock_guard<std::mutex> lock(other->peer.mutex);
                if (other->peer.far != far) continue;
                other_name = other->identifier ? other->identifier : UNIDENTIFIED;
                other_address = peer_address(other);
                break;
            }
        }
        std::lock_guard<std::mutex> lock(server->peer.mutex);
        if (!other_address.empty()) far.clear();
        changed =
            server->peer.far != far || server->peer.words.load(std::memory_order_relaxed) != words;
        server->peer.far = far;
        server->peer.words.store(other_address.empty() ? words : 0, std::memory_order_release);
    }
    if (!other_address.empty()) {
        prune_link_down(server);
        return refuse_second_link(server, f, more, other_name, other_address);
    }
    if (!changed) return 1;
    // Presence follows what the link speaks now; a new daemon behind it
    // starts again from its whole list.
    presence_link_down(server);
    if (words & PEER_WORD_PRESENCE) presence_link_up(server);
    // The trees follow the daemon behind the link and whether it speaks
    // prune: any change floods at once.
    prune_link_update(server, far, (words & PEER_WORD_PRUNE) != 0);
    // A link tool names the daemon behind it with that daemon's own stamp.
    if (!far.empty() && time_login_reset(far.c_str(), f->msg_time))
        log_origin_reset(server, far.c_str());
    if (itself && !words) {
        // A link tool whose other side is down speaks for itself.
        print2log("INFO: Server %s reaches no daemon now", peer_name(server).c_str());
    } else if (itself) {
        print2log("INFO: Server %s speaks: %s", peer_name(server).c_str(),
                  peer_words_text(words).c_str());
    } else {
        std::string text = peer_words_text(words);
        print2log("INFO: Server %s reaches %s, which speaks: %s", peer_name(server).c_str(),
                  log_field(f->msg_server).c_str(), text.empty() ? "none" : text.c_str());
    }
    return 1;
}

/** The login test of a word that needs one: 1 when the frame may be
 *  handled, else 0 with *result the processor's result (the frame dropped,
 *  or the connection closed after too many such frames). */
int login_passes(SERVER *server, int needs_login, int *result) {
    if (!needs_login || server->identifier) {
        server->refused_frames = 0;
        return 1;
    }
    log_limited("non-login message", &server->clientaddr,
                "WARN: non-login message from unidentified server");
    // A peer that only sends what it may not is of no use: it goes before it
    // can keep a thread busy for ever.
    *result = 1;
    if (++server->refused_frames >= REFUSED_FRAMES_MAX) {
        server->reason = CLOSE_REFUSED_FRAMES;
        *result = 0;
    }
    return 0;
}

/** An administrative word from a peer that may only relay: dropped, with a
 *  line naming the peer and a reply that says so (a tool that sent it must
 *  not read the silence as done); the connection stays, as a link that
 *  relays is of use. */
int refuse_admin_word(SERVER *server, const server_frame *f, const server_words *more) {
    log_limited("admin word", &server->clientaddr,
                "WARN: Refused %s from relaying server '%s' at %s: %s", f->msg_query,
                peer_name(server).c_str(), peer_address(server).c_str(), ADMIN_REFUSAL);
    if (more->reply) {
        std::string text = std::string(f->msg_query) + ": " + ADMIN_REFUSAL;
        more->reply(server, SERVER_REFUSED_WORD, text.data(), static_cast<int>(text.size()));
    }
    return 1;
}

/** Applies what a word does to the connection's held opening lines. */
void opening_word(SERVER *server, word_lines lines) {
    if (!server->opening_held) return;
    if (lines == WORD_LINES_QUIET) server->opening_quiet = 1;
    if (lines == WORD_LINES_WRITTEN) log_write_held();
}

}  // namespace

void server_log_login(const SERVER *server) {
    print2log("INFO: Server information discovered: %s", log_field(server->identifier).c_str());
}

int server_process_data(SERVER *server, const server_words *more) {
    const unsigned char *data = server->dataptr.get();
    int size = server->data_msgsize;
    server_frame f;
    const char *lentext;
    // The framing found the length text's NUL; every further field must end
    // inside the frame too.
    int pos = 0;
    if (!frame_field(data, size, &pos, &lentext) || !frame_field(data, size, &pos, &f.msg_server) ||
        !frame_field(data, size, &pos, &f.msg_time) ||
        !frame_field(data, size, &pos, &f.msg_query)) {
        return malformed(server);
    }
    // A stamp is 17 digits; one that does not fit an origin clock cannot be
    // compared fairly with the stored one.
    if (strlen(f.msg_time) > TIME_FIELD_MAX) return malformed(server);
    f.ptr = data + pos;
    f.ptrlen = size - pos;

    // The link's own words, then those handed in, in the order of the
    // table of every word: LOGIN, FORWARD, the queries.
    int result = 1;
    if (strcmp(f.msg_query, "LOGIN") == 0) {
        server->refused_frames = 0;
        return server_login(server, &f, more);
    }
    if (strcmp(f.msg_query, "FORWARD") == 0) {
        if (!login_passes(server, 1, &result)) return result;
        opening_word(server, WORD_LINES_WRITTEN);
        return server_forward(server, &f);
    }
    if (strcmp(f.msg_query, "CLOCK") == 0) {
        if (!login_passes(server, 1, &result)) return result;
        return server_clock(server, &f);
    }
    if (strcmp(f.msg_query, PRESENCE_WORD) == 0 && server->identifier &&
        peer_speaks(server, PEER_WORD_PRESENCE)) {
        opening_word(server, WORD_LINES_WRITTEN);
        if (!presence_receive(server, f.ptr, f.ptrlen)) return malformed(server);
        return 1;
    }
    if (strcmp(f.msg_query, PRUNE_WORD) == 0 && server->identifier &&
        peer_speaks(server, PEER_WORD_PRUNE)) {
        opening_word(server, WORD_LINES_WRITTEN);
        if (!prune_receive(server, &f, data, size)) return malformed(server);
        return 1;
    }
    if (strcmp(f.msg_query, "WORDS") == 0) {
        if (!login_passes(server, 1, &result)) return result;
        opening_word(server, WORD_LINES_WRITTEN);
        return server_peer_words(server, &f, more);
    }
    // A user list query that offers the peer words is answered first with
    // the words this daemon speaks; a daemon that does not know them answers
    // the query alone, as it answers every CLIST.
    if (strcmp(f.msg_query, "CLIST") == 0 && server->identifier && more && more->reply &&
        peer_words_offered(f.ptr, f.ptrlen)) {
        std::string words = peer_words_text(peer_words_served());
        more->reply(server, "WORDS", words.data(), static_cast<int>(words.size()));
    }
    for (int i = 0; more && i < more->count; i++) {
        const server_command &c = more->words[i];
        if (strcmp(f.msg_query, c.word) != 0) continue;
        if (!login_passes(server, c.rights != SERVER_WORD_OPEN, &result)) return result;
        stats_add(c.counter);
        opening_word(server, c.lines);
        if (c.rights == SERVER_WORD_ADMIN && !server->admin) {
            if (c.relay_handler) return c.relay_handler(server, &f);
            return refuse_admin_word(server, &f, more);
        }
        return c.handler(server, &f);
    }
    stats_add(STATS_QUERIES_UNKNOWN);
    log_limited("unknown word", &server->clientaddr,
                "ERROR: Unknown query from server '%s' (come from '%s'): %s",
                log_field(f.msg_server).c_str(), peer_name(server).c_str(),
                log_field(f.msg_query).c_str());
    return 0;
}
