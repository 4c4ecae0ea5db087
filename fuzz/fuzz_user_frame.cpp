// fuzz_user_frame.cpp: the user processor's field split and relay decision.
// The first input byte picks switches (bit 0 nullclients, bit 1
// logmessages, bit 2 a sender named alice already); the rest is the body of
// one user frame that arrives at a user connection while the users bob and
// carol, one unnamed user, the logged-in server peer1 and one server that
// has not logged in are connected. What each of them gets queued must fit
// the relay rules: users get whole delivery frames of the text, servers the
// whole user frame behind this daemon's FORWARD prefix, and a refused frame
// reaches nobody and names nobody. The chat protocol's first frame (CHAT)
// names the sender and answers it alone.
#include <cstring>

#include "fuzz_support.h"

namespace {

// Expects the length text, this daemon's name, a time stamp of digits, FORWARD, and then the
// user's frame, each of the first four ended by a NUL.
void check_forward(const std::string &m, const std::string &frame) {
    std::string server, time, cmd;
    size_t after;
    if (!qbfuzz::frame_whole(m)) qbfuzz::fail("forwarded frame not whole");
    if (!qbfuzz::frame_nth_field(m, 0, &server, &after) || server != qbfuzz::FUZZ_SERVERNAME)
        qbfuzz::fail("forwarded frame without this daemon's name");
    if (!qbfuzz::frame_nth_field(m, 1, &time, &after) || time.size() != TIMESTAMP_LEN ||
        time.find_first_not_of("0123456789") != std::string::npos)
        qbfuzz::fail("forwarded frame without a time stamp");
    if (!qbfuzz::frame_nth_field(m, 2, &cmd, &after) || cmd != "FORWARD")
        qbfuzz::fail("forwarded frame without FORWARD");
    // Here after points just past FORWARD's NUL. Comparing to the end of m makes missing, changed
    // or extra bytes fail, and the payload includes the user frame's own length text.
    if (m.compare(after, std::string::npos, frame) != 0)
        qbfuzz::fail("forwarded payload is not the user's frame");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    qbfuzz::state_init();
    if (size < 1) return -1;
    qbfuzz::peers &w = qbfuzz::world();
    qbfuzz::state_reset_files();
    const int flags = data[0];
    OPT_ENABLENULLUSER = flags & 1;
    OPT_LOGMESSAGES = (flags >> 1) & 1;
    std::string body(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string frame = std::to_string(body.size());
    frame += '\0';
    frame += body;
    if (frame.size() > static_cast<size_t>(OPT_MAXMSGSIZE)) return -1;

    const bool prenamed = flags & 4;
    CLIENT *sender = qbfuzz::record_make(CLIENT_USER, prenamed ? "alice" : nullptr);
    qbfuzz::record_hold_frame(sender, frame);

    int r = user_process_data(sender);
    if (r != 0 && r != 1) qbfuzz::fail("processor result out of range");

    std::vector<std::string> to_sender = qbfuzz::record_take(sender);
    std::vector<std::string> to_bob = qbfuzz::record_take(w.bob);
    std::vector<std::string> to_carol = qbfuzz::record_take(w.carol);
    std::vector<std::string> to_nameless = qbfuzz::record_take(w.nameless);
    std::vector<std::string> to_peer1 = qbfuzz::record_take(w.peer1);
    std::vector<std::string> to_stranger = qbfuzz::record_take(w.stranger);
    const std::vector<std::string> *users[] = {&to_sender, &to_bob, &to_carol, &to_nameless};
    const std::vector<std::string> *servers[] = {&to_peer1, &to_stranger};

    if (strcmp(w.bob->identifier, "bob") != 0 || strcmp(w.carol->identifier, "carol") != 0 ||
        w.nameless->identifier)
        qbfuzz::fail("another connection was renamed");
    if (prenamed && strcmp(sender->identifier, "alice") != 0) qbfuzz::fail("sender renamed");

    // The chat protocol's first frame names the sender and answers it alone,
    // with its welcome notice; nobody else hears of it.
    std::string cmd;
    size_t cmd_end;
    if (r == 1 && !prenamed && qbfuzz::frame_nth_field(frame, 1, &cmd, &cmd_end) &&
        cmd == CHAT_WORD) {
        if (!sender->identifier || !sender->chat) qbfuzz::fail("CHAT left the sender unnamed");
        chat_view v;
        if (to_sender.size() != 1 ||
            !chat_split(reinterpret_cast<const unsigned char *>(to_sender[0].data()),
                        to_sender[0].size(), &v) ||
            v.word != CHAT_NOTICE || v.count != 4 || v.fields[0] != "welcome" ||
            v.fields[1] != sender->identifier)
            qbfuzz::fail("CHAT got no welcome notice");
        for (const auto *q : {&to_bob, &to_carol, &to_nameless, &to_peer1, &to_stranger})
            if (!q->empty()) qbfuzz::fail("another connection heard of CHAT");
        qbfuzz::record_release(sender);
        return 0;
    }

    size_t user_msgs = 0, server_msgs = 0;
    const std::string *delivery = nullptr;
    for (const auto *q : users) {
        if (q->size() > 1) qbfuzz::fail("one frame queued twice to a user");
        for (const std::string &m : *q) {
            user_msgs++;
            if (!qbfuzz::delivery_whole(m)) qbfuzz::fail("user got no whole delivery frame");
            std::string text = m.substr(m.find('\0') + 1 + DELIVERY_FIXED);
            if (text.size() > frame.size() ||
                frame.compare(frame.size() - text.size(), std::string::npos, text) != 0)
                qbfuzz::fail("delivered text is not the end of the frame");
            if (delivery && *delivery != m) qbfuzz::fail("users got different deliveries");
            delivery = &m;
        }
    }
    for (const auto *q : servers) {
        if (q->size() > 1) qbfuzz::fail("one frame queued twice to a server");
        for (const std::string &m : *q) {
            server_msgs++;
            check_forward(m, frame);
        }
    }
    if (!OPT_ENABLENULLUSER && (!to_nameless.empty() || !to_stranger.empty()))
        qbfuzz::fail("a connection without a name got a message");

    if (r == 0) {
        if (user_msgs || server_msgs) qbfuzz::fail("a refused frame was relayed");
        if (!prenamed && sender->identifier) qbfuzz::fail("a refused frame named the connection");
    } else {
        if (!sender->identifier) qbfuzz::fail("an accepted frame left the connection unnamed");
        std::string to;
        size_t after;
        if (!qbfuzz::frame_nth_field(frame, 2, &to, &after))
            qbfuzz::fail("an accepted frame without a TO field");
        bool to_all = !to.empty() && to[0] == '*';
        if (to_all) {
            if (to_sender.empty() || to_bob.empty() || to_carol.empty() || to_peer1.empty())
                qbfuzz::fail("a message to everybody missed somebody");
        } else {
            if (user_msgs > 1) qbfuzz::fail("a named message reached two users");
            if (user_msgs == 1 && server_msgs > 0) qbfuzz::fail("delivered and forwarded too");
            if (user_msgs == 0 && to_peer1.empty()) qbfuzz::fail("neither delivered nor forwarded");
            if (to_bob.size() && to != "bob") qbfuzz::fail("bob got a message for another");
            if (to_carol.size() && to != "carol") qbfuzz::fail("carol got a message for another");
            if (to_sender.size() && to != sender->identifier)
                qbfuzz::fail("the sender got a message for another");
            if (!to_nameless.empty()) qbfuzz::fail("a named message reached an unnamed user");
        }
    }
    qbfuzz::record_release(sender);
    return 0;
}
