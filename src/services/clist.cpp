// clist.cpp: the guarded list, a singly linked intrusive list with its own
// mutex and a condition that is broadcast whenever a removal finds it empty.
#include "quelbyserv.h"

void clist_init(CLIST *clist) {
    clist->head = nullptr;
    pthread_mutex_init(&clist->mutex, nullptr);
    pthread_cond_init(&clist->empty_cond, nullptr);
}

void clist_clean(CLIST *clist) {
    pthread_cond_destroy(&clist->empty_cond);
    pthread_mutex_destroy(&clist->mutex);
}

void clist_add(CLIST *clist, CLISTITEM *item) {
    clist_lock lock(clist);
    item->next = clist->head;
    clist->head = item;
}

void clist_remove(CLIST *clist, CLISTITEM *item) {
    clist_lock lock(clist);
    clist_remove_locked(clist, item);
}

void clist_remove_locked(CLIST *clist, CLISTITEM *item) {
    if (clist->head) {
        if (clist->head == item) {
            clist->head = item->next;
        } else {
            CLISTITEM *cur = clist->head;
            while (cur->next && cur->next != item) cur = cur->next;
            if (cur->next == item) cur->next = item->next;
        }
    }
    // The drain of a cycle waits for this: wake every waiter whenever the
    // list is empty after a removal, also when it was empty already.
    if (!clist->head) pthread_cond_broadcast(&clist->empty_cond);
}

void clist_waitempty(CLIST *clist) {
    clist_lock lock(clist);
    while (clist->head) pthread_cond_wait(&clist->empty_cond, &clist->mutex);
}

int clist_firstthat(CLIST *clist, CLIST_ITERATOR function, void *cookie) {
    clist_lock lock(clist);
    for (CLISTITEM *cur = clist->head; cur; cur = cur->next) {
        if (!function(cur, cookie)) return 1;
    }
    return 0;
}
