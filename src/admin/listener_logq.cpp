// listener_logq.cpp: the LOG query. It lists the last lines of the log file,
// optionally only those that contain a text, or empties the file. The listing
// is read from the file as it stands on disk, backwards from its end in
// blocks, so a large log is never loaded whole for a few lines, and it holds
// at most maxlogreply bytes, so no count asked for can grow the daemon.
#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "admin.h"

namespace {

/** The payload that empties the log, compared as a string. */
const char LOG_CLEAR_WORD[] = "CLEAR";

/** Closes a stream when its scope ends. */
struct file_close {
    void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_close>;

/** The lines picked for a listing, newest first, and their byte total. */
struct log_tail {
    std::vector<std::string> lines;
    size_t total = 0;
};

/** Reads the n bytes that end at file offset `to` into block; 1 when all
 *  came, 0 when the file has shrunk under us (a CLEAR), -1 on a read error. */
int log_read_block(FILE *f, off_t to, size_t n, std::string *block) {
    block->assign(n, '\0');
    size_t got =
        fseeko(f, to - static_cast<off_t>(n), SEEK_SET) == 0 ? fread(block->data(), 1, n, f) : 0;
    if (got == n) return 1;
    return ferror(f) ? -1 : 0;
}

/** Bytes of the next block to read backwards from offset `held`. */
size_t log_block_size(off_t held) {
    return held < static_cast<off_t>(LOG_TAIL_BLOCK) ? static_cast<size_t>(held) : LOG_TAIL_BLOCK;
}

/** Picks from f the newest lines that contain filter (every line when
 *  filter is null), each with its line end: at most `want` lines and at most
 *  `budget` bytes in all. The first matching line that does not fit ends the
 *  listing, so the reply is always the newest matching lines without a gap.
 *  A last line that has no line end yet is taken as it stands. Only the
 *  bytes present when the query began are read, one block at a time from
 *  the end; a line too long to be listed is scanned for the filter without
 *  being held, so a query never holds much more than budget and one block.
 *  Returns 1, or 0 after logging why no listing can be sent. */
int log_pick_tail(FILE *f, size_t want, size_t budget, const std::string_view *filter,
                  log_tail *out) {
    off_t size = fseeko(f, 0, SEEK_END) == 0 ? ftello(f) : -1;
    if (size < 0) {
        print2log("ERROR (non-fatal): cannot read %s", OPT_LOGFILE);
        return 0;
    }
    auto read_error = [] {
        print2log("ERROR (non-fatal): cannot read %s", OPT_LOGFILE);
        return 0;
    };

    off_t end = size;   // end of the line looked at next, exclusive
    off_t held = size;  // file offset of buf[0]: buf covers [held, end)
    std::string buf;    // the bytes of that line read so far
    std::string block;
    while (out->lines.size() < want && end > 0) {
        // The line that ends at `end` begins after the last line feed before
        // its own last byte.
        size_t inside = static_cast<size_t>(end - held);
        size_t lf = inside > 1 ? buf.rfind('\n', inside - 2) : std::string::npos;
        if (lf == std::string::npos && held > 0) {
            if (inside > budget - out->total) {
                // This line cannot be listed. If it matches, it ends the
                // listing; otherwise it is passed over, and only a filter's
                // length of it is kept to find a match across two blocks.
                if (!filter || buf.find(*filter) != std::string::npos) return 1;
                size_t keep = filter->size() > 0 ? filter->size() - 1 : 0;
                buf.resize(std::min(buf.size(), keep));
                for (;;) {
                    size_t n = log_block_size(held);
                    int r = log_read_block(f, held, n, &block);
                    if (r < 0) return read_error();
                    if (r == 0) return 1;
                    held -= static_cast<off_t>(n);
                    size_t at = block.rfind('\n');
                    size_t from = at == std::string::npos ? 0 : at + 1;
                    buf.insert(0, block, from, std::string::npos);
                    if (buf.find(*filter) != std::string::npos) return 1;
                    if (at != std::string::npos) {
                        end = held + static_cast<off_t>(from);
                        break;
                    }
                    if (held == 0) return 1;  // the first line of the file
                    buf.resize(std::min(buf.size(), keep));
                }
                held = end;
                buf.clear();
                continue;
            }
            size_t n = log_block_size(held);
            int r = log_read_block(f, held, n, &block);
            if (r < 0) return read_error();
            // The file was emptied under us: what stood before is gone, and
            // so is the part of the line held so far.
            if (r == 0) break;
            held -= static_cast<off_t>(n);
            buf.insert(0, block);
            continue;
        }
        size_t start = lf == std::string::npos ? 0 : lf + 1;
        std::string_view line(buf.data() + start, inside - start);
        if (!filter || line.find(*filter) != std::string_view::npos) {
            if (line.size() > budget - out->total) return 1;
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
        // A log on standard error is no file of the daemon's to empty.
        if (log_is_stderr(OPT_LOGFILE)) return 1;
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
            filtertext =
                std::string_view(from, strnlen(from, len - static_cast<size_t>(from - payload)));
            filter = &filtertext;
        }
    }

    // Standard error cannot be read back (a terminal would even wait for
    // input): such a log answers as one that cannot be read.
    file_ptr logf(log_is_stderr(OPT_LOGFILE) ? nullptr : fopen(OPT_LOGFILE, "r"));
    if (!logf) {
        print2log("ERROR (nonfatal): cannot exec %s", OPT_LOGFILE);
        return 1;
    }
    log_tail tail;
    // A negative count asks for no lines.
    // The bound keeps one query's memory near a few times its size, however
    // large the log and however many lines are asked for.
    size_t budget = OPT_MAXLOGREPLY > 0 ? static_cast<size_t>(OPT_MAXLOGREPLY) : 0;
    if (budget > static_cast<size_t>(QUERY_REPLY_MAX))
        budget = static_cast<size_t>(QUERY_REPLY_MAX);
    if (numstrs > 0 &&
        !log_pick_tail(logf.get(), static_cast<size_t>(numstrs), budget, filter, &tail)) {
        return 1;
    }
    logf.reset();

    std::string logbuff;
    if (!reply_reserve(&logbuff, tail.total)) {
        print2log("ERROR: cannot allocate memory %zu bytes for store logs", tail.total);
        return 1;
    }
    // Picked newest first; listed in file order.
    for (auto it = tail.lines.rbegin(); it != tail.lines.rend(); ++it) logbuff += *it;
    // The lines are in logbuff now; the reply is copied once more when queued.
    tail.lines = std::vector<std::string>();
    send_reply(server, "LOG", logbuff.data(), static_cast<int>(logbuff.size()));
    return 1;
}
