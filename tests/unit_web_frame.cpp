// unit_web_frame.cpp: the head of the binary frames the web port sends is
// byte for byte what the framing library's own writer makes, for payloads at
// and around each boundary of the length encoding.
#include <gtest/gtest.h>
#include <wslay/wslay.h>

#include <cstring>
#include <string>

#include "web.h"

namespace {

ssize_t collect(const uint8_t *data, size_t len, int, void *user) {
    static_cast<std::string *>(user)->append(reinterpret_cast<const char *>(data), len);
    return static_cast<ssize_t>(len);
}

ssize_t no_read(uint8_t *, size_t, int, void *) { return -1; }

/** The whole frame the library writes for a final, unmasked binary frame. */
std::string library_frame(const std::string &payload) {
    std::string out;
    struct wslay_frame_callbacks cb;
    memset(&cb, 0, sizeof cb);
    cb.send_callback = collect;
    cb.recv_callback = no_read;
    wslay_frame_context_ptr ctx = nullptr;
    EXPECT_EQ(wslay_frame_context_init(&ctx, &cb, &out), 0);
    struct wslay_frame_iocb iocb;
    memset(&iocb, 0, sizeof iocb);
    iocb.fin = 1;
    iocb.opcode = WSLAY_BINARY_FRAME;
    iocb.payload_length = payload.size();
    iocb.data = reinterpret_cast<const uint8_t *>(payload.data());
    iocb.data_length = payload.size();
    // The library writes as far as the callback takes, which is all of it.
    for (int calls = 0; calls < 4 && out.size() < payload.size() + 2; calls++) {
        if (wslay_frame_send(ctx, &iocb) < 0) break;
        if (payload.empty()) break;
    }
    wslay_frame_context_free(ctx);
    return out;
}

TEST(WebFrame, HeadIsTheLibrarysForEveryLengthEncoding) {
    const size_t lengths[] = {0,     1,       WEB_PAYLOAD_LEN7_MAX,  WEB_PAYLOAD_LEN7_MAX + 1,
                              127,   1000,    WEB_PAYLOAD_LEN16_MAX, WEB_PAYLOAD_LEN16_MAX + 1,
                              70000, 1u << 20};
    for (size_t len : lengths) {
        SCOPED_TRACE("payload of " + std::to_string(len) + " bytes");
        std::string payload(len, 'x');
        for (size_t i = 0; i < len; i++) payload[i] = static_cast<char>('a' + i % 26);
        unsigned char head[WEB_FRAME_HEAD_MAX];
        size_t n = web_frame_head(head, len);
        ASSERT_LE(n, static_cast<size_t>(WEB_FRAME_HEAD_MAX));
        std::string ours(reinterpret_cast<const char *>(head), n);
        EXPECT_EQ(ours + payload, library_frame(payload));
    }
}

}  // namespace
