// listener_delivery.cpp: how processors hand bytes to connections. Each
// recipient gets its own copy in its send queue; its own thread sends it.
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "listener.h"

void add_message(CLIENT *client, tag__SEND_COOKIE *cook) {
    int size = cook->buf1len + (cook->buf2 ? cook->buf2len : 0);
    // Copy outside the recipient's lock, so its sender is never held up.
    tagCLIENTMSG *m = clientmsg_alloc(size);
    if (!m) {
        print2log("ERROR (non-fatal): Can't allocate memory for message");
        return;
    }
    if (cook->buf1len > 0) memcpy(m->data_ptr(), cook->buf1, static_cast<size_t>(cook->buf1len));
    if (cook->buf2 && cook->buf2len > 0) {
        memcpy(m->data_ptr() + cook->buf1len, cook->buf2, static_cast<size_t>(cook->buf2len));
    }
    bool wake = false;
    bool overflow = false;
    {
        std::lock_guard<std::mutex> lock(client->sq_mutex);
        if (client->sq_overflow) {
            // Already cut off: the connection closes at its next turn.
        } else if (client->sq_bytes + size > OPT_MAXSENDQUEUE) {
            // A reader that does not read must not grow the daemon without
            // bound: it loses its connection, others are not affected.
            client->sq_overflow = 1;
            overflow = true;
            wake = client->sleeping;
            client->sleeping = 0;
        } else {
            if (client->sq_tail) {
                client->sq_tail->next = m;
            } else {
                client->sq = m;
            }
            client->sq_tail = m;
            client->sq_bytes += size;
            m = nullptr;
            wake = client->sleeping;
            client->sleeping = 0;
        }
    }
    if (m) clientmsg_free(m);
    if (overflow) {
        client->reason = "send queue overflow";
        client->need2break = 1;
        // The caller holds the recipient's list mutex (or is the recipient),
        // so its name is stable here.
        print2log("WARN: send queue of %s exceeded, closing",
                  client->identifier ? log_escape(client->identifier).c_str() : "unidentified");
    }
    if (wake) {
        uint64_t one = 1;
        ssize_t r = write(client->wakefd, &one, sizeof one);
        (void)r;
    }
}

int __sendbroadcast(void *item, void *cookie) {
    CLIENT *client = client_of(item);
    tag__SEND_COOKIE *cook = static_cast<tag__SEND_COOKIE *>(cookie);
    if (cook->skipit && cook->skipit == static_cast<void *>(client)) return 1;
    if (client->identifier || OPT_ENABLENULLUSER) add_message(client, cook);
    return 1;
}

int __senduser(void *item, void *cookie) {
    CLIENT *client = client_of(item);
    tag__SEND_COOKIE *cook = static_cast<tag__SEND_COOKIE *>(cookie);
    if (client->identifier && strcmp(client->identifier, cook->id_to) == 0) {
        add_message(client, cook);
        return 0;
    }
    return 1;
}
