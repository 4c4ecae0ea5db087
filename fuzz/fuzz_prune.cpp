// fuzz_prune.cpp: the reading of a peer daemon's PRUNE entry, up to what is
// passed on. The first input byte picks the announcer (beta, the daemon
// behind linkA that sends it; gamma, the daemon behind linkB; delta,
// further away; or this daemon itself) and whether its stamp is a fresh one
// or an old one; the rest is the payload. Whatever the input: a malformed
// entry is passed on to nobody; linkB gets only whole PRUNE frames, each
// either the very bytes linkA sent or this daemon's own entry, which lists
// only daemons behind its links, sorted; linkA is never sent its own frame
// back; and once linkA goes down this daemon's entry lists gamma alone.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

/** The neighbours this daemon's own entry f lists; fails when f is not one. */
std::vector<std::string> own_entry(const std::string &f) {
    std::string field[5];
    size_t after = 0;
    for (int i = 0; i < 5; i++)
        if (!qbfuzz::frame_nth_field(f, i, &field[i], &after))
            qbfuzz::fail("own entry short of fields");
    if (field[0] != qbfuzz::FUZZ_SERVERNAME || field[2] != PRUNE_WORD || field[3] != "LINKS")
        qbfuzz::fail("a frame other than this daemon's entry");
    if (field[4].size() != 32 ||
        field[4].find_first_not_of("0123456789abcdef") != std::string::npos)
        qbfuzz::fail("own entry's digest is not 32 hex digits");
    std::vector<std::string> names;
    for (int i = 5;; i++) {
        std::string n;
        if (!qbfuzz::frame_nth_field(f, i, &n, &after)) break;
        names.push_back(n);
    }
    if (after != f.size()) qbfuzz::fail("own entry ends in bytes that are no field");
    if (!std::is_sorted(names.begin(), names.end())) qbfuzz::fail("own entry's names unsorted");
    for (const std::string &n : names)
        if (n != "beta" && n != "gamma")
            qbfuzz::fail("own entry lists a daemon it is not linked to");
    return names;
}

/** The stamp of the ms-th millisecond of a fixed day. */
std::string stamp_at(long long ms) {
    char out[TIMESTAMP_LEN + 1];
    const long long day = 1798675200000LL;  // a midnight UTC
    format_timestamp(out, static_cast<time_t>((day + ms) / MS_PER_SECOND),
                     static_cast<long>((day + ms) % MS_PER_SECOND) * USEC_PER_MS);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    qbfuzz::state_init();
    if (size < 1 || size > qbfuzz::FUZZ_MAX_INPUT) return -1;
    static CLIENT *link_b = [] {
        CLIENT *c = qbfuzz::record_make(CLIENT_INSERVER, "linkB");
        prune_link_update(c, "gamma", true);
        return c;
    }();
    static long long fresh = 1000;
    qbfuzz::state_reset_files();

    CLIENT *link_a = qbfuzz::record_make(CLIENT_INSERVER, "linkA");
    prune_link_update(link_a, "beta", true);
    qbfuzz::record_take(link_a);
    qbfuzz::record_take(link_b);

    static const char *const ANNOUNCERS[] = {"beta", "gamma", "delta", qbfuzz::FUZZ_SERVERNAME};
    const std::string announcer = ANNOUNCERS[data[0] & 3];
    const std::string stamp = stamp_at(data[0] & 4 ? 0 : ++fresh);
    std::string body = announcer + '\0' + stamp + '\0' + PRUNE_WORD + '\0';
    const size_t head = body.size();
    body.append(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string frame = std::to_string(body.size()) + '\0' + body;
    const size_t start = frame.size() - body.size();
    server_frame f;
    f.msg_server = frame.c_str() + start;
    f.msg_time = f.msg_server + announcer.size() + 1;
    f.msg_query = f.msg_time + stamp.size() + 1;
    f.ptr = reinterpret_cast<const unsigned char *>(frame.data() + start + head);
    f.ptrlen = static_cast<int>(size - 1);

    int r = prune_receive(link_a, &f, reinterpret_cast<const unsigned char *>(frame.data()),
                          static_cast<int>(frame.size()));
    if (r != 0 && r != 1) qbfuzz::fail("result out of range");
    std::vector<std::string> to_b = qbfuzz::frames_of(qbfuzz::record_take(link_b));
    if (r == 0 && !to_b.empty()) qbfuzz::fail("a malformed entry was passed on");
    for (const std::string &m : to_b) {
        if (m == frame) continue;
        own_entry(m);
    }
    for (const std::string &m : qbfuzz::frames_of(qbfuzz::record_take(link_a))) {
        if (m == frame) qbfuzz::fail("an entry went back to the link it came from");
        own_entry(m);
    }

    prune_link_down(link_a);
    for (const std::string &m : qbfuzz::frames_of(qbfuzz::record_take(link_b)))
        if (own_entry(m) != std::vector<std::string>{"gamma"})
            qbfuzz::fail("own entry still lists a link gone");
    prune_tick();
    qbfuzz::record_take(link_b);
    qbfuzz::record_release(link_a);
    return 0;
}
