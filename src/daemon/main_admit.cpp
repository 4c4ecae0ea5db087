// main_admit.cpp: admission of a pending connection on the main thread, the
// ban list check, and the thread that serves each admitted connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon.h"
#include "netaddr.h"
#include "tls.h"
#include "stats.h"
#include "web.h"

namespace {

/** The accept failure line of each port: at most one a second. */
log_gate accept_gate[ACCEPT_SLOTS];

/** Keep-alive of user connections: the first probe after this many idle
 *  seconds, then one every KEEPALIVE_INTERVAL_S, and the peer counts as gone
 *  after KEEPALIVE_PROBES unanswered ones: a holder whose host vanished
 *  gives its name up within about two minutes. */
constexpr int KEEPALIVE_IDLE_S = 60;
constexpr int KEEPALIVE_INTERVAL_S = 10;
constexpr int KEEPALIVE_PROBES = 6;

/** Socket options of an accepted connection. */
void tune_socket(int s, int user) {
    // Each turn already gathers everything queued into one send; holding
    // back its last small segment until the peer acknowledges the one before
    // would delay a delivery by the peer's acknowledgement timer.
    int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (OPT_SENDBUFFER > 0) {
        // A fixed send buffer keeps the kernel's memory for a peer that does
        // not read bounded, instead of letting it grow to the system maximum.
        int size = OPT_SENDBUFFER;
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    if (user && OPT_KEEPALIVE) {
        int idle = KEEPALIVE_IDLE_S, interval = KEEPALIVE_INTERVAL_S, probes = KEEPALIVE_PROBES;
        setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    }
}

}  // namespace

int accept_error_passes(int err) {
    switch (err) {
        // Shortages that pass once something is released.
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        // A signal.
        case EINTR:
        // The pending connection went away or failed before it was taken; as the
        // accept manual advises, these are network errors of that connection and
        // the next accept goes on (EPERM: a firewall rule refused it).
        case ECONNABORTED:
        case EPROTO:
        case ENOPROTOOPT:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENONET:
        case EOPNOTSUPP:
        case EPERM: return 1;
        default: return 0;
    }
}

int accept_error_lasts(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

int banlist_check(int clientsocket, const struct sockaddr_storage *clientaddr) {
    // The list in memory: one lookup, no file, no lock that a load or an
    // edit of the list holds while it works.
    const struct sockaddr *sa = reinterpret_cast<const struct sockaddr *>(clientaddr);
    if (!banlist_listed(sa)) return 1;
    log_limited("banned", clientaddr, "INFO: Address %s is in banlist. Access Denied",
                netaddr_host_text(sa).c_str());
    stats_add(STATS_REFUSED_BANNED);
    close(clientsocket);
    return 0;
}

int client_accept(int s, int user, int tls, int web) {
    // Either family: a socket bound to "::" hands IPv4 peers as mapped
    // IPv6 addresses, which the text and the ban check take as IPv4.
    struct sockaddr_storage clientaddr;
    memset(&clientaddr, 0, sizeof clientaddr);
    socklen_t len = sizeof clientaddr;
    int clientsocket =
        accept4(s, reinterpret_cast<struct sockaddr *>(&clientaddr), &len, SOCK_CLOEXEC);
    if (clientsocket == -1) {
        int err = errno;
        stats_add(STATS_ACCEPT_ERRORS);
        int passes = accept_error_passes(err);
        long held = 0;
        long long since = 0;
        // A failure that stops the daemon is always logged; the others at
        // most once a second a port, with the count they stand for.
        if (log_gate_pass(&accept_gate[accept_slot(user, tls, web)], monotonic_ms(),
                          ACCEPT_LOG_INTERVAL_MS, &held, &since) ||
            !passes) {
            print2log("ERROR: Can't accept client connection (%i): %s%s", user,
                      errtext(err).c_str(), log_gate_note(held, since).c_str());
        }
        if (!passes) return 0;
        if (accept_error_lasts(err)) {
            accept_rest_until[accept_slot(user, tls, web)] = monotonic_ms() + ACCEPT_PAUSE_MS;
            accept_resting = 1;
        }
        return 1;
    }
    // Every accepted connection is counted; the refusals below are counted
    // again by their reason.
    stats_add(STATS_CONNECTIONS_ACCEPTED);
    // Limits first: a refused peer costs one (limited) line and nothing else.
    // On the TLS server port with client certificates asked for, a
    // certificate may exempt the peer from a lock-out: its LOGIN decides.
    int lock_at_login = tls && !user && OPT_TLSCAFILE[0] != '\0';
    if (!guard_admit(&clientaddr, user, lock_at_login)) {
        close(clientsocket);
        return 1;
    }
    tune_socket(clientsocket, user);
    // A server port connection's line waits on its own thread (see
    // client_log_accepted), and so does a web port's until its request has
    // come (a scrape of /metrics writes none); here it is written only
    // before another line.
    int hold_opening = !user || web;
    auto write_opening = [&]() {
        if (!hold_opening) return;
        hold_opening = 0;
        client_log_accepted(&clientaddr, user);
    };
    if (!hold_opening) client_log_accepted(&clientaddr, user);
    if (hold_opening && OPT_BANLIST[0] != '\0' &&
        banlist_listed(reinterpret_cast<const struct sockaddr *>(&clientaddr)))
        write_opening();

    if (OPT_BANLIST[0] != '\0') {
        if (!banlist_check(clientsocket, &clientaddr)) {
            guard_release(&clientaddr, user);
            return 1;
        }
    }

    CLIENT *client = client_create(clientsocket, &clientaddr, user ? CLIENT_USER : CLIENT_INSERVER);
    if (!client) write_opening();
    if (!client) {
        guard_release(&clientaddr, user);
        close(clientsocket);
        return 1;
    }
    client->guard_counted = 1;
    // The session is made here; its handshake runs on the connection's own
    // thread, so that a slow or silent peer holds only that thread.
    if (tls && !(client->tls = tls_session_new(tls_cycle_context(user), clientsocket))) {
        write_opening();
        client_clean(client);
        guard_release(&clientaddr, user);
        return 1;
    }
    // A web port's connection is a user's that begins with an HTTP request.
    if (web && !(client->web = web_conn_new(web == ACCEPT_METRICS))) {
        print2log("ERROR: Unable to allocate memory for client");
        client_clean(client);
        return 1;
    }
    client_set_transport(client);
    client->opening_held = hold_opening;
    CLIST *list = user ? userlist : serverlist;
    // The record is listed before its thread starts, so the thread's last
    // steps (off the list, then released) always find it there.
    clist_add(list, client);
    pthread_t tid;
    int r;
    {
        pthread_attr_t attr;
        r = pthread_attr_init(&attr);
        if (r == 0) {
            r = pthread_attr_setstacksize(&attr, CLIENT_THREAD_STACK);
            signals_blocked blocked;
            if (r == 0) r = pthread_create(&tid, &attr, client_thread, client);
            pthread_attr_destroy(&attr);
        }
    }
    if (r != 0) {
        // Out of threads (a task limit) or of memory for a stack: this one
        // connection is closed, with one line, and the daemon goes on.
        stats_add(STATS_REFUSED_NO_THREAD);
        write_opening();
        print2log("ERROR: Can't create client thread (%i)", user);
        clist_remove(list, client);
        client_clean(client);
        guard_release(&clientaddr, user);
    }
    return 1;
}

void *client_thread(void *parameter) {
    CLIENT *client = static_cast<CLIENT *>(parameter);
    pthread_detach(pthread_self());
    client_thread_started(client);
    stats_connection_opened(client->type);
    // A handshake left unfinished by its peer holds no stack pages but the
    // one in use while it waits.
    int ready = !client->tls || client_tls_handshake(client, client_stack_rest);
    if (ready && client->web) ready = client_web_serve(client);
    if (ready) {
        while (client_process(client)) {
        }
    }
    client_log_closing(client);
    // A user of the chat protocol hears why, and then a browser sees its
    // WebSocket close, through the TLS session.
    client_chat_goodbye(client);
    client_web_goodbye(client);
    // The session goes before the record leaves its list, so that a drain
    // that sees the lists empty releases the cycle's TLS contexts after
    // every session made from them.
    tls_session_free(client->tls);
    client->tls = nullptr;
    if (client_opening_quiet(client)) {
        // A monitor's STATS query: nothing of it reaches the log.
        log_drop_held();
    } else if (client->identifier) {
        print2log("INFO: Close connection for %s (reason: %s)",
                  log_field(client->identifier).c_str(), close_reason_text(client->reason.load()));
    } else {
        // A peer that never named itself may come back again and again.
        log_limited("close", &client->clientaddr,
                    "INFO: Close unidentified connection (reason: %s)",
                    close_reason_text(client->reason.load()));
    }
    stats_connection_closed(client->type, client->reason.load());
    // After this removal nothing reaches the record, and this thread touches
    // neither a list nor the log again: the drain may release the cycle.
    // Given back while the record is listed: once the lists are empty the
    // process may end, and the guard's tables with it. Its socket closes a
    // moment later; the descriptor reserve covers that moment.
    if (client->guard_counted) guard_release(&client->clientaddr, client->type == CLIENT_USER);
    client_unlist(client);
    client_clean(client);
    memory_connection_closed();
    // Its descriptors are free: a listening socket that rests for want of
    // them is tried again at once. The wake pipe outlives every cycle.
    if (accept_resting.load(std::memory_order_relaxed) && accept_resting.exchange(0)) main_wake();
    return nullptr;
}
