// Delivery queues: copies whole and in order, the two recipient selectors,
// the bound on a connection's queued bytes, and sends that the socket takes
// only in part.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "log_text.h"
#include "unit_env.h"
#include "conn.h"
#include "queue_private.h"

namespace {

using namespace std::string_literals;

struct Peer {
    CLIENT *client;
    int fd;  // the other end of the record's socket
};

class Queue : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_bound = OPT_MAXSENDQUEUE;
        saved_null = OPT_ENABLENULLUSER;
        env.open();
    }

    void TearDown() override {
        for (Peer &p : peers) {
            clist_remove(userlist, p.client);
            client_clean(p.client);
            close(p.fd);
        }
        env.close();
        OPT_MAXSENDQUEUE = saved_bound;
        OPT_ENABLENULLUSER = saved_null;
    }

    /** A listed user record, named when name is not null. */
    CLIENT *make(const char *name) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        struct sockaddr_storage addr = {};
        CLIENT *c = client_create(sv[0], &addr, CLIENT_USER);
        EXPECT_NE(c, nullptr);
        clist_add(userlist, c);
        if (name) client_set_identifier(c, name);
        peers.push_back({c, sv[1]});
        return c;
    }

    /** A listed, named user whose socket takes little at a time: small
     *  buffers on both ends, so that sends to it are cut. */
    CLIENT *make_small(const char *name) {
        CLIENT *c = make(name);
        int small = 4096;
        setsockopt(c->clientsocket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(fd_of(c), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        return c;
    }

    /** Runs c's turns until nothing is queued or in flight: what its peer
     *  end got meanwhile. */
    std::string finish(CLIENT *c) {
        std::string got;
        for (int turns = 0; (c->sendq->out || !queued(c).empty()) && turns < 100000; turns++) {
            got += drain_peer(c);  // room first: the turn waits for it
            EXPECT_EQ(client_process(c), 1);
        }
        return got + drain_peer(c);
    }

    int fd_of(CLIENT *c) const {
        for (const Peer &p : peers)
            if (p.client == c) return p.fd;
        return -1;
    }

    /** Bytes queued on c and not yet sent, in order. */
    static std::string queued(CLIENT *c) {
        std::lock_guard<std::mutex> lock(c->sendq->sq_mutex);
        std::string out;
        for (tagCLIENTMSG *m = c->sendq->sq; m; m = m->next)
            out.append(reinterpret_cast<const char *>(m->data_ptr()),
                       static_cast<size_t>(m->data_size));
        return out;
    }

    /** Messages of `size` bytes queued on c (bursts may share a block). */
    static int count(CLIENT *c, size_t size) { return static_cast<int>(queued(c).size() / size); }

    /** Reads whatever the peer end holds now. */
    std::string drain_peer(CLIENT *c) const {
        std::string out;
        char buf[65536];
        for (;;) {
            ssize_t n = recv(fd_of(c), buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

    std::vector<std::string> log_lines() const {
        std::ifstream f(OPT_LOGFILE, std::ios::binary);
        return qbt::log_messages(std::string(std::istreambuf_iterator<char>(f), {}));
    }

    int logged(const std::string &line) const {
        int n = 0;
        for (const std::string &l : log_lines()) n += l == line;
        return n;
    }

    qbt::listener_env env;
    std::vector<Peer> peers;
    int saved_bound = 0, saved_null = 0;
};

/** A request over a and b; both must outlive it. */
tag__SEND_COOKIE cookie(const std::string &a, const std::string *b = nullptr,
                        const char *to = nullptr, void *skip = nullptr) {
    tag__SEND_COOKIE c = {};
    c.skipit = skip;
    c.id_to = to;
    c.buf1 = reinterpret_cast<const unsigned char *>(a.data());
    c.buf1len = static_cast<int>(a.size());
    c.buf2 = b ? reinterpret_cast<const unsigned char *>(b->data()) : nullptr;
    c.buf2len = b ? static_cast<int>(b->size()) : 12345;  // ignored without buf2
    return c;
}

TEST_F(Queue, CopiesBothPiecesAndKeepsOrder) {
    CLIENT *c = make("bob");
    std::string a = "pre\0"s, b = "fix\0tail"s;
    {
        tag__SEND_COOKIE k = cookie(a, &b);
        add_message(c, &k);
    }
    a = "XXXX";  // the caller may reuse its buffers at once
    const std::string only = "only";
    {
        tag__SEND_COOKIE k = cookie(only);  // buf2 null: buf2len is not looked at
        add_message(c, &k);
    }
    EXPECT_EQ(queued(c), "pre\0fix\0tailonly"s);
    EXPECT_EQ(c->sendq->sq_bytes, 16);
}

TEST_F(Queue, BroadcastSelector) {
    CLIENT *alice = make("alice");
    CLIENT *anon = make(nullptr);
    CLIENT *bob = make("bob");
    const std::string text = "hi";
    for (int nullclients : {0, 1}) {
        SCOPED_TRACE(nullclients);
        OPT_ENABLENULLUSER = nullclients;
        for (CLIENT *skip : {static_cast<CLIENT *>(nullptr), alice}) {
            tag__SEND_COOKIE k = cookie(text, nullptr, nullptr, skip);
            EXPECT_EQ(clist_firstthat(userlist, __sendbroadcast, &k), 0);
        }
    }
    // alice: only with no connection skipped; anon: only with nullclients;
    // bob: every time.
    EXPECT_EQ(count(alice, 2), 2);
    EXPECT_EQ(count(anon, 2), 2);
    EXPECT_EQ(count(bob, 2), 4);
}

TEST_F(Queue, NamedSelector) {
    CLIENT *first = make("sam");
    CLIENT *anon = make(nullptr);
    CLIENT *last = make("sam");  // admitted last: the head of the list
    CLIENT *other = make("Sam");
    const std::string text = "x";
    {
        tag__SEND_COOKIE k = cookie(text, nullptr, "sam", last);  // skipit is not looked at
        EXPECT_EQ(clist_firstthat(userlist, __senduser, &k), 1);
    }
    {
        OPT_ENABLENULLUSER = 1;
        tag__SEND_COOKIE k = cookie(text, nullptr, "nobody");
        EXPECT_EQ(clist_firstthat(userlist, __senduser, &k), 0);
    }
    EXPECT_EQ(count(last, 1), 1);
    EXPECT_EQ(count(first, 1), 0);
    EXPECT_EQ(count(anon, 1), 0);
    EXPECT_EQ(count(other, 1), 0);
}

TEST_F(Queue, NamedDeliveryFindsTheUserTheWalkWould) {
    // Shared names, a name that differs in case, an unnamed user; users leave
    // in an order that makes an older holder of a name the receiver again.
    CLIENT *old_sam = make("sam");
    make(nullptr);
    CLIENT *new_sam = make("sam");
    make("Sam");
    CLIENT *kim = make("kim");
    struct Step {
        CLIENT *leaves;  // taken off the list before the deliveries, or null
        CLIENT *sam;     // who a message to "sam" reaches; null: nobody
        CLIENT *kim;
    };
    const Step steps[] = {{nullptr, new_sam, kim},
                          {new_sam, old_sam, kim},
                          {kim, old_sam, nullptr},
                          {old_sam, nullptr, nullptr}};
    // The one record whose queue holds something, emptied again.
    auto receiver = [&]() -> CLIENT * {
        CLIENT *got = nullptr;
        for (Peer &p : peers) {
            if (queued(p.client).empty()) continue;
            EXPECT_EQ(got, nullptr) << "two receivers";
            got = p.client;
            std::lock_guard<std::mutex> lock(p.client->sendq->sq_mutex);
            for (tagCLIENTMSG *m = p.client->sendq->sq; m;) {
                tagCLIENTMSG *next = m->next;
                clientmsg_free(m);
                m = next;
            }
            p.client->sendq->sq = p.client->sendq->sq_tail = nullptr;
            p.client->sendq->sq_bytes = 0;
        }
        return got;
    };
    const unsigned char text[] = "y";
    for (const Step &st : steps) {
        if (st.leaves) {
            client_unlist(st.leaves);
            client_clean(st.leaves);
            for (Peer &p : peers) {
                if (p.client != st.leaves) continue;
                close(p.fd);
                p = peers.back();
                peers.pop_back();
                break;
            }
        }
        const std::pair<const char *, CLIENT *> wants[] = {{"sam", st.sam}, {"kim", st.kim}};
        for (const auto &want : wants) {
            SCOPED_TRACE(want.first);
            // The walk over the list and the index agree.
            const std::string prefix = "p";
            tag__SEND_COOKIE k = cookie(prefix, nullptr, want.first);
            EXPECT_EQ(clist_firstthat(userlist, __senduser, &k), want.second ? 1 : 0);
            EXPECT_EQ(receiver(), want.second);
            EXPECT_EQ(deliver_to_users(want.first, text, 1, nullptr), want.second ? 0 : 1);
            EXPECT_EQ(receiver(), want.second);
        }
    }
}

TEST_F(Queue, TheIndexOfNamesAgreesWithTheListThroughGrowthAndRemovals) {
    // Enough users for the index to grow several times, four to a name,
    // short names and names longer than the bytes it keeps inline; they
    // leave in a scattered order, and after each the index's holder of
    // every name is the newest record that still holds it.
    constexpr int USERS = 200;
    constexpr int NAMES = 50;
    auto name_of = [](int k) {
        return k % 2 ? "u" + std::to_string(k) : "a-rather-longer-name-" + std::to_string(k);
    };
    std::vector<CLIENT *> users;
    for (int i = 0; i < USERS; i++) users.push_back(make(name_of(i % NAMES).c_str()));
    auto newest = [&](int k) {
        CLIENT *best = nullptr;
        for (CLIENT *c : users)
            if (c && name_of(k) == c->identifier && (!best || c->admitted > best->admitted))
                best = c;
        return best;
    };
    auto check = [&] {
        clist_lock lock(userlist);
        for (int k = 0; k < NAMES; k++) EXPECT_EQ(names_find(name_of(k).c_str()), newest(k)) << k;
        EXPECT_EQ(names_find("u"), nullptr);
        EXPECT_EQ(names_find("a-rather-longer-name-"), nullptr);
    };
    check();
    for (int step = 0; step < USERS; step++) {
        int at = (step * 37) % USERS;  // 37 is prime to 200: each once
        client_unlist(users[static_cast<size_t>(at)]);
        users[static_cast<size_t>(at)] = nullptr;
        if (step % 10 == 0 || step > USERS - 10) check();
    }
    check();
}

TEST_F(Queue, BoundClosesOnlyTheOverfullConnection) {
    OPT_MAXSENDQUEUE = 1000;
    CLIENT *slow = make("slow");
    CLIENT *anon = make(nullptr);
    CLIENT *fine = make("fine");
    const std::string msg(100, 'm');
    // Ten messages reach the bound exactly; the eleventh would pass it.
    for (int i = 0; i < 11; i++) {
        tag__SEND_COOKIE k = cookie(msg);
        add_message(slow, &k);
        if (i < 10) {
            add_message(anon, &k);
        }
    }
    EXPECT_EQ(count(slow, 100), 10);
    EXPECT_EQ(slow->need2break, 1);
    EXPECT_STREQ(close_reason_text(slow->reason.load()), "send queue overflow");
    EXPECT_EQ(logged("WARN: send queue of slow exceeded (1000 bytes queued, bound 1000), closing"),
              1);
    {
        tag__SEND_COOKIE k = cookie(msg);
        add_message(slow, &k);  // cut off: dropped, not logged again
        add_message(anon, &k);  // an unnamed connection is named so in the line
    }
    EXPECT_EQ(count(slow, 100), 10);
    EXPECT_EQ(logged("WARN: send queue of slow exceeded (1000 bytes queued, bound 1000), closing"),
              1);
    EXPECT_EQ(
        logged(
            "WARN: send queue of unidentified exceeded (1000 bytes queued, bound 1000), closing"),
        1);
    EXPECT_EQ(client_process(slow), 0);  // its next turn closes it

    // The others were not touched, and the sent bytes leave the bound.
    EXPECT_EQ(fine->need2break, 0);
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 10; i++) {
            tag__SEND_COOKIE k = cookie(msg);
            add_message(fine, &k);
        }
        EXPECT_EQ(client_process(fine), 1);
        EXPECT_EQ(drain_peer(fine), std::string(1000, 'm'));
    }
    EXPECT_EQ(fine->need2break, 0);
    EXPECT_EQ(fine->sendq->sq_bytes, 0);
}

TEST_F(Queue, PartialSendsAreContinuedWholeAndInOrder) {
    OPT_MAXSENDQUEUE = 1 << 24;
    CLIENT *c = make_small("reader");  // the queue cannot leave in one call
    std::string want;
    for (int i = 0; i < 3000; i++) {
        std::string m =
            std::to_string(i) + ":" + std::string(static_cast<size_t>(i % 97), 'a' + i % 26) + ";";
        want += m;
        tag__SEND_COOKIE k = cookie(m);
        add_message(c, &k);
    }
    std::string got;
    int turns = 0;
    while (got.size() < want.size() && turns < 100000) {
        ASSERT_EQ(client_process(c), 1);
        turns++;
        got += drain_peer(c);
    }
    EXPECT_EQ(got, want);
    EXPECT_GT(turns, 1);  // it did take more than one turn
    EXPECT_EQ(c->sendq->sq_bytes, 0);
    EXPECT_EQ(c->sendq->out, nullptr);
}

/** True when c was woken; takes the wake-up. */
bool woken(CLIENT *c) { return c->sendq->wake_signalled.exchange(0) == 1; }

/** As the owner leaves it for its wait: asleep, nothing in flight. */
void asleep(CLIENT *c) {
    c->sendq->sleeping = 1;
    c->sendq->parked = 1;
}

TEST_F(Queue, ABatchSendsForItsFewSleepingRecipientsAtItsEnd) {
    CLIENT *a = make("a");
    CLIENT *b = make("b");
    const std::string msg = "m";
    // Outside a batch a sleeping recipient with room takes each message
    // straight into its socket: nothing queued, nobody woken.
    asleep(a);
    for (int i = 0; i < 3; i++) {
        tag__SEND_COOKIE k = cookie(msg);
        add_message(a, &k);
    }
    EXPECT_FALSE(woken(a));
    EXPECT_EQ(queued(a), "");
    EXPECT_EQ(drain_peer(a), "mmm");

    // Inside a batch only the first goes straight; the rest is held for the
    // batch's end, which sends it from this thread instead of waking the
    // owner. An awake one is neither sent to nor woken: its turn sends.
    b->sendq->sleeping = 0;
    delivery_batch_begin();
    for (int i = 0; i < 3; i++) {
        tag__SEND_COOKIE k = cookie(msg);
        EXPECT_EQ(clist_firstthat(userlist, __sendbroadcast, &k), 0);
    }
    EXPECT_EQ(drain_peer(a), "m");
    EXPECT_EQ(queued(a), "mm");
    EXPECT_EQ(a->sendq->pinned, 1);
    delivery_batch_end();
    EXPECT_FALSE(woken(a));
    EXPECT_EQ(a->sendq->wake_pending, 0);
    EXPECT_EQ(a->sendq->pinned, 0);
    EXPECT_EQ(queued(a), "");
    EXPECT_EQ(a->sendq->sq_bytes, 0);
    EXPECT_EQ(drain_peer(a), "mm");
    EXPECT_FALSE(woken(b));
    EXPECT_EQ(queued(b), "mmm");
    EXPECT_EQ(drain_peer(b), "");
    // Still asleep, so the next message goes straight again.
    EXPECT_EQ(a->sendq->sleeping, 1);
    tag__SEND_COOKIE k = cookie(msg);
    add_message(a, &k);
    EXPECT_FALSE(woken(a));
    EXPECT_EQ(drain_peer(a), "m");
}

TEST_F(Queue, ABatchWakesItsSleepingRecipientsWhenTheyAreMany) {
    std::vector<CLIENT *> all;
    for (int i = 0; i <= DELIVERY_BATCH_SENDS; i++)
        all.push_back(make(("u" + std::to_string(i)).c_str()));
    for (CLIENT *c : all) asleep(c);
    const std::string msg = "m";
    delivery_batch_begin();
    for (int i = 0; i < 2; i++) {
        tag__SEND_COOKIE k = cookie(msg);
        clist_firstthat(userlist, __sendbroadcast, &k);
    }
    delivery_batch_end();
    for (CLIENT *c : all) {
        EXPECT_TRUE(woken(c));
        EXPECT_EQ(c->sendq->pinned, 0);
        EXPECT_EQ(drain_peer(c), "m");  // the first went straight
        EXPECT_EQ(queued(c), "m");      // the second waits for its owner
    }
}

/** Pins the calling thread to one processor (the first it may run on), so
 *  that its batches share a round with others pinned there; restores its
 *  processors when it goes. */
class same_processor {
  public:
    same_processor() {
        pthread_getaffinity_np(pthread_self(), sizeof saved_, &saved_);
        for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
            if (CPU_ISSET(cpu, &saved_)) {
                cpu_ = cpu;
                break;
            }
        pin();
    }
    ~same_processor() { pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_); }
    /** Pins another thread (the calling one) to the same processor. */
    void pin() const {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu_, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    }

  private:
    cpu_set_t saved_;
    int cpu_ = 0;
};

TEST_F(Queue, BatchesOfOneRoundSendEachRecipientOnceAtTheLastEnd) {
    CLIENT *r = make("r");
    same_processor here;
    // Two senders on one processor: the one that ends while the other's
    // batch is open leaves its send owed, and the other's texts to the same
    // recipient join it; the last end sends both in one send, in order, and
    // nobody wakes the owner.
    for (int round = 0; round < 3; round++) {
        asleep(r);
        delivery_batch_begin();
        std::thread other([&] {
            here.pin();
            delivery_batch_begin();
            const std::string x = "x";  // the cookie points into it
            tag__SEND_COOKIE k = cookie(x);
            add_message(r, &k);
            delivery_batch_end();
        });
        other.join();
        EXPECT_EQ(drain_peer(r), "");  // owed, held for the open batch
        EXPECT_EQ(queued(r), "x");
        EXPECT_EQ(r->sendq->pinned, 1);
        const std::string y = "y";
        tag__SEND_COOKIE k = cookie(y);
        add_message(r, &k);
        EXPECT_EQ(queued(r), "xy");
        delivery_batch_end();
        EXPECT_EQ(drain_peer(r), "xy");
        EXPECT_EQ(queued(r), "");
        EXPECT_EQ(r->sendq->pinned, 0);
        EXPECT_EQ(r->sendq->wake_pending, 0);
        EXPECT_FALSE(woken(r));
    }
}

TEST_F(Queue, AnOwedSendWaitsNoLongerThanTheRoundAllows) {
    CLIENT *r = make("r");
    same_processor here;
    asleep(r);
    // A batch that stays open does not hold another's send past the
    // round's longest wait: the next batch to end after it sends.
    delivery_batch_begin();
    auto sender = [&](const char *text) {
        std::thread t([&] {
            here.pin();
            delivery_batch_begin();
            const std::string own = text;  // the cookie points into it
            tag__SEND_COOKIE k = cookie(own);
            add_message(r, &k);
            delivery_batch_end();
        });
        t.join();
    };
    sender("a");
    EXPECT_EQ(drain_peer(r), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sender("b");
    EXPECT_EQ(drain_peer(r), "ab");
    EXPECT_EQ(r->sendq->pinned, 0);
    delivery_batch_end();
    EXPECT_FALSE(woken(r));
}

TEST_F(Queue, BatchSendsCutByAFullSocketKeepTheStreamWholeAndInOrder) {
    OPT_MAXSENDQUEUE = 1 << 24;
    CLIENT *c = make_small("reader");
    // Batches of bursts to an owner that sleeps between its turns: a batch
    // sends what fits, the owner is woken for the rest and sends it, in part
    // when the socket fills again, and no batch sends while the owner still
    // holds bytes taken.
    std::string want, got;
    int woke = 0, held = 0;
    for (int i = 0; i < 600; i++) {
        delivery_batch_begin();
        for (int j = 0; j < 5; j++) {
            std::string m = std::to_string(i) + "." + std::to_string(j) + ":" +
                            std::string(static_cast<size_t>((i * 5 + j) % 89), 'a' + j) + ";";
            want += m;
            tag__SEND_COOKIE k = cookie(m);
            add_message(c, &k);
        }
        delivery_batch_end();
        if (woken(c)) {
            woke++;
            ASSERT_EQ(client_process(c), 1);
            held += c->sendq->out != nullptr;
        }
        asleep(c);  // waiting for room, when it holds bytes
        if (i % 50 == 0) got += drain_peer(c);
    }
    got += finish(c);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_GT(woke, 0);  // the socket did fill
    EXPECT_GT(held, 0);  // and the owner was left holding bytes
    EXPECT_EQ(c->sendq->sq_bytes, 0);
}

TEST_F(Queue, StraightSendsKeepTheStreamWholeAndInOrder) {
    OPT_MAXSENDQUEUE = 1 << 24;
    CLIENT *c = make_small("reader");
    // A sleeping owner and a socket that fills: sends straight in part, the
    // rest queued ahead of what follows, the owner woken for it.
    std::string want, got;
    int woke = 0;
    for (int i = 0; i < 2000; i++) {
        std::string m =
            std::to_string(i) + ":" + std::string(static_cast<size_t>(i % 89), 'a' + i % 26) + ";";
        want += m;
        std::string half = m.substr(0, m.size() / 2), rest = m.substr(m.size() / 2);
        tag__SEND_COOKIE k = cookie(half, &rest);
        c->sendq->sleeping = 1;  // as the owner sets it before its wait
        add_message(c, &k);
        if (woken(c)) {
            woke++;
            ASSERT_EQ(client_process(c), 1);
        }
        if (i % 200 == 0) got += drain_peer(c);
    }
    got += finish(c);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_GT(woke, 0);  // the socket did fill
    EXPECT_EQ(c->sendq->sq_bytes, 0);
}

TEST_F(Queue, FailedStraightSendIsTheOwnersSendFailure) {
    CLIENT *c = make("gone");
    ASSERT_EQ(shutdown(fd_of(c), SHUT_RD), 0);
    const std::string msg = "8\0FORWARD\0"s;
    tag__SEND_COOKIE k = cookie(msg);
    c->sendq->sleeping = 1;
    add_message(c, &k);
    // Woken: the wake-up stays for its wait to see.
    EXPECT_EQ(c->sendq->wake_signalled, 1);
    EXPECT_EQ(client_process(c), 0);
    EXPECT_EQ(logged("ERROR: Can't send to client socket of gone: Broken pipe"), 1);
    EXPECT_STREQ(close_reason_text(c->reason.load()), "no reason");
}

TEST_F(Queue, AHeldNameIsRefusedUnlessItsHoldersPeerHasGone) {
    const int saved_unique = OPT_UNIQUENAMES;
    OPT_UNIQUENAMES = 1;
    CLIENT *holder = make("alice");
    CLIENT *newcomer = make(nullptr);
    EXPECT_EQ(client_claim_identifier(newcomer, "alice"), 0);
    EXPECT_EQ(newcomer->identifier, nullptr);
    EXPECT_EQ(holder->need2break, 0);
    // The holder's peer goes before its own thread has seen it.
    close(peers[0].fd);
    peers[0].fd = -1;
    EXPECT_EQ(client_peer_gone(holder), 1);
    EXPECT_EQ(client_claim_identifier(newcomer, "alice"), 1);
    ASSERT_NE(newcomer->identifier, nullptr);
    EXPECT_STREQ(newcomer->identifier, "alice");
    EXPECT_EQ(holder->need2break, 1);
    EXPECT_STREQ(close_reason_text(holder->reason.load()), "name taken over");
    {
        clist_lock lock(userlist);
        EXPECT_EQ(names_live_holder("alice"), newcomer);
    }
    // With uniquenames 0 a name is shared as before.
    OPT_UNIQUENAMES = 0;
    CLIENT *twin = make(nullptr);
    EXPECT_EQ(client_claim_identifier(twin, "alice"), 1);
    EXPECT_EQ(client_peer_gone(twin), 0);
    OPT_UNIQUENAMES = saved_unique;
}

TEST_F(Queue, TheTotalBudgetClosesTheLargestQueuesFirst) {
    const int saved_total = OPT_MAXTOTALSENDQUEUE;
    OPT_MAXTOTALSENDQUEUE = 3000;
    const long base = delivery_total_queued();
    CLIENT *small = make("small");
    CLIENT *large = make("large");
    CLIENT *middle = make("middle");
    auto queue = [](CLIENT *c, int n) {
        std::string bytes(static_cast<size_t>(n), 'x');
        tag__SEND_COOKIE cook = {};
        cook.buf1 = reinterpret_cast<const unsigned char *>(bytes.data());
        cook.buf1len = n;
        add_message(c, &cook);
    };
    delivery_batch_begin();
    queue(small, 300);
    queue(large, 1600);
    queue(middle, 900);
    EXPECT_FALSE(delivery_over_budget());
    queue(small, 400);  // 3200 in all: over
    EXPECT_TRUE(delivery_over_budget());
    delivery_batch_end();
    EXPECT_FALSE(delivery_over_budget());
    // The largest went, and its bytes left the total; the others stay.
    EXPECT_EQ(large->need2break, 1);
    EXPECT_STREQ(close_reason_text(large->reason.load()), "slow consumer");
    EXPECT_EQ(small->need2break, 0);
    EXPECT_EQ(middle->need2break, 0);
    EXPECT_EQ(delivery_total_queued() - base, 1600);
    // The batch's bytes are in the total that every thread sees, not only
    // in what this one holds back while its batch is open.
    long seen = 0;
    std::thread([&] { seen = delivery_total_queued(); }).join();
    EXPECT_EQ(seen - base, 1600);
    // Nothing more is queued to the one cut off.
    queue(large, 100);
    EXPECT_EQ(large->sendq->sq_bytes, 1600);
    EXPECT_EQ(delivery_total_queued() - base, 1600);
    OPT_MAXTOTALSENDQUEUE = saved_total;
}

TEST_F(Queue, EveryWaitEndsAtOnceForAWakeUpAQueuedMessageOrARequest) {
    // The thread's wait never sleeps in this test: each case has something
    // that ends it at once, or a timeout of 0. "fd" is the record's socket.
    struct Case {
        const char *what;
        int flags;
        bool wake;   // a wake-up noted before the wait
        bool queue;  // a message queued before the wait
        bool input;  // bytes waiting on the socket
        int stop;    // 1 need2exit, 2 need2restart, 3 need2break
        int want;    // -1 to close, else the socket's events
        const char *reason;
    };
    const Case cases[] = {
        {"wake-up, plain", CLIENT_WAIT_PLAIN, true, false, false, 0, 0, "no reason"},
        {"wake-up, queue", CLIENT_WAIT_QUEUE, true, false, false, 0, 0, "no reason"},
        {"queued message", CLIENT_WAIT_QUEUE, false, true, false, 0, 0, "no reason"},
        {"input", CLIENT_WAIT_QUEUE, false, false, true, 0, POLLIN, "no reason"},
        {"input held", CLIENT_WAIT_QUEUE | CLIENT_WAIT_READY, false, false, false, 0, 0,
         "no reason"},
        {"stop over input", CLIENT_WAIT_PLAIN, true, false, true, 1, -1, "need2exit"},
        {"restart", CLIENT_WAIT_QUEUE, true, false, false, 2, -1, "need2restart"},
        {"kick", CLIENT_WAIT_PLAIN, true, false, false, 3, -1, "no reason"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CLIENT *r = make(nullptr);
        const std::string q = "q";
        if (c.queue) {
            tag__SEND_COOKIE k = cookie(q);
            k.reply = 1;  // queued, not sent straight
            add_message(r, &k);
        }
        if (c.input) {
            ASSERT_EQ(write(fd_of(r), "x", 1), 1);
        }
        if (c.wake) client_wake(r);
        if (c.stop == 1) need2exit = 1;
        if (c.stop == 2) need2restart = 1;
        if (c.stop == 3) r->need2break = 1;
        // A long timeout: only the case's cause may end the wait.
        long limit = c.wake || c.queue || c.input || (c.flags & CLIENT_WAIT_READY) ? 60000 : 0;
        EXPECT_EQ(client_wait(r, r->clientsocket, POLLIN, limit, c.flags), c.want);
        need2exit = 0;
        need2restart = 0;
        EXPECT_STREQ(close_reason_text(r->reason.load()), c.reason);
        // The wake-up was taken, and the owner is awake again.
        EXPECT_EQ(r->sendq->wake_signalled, 0);
        EXPECT_EQ(r->sendq->sleeping, 0);
    }
}

TEST_F(Queue, AUserLeavingWhileNamedMessagesReachItIsReleasedAfterThem) {
    // Senders deliver to "x" while newer holders of the name come and go;
    // the oldest stays, so every message finds a holder. A holder is
    // released only once no sender uses it any more (a sanitizer sees a
    // use after the release), and each message arrives whole: straight in
    // a newer holder's socket, or in the oldest's queue.
    OPT_MAXSENDQUEUE = 1 << 24;
    CLIENT *oldest = make("x");
    constexpr int SENDERS = 4;
    constexpr int EACH = 3000;
    const unsigned char text[] = "t";
    char prefix[DELIVERY_PREFIX_SIZE];
    const size_t size = static_cast<size_t>(make_delivery_prefix(prefix, 1)) + 1;
    std::atomic<int> refused{0}, running{SENDERS};
    std::vector<std::thread> senders;
    for (int t = 0; t < SENDERS; t++) {
        senders.emplace_back([&] {
            for (int i = 0; i < EACH; i++)
                if (deliver_to_users("x", text, 1, nullptr) != 0) refused++;
            running--;
        });
    }
    size_t reached = 0;  // bytes the newer holders' peers read
    int holders = 0;
    char buf[65536];
    auto drain = [&](int fd) {
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
            reached += static_cast<size_t>(n);
    };
    while (running > 0 || holders == 0) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        struct sockaddr_storage addr = {};
        CLIENT *c = client_create(sv[0], &addr, CLIENT_USER);
        ASSERT_NE(c, nullptr);
        c->sendq->sleeping = 1;  // as its owner sets it in its wait: sends go straight
        clist_add(userlist, c);
        client_set_identifier(c, "x");
        drain(sv[1]);
        std::this_thread::yield();
        drain(sv[1]);
        client_unlist(c);
        client_clean(c);
        drain(sv[1]);
        close(sv[1]);
        holders++;
    }
    for (std::thread &t : senders) t.join();
    EXPECT_EQ(refused, 0);
    EXPECT_GT(holders, 0);
    EXPECT_EQ(reached % size, 0u);
    EXPECT_EQ(queued(oldest).size() % size, 0u);
    // A newer holder's queue, taken when its socket was full, goes with it.
    EXPECT_LE(reached + queued(oldest).size(), size * SENDERS * EACH);
    // How many of the senders' messages met no newer holder depends on how
    // the threads were scheduled (on two busy processors it can be none);
    // with every newer holder gone, the next one is the oldest's.
    const size_t before = queued(oldest).size();
    EXPECT_EQ(deliver_to_users("x", text, 1, nullptr), 0);
    EXPECT_EQ(queued(oldest).size(), before + size);
}

}  // namespace

namespace {

/** The slow-reader rule, case by case: the queue's state and what it does
 *  with one more frame. */
struct decide_case {
    const char *what;
    queue_state state;
    queue_verdict verdict;
};

const decide_case DECIDE_CASES[] = {
    {"a frame that fits", {false, false, false, 100, 50, 1000}, QUEUE_TAKE},
    {"one that fills the bound exactly", {false, false, false, 950, 50, 1000}, QUEUE_TAKE},
    {"a user's one byte over", {false, false, false, 951, 50, 1000}, QUEUE_CUT_OFF},
    {"a frame larger than the bound alone", {false, false, false, 0, 1001, 1000}, QUEUE_CUT_OFF},
    {"a link's one byte over", {false, false, true, 951, 50, 1000}, QUEUE_DROP},
    {"a reply over the bound", {false, true, false, 5000, 50, 1000}, QUEUE_TAKE},
    {"a reply over the bound to a link", {false, true, true, 5000, 50, 1000}, QUEUE_TAKE},
    {"a cut-off queue, though it fits", {true, false, false, 0, 50, 1000}, QUEUE_CLOSING},
    {"a reply to a cut-off queue", {true, true, false, 0, 50, 1000}, QUEUE_CLOSING},
    {"a cut-off link over the bound", {true, false, true, 5000, 50, 1000}, QUEUE_CLOSING},
};

TEST(QueueDecide, EachStateGetsItsVerdict) {
    for (const decide_case &c : DECIDE_CASES) EXPECT_EQ(queue_decide(c.state), c.verdict) << c.what;
}

}  // namespace
