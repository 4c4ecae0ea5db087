// fuzz_presence.cpp: the reading of a peer daemon's PRESENCE payload, up to
// what the next round of presence tells. The input is the payload that the
// presence link linkA sends; the user bob watches, and linkB is a second
// presence link. Whatever the payload: a malformed one changes nothing;
// otherwise bob gets whole JOIN and LEAVE frames that keep his roster right
// (a JOIN only for a name he does not have, a LEAVE only for one he has),
// linkB gets whole PRESENCE frames of one change each and never a name of
// this daemon's own, linkA hears nothing of what it told; and once linkA
// goes down every name it brought has gone again, from bob's roster and
// from what linkB was told.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"

namespace {

using roster = std::set<std::pair<std::string, std::string>>;

/** Applies bob's JOIN and LEAVE frames to his roster. */
void apply_user(const std::vector<std::string> &frames, roster *names) {
    for (const std::string &f : frames) {
        chat_view v;
        if (!chat_split(reinterpret_cast<const unsigned char *>(f.data()), f.size(), &v))
            qbfuzz::fail("watcher got no whole chat frame");
        if (v.count != 2 || !v.tail.empty()) qbfuzz::fail("notice without exactly one pair");
        std::pair<std::string, std::string> key(v.fields[0], v.fields[1]);
        if (key.first == qbfuzz::FUZZ_SERVERNAME) qbfuzz::fail("a peer spoke for this daemon");
        if (v.word == CHAT_JOIN) {
            if (!names->insert(key).second) qbfuzz::fail("JOIN of a name held already");
        } else if (v.word == CHAT_LEAVE) {
            if (!names->erase(key)) qbfuzz::fail("LEAVE of a name not held");
        } else {
            qbfuzz::fail("watcher got a frame other than JOIN or LEAVE");
        }
    }
}

/** Applies linkB's PRESENCE frames to what it was told. */
void apply_link(const std::vector<std::string> &frames, roster *names) {
    for (const std::string &f : frames) {
        std::string field[6];
        size_t after = 0;
        for (int i = 0; i < 6; i++)
            if (!qbfuzz::frame_nth_field(f, i, &field[i], &after))
                qbfuzz::fail("PRESENCE frame short of fields");
        if (field[0] != qbfuzz::FUZZ_SERVERNAME || field[2] != PRESENCE_WORD)
            qbfuzz::fail("link got a frame other than this daemon's PRESENCE");
        if (after != f.size()) qbfuzz::fail("PRESENCE frame of more than one change");
        std::pair<std::string, std::string> key(field[4], field[5]);
        if (key.first == qbfuzz::FUZZ_SERVERNAME) qbfuzz::fail("a peer's change of our names");
        if (field[3] == CHAT_JOIN) {
            if (!names->insert(key).second) qbfuzz::fail("link told twice of a name");
        } else if (field[3] == CHAT_LEAVE) {
            if (!names->erase(key)) qbfuzz::fail("link told of a name going it never had");
        } else {
            qbfuzz::fail("link got a PRESENCE other than JOIN or LEAVE");
        }
    }
}

/** The pairs of bob's NAMES answer. */
roster names_of(const std::vector<std::string> &frames) {
    if (frames.size() != 1) qbfuzz::fail("WHO not answered by one NAMES");
    const std::string &f = frames[0];
    size_t at = f.find('\0') + 1;
    std::vector<std::string> fields;
    while (at < f.size()) {
        size_t nul = f.find('\0', at);
        if (nul == std::string::npos) qbfuzz::fail("NAMES field without its NUL");
        fields.push_back(f.substr(at, nul - at));
        at = nul + 1;
    }
    if (fields.empty() || fields[0] != CHAT_NAMES || fields.size() % 2 != 1)
        qbfuzz::fail("NAMES not a word and pairs");
    roster r;
    for (size_t i = 1; i + 1 < fields.size(); i += 2) r.insert({fields[i], fields[i + 1]});
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    qbfuzz::state_init();
    if (size > qbfuzz::FUZZ_MAX_INPUT) return -1;
    qbfuzz::peers &w = qbfuzz::world();
    static CLIENT *link_b = [] {
        CLIENT *c = qbfuzz::record_make(CLIENT_INSERVER, "linkB");
        presence_link_up(c);
        return c;
    }();
    qbfuzz::state_reset_files();

    CLIENT *link_a = qbfuzz::record_make(CLIENT_INSERVER, "linkA");
    presence_link_up(link_a);
    presence_watch(w.bob);
    presence_round_now();
    qbfuzz::record_take(link_a);
    qbfuzz::record_take(link_b);
    const roster before = names_of(qbfuzz::frames_of(qbfuzz::record_take(w.bob)));
    roster bob_sees = before, b_told;

    int r = presence_receive(link_a, data, static_cast<int>(size));
    if (r != 0 && r != 1) qbfuzz::fail("result out of range");
    presence_round_now();
    std::vector<std::string> to_bob = qbfuzz::frames_of(qbfuzz::record_take(w.bob));
    std::vector<std::string> to_b = qbfuzz::frames_of(qbfuzz::record_take(link_b));
    if (!qbfuzz::record_take(link_a).empty()) qbfuzz::fail("a link was told its own names");
    if (r == 0 && (!to_bob.empty() || !to_b.empty()))
        qbfuzz::fail("a malformed payload changed presence");
    apply_user(to_bob, &bob_sees);
    apply_link(to_b, &b_told);

    presence_link_down(link_a);
    presence_round_now();
    apply_user(qbfuzz::frames_of(qbfuzz::record_take(w.bob)), &bob_sees);
    apply_link(qbfuzz::frames_of(qbfuzz::record_take(link_b)), &b_told);
    if (bob_sees != before) qbfuzz::fail("the watcher's roster kept a name of a link gone");
    if (!b_told.empty()) qbfuzz::fail("a link kept a name of a link gone");
    qbfuzz::record_release(link_a);
    presence_unwatch(w.bob);
    return 0;
}
