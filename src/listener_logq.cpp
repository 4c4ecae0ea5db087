// listener_logq.cpp: the LOG query. It lists the last lines of the log file,
// optionally only those that contain a text, or empties the file. The listing
// is read from the file as it stands on disk, backwards from its end in
// blocks, so a large log is never loaded whole for a few lines.
#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "listener.h"

namespace {

/** The payload that empties the log, compared as a string. */
const char LOG_CLEAR_WORD[] = "CLEAR";

struct file_close {
    void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_close>;

/** Releases a malloc'd reply buffer when the query ends. */
struct reply_buffer {
    char *ptr = nullptr;
    ~reply_buffer() { free(ptr); }
};

/** The lines picked for a listing, newest first, and their byte total. */
struct log_tail {
    std::vector<std::string> lines;
    size_t total = 0;
};

/** Picks from f the last `want` lines that contain filter (every line when
 *  filter is null), each with its line end; a last line that has none yet is
 *  taken as it stands. Only the bytes present when the query began are read.
 *  Returns 1, or 0 after logging why no listing can be sent. */
int log_pick_tail(FILE *f, size_t want, const std::string_view *filter, log_tail *out) {
    off_t size = fseeko(f, 0, SEEK_END) == 0 ? ftello(f) : -1;
    if (size < 0) {
        print2log("ERROR (nonfatal): cannot read %s", OPT_LOGFILE);
        return 0;
    }

    off_t end = size;   // end of the line looked at next, exclusive
    off_t held = size;  // file offset of held[0]: held covers [held, end)
    std::string buf;    // the bytes of that line read so far
    while (out->lines.size() < want && end > 0) {
        // The line that ends at `end` begins after the last line feed before
        // its own last byte.
        size_t inside = static_cast<size_t>(end - held);
        size_t lf = inside > 1 ? buf.rfind('\n', inside - 2) : std::string::npos;
        if (lf == std::string::npos && held > 0) {
            size_t n = held < static_cast<off_t>(LOG_TAIL_BLOCK) ? static_cast<size_t>(held)
                                                                  : LOG_TAIL_BLOCK;
            std::string block(n, '\0');
            size_t got = fseeko(f, held - static_cast<off_t>(n), SEEK_SET) == 0
                             ? fread(block.data(), 1, n, f)
                             : 0;
            if (got != n) {
                if (ferror(f)) {
                    print2log("ERROR (nonfatal): cannot read %s", OPT_LOGFILE);
                    return 0;
                }
                // The file was emptied under us (a CLEAR): what stood before
                // is gone, and so is the part of the line held so far.
                break;
            }
            held -= static_cast<off_t>(n);
            buf.insert(0, block);
            continue;
        }
        size_t start = lf == std::string::npos ? 0 : lf + 1;
        std::string_view line(buf.data() + start, inside - start);
        if (!filter || line.find(*filter) != std::string_view::npos) {
            if (line.size() > static_cast<size_t>(QUERY_REPLY_MAX) - out->total) {
                print2log("ERROR (nonfatal): listing of %s is too large to send", OPT_LOGFILE);
                return 0;
            }
            out->total += line.size();
            out->lines.emplace_back(line);
        }
        buf.resize(start);
        end = held + static_cast<off_t>(start);
    }
    return 1;
}

}  // namespace

int query_log(SERVER *server, const server_frame *f) {
    const char *payload = reinterpret_cast<const char *>(f->ptr);
    size_t len = static_cast<size_t>(f->ptrlen);
    // The payload read as a string: it ends at its first NUL.
    size_t textlen = strnlen(payload, len);

    if (textlen == sizeof LOG_CLEAR_WORD - 1 && memcmp(payload, LOG_CLEAR_WORD, textlen) == 0) {
        // The log stream appends, so its next line starts the emptied file.
        FILE *lf = fopen(OPT_LOGFILE, "w");
        if (lf) fclose(lf);
        return 1;
    }

    std::string number(payload, textlen);
    long numstrs = strtol(number.c_str(), nullptr, 10);

    // A NUL before the payload's last byte starts the filter text, which as a
    // string ends at its own first NUL or at the payload's end. A NUL that is
    // the last byte is only a terminator.
    std::string_view filtertext;
    const std::string_view *filter = nullptr;
    if (len >= 2) {
        const char *nul = static_cast<const char *>(memchr(payload, 0, len - 1));
        if (nul) {
            const char *from = nul + 1;
            filtertext = std::string_view(from, strnlen(from, len - static_cast<size_t>(from - payload)));
            filter = &filtertext;
        }
    }

    file_ptr logf(fopen(OPT_LOGFILE, "r"));
    if (!logf) {
        print2log("ERROR (nonfatal): cannot exec %s", OPT_LOGFILE);
        return 1;
    }
    log_tail tail;
    // A negative count asks for no lines.
    if (numstrs > 0 && !log_pick_tail(logf.get(), static_cast<size_t>(numstrs), filter, &tail)) {
        return 1;
    }
    logf.reset();

    reply_buffer logbuff;
    size_t buffsize = LOG_INITIAL_SIZE;
    logbuff.ptr = static_cast<char *>(calloc(buffsize, 1));
    if (!logbuff.ptr) {
        print2log("ERROR: cannot allocate memory %d bytes for store logs", LOG_INITIAL_SIZE);
        return 1;
    }
    if (tail.total + 1 > buffsize) {
        // The listing's size is known, so the buffer grows once, by whole steps.
        size_t steps = (tail.total + 1 - buffsize + LOG_GROW_STEP - 1) / LOG_GROW_STEP;
        buffsize += steps * LOG_GROW_STEP;
        char *grown = static_cast<char *>(realloc(logbuff.ptr, buffsize));
        if (!grown) {
            print2log("ERROR: cannot allocate memory %zu bytes for store logs", buffsize);
            return 1;
        }
        logbuff.ptr = grown;
    }
    // Picked newest first; listed in file order.
    size_t at = 0;
    for (auto it = tail.lines.rbegin(); it != tail.lines.rend(); ++it) {
        memcpy(logbuff.ptr + at, it->data(), it->size());
        at += it->size();
    }
    logbuff.ptr[at] = '\0';
    send_reply(server, "LOG", logbuff.ptr, static_cast<int>(at));
    return 1;
}
