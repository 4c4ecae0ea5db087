// Frames on the wire and the connection turn that cuts them: the worked
// layouts byte for byte, the time stamp, the judging of a header, and the
// turn of a record on one end of a socket pair.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <climits>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "log_text.h"
#include "unit_env.h"
#include "conn.h"
#include "queue_private.h"
#include "qbclient.h"

namespace {

using namespace std::string_literals;

std::string bytes(const char *p, int n) { return std::string(p, static_cast<size_t>(n)); }

/** The number written in a prefix, its digits and the NUL after them. */
long prefix_number(const std::string &p, size_t *after) {
    size_t nul = p.find('\0');
    *after = nul + 1;
    return std::stol(p.substr(0, nul));
}

bool all_digits(const std::string &s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return !s.empty();
}

// ---------------------------------------------------------------------------
// Layouts.

TEST(FrameLayout, WorkedExampleUserFrame) {
    const std::string frame = qb::user_frame("a", "b", "hi");
    EXPECT_EQ(frame, "14\0a\0FORWARD\0b\0hi"s);
    ASSERT_EQ(frame.size(), 17u);
    EXPECT_EQ(frame_total(reinterpret_cast<const unsigned char *>(frame.data()),
                          static_cast<int>(frame.size())),
              17);
}

TEST(FrameLayout, WorkedExampleDeliveryFrame) {
    char prefix[DELIVERY_PREFIX_SIZE];
    int n = make_delivery_prefix(prefix, 2);
    EXPECT_EQ(bytes(prefix, n) + "hi", "10\0FORWARD\0hi"s);
    EXPECT_EQ(n + 2, 13);

    // An empty text gives the 10-byte frame.
    n = make_delivery_prefix(prefix, 0);
    EXPECT_EQ(bytes(prefix, n), "8\0FORWARD\0"s);
}

class ServerPrefix : public ::testing::Test {
  protected:
    void SetUp() override { strcpy(OPT_SERVERNAME, "hub"); }
    void TearDown() override { OPT_SERVERNAME[0] = '\0'; }
};

TEST_F(ServerPrefix, WorkedExampleForward) {
    char before[TIMESTAMP_LEN + 1], after[TIMESTAMP_LEN + 1];
    char prefix[SERVER_PREFIX_SIZE];
    make_timestamp(before);
    int n = make_server_prefix(prefix, 17, nullptr);
    make_timestamp(after);
    ASSERT_EQ(n, 33);
    std::string p = bytes(prefix, n);
    EXPECT_EQ(p.substr(0, 7), "47\0hub\0"s);
    std::string stamp = p.substr(7, 17);
    EXPECT_TRUE(all_digits(stamp)) << stamp;
    EXPECT_LE(strcmp(before, stamp.c_str()), 0);
    EXPECT_LE(strcmp(stamp.c_str(), after), 0);
    EXPECT_EQ(p.substr(24), "\0FORWARD\0"s);
    EXPECT_EQ(prefix[n], '\0');  // the terminator that is not sent

    // The whole forwarded frame is 50 bytes and cuts as one frame.
    std::string whole = p + qb::user_frame("a", "b", "hi");
    EXPECT_EQ(whole.size(), 50u);
    EXPECT_EQ(frame_total(reinterpret_cast<const unsigned char *>(whole.data()), 50), 50);
}

TEST_F(ServerPrefix, WorkedExampleReply) {
    char prefix[SERVER_PREFIX_SIZE];
    int n = make_server_prefix(prefix, 10, "CLIST");
    ASSERT_EQ(n, 31);
    std::string p = bytes(prefix, n);
    EXPECT_EQ(p.substr(0, 7), "38\0hub\0"s);
    EXPECT_TRUE(all_digits(p.substr(7, 17)));
    EXPECT_EQ(p.substr(24), "\0CLIST\0"s);
}

TEST_F(ServerPrefix, NumberAlwaysCountsTheRestOfTheFrame) {
    struct Case {
        std::string name;
        int payload;
        const char *cmd;
    };
    const std::vector<Case> cases = {
        {"hub", 0, nullptr},
        {"hub", 17, nullptr},
        {"x", 8192, "LOG"},
        {std::string(127, 'n'), 8192, nullptr},
        {"a.b.c/host", 999999, "BANLIST"},
        {"hub", 1, "RESTART"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.size());
        strcpy(OPT_SERVERNAME, c.name.c_str());
        char prefix[SERVER_PREFIX_SIZE];
        int n = make_server_prefix(prefix, c.payload, c.cmd);
        std::string p = bytes(prefix, n);
        size_t after = 0;
        long number = prefix_number(p, &after);
        EXPECT_EQ(static_cast<long>(n - after + c.payload), number);
        std::string word = c.cmd ? c.cmd : "FORWARD";
        EXPECT_EQ(p.substr(after),
                  c.name + "\0"s + p.substr(after + c.name.size() + 1, 17) + "\0"s + word + "\0"s);
    }
    // The longest name with a frame of the largest default size.
    strcpy(OPT_SERVERNAME, std::string(127, 'n').c_str());
    char prefix[SERVER_PREFIX_SIZE];
    int n = make_server_prefix(prefix, 8192, nullptr);
    EXPECT_EQ(n, 4 + 1 + 127 + 27);
    EXPECT_EQ(bytes(prefix, 5), std::to_string(127 + 8192 + 27) + "\0"s);
}

TEST_F(ServerPrefix, TheServerPortTakesTheLargestUserFrameBehindTheLongestPrefix) {
    const int saved = OPT_MAXMSGSIZE;
    strcpy(OPT_SERVERNAME, std::string(127, 'n').c_str());
    for (int max : {100, 8192, 9999, 99999826, 1000000000}) {
        SCOPED_TRACE(max);
        OPT_MAXMSGSIZE = max;
        char prefix[SERVER_PREFIX_SIZE];
        int n = make_server_prefix(prefix, max, nullptr);
        EXPECT_EQ(frame_limit(CLIENT_INSERVER), max + n);
        EXPECT_EQ(frame_limit(CLIENT_USER), max);
    }
    OPT_MAXMSGSIZE = INT_MAX;
    EXPECT_EQ(frame_limit(CLIENT_INSERVER), INT_MAX);
    OPT_MAXMSGSIZE = saved;
}

TEST(FrameLayout, DeliveryNumberCountsTheRest) {
    for (int len : {0, 1, 2, 91, 8183, 1000000}) {
        char prefix[DELIVERY_PREFIX_SIZE];
        int n = make_delivery_prefix(prefix, len);
        std::string p = bytes(prefix, n);
        size_t after = 0;
        long number = prefix_number(p, &after);
        EXPECT_EQ(number, static_cast<long>(n - after + len));
        EXPECT_EQ(p.substr(after), "FORWARD\0"s);
    }
}

// ---------------------------------------------------------------------------
// Time stamps.

time_t utc(int y, int mo, int d, int h, int mi, int s) {
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

std::string stamp(time_t secs, long usec) {
    char out[TIMESTAMP_LEN + 1];
    format_timestamp(out, secs, usec);
    return out;
}

TEST(TimeStamp, FieldsAndMilliseconds) {
    struct Case {
        time_t secs;
        long usec;
        const char *want;
    };
    const Case cases[] = {
        {0, 0, "19700101000000000"},
        {0, 999999, "19700101000000999"},   // the remainder is dropped, no round-up
        {0, 1000000, "19700101000000999"},  // an odd reading still gives 999
        {0, 7500000, "19700101000000999"},
        {utc(2026, 3, 4, 5, 6, 7), 89000, "20260304050607089"},
        {utc(2026, 12, 31, 23, 59, 59), 999999, "20261231235959999"},
    };
    for (const Case &c : cases) EXPECT_EQ(stamp(c.secs, c.usec), c.want);
}

TEST(TimeStamp, ByteOrderIsTimeOrderAcrossMonthAndYear) {
    const std::pair<time_t, time_t> edges[] = {
        {utc(2026, 1, 31, 23, 59, 59), utc(2026, 2, 1, 0, 0, 0)},
        {utc(2026, 2, 28, 23, 59, 59), utc(2026, 3, 1, 0, 0, 0)},
        {utc(2026, 12, 31, 23, 59, 59), utc(2027, 1, 1, 0, 0, 0)},
    };
    for (const auto &e : edges) {
        std::string last = stamp(e.first, 999999);
        std::string first = stamp(e.second, 0);
        EXPECT_LT(strcmp(last.c_str(), first.c_str()), 0) << last << " " << first;
    }
}

// ---------------------------------------------------------------------------
// Judging a header.

TEST(FrameHeader, TotalsAsTheLengthTextReads) {
    struct Case {
        std::string head;  // at least OPT_MINHEADERLENGTH bytes
        long want;
    };
    const std::string pad(12, 'x');
    const std::vector<Case> cases = {
        {"14\0"s + pad, 17},
        {"0\0"s + pad, 2},
        {"8192\0"s + pad, 8197},
        {" 7\0"s + pad, 10},  // blanks before the digits, as atoi skips them
        {"+5\0"s + pad, 8},
        {"12x\0"s + pad, 16},  // reading stops at the first non-digit
        {"abc\0"s + pad, 4},
        {"-0\0"s + pad, 3},
        {"12345678901"s + "\0"s, -1},  // 11 digits: does not fit an int
        {"-5\0"s + pad, -1},           // negative: no frame
        {"2147483647\0"s + pad, -1},   // the value fits, the total does not
        {"2147483636\0"s + pad, 2147483647},
        {"123456789012"s, 0},  // no NUL within the first 12 bytes
        {"12345678901x\0"s, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.head.substr(0, c.head.find('\0')));
        EXPECT_EQ(frame_total(reinterpret_cast<const unsigned char *>(c.head.data()),
                              static_cast<int>(c.head.size())),
                  c.want);
    }
}

TEST(FrameHeader, FieldsStayInsideTheFrame) {
    const std::string f = "a\0FORWARD\0b"s;
    const unsigned char *d = reinterpret_cast<const unsigned char *>(f.data());
    int pos = 0;
    const char *field = nullptr;
    ASSERT_EQ(frame_field(d, static_cast<int>(f.size()), &pos, &field), 1);
    EXPECT_STREQ(field, "a");
    ASSERT_EQ(frame_field(d, static_cast<int>(f.size()), &pos, &field), 1);
    EXPECT_STREQ(field, "FORWARD");
    EXPECT_EQ(pos, 10);
    // "b" has no NUL inside the frame; the byte after the frame is never read.
    EXPECT_EQ(frame_field(d, static_cast<int>(f.size()), &pos, &field), 0);
    EXPECT_EQ(frame_field(d, 3, &pos, &field), 0);
}

// ---------------------------------------------------------------------------
// The turn on a socket pair.

/** A record on one end of a socket pair, with the lists and a log of its
 *  own; restores every option it changes. */
class Turn : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_min = OPT_MINHEADERLENGTH;
        saved_init = OPT_INITIALMSGBUFSIZE;
        saved_max = OPT_MAXMSGSIZE;
        env.open();
    }

    void TearDown() override {
        if (client) drop();
        env.close();
        OPT_MINHEADERLENGTH = saved_min;
        OPT_INITIALMSGBUFSIZE = saved_init;
        OPT_MAXMSGSIZE = saved_max;
        need2exit = 0;
        need2restart = 0;
    }

    /** Makes the record under test (user type) and its peer end. */
    void make() {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        struct sockaddr_storage addr = {};
        addr.ss_family = AF_INET;
        client = client_create(sv[0], &addr, CLIENT_USER);
        ASSERT_NE(client, nullptr);
        peer = sv[1];
        clist_add(userlist, client);
    }

    void drop() {
        clist_remove(userlist, client);
        client_clean(client);
        client = nullptr;
        if (peer != -1) close(peer);
        peer = -1;
    }

    void put(const std::string &data) {
        ASSERT_EQ(write(peer, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }

    /** Runs turns while input is waiting; the result of the last turn. */
    int turns() {
        int r = 1;
        for (int i = 0; i < 1000 && r; i++) {
            struct pollfd p = {client->clientsocket, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0) break;
            r = client_process(client);
        }
        return r;
    }

    /** The messages of the log, without the time and process tag. */
    std::vector<std::string> log_lines() const {
        std::ifstream f(OPT_LOGFILE, std::ios::binary);
        return qbt::log_messages(std::string(std::istreambuf_iterator<char>(f), {}));
    }

    bool logged(const std::string &line) const {
        for (const std::string &l : log_lines())
            if (l == line) return true;
        return false;
    }

    qbt::listener_env env;
    CLIENT *client = nullptr;
    int peer = -1;
    int saved_min = 0, saved_init = 0, saved_max = 0;
};

/** A user frame to nobody of exactly `total` bytes (total >= 16). */
std::string frame_of(int total) {
    // Body "a\0FORWARD\0-\0" + text; the length text has d digits.
    for (int digits = 1; digits < 10; digits++) {
        int body = total - digits - 1;
        if (static_cast<int>(std::to_string(body).size()) != digits) continue;
        std::string f = qb::user_frame("a", "-", std::string(static_cast<size_t>(body - 12), 't'));
        if (static_cast<int>(f.size()) == total) return f;
    }
    return {};
}

TEST_F(Turn, FreshRecord) {
    OPT_INITIALMSGBUFSIZE = 1024;
    make();
    EXPECT_EQ(client->type, CLIENT_USER);
    EXPECT_EQ(client->identifier, nullptr);
    EXPECT_STREQ(close_reason_text(client->reason.load()), "no reason");
    EXPECT_EQ(client->waitheader, 1);
    EXPECT_EQ(client->data_size, 0);
    EXPECT_EQ(client->data_allocsize, 1024);
    EXPECT_EQ(client->need2break, 0);
    EXPECT_EQ(client->sendq->sq, nullptr);
}

TEST_F(Turn, SeveralFramesInOneReadAreAllCutInOneTurn) {
    make();
    put(qb::user_frame("a", "-", "one") + qb::user_frame("a", "-", "two") +
        qb::user_frame("a", "-", std::string(300, 'x')));
    EXPECT_EQ(client_process(client), 1);
    EXPECT_EQ(client->data_size, 0);
    EXPECT_EQ(client->waitheader, 1);
}

TEST_F(Turn, ShortFrameWaitsForTheHeaderLength) {
    OPT_MINHEADERLENGTH = 20;
    make();
    const std::string f = frame_of(16);
    ASSERT_EQ(f.size(), 16u);
    put(f);
    EXPECT_EQ(turns(), 1);
    EXPECT_EQ(client->data_size, 16);  // held, not judged yet
    EXPECT_EQ(client->waitheader, 1);
    put(f);  // the next frame begins: the first is cut, the second waits in turn
    EXPECT_EQ(turns(), 1);
    EXPECT_EQ(client->data_size, 16);
    put(std::string(4, 'x'));
    EXPECT_EQ(turns(), 1);
    EXPECT_EQ(client->data_size, 4);  // the second was cut and moved out
}

TEST_F(Turn, BufferIsHeldOnlyWhileInputIs) {
    make();
    EXPECT_EQ(client->dataptr, nullptr);  // an idle connection holds none
    const std::string f = frame_of(100);
    put(f.substr(0, 30));
    EXPECT_EQ(turns(), 1);
    EXPECT_NE(client->dataptr, nullptr);  // a part of a frame waits in it
    EXPECT_EQ(client->data_size, 30);
    put(f.substr(30));
    EXPECT_EQ(turns(), 1);
    EXPECT_EQ(client->dataptr, nullptr);  // given back between frames
    EXPECT_EQ(client->data_size, 0);
    EXPECT_EQ(client->data_allocsize, 1024);
}

TEST_F(Turn, BufferGrowsToExactlyTheLargestFrame) {
    OPT_INITIALMSGBUFSIZE = 64;
    make();
    struct Step {
        int frame;
        int alloc;  // buffer size after it
    };
    const Step steps[] = {{40, 64}, {200, 200}, {150, 200}, {200, 200}, {300, 300}, {64, 300}};
    for (const Step &s : steps) {
        SCOPED_TRACE(s.frame);
        put(frame_of(s.frame));
        EXPECT_EQ(turns(), 1);
        EXPECT_EQ(client->data_size, 0);
        EXPECT_EQ(client->data_allocsize, s.alloc);
    }
    // A frame that arrives in pieces is put together.
    const std::string f = frame_of(250);
    for (size_t at = 0; at < f.size(); at += 7) {
        put(f.substr(at, 7));
        EXPECT_EQ(turns(), 1);
    }
    EXPECT_EQ(client->data_size, 0);
    EXPECT_EQ(client->waitheader, 1);
}

TEST_F(Turn, ClosingInputGivesItsReasonAndLine) {
    struct Case {
        const char *what;
        std::string input;
        int minheader, initial, maxmsg;
        const char *reason;
        std::string line;  // expected log message, or empty
    };
    const std::vector<Case> cases = {
        {"twelve bytes, no NUL", "123456789012", 12, 1024, 8192, "no message length in header", ""},
        {"one byte more than allowed", frame_of(8193), 12, 1024, 8192, "no reason",
         "ERROR: The message is very big: 8193 bytes. Discarding"},
        {"negative length", "-5\0a\0FORWARD\0b\0"s, 12, 1024, 8192, "no reason",
         "ERROR: Unusable message length in header: '-5'. Discarding"},
        {"total beyond an int", "2147483647\0abcd"s, 12, 1024, 2147483647, "no reason",
         "ERROR: Unusable message length in header: '2147483647'. Discarding"},
        {"buffer smaller than a header", "12345678", 12, 8, 8192, "no data", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        OPT_MINHEADERLENGTH = c.minheader;
        OPT_INITIALMSGBUFSIZE = c.initial;
        OPT_MAXMSGSIZE = c.maxmsg;
        make();
        put(c.input);
        if (std::string(c.reason) == "no data") put("more");
        EXPECT_EQ(turns(), 0);
        EXPECT_STREQ(close_reason_text(client->reason.load()), c.reason);
        if (!c.line.empty()) {
            EXPECT_TRUE(logged(c.line)) << c.line;
        }
        drop();
    }
}

TEST_F(Turn, LimitsAreInclusive) {
    make();
    put("12345678901");  // eleven bytes without a NUL: still waiting
    EXPECT_EQ(turns(), 1);
    drop();

    make();
    put(frame_of(8192));  // exactly the largest frame
    EXPECT_EQ(turns(), 1);
    EXPECT_EQ(client->data_size, 0);
    EXPECT_EQ(client->data_allocsize, 8192);
}

TEST_F(Turn, PeerCloseAndRequests) {
    make();
    shutdown(peer, SHUT_WR);
    EXPECT_EQ(client_process(client), 0);
    EXPECT_STREQ(close_reason_text(client->reason.load()), "no data");
    drop();

    // A request wins over waiting input; the input is not read.
    const std::pair<std::atomic<int> *, const char *> requests[] = {
        {&need2exit, "need2exit"}, {&need2restart, "need2restart"}};
    for (const auto &r : requests) {
        make();
        put(frame_of(40));
        *r.first = 1;
        EXPECT_EQ(client_process(client), 0);
        EXPECT_STREQ(close_reason_text(client->reason.load()), r.second);
        EXPECT_EQ(client->data_size, 0);
        *r.first = 0;
        drop();
    }

    // A kick: the turn ends whatever waits, and the reason is the kicker's.
    make();
    put(frame_of(40));
    client->need2break = 1;
    EXPECT_EQ(client_process(client), 0);
    EXPECT_EQ(client->data_size, 0);
    EXPECT_STREQ(close_reason_text(client->reason.load()), "no reason");
}

TEST_F(Turn, FailedReadAndSendAreLoggedAndClose) {
    // The peer stops receiving: the queued message cannot be sent. The line
    // names the connection, by its name once it has one.
    make();
    client_set_identifier(client, "gone");
    ASSERT_EQ(shutdown(peer, SHUT_RD), 0);
    const std::string msg = "8\0FORWARD\0"s;
    tag__SEND_COOKIE k = {};
    k.buf1 = reinterpret_cast<const unsigned char *>(msg.data());
    k.buf1len = static_cast<int>(msg.size());
    add_message(client, &k);
    EXPECT_EQ(client_process(client), 0);
    EXPECT_TRUE(logged("ERROR: Can't send to client socket of gone: Broken pipe"));
    EXPECT_STREQ(close_reason_text(client->reason.load()), "no reason");
    drop();

    // The peer goes away leaving bytes it never read: the read fails. An
    // unnamed connection is named by its peer's address.
    make();
    ASSERT_EQ(write(client->clientsocket, "unread", 6), 6);
    close(peer);
    peer = -1;
    EXPECT_EQ(client_process(client), 0);
    EXPECT_TRUE(logged("ERROR: Can't read client socket of 0.0.0.0:0: Connection reset by peer"));
    EXPECT_STREQ(close_reason_text(client->reason.load()), "no reason");
}

TEST_F(Turn, EventOtherThanInputCloses) {
    // The write end of a pipe whose reader is gone reports an error, not input.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    struct sockaddr_storage addr = {};
    client = client_create(fds[1], &addr, CLIENT_USER);
    ASSERT_NE(client, nullptr);
    clist_add(userlist, client);
    EXPECT_EQ(client_process(client), 0);
    EXPECT_STREQ(close_reason_text(client->reason.load()), "unexpected poll event");
}

}  // namespace
