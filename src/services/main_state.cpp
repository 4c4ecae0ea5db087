// main_state.cpp: the process-wide state that every module reads, and the
// wake pipe through which signals and other threads wake the main thread.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "process.h"

std::atomic<int> need2exit{0};
std::atomic<int> need2restart{0};
std::atomic<int> restart_requested{0};
CLIST *userlist = nullptr;
CLIST *serverlist = nullptr;
CLIST *timelist = nullptr;

long long accept_rest_until[ACCEPT_SLOTS] = {};
std::atomic<int> accept_resting{0};

int wake_readfd = -1;

namespace {
int wake_writefd = -1;
}

int wake_init() {
    if (wake_readfd != -1) return 1;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return 0;
    wake_readfd = fds[0];
    wake_writefd = fds[1];
    return 1;
}

void wake_write(char byte) {
    if (wake_writefd == -1) return;
    int saved = errno;  // a handler must leave errno as it found it
    // A full pipe already holds a wake-up; the byte may be dropped then only
    // for WAKE_BYTE_WAKE, since the pipe holds far more than the signals.
    ssize_t r = write(wake_writefd, &byte, 1);
    (void)r;
    errno = saved;
}

void main_wake() { wake_write(WAKE_BYTE_WAKE); }

void main_request_restart() {
    restart_requested = 1;
    main_wake();
}

signals_blocked::signals_blocked() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGSEGV);
    sigaddset(&set, SIGUSR1);
    // A thread started meanwhile blocks the wake-up too, but in its waits.
    sigaddset(&set, client_wake_signal());
    pthread_sigmask(SIG_BLOCK, &set, &old_);
}

signals_blocked::~signals_blocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
