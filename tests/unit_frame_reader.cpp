// The client side's frame cutter: whole frames out of a stream fed in any
// pieces, frames cut in place, broken streams and the frame size bound.
#include <gtest/gtest.h>

#include <cstring>

#include "qbclient.h"

namespace {

/** A stream of frames of growing size, some with NULs in their bodies. */
std::vector<std::string> sample_frames() {
    std::vector<std::string> out;
    for (int i = 0; i < 40; i++) {
        std::string body(static_cast<size_t>(i * 37 % 300), 'a' + i % 26);
        if (i % 3 == 0) body += std::string("\0x\0", 3);
        out.push_back(qb::frame(body));
    }
    out.push_back(qb::frame(""));
    return out;
}

}  // namespace

TEST(FrameReader, CutsEveryFrameWhateverThePiecesOfTheStream) {
    std::vector<std::string> frames = sample_frames();
    std::string stream;
    for (const std::string &f : frames) stream += f;
    for (size_t piece :
         {size_t{1}, size_t{2}, size_t{7}, size_t{100}, size_t{4096}, stream.size()}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        qb::FrameReader r;
        std::vector<std::string> got;
        for (size_t at = 0; at < stream.size(); at += piece) {
            r.feed(stream.data() + at, std::min(piece, stream.size() - at));
            std::string f;
            int k;
            while ((k = r.next(f)) == 1) got.push_back(f);
            ASSERT_EQ(k, 0);
        }
        EXPECT_EQ(got, frames);
        EXPECT_EQ(r.pending(), 0u);
    }
}

TEST(FrameReader, ViewsFramesInPlaceAndTakesBytesReadIntoItsRoom) {
    std::vector<std::string> frames = sample_frames();
    qb::FrameReader r;
    size_t k = 0;
    for (const std::string &f : frames) {
        // Written straight into the reader, as a socket read would.
        char *room = r.room(f.size());
        memcpy(room, f.data(), f.size());
        r.commit(f.size());
        const char *p;
        size_t n;
        ASSERT_EQ(r.next_view(&p, &n), 1);
        EXPECT_EQ(std::string(p, n), frames[k++]);
        EXPECT_EQ(r.next_view(&p, &n), 0);
    }
    EXPECT_EQ(r.pending(), 0u);
}

TEST(FrameReader, RefusesStreamsThatCannotBeFrames) {
    struct Case {
        std::string bytes;
        size_t max_frame;
        int want;
    };
    const Case cases[] = {
        {std::string("\0abc", 4), SIZE_MAX, -1},    // no length text
        {std::string("1x\0abc", 6), SIZE_MAX, -1},  // a length that is no number
        {"123456789012", SIZE_MAX, -1},             // no NUL in the first 12 bytes
        {"12345678901", SIZE_MAX, 0},               // 11 digits: the NUL may follow
        {std::string("5\0abcde", 7), 6, -1},        // above the bound
        {std::string("5\0abcde", 7), 7, 1},         // at the bound
        {std::string("5\0abc", 5), SIZE_MAX, 0},    // not whole yet
    };
    for (const Case &c : cases) {
        qb::FrameReader r;
        r.feed(c.bytes.data(), c.bytes.size());
        const char *p;
        size_t n;
        EXPECT_EQ(r.next_view(&p, &n, c.max_frame), c.want) << c.bytes.size();
    }
}
