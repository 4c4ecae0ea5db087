// fuzz_web_message.cpp: the WebSocket message reader of a web connection,
// over memory in place of a socket. The input is what a browser sends after
// the upgrade; it is fed whole, in two pieces at every split point of a short
// input, and one byte at a time. Whatever it holds, the turn only ever
// receives whole user frames, one per binary message, and how the bytes are
// cut into reads changes neither those frames nor what goes back to the
// browser while the connection lives (pongs).
#include <sys/uio.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "web.h"

namespace {

constexpr size_t SPLIT_ALL_MAX = 64;
constexpr size_t BYTEWISE_MAX = 1024;
/** Bytes the turn asks for in one read, as a user's initial buffer. */
constexpr int TURN_READ = 1024;
/** Most bytes a read takes off the I/O when it stands for a metered
 *  browser's, whose meter allows a few bytes at a time. */
constexpr size_t WIRE_CUT_MAX = 7;

struct mem_io {
    const uint8_t *data = nullptr;
    size_t avail = 0;  // bytes that have "arrived"
    size_t pos = 0;    // bytes read
    bool eof = false;  // the peer closed after the last byte
    std::atomic<close_reason> reason{CLOSE_NONE};
    std::string out;  // what went back to the browser
};

int mem_read(void *cookie, unsigned char *buf, int n) {
    mem_io *m = static_cast<mem_io *>(cookie);
    if (m->pos < m->avail) {
        size_t take = std::min(static_cast<size_t>(n), m->avail - m->pos);
        memcpy(buf, m->data + m->pos, take);
        m->pos += take;
        return static_cast<int>(take);
    }
    if (m->eof) {
        m->reason = CLOSE_NO_DATA;
        return -1;
    }
    return 0;
}

int mem_write(void *cookie, const unsigned char *buf, int n) {
    static_cast<mem_io *>(cookie)->out.append(reinterpret_cast<const char *>(buf),
                                              static_cast<size_t>(n));
    return n;
}

struct outcome {
    std::string frames;  // every byte the turn received
    bool ended = false;
    std::string reason;
    std::string out;
};

outcome feed(const uint8_t *data, size_t size, const std::vector<size_t> &cuts) {
    mem_io m;
    m.data = data;
    web_io io = {mem_read, mem_write, &m};
    web_session *s = web_session_new(io, nullptr, 0);
    if (!s) qbfuzz::fail("no session");
    outcome o;
    for (size_t k = 0; k <= cuts.size() && !o.ended; k++) {
        // The browser stays: when the connection ends, it is the reader's
        // own doing (a refused message, a close the browser sent).
        m.avail = k < cuts.size() ? cuts[k] : size;
        // Each read takes bytes or ends; one with nothing to give says 0.
        for (size_t reads = 0; !o.ended; reads++) {
            if (reads > size + 4) qbfuzz::fail("reads that never stop");
            unsigned char buf[TURN_READ];
            // Reads of a few bytes off the I/O (a metered browser) as well
            // as whole ones.
            size_t wire_max = k % 2 ? WEB_READ_MAX : 1 + k % WIRE_CUT_MAX;
            int r = web_session_read(s, buf, sizeof buf, wire_max, &m.reason);
            if (r > TURN_READ) qbfuzz::fail("more bytes than asked for");
            if (r > 0) o.frames.append(reinterpret_cast<const char *>(buf), static_cast<size_t>(r));
            if (r < 0) o.ended = true;
            if (r == 0 && !web_session_pending(s) && m.pos == m.avail) break;
        }
        if (!web_session_flush(s)) qbfuzz::fail("memory never fails to write");
    }
    o.reason = close_reason_text(m.reason.load());
    o.out = m.out;
    web_session_free(s);
    // Whole frames, back to back.
    size_t at = 0;
    while (at < o.frames.size()) {
        const unsigned char *f = reinterpret_cast<const unsigned char *>(o.frames.data() + at);
        long total = frame_total(f, static_cast<int>(o.frames.size() - at));
        if (total <= 0 || static_cast<size_t>(total) > o.frames.size() - at)
            qbfuzz::fail("the turn got bytes that are not whole frames");
        at += static_cast<size_t>(total);
    }
    return o;
}

void same(const outcome &a, const outcome &b, const char *how) {
    // The user frames the turn receives never depend on the cut. Whether
    // the connection has ended may: the framing library refuses some broken
    // frames (a close frame with a bad reason) as soon as it sees the bad
    // bytes, which a cut can put after the end of the input. While both
    // live, what went back to the browser (pongs) is the same.
    bool differs = !a.ended && !b.ended && a.out != b.out;
    if (a.frames != b.frames || differs) {
        fprintf(stderr,
                "whole: frames %zu ended %d reason '%s' out %zu; %s: frames %zu ended %d "
                "reason '%s' out %zu\n",
                a.frames.size(), a.ended, a.reason.c_str(), a.out.size(), how, b.frames.size(),
                b.ended, b.reason.c_str(), b.out.size());
        qbfuzz::fail("the cut of the reads changed the outcome");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return qbfuzz::cuts_agree(data, size, SPLIT_ALL_MAX, BYTEWISE_MAX, feed, same);
}
