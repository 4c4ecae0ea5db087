// unit_stream.h: read streams over fixed bytes for the configuration reader
// tests, optionally ending in a read failure instead of the end of file.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace unit_stream {

struct source {
    std::string text;  // bytes handed out before the end
    size_t pos;        // bytes handed out so far
    bool fail;         // end in a read failure rather than the end of file
    int err;           // errno of that failure (0 leaves errno at 0)
};

inline ssize_t source_read(void *cookie, char *buf, size_t size) {
    source *s = static_cast<source *>(cookie);
    if (s->pos < s->text.size()) {
        size_t n = std::min(size, s->text.size() - s->pos);
        memcpy(buf, s->text.data() + s->pos, n);
        s->pos += n;
        return static_cast<ssize_t>(n);
    }
    if (s->fail) {
        errno = s->err;
        return -1;
    }
    return 0;
}

inline int source_close(void *cookie) {
    delete static_cast<source *>(cookie);
    return 0;
}

/** A stream that reads text and then reports the end of file, or a read
 *  failure with errno err when fail is set. Close it with fclose. */
inline FILE *open_text(const std::string &text, bool fail = false, int err = EIO) {
    cookie_io_functions_t io{};
    io.read = source_read;
    io.close = source_close;
    source *s = new source{text, 0, fail, err};
    FILE *f = fopencookie(s, "r", io);
    if (!f) delete s;
    return f;
}

}  // namespace unit_stream
