// notify.cpp: the service manager's notify protocol through sd_notify, and
// a thread that renews the STATUS= line once a second while it changes. The
// thread runs only when a service manager listens (NOTIFY_SOCKET set), so a
// daemon started without systemd has no thread more than before.
#include "notify.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "process.h"
#include "stats.h"

#ifdef QUELBY_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace {

#ifdef QUELBY_HAVE_SYSTEMD

/** How often the status line is renewed while it changes, in milliseconds:
 *  fresh enough for `systemctl status`, and a crowd of connections costs
 *  the service manager one message a second at most. */
constexpr int STATUS_INTERVAL_MS = 1000;

std::mutex status_mutex;              // guards the three below
std::condition_variable status_cond;  // wakes the thread to stop
bool status_stop = false;             // the thread is to end
pthread_t status_thread;              // runs while a service manager listens
bool status_running = false;          // status_thread was started and not joined

/** The users and servers connected now. */
void current(unsigned long *users, unsigned long *servers) {
    uint64_t v[STATS_COUNT];
    stats_snapshot(v);
    *users = static_cast<unsigned long>(v[STATS_USERS_CONNECTED]);
    *servers = static_cast<unsigned long>(v[STATS_SERVERS_CONNECTED]);
}

void send(const std::string &text) {
    // 0 keeps NOTIFY_SOCKET for the messages that follow.
    sd_notify(0, text.c_str());
}

void *status_loop(void *) {
    unsigned long sent_users = ~0ul, sent_servers = ~0ul;
    std::unique_lock<std::mutex> lock(status_mutex);
    while (!status_stop) {
        unsigned long users, servers;
        current(&users, &servers);
        if (users != sent_users || servers != sent_servers) {
            send("STATUS=" + notify_status_text(users, servers));
            sent_users = users;
            sent_servers = servers;
        }
        status_cond.wait_for(lock, std::chrono::milliseconds(STATUS_INTERVAL_MS),
                             [] { return status_stop; });
    }
    return nullptr;
}

void status_start() {
    std::lock_guard<std::mutex> lock(status_mutex);
    if (status_running || !getenv("NOTIFY_SOCKET")) return;
    status_stop = false;
    // The signals the main thread waits for must not land here.
    signals_blocked blocked;
    int r = pthread_create(&status_thread, nullptr, status_loop, nullptr);
    if (r != 0) {
        print2log("ERROR (non-fatal): Can't start the status thread: %s", errtext(r).c_str());
        return;
    }
    status_running = true;
}

void status_end() {
    {
        std::lock_guard<std::mutex> lock(status_mutex);
        status_stop = true;
    }
    status_cond.notify_all();
    // Only the main thread starts and ends the thread.
    if (status_running) pthread_join(status_thread, nullptr);
    status_running = false;
}

#endif

}  // namespace

std::string notify_status_text(unsigned long users, unsigned long servers) {
    return "Serving " + std::to_string(users) + (users == 1 ? " user" : " users") + " and " +
           std::to_string(servers) + (servers == 1 ? " server connection" : " server connections");
}

void notify_ready() {
#ifdef QUELBY_HAVE_SYSTEMD
    unsigned long users, servers;
    current(&users, &servers);
    send("READY=1\nSTATUS=" + notify_status_text(users, servers));
    status_start();
#endif
}

void notify_reloading() {
#ifdef QUELBY_HAVE_SYSTEMD
    send("RELOADING=1\nSTATUS=Restarting");
#endif
}

void notify_stopping() {
#ifdef QUELBY_HAVE_SYSTEMD
    status_end();
    send("STOPPING=1\nSTATUS=Stopping");
#endif
}
