// listener_time.cpp: the origin clock table. For every origin daemon named
// in the SERVER field of a LOGIN or FORWARD frame it keeps the latest time
// stamp accepted from that origin; a frame older than that is refused, so a
// message that went round the mesh by a slower road is not delivered twice.
#include <cstdlib>
#include <cstring>
#include <new>

#include "listener.h"

SERVERTIME *time_create(const char *server, const char *time) {
    SERVERTIME *st = new (std::nothrow) SERVERTIME;
    char *name = st ? strdup(server) : nullptr;
    if (!name) {
        delete st;
        print2log("ERROR: Can't allocate memory for servertime entry");
        return nullptr;
    }
    st->next = nullptr;
    st->identifier = name;
    pthread_mutex_init(&st->time_mutex, nullptr);
    // The processor refuses longer TIME fields; cut anything else that would
    // not fit rather than write past the entry.
    size_t n = strnlen(time, TIME_FIELD_MAX);
    memcpy(st->time, time, n);
    st->time[n] = '\0';
    return st;
}

void time_clean(SERVERTIME *st) {
    pthread_mutex_destroy(&st->time_mutex);
    free(st->identifier);
    delete st;
}

int __checktime(void *item, void *cookie) {
    SERVERTIME *st = static_cast<SERVERTIME *>(static_cast<CLISTITEM *>(item));
    tag__CHECKTIME_COOKIE *cook = static_cast<tag__CHECKTIME_COOKIE *>(cookie);
    if (strcmp(st->identifier, cook->server) != 0) return 1;
    pthread_mutex_lock(&st->time_mutex);
    // Fixed-width stamps, most significant digit first: string order is
    // time order, and the clock never goes back.
    cook->result = strcmp(cook->time, st->time);
    if (cook->result > 0) {
        size_t n = strnlen(cook->time, TIME_FIELD_MAX);
        memcpy(st->time, cook->time, n);
        st->time[n] = '\0';
    }
    pthread_mutex_unlock(&st->time_mutex);
    return 0;
}

int check_and_update_servertime(const char *server, const char *time) {
    tag__CHECKTIME_COOKIE cook = {server, time, 0};
    // The search and the insertion of a new origin are one hold of the list
    // mutex, so two frames from a new origin arriving together still give it
    // exactly one clock. The list operations take the mutex themselves, so
    // the walk and the insertion at the head are done here directly.
    clist_lock lock(timelist);
    for (CLISTITEM *cur = timelist->head; cur; cur = cur->next) {
        if (!__checktime(cur, &cook)) return cook.result >= 0 ? 1 : 0;
    }
    SERVERTIME *st = time_create(server, time);
    if (st) {
        st->next = timelist->head;
        timelist->head = st;
    }
    // A first stamp is always accepted; without memory the next frame from
    // this origin tries again.
    return 1;
}

void time_release_all(CLIST *list) {
    while (list->head) {
        SERVERTIME *st = static_cast<SERVERTIME *>(list->head);
        list->head = st->next;
        time_clean(st);
    }
}
