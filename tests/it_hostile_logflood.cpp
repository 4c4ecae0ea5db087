// it_hostile_logflood.cpp: peers from three addresses that stream the frames
// the daemon warns about or refuses (words before LOGIN, 8100-byte command
// words of control bytes, unusable lengths) cannot fill the log: per kind
// and address the first lines of a second are written and then one summary
// every ten seconds. Meanwhile an administrator logs in and users chat.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "it_hostile.h"
#include "it_lines.h"

namespace {

/** How long the floods run, in seconds. */
constexpr int FLOOD_S = 10;
/** Addresses the floods come from: 127.0.0.1 to 127.0.0.3. */
constexpr int ADDRESSES = 3;
/** The daemon's limit: lines of a kind and address in a second, and the
 *  seconds between two summaries. */
constexpr int PER_SECOND = 20;
constexpr int SUMMARY_S = 10;
/** Kinds of line one address can cause here: the warning or error of each
 *  flood, admission, close, and the limit's own refusal. */
constexpr int KINDS = 8;
/** Longest line: the tag, and a 256-byte field escaped at four bytes each. */
constexpr size_t LONGEST_LINE = 1400;
/** Connections one flood thread makes at most, so that its loop is bounded
 *  even on a fast machine. */
constexpr int MAX_CONNECTIONS = 200000;

enum flood_kind { NOLOGIN_STREAM, CONTROL_WORD, CONTROL_USER_WORD, BAD_LENGTH };

struct flood {
    flood_kind kind;
    std::string src;
};

/** One flood: sends its frames over and over, reconnecting whenever the
 *  daemon closes, until stop. Counts its connections and its sends. */
void run(const qbt::Daemon *d, flood f, const std::atomic<bool> *stop, std::atomic<long> *conns,
         std::atomic<long> *sent) {
    const std::string t = qb::timestamp();
    std::string burst;
    int port = d->serverport;
    switch (f.kind) {
        case NOLOGIN_STREAM:
            for (int i = 0; i < 50; i++) burst += qb::server_frame("evil", t, "CLIST", "");
            break;
        case CONTROL_WORD:
            burst = qb::server_frame("evil", t, std::string(8100, '\x01'), "");
            break;
        case CONTROL_USER_WORD:
            burst = qb::user_frame("evil", "x", "", std::string(8100, '\x02'));
            port = d->userport;
            break;
        case BAD_LENGTH:
            burst = std::string("-1\0xxxxxxxxxx", 12);
            port = d->userport;
            break;
    }
    for (int n = 0; n < MAX_CONNECTIONS && !*stop; n++) {
        qb::Conn c = qbt::connect_from(f.src, port);
        if (!c.ok()) continue;
        (*conns)++;
        while (!*stop && c.send(burst)) (*sent)++;
    }
}

TEST(HostileLogFlood, FloodsOfRefusedFramesWriteABoundedLog) {
    qbt::Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start());
    qb::Conn a = qbr::named_user(d, "a");
    qb::Conn b = qbr::named_user(d, "b");
    size_t before = d.log().size();

    std::atomic<bool> stop{false};
    std::atomic<long> sent{0}, conns{0};
    std::vector<std::thread> floods;
    for (int i = 1; i <= ADDRESSES; i++) {
        std::string src = "127.0.0." + std::to_string(i);
        for (flood_kind k : {NOLOGIN_STREAM, CONTROL_WORD, CONTROL_USER_WORD, BAD_LENGTH})
            floods.emplace_back(run, &d, flood{k, src}, &stop, &conns, &sent);
    }
    // While the floods run, users chat and an administrator logs in.
    auto start = std::chrono::steady_clock::now();
    int chats = 0;
    bool admin_ok = false;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(FLOOD_S)) {
        std::string text = "chat " + std::to_string(chats);
        a.send(qb::user_frame("a", "b", text));
        ASSERT_EQ(qbr::next_frame(b), qb::delivery_frame(text)) << chats;
        chats++;
        if (!admin_ok) {
            qb::Conn admin = qbt::connect_from("127.0.0.9", d.serverport);
            admin.send(qb::server_frame("ctl", qb::timestamp(), "LOGIN", d.password));
            // Logged in: its CLIST is answered, with a and b and whatever
            // flood connection is open at that moment.
            admin_ok = qbh::listed_users(admin) >= 2;
        }
        usleep(100 * 1000);
    }
    stop = true;
    for (std::thread &t : floods) t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(admin_ok);
    EXPECT_TRUE(d.running());

    size_t written = d.log().size() - before;
    const size_t bound = static_cast<size_t>(ADDRESSES) * KINDS *
                         (PER_SECOND + (FLOOD_S + SUMMARY_S - 1) / SUMMARY_S + 2) * LONGEST_LINE;
    printf(
        "%ld connections made %ld sends of refused frames in %.1f s and wrote %zu log bytes "
        "(%.0f bytes/s); bound %zu\n",
        conns.load(), sent.load(), secs, written, written / secs, bound);
    EXPECT_LE(written, bound);
    // The floods were counted, not forgotten.
    EXPECT_GE(d.log_count("more 'non-login message' lines from 127.0.0."), 1)
        << d.log().substr(before);
    // A cut field notes its whole length.
    EXPECT_GE(d.log_count("...(8100 bytes)\n"), 1);
    EXPECT_TRUE(qbh::relays(d));
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace
