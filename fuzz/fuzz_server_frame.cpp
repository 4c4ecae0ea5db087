// fuzz_server_frame.cpp: the server processor's field split and dispatch, up
// to the queueing of replies. The first input byte picks switches (bit 0 the
// sender has logged in as peerA, bit 1 nullclients, bit 2 logmessages); the
// rest is the body of one server frame that arrives at a server connection
// while the users bob and carol, one unnamed user, the logged-in server
// peer1 and one server that has not logged in are connected. Whatever the
// frame, a sender that has not logged in makes nothing happen; otherwise
// users get whole delivery frames, other servers the frame unchanged, and the
// sender whole replies from this daemon.
#include <cstring>

#include "fuzz_support.h"

namespace {

void check_reply(const std::string &m) {
    std::string server, time;
    size_t after;
    if (!qbfuzz::frame_whole(m)) qbfuzz::fail("reply frame not whole");
    if (!qbfuzz::frame_nth_field(m, 0, &server, &after) || server != qbfuzz::FUZZ_SERVERNAME)
        qbfuzz::fail("reply without this daemon's name");
    if (!qbfuzz::frame_nth_field(m, 1, &time, &after) || time.size() != TIMESTAMP_LEN)
        qbfuzz::fail("reply without a time stamp");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    qbfuzz::state_init();
    if (size < 1) return -1;
    qbfuzz::peers &w = qbfuzz::world();
    qbfuzz::state_reset_files();
    qbfuzz::timelist_clear();
    // One origin with a clock, so that older and newer stamps both occur.
    check_and_update_servertime("remote", "20261222000000000");
    const int flags = data[0];
    const bool logged_in = flags & 1;
    OPT_ENABLENULLUSER = (flags >> 1) & 1;
    OPT_LOGMESSAGES = (flags >> 2) & 1;
    std::string body(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string frame = std::to_string(body.size());
    frame += '\0';
    frame += body;
    if (frame.size() > static_cast<size_t>(OPT_MAXMSGSIZE)) return -1;

    CLIENT *sender = qbfuzz::record_make(CLIENT_INSERVER, logged_in ? "peerA" : nullptr);
    qbfuzz::record_hold_frame(sender, frame);

    int r = server_process_data(sender, &server_queries);
    if (r != 0 && r != 1) qbfuzz::fail("processor result out of range");
    const bool restart = need2restart.exchange(0) != 0;
    if (need2exit) qbfuzz::fail("a frame stopped the daemon");
    const bool kicked = w.bob->need2break || w.carol->need2break || w.nameless->need2break;
    const long banlist = qbfuzz::banlist_size();

    std::vector<std::string> to_sender = qbfuzz::record_take(sender);
    std::vector<std::string> to_bob = qbfuzz::record_take(w.bob);
    std::vector<std::string> to_carol = qbfuzz::record_take(w.carol);
    std::vector<std::string> to_nameless = qbfuzz::record_take(w.nameless);
    std::vector<std::string> to_peer1 = qbfuzz::record_take(w.peer1);
    std::vector<std::string> to_stranger = qbfuzz::record_take(w.stranger);
    const std::vector<std::string> *users[] = {&to_bob, &to_carol, &to_nameless};
    const std::vector<std::string> *servers[] = {&to_peer1, &to_stranger};

    if (strcmp(w.bob->identifier, "bob") != 0 || strcmp(w.carol->identifier, "carol") != 0 ||
        w.nameless->identifier || strcmp(w.peer1->identifier, "peer1") != 0 ||
        w.stranger->identifier)
        qbfuzz::fail("another connection was renamed");
    if (logged_in && strcmp(sender->identifier, "peerA") != 0) qbfuzz::fail("sender renamed");

    size_t queued = to_sender.size();
    for (const auto *q : users) {
        if (q->size() > 1) qbfuzz::fail("one frame queued twice to a user");
        for (const std::string &m : *q) {
            queued++;
            if (!qbfuzz::delivery_whole(m)) qbfuzz::fail("user got no whole delivery frame");
        }
    }
    for (const auto *q : servers) {
        if (q->size() > 1) qbfuzz::fail("one frame queued twice to a server");
        for (const std::string &m : *q) {
            queued++;
            if (m != frame) qbfuzz::fail("a relayed frame was changed");
        }
    }
    for (const std::string &m : to_sender) check_reply(m);
    if (!OPT_ENABLENULLUSER && (!to_nameless.empty() || !to_stranger.empty()))
        qbfuzz::fail("a connection without a name got a message");

    if (!logged_in) {
        // LOGIN is the one word a stranger may use, and it sends nothing.
        if (queued) qbfuzz::fail("a peer that has not logged in got something queued");
        if (restart) qbfuzz::fail("a peer that has not logged in restarted the daemon");
        if (kicked) qbfuzz::fail("a peer that has not logged in kicked a user");
        if (banlist != 0) qbfuzz::fail("a peer that has not logged in changed the ban list");
    }
    if (r == 0 && queued) qbfuzz::fail("a refused frame was acted on");
    qbfuzz::record_release(sender);
    return 0;
}
