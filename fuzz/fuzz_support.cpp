// fuzz_support.cpp: see fuzz_support.h.
#include "fuzz_support.h"
#include "queue_private.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qbfuzz {

namespace {

/** The private directory of this fuzzing process, removed at its exit. */
std::string workdir;

// The error_code form keeps a failed removal from throwing out of an atexit handler, which would
// end the process through std::terminate.
void remove_workdir() {
    std::error_code ec;
    std::filesystem::remove_all(workdir, ec);
}

}  // namespace

// Runs its body once per process; later calls return at once. The lists must exist before
// record_make adds to them, and the log path must be set before open_log.
void state_init() {
    static bool done = false;
    if (done) return;
    done = true;
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/qbfuzz.XXXXXX";
    if (!mkdtemp(tmpl)) fail("mkdtemp");
    workdir = tmpl;
    atexit(remove_workdir);
    userlist = new CLIST;
    serverlist = new CLIST;
    timelist = new CLIST;
    clist_init(userlist);
    clist_init(serverlist);
    clist_init(timelist);
    snprintf(OPT_SERVERNAME, sizeof OPT_SERVERNAME, "%s", FUZZ_SERVERNAME);
    snprintf(OPT_SERVERPASSWORD, sizeof OPT_SERVERPASSWORD, "%s", FUZZ_PASSWORD);
    snprintf(OPT_LOGFILE, sizeof OPT_LOGFILE, "%s/log", workdir.c_str());
    snprintf(OPT_BANLIST, sizeof OPT_BANLIST, "%s/banlist", workdir.c_str());
    if (!open_log()) fail("cannot open the log");
    state_reset_files();
}

void state_reset_files() {
    // The log stream appends, so it goes on at the new end.
    if (truncate(OPT_LOGFILE, 0) != 0) fail("cannot empty the log");
    FILE *f = fopen(OPT_BANLIST, "w");
    if (!f) fail("cannot empty the ban list");
    fclose(f);
}

// A failed stat gives -1, so a caller that compares with 0 also notices a ban list that has gone.
long banlist_size() {
    struct stat st;
    if (stat(OPT_BANLIST, &st) != 0) return -1;
    return static_cast<long>(st.st_size);
}

// The socket is never connected: output is read from the queue by record_take. A null name leaves
// the record without an identifier. The type picks the list, and record_release relies on the same
// choice to find it again.
CLIENT *record_make(int type, const char *name) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) fail("no socket for a record");
    struct sockaddr_storage addr;
    memset(&addr, 0, sizeof addr);
    addr.ss_family = AF_INET;
    CLIENT *c = client_create(fd, &addr, type);
    if (!c) fail("client_create failed");
    clist_add(type == CLIENT_USER ? userlist : serverlist, c);
    if (name) client_set_identifier(c, name);
    return c;
}

void record_release(CLIENT *c) {
    clist_remove(c->type == CLIENT_USER ? userlist : serverlist, c);
    client_clean(c);
}

// Detaches the whole waiting queue under its mutex, then copies and frees the messages outside it.
// It also clears need2break and the close reason, so a caller that wants to know whether the peer
// was to be dropped must look before taking.
std::vector<std::string> record_take(CLIENT *c) {
    std::vector<std::string> out;
    tagCLIENTMSG *m;
    {
        std::lock_guard<std::mutex> lock(c->sendq->sq_mutex);
        m = c->sendq->sq;
        c->sendq->sq = c->sendq->sq_tail = nullptr;
        c->sendq->sq_bytes = 0;
        c->sendq->sq_overflow = 0;
    }
    while (m) {
        // Read before clientmsg_free, since m is gone afterwards.
        tagCLIENTMSG *next = m->next;
        out.emplace_back(reinterpret_cast<const char *>(m->data_ptr()),
                         static_cast<size_t>(m->data_size));
        clientmsg_free(m);
        m = next;
    }
    c->need2break = 0;
    c->reason = CLOSE_NONE;
    return out;
}

void timelist_clear() { time_release_all(timelist); }

bool frame_whole(const std::string &m) {
    size_t nul = m.find('\0');
    if (nul == std::string::npos || nul == 0) return false;
    size_t value = 0;
    for (size_t i = 0; i < nul; i++) {
        if (m[i] < '0' || m[i] > '9') return false;
        value = value * 10 + static_cast<size_t>(m[i] - '0');
        // Stopping here keeps value no larger than the frame, so a long run of digits cannot
        // overflow it.
        if (value > m.size()) return false;
    }
    return value + nul + 1 == m.size();
}

// Fields count from 0 after the length text. In "4\0a\0b\0", n = 1 gives "b" and after = 6, the
// frame's size, which tells callers that nothing follows. On false, field and after are left
// untouched.
bool frame_nth_field(const std::string &m, int n, std::string *field, size_t *after) {
    size_t pos = m.find('\0');
    if (pos == std::string::npos) return false;
    pos++;
    for (int i = 0;; i++) {
        size_t nul = m.find('\0', pos);
        if (nul == std::string::npos) return false;
        if (i == n) {
            *field = m.substr(pos, nul - pos);
            *after = nul + 1;
            return true;
        }
        pos = nul + 1;
    }
}

// The 8 is the seven letters of FORWARD and their NUL; what follows the word is not examined.
bool delivery_whole(const std::string &m) {
    std::string word;
    size_t after;
    return frame_whole(m) && frame_nth_field(m, 0, &word, &after) && word == "FORWARD" &&
           after == m.find('\0') + 1 + 8;
}

void fail(const char *what) {
    fprintf(stderr, "fuzz property broken: %s\n", what);
    abort();
}

// One queued message may hold several frames back to back: "1\0a2\0bc" is cut at offset 3 into
// frames of 3 and 4 bytes.
std::vector<std::string> frames_of(const std::vector<std::string> &queued) {
    std::vector<std::string> out;
    for (const std::string &m : queued) {
        size_t at = 0;
        while (at < m.size()) {
            size_t nul = m.find('\0', at);
            if (nul == std::string::npos) fail("queued bytes without a length text");
            size_t len = std::stoul(m.substr(at, nul - at));
            size_t total = nul - at + 1 + len;
            if (m.size() - at < total) fail("frame cut short in the queue");
            out.push_back(m.substr(at, total));
            at += total;
        }
    }
    return out;
}

// Leaves the record as if a whole frame had just been read, with waitheader 0 and data_size equal
// to data_msgsize, so a processor can be called without any socket traffic.
void record_hold_frame(CLIENT *c, const std::string &frame) {
    int total = static_cast<int>(frame.size());
    c->dataptr.reset(new unsigned char[frame.size() + 1]);
    memcpy(c->dataptr.get(), frame.data(), frame.size());
    c->data_allocsize = total;
    c->data_size = total;
    c->data_msgsize = total;
    c->waitheader = 0;
}

// Built on the first call, after state_init, and kept for the life of the process. What one input
// queues to these records stays until record_take empties it.
peers &world() {
    static peers p = [] {
        peers w;
        w.bob = record_make(CLIENT_USER, "bob");
        w.carol = record_make(CLIENT_USER, "carol");
        w.nameless = record_make(CLIENT_USER, nullptr);
        w.peer1 = record_make(CLIENT_INSERVER, "peer1");
        w.stranger = record_make(CLIENT_INSERVER, nullptr);
        return w;
    }();
    return p;
}

}  // namespace qbfuzz
