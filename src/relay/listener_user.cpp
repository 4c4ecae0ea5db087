// listener_user.cpp: the user processor. A user frame names its sender, the
// command FORWARD and a recipient; the text goes to the one local user of
// that name, or to every local user for a name that begins with '*', and is
// wrapped for the peer servers when no local user took it, and always for
// '*'.
#include <sys/time.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "relay.h"
#include "stats.h"

namespace {

/** Largest user frame that can be wrapped for the servers: the server
 *  frame's length text is an int and also counts the prefix fields. */
constexpr int FORWARD_PAYLOAD_MAX = INT_MAX - SERVER_PREFIX_SIZE;

/** The hashes of the user frames stamped with the newest FORWARD stamp:
 *  a frame equal to one of them is stamped a millisecond later. */
struct forward_stamps {
    std::mutex mutex;
    long long ms = 0;                   // the newest FORWARD stamp
    std::unordered_set<uint64_t> used;  // frames stamped with it
};
forward_stamps fstamps;

/** Queues the notice of code, with its one field, to the user itself. */
void chat_tell(USER *user, const char *code, const char *field) {
    std::string_view f[] = {field};
    std::string frame = chat_notice(code, f, 1);
    tag__SEND_COOKIE cook = {};
    cook.buf1 = reinterpret_cast<const unsigned char *>(frame.data());
    cook.buf1len = static_cast<int>(frame.size());
    add_message(user, &cook);
}

int count_linked(void *item, void *cookie) {
    if (client_of(item)->identifier) ++*static_cast<int *>(cookie);
    return 1;
}

/** True while a logged-in peer could carry a named message on. */
bool servers_linked() {
    int n = 0;
    clist_firstthat(serverlist, count_linked, &n);
    return n > 0;
}

/** True while any server connection is open, logged in or not: only then
 *  can a forwarded frame reach another daemon. */
bool servers_connected() {
    clist_lock list(serverlist);
    return serverlist->head != nullptr;
}

/** The first frame of a user of the chat protocol (word CHAT): it names
 *  the user at once, as a first FORWARD would, and says so with a welcome
 *  notice: its name, this daemon's name and the largest frame taken. A
 *  name in use closes it with a notice that says which. */
int chat_begin(USER *user, const char *name) {
    user->chat = 1;
    if (!client_claim_identifier(user, name)) {
        log_limited("name in use", &user->clientaddr, "INFO: Name %s in use, closing",
                    log_field(name).c_str());
        user->reason = CLOSE_NAME_IN_USE;
        user->chat_goodbye = "inuse";
        user->chat_detail = name;
        return 0;
    }
    if (user->identifier)
        print2log("INFO: User information discovered: %s", log_field(name).c_str());
    std::string limit = std::to_string(OPT_MAXMSGSIZE);
    std::string_view f[] = {name, OPT_SERVERNAME, limit};
    std::string frame = chat_notice("welcome", f, 3);
    tag__SEND_COOKIE cook = {};
    cook.buf1 = reinterpret_cast<const unsigned char *>(frame.data());
    cook.buf1len = static_cast<int>(frame.size());
    add_message(user, &cook);
    return 1;
}

}  // namespace

int make_forward_prefix(char *prefix, const unsigned char *frame, int size) {
    uint64_t hash = mesh_frame_hash(frame, static_cast<size_t>(size));
    long long ms;
    for (;;) {
        long long wall = wall_clock_ms();
        {
            std::lock_guard<std::mutex> lock(fstamps.mutex);
            ms = stamp_ms_after(wall);
            if (ms > fstamps.ms) {
                fstamps.ms = ms;
                fstamps.used.clear();
            } else {
                ms = fstamps.ms;
            }
            if (!fstamps.used.count(hash)) {
                fstamps.used.insert(hash);
                break;
            }
            if (ms + 1 <= wall + FORWARD_STAMP_LEAD_MS) {
                // The same bytes at the same stamp would be one frame to
                // the mesh: this one goes a millisecond on, and so does the
                // clock of every later stamp.
                ms = stamp_ms_after(ms + 1);
                fstamps.ms = ms;
                fstamps.used.clear();
                fstamps.used.insert(hash);
                break;
            }
        }
        // With no server connected the frame reaches no other daemon, and
        // no copy can be taken for another: nothing to wait for.
        if (!servers_connected()) break;
        // The stamps ran the whole lead ahead of the clock: the sender
        // waits, outside the lock, until the clock has caught up by a
        // millisecond, so that its frame gets a stamp of its own and no
        // copy is lost. Other senders' different frames go on meanwhile.
        long long behind = ms + 1 - FORWARD_STAMP_LEAD_MS - wall;
        std::this_thread::sleep_for(std::chrono::milliseconds(behind > 0 ? behind : 1));
    }
    char stamp[TIMESTAMP_LEN + 1];
    format_timestamp(stamp, static_cast<time_t>(ms / MS_PER_SECOND),
                     static_cast<long>(ms % MS_PER_SECOND) * USEC_PER_MS);
    int namelen = static_cast<int>(strlen(OPT_SERVERNAME));
    int n = snprintf(prefix, SERVER_PREFIX_SIZE, "%i%c%s%c%s%cFORWARD%c",
                     namelen + size + PREFIX_FORWARD_FIXED, 0, OPT_SERVERNAME, 0, stamp, 0, 0);
    if (n < 0) return 0;
    if (n >= SERVER_PREFIX_SIZE) return SERVER_PREFIX_SIZE - 1;
    return n;
}

int user_process_data(USER *user) {
    const unsigned char *data = user->dataptr.get();
    int size = user->data_msgsize;
    const char *lentext, *msg_from, *msg_cmd, *msg_to;
    // Every field must end inside this frame; the buffer may hold the start
    // of the next frame behind it.
    const char **fields[] = {&lentext, &msg_from, &msg_cmd, &msg_to};
    static const char *const missing[] = {
        "ERROR: No data LENGTH field, strange", "ERROR: No data FROM field, strange",
        "ERROR: No data CMD field, strange", "ERROR: No data TO field, strange"};
    int pos = 0;
    for (size_t i = 0; i < std::size(fields); i++) {
        if (!frame_field(data, size, &pos, fields[i])) {
            log_limited("malformed frame", &user->clientaddr, "%s", missing[i]);
            stats_add(STATS_DROPPED_BAD_FRAME);
            return 0;
        }
    }
    const unsigned char *text = data + pos;
    int textlen = size - pos;
    const bool chat = user->chat.load(std::memory_order_relaxed);
    if (strcmp(msg_cmd, "FORWARD") != 0) {
        // The chat protocol's words; to a user that did not ask for it
        // first, each is the unknown word it has always been.
        if (!chat && !user->identifier && strcmp(msg_cmd, CHAT_WORD) == 0)
            return chat_begin(user, msg_from);
        if (chat && strcmp(msg_cmd, CHAT_WHO) == 0) {
            presence_watch(user);
            return 1;
        }
        log_limited("unknown word", &user->clientaddr, "ERROR: Unknown command: %s",
                    log_field(msg_cmd).c_str());
        stats_add(STATS_DROPPED_BAD_FRAME);
        return 0;
    }
    if (!user->identifier) {
        // Named once, by its first accepted frame; later FROMs never rename.
        if (!client_claim_identifier(user, msg_from)) {
            // The holder keeps its name and its messages.
            log_limited("name in use", &user->clientaddr, "INFO: Name %s in use, closing",
                        log_field(msg_from).c_str());
            user->reason = CLOSE_NAME_IN_USE;
            return 0;
        }
        if (user->identifier) {
            print2log("INFO: User information discovered: %s", log_field(msg_from).c_str());
        }
    }

    // A broadcast reaches its sender too. Users of the chat protocol hear
    // the sender's name as this daemon knows it.
    if (deliver_to_users(msg_to, text, textlen, nullptr,
                         user->identifier ? user->identifier : msg_from, OPT_SERVERNAME)) {
        if (size > FORWARD_PAYLOAD_MAX) {
            log_limited("message too big", &user->clientaddr,
                        "ERROR: Message too big to forward: %i bytes", size);
        } else {
            // The servers get the whole frame as the user sent it, behind a
            // prefix with this daemon's name and a fresh stamp.
            char sprefix[SERVER_PREFIX_SIZE];
            tag__SEND_COOKIE cook = {};
            cook.buf1 = reinterpret_cast<const unsigned char *>(sprefix);
            cook.buf1len = make_forward_prefix(sprefix, data, size);
            cook.buf2 = data;
            cook.buf2len = size;
            clist_firstthat(serverlist, __sendbroadcast, &cook);
            stats_add(STATS_FORWARDS_TO_SERVERS, static_cast<uint64_t>(cook.queued));
            if (!cook.queued && msg_to[0] != '*') {
                stats_add(STATS_DROPPED_NO_RECIPIENT);
                // With a peer linked the name may be anywhere: only a daemon
                // without one knows that nobody holds it.
                if (chat && !servers_linked()) chat_tell(user, "nobody", msg_to);
            }
        }
    }
    if (OPT_LOGMESSAGES) {
        print2log("INFO: %s -> %s (recv: %i, message: %i)", log_field(msg_from).c_str(),
                  log_field(msg_to).c_str(), size, textlen);
    }
    return 1;
}
