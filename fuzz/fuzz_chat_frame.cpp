// fuzz_chat_frame.cpp: the split of a chat protocol frame. Any bytes may
// come in; a frame the split takes must be made again, byte for byte, from
// the pieces it gave, and the pieces must lie inside the input.
#include <cstring>
#include <string>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    chat_view v;
    if (!chat_split(data, size, &v)) return 0;
    const char *begin = reinterpret_cast<const char *>(data);
    auto inside = [&](std::string_view s) {
        return s.empty() || (s.data() >= begin && s.data() + s.size() <= begin + size);
    };
    if (!inside(v.word) || !inside(v.tail)) qbfuzz::fail("piece outside the frame");
    if (v.count < 0 || v.count > CHAT_FIELDS_MAX) qbfuzz::fail("field count out of range");
    for (int i = 0; i < v.count; i++)
        if (!inside(v.fields[i])) qbfuzz::fail("field outside the frame");
    std::string word(v.word);
    std::string again = chat_frame(word.c_str(), v.fields, v.count, v.tail);
    if (word.find('\0') != std::string::npos) qbfuzz::fail("word holds a NUL");
    if (again.size() != size || memcmp(again.data(), data, size) != 0)
        qbfuzz::fail("split frame is not made again byte for byte");
    return 0;
}
