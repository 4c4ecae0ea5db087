// fuzz_support.h: what the fuzz targets share: the daemon's process state set
// up once per fuzzing process, connection records on their lists, and checks
// of the bytes that the daemon queues for its peers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "conn.h"

namespace qbfuzz {

/** Name this daemon uses in the server prefixes it makes. */
inline constexpr const char *FUZZ_SERVERNAME = "fuzzhub";
/** The shared password; short, so that the fuzzer finds it. */
inline constexpr const char *FUZZ_PASSWORD = "pw";
/** Longest input a target takes: a few frames of the default largest size. */
inline constexpr size_t FUZZ_MAX_INPUT = 65536;

/** Sets up the lists, the options, a log and a ban list file in a private
 *  directory, once. The log is open so that every line a parser writes is
 *  formatted. */
void state_init();
/** Empties the log and the ban list file, so that no input sees what an
 *  earlier one left. */
void state_reset_files();
/** Size of the ban list file in bytes, -1 when it is missing. */
long banlist_size();

/** A record of the given type on its list, owning a socket of its own; named
 *  when name is not null. */
CLIENT *record_make(int type, const char *name);
/** Puts one complete frame in c's receive buffer, exactly as the framing
 *  hands it to a processor. */
void record_hold_frame(CLIENT *c, const std::string &frame);
/** Takes a record made by record_make off its list and releases it. */
void record_release(CLIENT *c);

/** The connections every processor input meets: the named users bob and
 *  carol, one unnamed user, the logged-in server peer1 and one server that
 *  has not logged in. Made once, at the first call. */
struct peers {
    CLIENT *bob, *carol, *nameless, *peer1, *stranger;
};
peers &world();

/** Takes everything queued on c and returns the messages' bytes, oldest
 *  first; clears the queue bound's state and any kick, so c is fresh. */
std::vector<std::string> record_take(CLIENT *c);

/** Empties the origin clock table. */
void timelist_clear();

/** True when m is one whole frame: length text, NUL, exactly that many
 *  bytes. */
bool frame_whole(const std::string &m);
/** True when m is a whole delivery frame. */
bool delivery_whole(const std::string &m);
/** The n-th NUL-ended field of a frame body (0 = first after the length
 *  text's NUL), or false when there is none. */
bool frame_nth_field(const std::string &m, int n, std::string *field, size_t *after);

/** Reports a broken property and aborts, so that libFuzzer keeps the input. */
[[noreturn]] void fail(const char *what);

/** The frames of the messages queued for a record (as record_take returns
 *  them), cut one by one: one queued block may hold several. */
std::vector<std::string> frames_of(const std::vector<std::string> &queued);

/** The driver of the targets whose outcome must not depend on how the input
 *  is cut into reads, and the whole of their fuzzing entry point: the state
 *  is set up and inputs beyond FUZZ_MAX_INPUT are refused (-1, as libFuzzer
 *  wants), else 0. feed(data, size, cuts) reads the input with a cut
 *  before each offset in cuts and returns its outcome; same(whole, cut, how)
 *  fails when a cut's outcome differs from the whole input's. The input is
 *  fed whole, then cut in two at every place when it holds at most
 *  split_all_max bytes, then byte by byte when it holds at most
 *  bytewise_max. */
template <class Feed, class Same>
int cuts_agree(const uint8_t *data, size_t size, size_t split_all_max, size_t bytewise_max,
               Feed &&feed, Same &&same) {
    state_init();
    if (size > FUZZ_MAX_INPUT) return -1;
    const auto whole = feed(data, size, std::vector<size_t>{});
    if (size <= split_all_max) {
        for (size_t at = 1; at < size; at++)
            same(whole, feed(data, size, std::vector<size_t>{at}), "two pieces");
    }
    if (size <= bytewise_max && size > 1) {
        std::vector<size_t> cuts;
        for (size_t at = 1; at < size; at++) cuts.push_back(at);
        same(whole, feed(data, size, cuts), "byte by byte");
    }
    return 0;
}

}  // namespace qbfuzz
