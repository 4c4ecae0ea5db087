// listener_ban.cpp: the ban list queries. BANLIST sends the file's text back,
// BANADD appends the payload to it, BANDEL removes the first stretch of it
// that matches the payload. The bytes are taken as the peer sent them; the
// admission check alone interprets the lines.
//
// Every query holds banlist_mutex from opening the file to closing it, as the
// admission check does, so that neither ever sees the other's work half done.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "listener.h"

namespace {

/** Block in which the ban list file is read, in bytes. */
constexpr size_t BAN_READ_BLOCK = 4096;

struct file_close {
    void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_close>;

/** A descriptor closed when its scope ends unless released. */
struct unique_fd {
    int fd = -1;
    ~unique_fd() {
        if (fd != -1) close(fd);
    }
};

/** The bytes of a whole file, malloc'd; released with the record. */
struct file_bytes {
    char *ptr = nullptr;
    size_t len = 0;
    ~file_bytes() { free(ptr); }
};

/** Reads f from its current position to its end into out. Returns 1, or 0
 *  on a read error or when memory runs out. */
int ban_read_all(FILE *f, file_bytes *out) {
    size_t size = 0;
    for (;;) {
        if (out->len + BAN_READ_BLOCK > size) {
            size_t newsize = size ? size * 2 : BAN_READ_BLOCK;
            char *grown = static_cast<char *>(realloc(out->ptr, newsize));
            if (!grown) return 0;
            out->ptr = grown;
            size = newsize;
        }
        size_t got = fread(out->ptr + out->len, 1, BAN_READ_BLOCK, f);
        out->len += got;
        if (got < BAN_READ_BLOCK) return ferror(f) ? 0 : 1;
    }
}

/** Writes all n bytes of data to fd; 1 on success, 0 on failure. */
int ban_write_all(int fd, const char *data, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return 1;
}

/** True when the line (linelen bytes with its line end) begins with the n
 *  payload bytes. The line reads as NULs past its end, and a NUL that both
 *  share ends the comparison as equal, so a payload with a NUL inside can
 *  match a line shorter than itself. */
int ban_line_matches(const char *line, size_t linelen, const unsigned char *payload, int n) {
    for (int i = 0; i < n; i++) {
        unsigned char c =
            static_cast<size_t>(i) < linelen ? static_cast<unsigned char>(line[i]) : 0;
        if (c != payload[i]) return 0;
        if (c == 0) return 1;
    }
    return 1;
}

/** Replaces the ban list file by the head and rest bytes. The text goes to a
 *  new file in the same directory that is then renamed over the old one, so
 *  a crash or a full disk leaves the old list or the new one, never a part.
 *  Returns 1 on success; on failure the old file stands unchanged. */
int ban_replace(const char *head, size_t headlen, const char *rest, size_t restlen, mode_t mode) {
    std::string tmpname = std::string(OPT_BANLIST) + ".XXXXXX";
    unique_fd tmp;
    tmp.fd = mkostemp(tmpname.data(), O_CLOEXEC);
    if (tmp.fd == -1) {
        print2log("ERROR (non-fatal): cannot rewrite %s: %s", OPT_BANLIST,
                  errtext(errno).c_str());
        return 0;
    }
    int ok = fchmod(tmp.fd, mode) == 0 && ban_write_all(tmp.fd, head, headlen) &&
             ban_write_all(tmp.fd, rest, restlen) && fsync(tmp.fd) == 0;
    int err = errno;
    if (ok) {
        int fd = tmp.fd;
        tmp.fd = -1;
        ok = close(fd) == 0;
        err = errno;
    }
    if (ok) {
        ok = rename(tmpname.c_str(), OPT_BANLIST) == 0;
        err = errno;
    }
    if (!ok) {
        unlink(tmpname.c_str());
        print2log("ERROR (non-fatal): cannot rewrite %s: %s", OPT_BANLIST, errtext(err).c_str());
    }
    return ok;
}

}  // namespace

int query_banlist(SERVER *server, const server_frame *) {
    if (OPT_BANLIST[0] == '\0') return 1;
    file_bytes text;
    {
        std::lock_guard<std::mutex> lock(banlist_mutex);
        file_ptr f(fopen(OPT_BANLIST, "r"));
        if (!f) {
            print2log("INFO: banlist %s doesn't exists, trying to create new file", OPT_BANLIST);
            // Created when missing, never emptied.
            f.reset(fopen(OPT_BANLIST, "a+"));
            if (!f) {
                // An empty reply would claim that nobody is banned.
                print2log("ERROR (non-fatal): cannot create %s", OPT_BANLIST);
                return 1;
            }
        }
        if (!ban_read_all(f.get(), &text)) {
            print2log("ERROR (non-fatal): cannot read %s", OPT_BANLIST);
            return 1;
        }
    }
    if (text.len > static_cast<size_t>(QUERY_REPLY_MAX)) {
        print2log("ERROR (non-fatal): banlist %s is too large to send (%zu bytes)", OPT_BANLIST,
                  text.len);
        return 1;
    }
    send_reply(server, "BANLIST", text.ptr ? text.ptr : "", static_cast<int>(text.len));
    return 1;
}

int query_banadd(SERVER *, const server_frame *f) {
    if (OPT_BANLIST[0] == '\0') return 1;
    // The text ends at the payload's first NUL, if it has one. No line end is
    // added: a peer that wants a line of its own sends the line end with it.
    size_t len = static_cast<size_t>(f->ptrlen);
    const void *nul = memchr(f->ptr, 0, len);
    if (nul) len = static_cast<size_t>(static_cast<const unsigned char *>(nul) - f->ptr);

    std::lock_guard<std::mutex> lock(banlist_mutex);
    FILE *file = fopen(OPT_BANLIST, "a");
    if (!file) {
        print2log("INFO: cannot open for at %s", OPT_BANLIST);
        return 1;
    }
    int ok = len == 0 || fwrite(f->ptr, 1, len, file) == len;
    int err = errno;
    if (fclose(file) != 0 && ok) {
        ok = 0;
        err = errno;
    }
    if (!ok) print2log("ERROR (non-fatal): cannot write %s: %s", OPT_BANLIST, errtext(err).c_str());
    return 1;
}

int query_bandel(SERVER *, const server_frame *f) {
    if (OPT_BANLIST[0] == '\0') return 1;
    std::lock_guard<std::mutex> lock(banlist_mutex);
    file_bytes text;
    struct stat st;
    {
        // Opened for reading and writing, as a check that the list exists
        // and may be changed; the change itself replaces the file.
        file_ptr file(fopen(OPT_BANLIST, "r+"));
        if (!file) {
            print2log("INFO: cannot open for r+t %s", OPT_BANLIST);
            return 1;
        }
        if (fstat(fileno(file.get()), &st) != 0 || !ban_read_all(file.get(), &text)) {
            print2log("ERROR (non-fatal): cannot read %s", OPT_BANLIST);
            return 1;
        }
    }

    // The first line that begins with the payload.
    size_t pos = 0;
    size_t linelen = 0;
    int found = 0;
    while (pos < text.len) {
        const void *lf = memchr(text.ptr + pos, '\n', text.len - pos);
        linelen = lf ? static_cast<size_t>(static_cast<const char *>(lf) - (text.ptr + pos)) + 1
                     : text.len - pos;
        if (ban_line_matches(text.ptr + pos, linelen, f->ptr, f->ptrlen)) {
            found = 1;
            break;
        }
        pos += linelen;
    }
    if (!found) return 1;

    // Exactly the payload's length is removed, but never more than the
    // matching line: a payload with a NUL inside matched only that line's
    // bytes, and the lines after it stay whole.
    size_t removed = static_cast<size_t>(f->ptrlen) < linelen ? static_cast<size_t>(f->ptrlen)
                                                               : linelen;
    if (removed == 0) return 1;  // an empty payload removes nothing
    size_t restpos = pos + removed;
    ban_replace(text.ptr, pos, text.ptr + restpos, text.len - restpos, st.st_mode & 07777);
    return 1;
}
