// wire.h: the interface of the wire layer, the bytes of frames and
// prefixes (listener_frame.cpp; HTTP heads and WebSocket messages have
// web.h), and the named limits of a connection that every layer above
// shares. The layers, from the bottom up, are the folders of src/: base,
// services, wire, relay, admin, conn and daemon; a file calls only into its
// own layer and the layers below it, includes only their headers, and no two
// files call each other round a circle. tests/layers.py checks all three
// (the test Build.LayersCallOnlyDownwards).
#pragma once

#include <signal.h>

#include <atomic>
#include <climits>
#include <string>
#include <string_view>

#include "quelbyserv.h"

// ---------------------------------------------------------------------------
// Named limits.

/** Poll timeout of a connection's wait with no deadline: it sleeps until its
 *  socket or a wake-up has something for it. */
#define CLIENT_WAIT_FOREVER (-1)
/** Frames refused in a row before a server port connection that has not
 *  logged in is closed: more than any honest client sends before LOGIN. */
#define REFUSED_FRAMES_MAX 100
/** How long a connection whose LOGIN was refused lingers before it is
 *  closed, in ms: it slows guessing to one try a second per connection. */
#define LOGIN_REFUSED_LINGER_MS 1000
/** How long a connection whose input has ended may still take to send what
 *  was queued for it, in milliseconds: a script that writes its queries and
 *  closes its side gets its replies, and a peer that never reads them does
 *  not hold its thread for long. */
#define CLIENT_DRAIN_MS 5000
/** Seconds' worth of input the meter lets through at once. */
#define METER_BURST_SECONDS 4
/** Input the meter must have allowed again before reading resumes, in
 *  milliseconds' worth: a metered sender wakes its thread about ten times
 *  a second, not for every byte. */
#define METER_RESUME_MS 100
/** How often a link whose full send queue drops frames is logged, at most,
 *  in ms: one line with the count per link. */
#define LINK_DROP_LOG_INTERVAL_MS 10000
/** How far ahead of the wall clock this daemon's FORWARD stamps may run to
 *  keep byte-identical frames apart, in ms: far below maxclockskew, and
 *  more than any burst of equal messages a person sends. */
#define FORWARD_STAMP_LEAD_MS 100
/** Work area for a server prefix: the longest (10-digit number, 127-byte name)
 *  takes 165 bytes and its terminator. */
#define SERVER_PREFIX_SIZE 256
/** Work area for a delivery prefix: at most 19 bytes and the terminator. */
#define DELIVERY_PREFIX_SIZE 32
/** Fixed bytes after the length NUL of a FORWARD prefix: name NUL, 17-digit
 *  stamp, its NUL, FORWARD and its NUL. */
#define PREFIX_FORWARD_FIXED 27
/** The same for a prefix with a command word, without the word itself. */
#define PREFIX_CMD_FIXED 20
/** Bytes a delivery frame adds to the text: FORWARD and its NUL. */
#define DELIVERY_FIXED 8
/** Length of a wire time stamp: year to millisecond. */
#define TIMESTAMP_LEN 17
/** Longest TIME field the origin clocks store (their buffer holds 20 bytes). */
#define TIME_FIELD_MAX 19
/** Digits of the longest length text the daemon writes (INT_MAX). */
#define LENGTH_DIGITS_MAX 10
/** Longest server name in bytes (its option buffer holds the NUL too). */
#define SERVER_NAME_MAX (OPT_NAME_SIZE - 1)
/** How often a refused stamp of one origin is logged, at most, in ms. */
#define STAMP_LOG_INTERVAL_MS 60000
/** How often the origin table's evictions are logged, at most, in ms. */
#define ORIGIN_EVICT_LOG_INTERVAL_MS 60000
/** Block size for reading the log backwards from its end, in bytes. */
#define LOG_TAIL_BLOCK 65536
/** Longest query reply text, in bytes: the reply frame's length text is an
 *  int and also counts the prefix fields (at most SERVER_PREFIX_SIZE bytes). */
#define QUERY_REPLY_MAX (INT_MAX - SERVER_PREFIX_SIZE)

// ---------------------------------------------------------------------------
// Frames (listener_frame.cpp). The bytes of frames and prefixes; calls only
// the base.

/** Writes a server prefix for a body with additionallength payload bytes and
 *  the command word CMD (null for FORWARD) into prefix, which holds at least
 *  SERVER_PREFIX_SIZE bytes; returns the number of bytes to send. */
int make_server_prefix(char *prefix, int additionallength, const char *CMD);

/** Writes the delivery prefix for a text of textlen bytes into prefix
 *  (at least DELIVERY_PREFIX_SIZE bytes); returns its byte count. */
int make_delivery_prefix(char *prefix, int textlen);

/** Writes the 17-digit UTC time stamp of now into out (18 bytes). The
 *  stamps of one run never go backwards: when the wall clock steps back,
 *  the last stamp is repeated until the clock passes it. */
void make_timestamp(char *out);
/** The millisecond of the next own stamp for a wall clock reading of
 *  wall_ms: the reading, or the last stamp's when the reading is older; a
 *  start below the stamp file's value runs ahead of the clock until it has
 *  caught up. With a stamp file, the file is written ahead of the stamp
 *  first (a lease) when the stamp passes the last value written. */
long long stamp_ms_after(long long wall_ms);
/** The wall clock in ms since the epoch, plus wall_clock_skew_ms: every own
 *  stamp and the judgement of a peer's stamp read this. */
long long wall_clock_ms();
/** Added to the wall clock; only the test build of the daemon moves it,
 *  from its environment, so that tests control its stamps. */
extern std::atomic<long long> wall_clock_skew_ms;
/** Takes the stamp file at path (empty: none) for this run: its value, when
 *  it holds one, is a floor that every later stamp stands above, and a new
 *  lease is written at once. 0 with *why when the file cannot be written
 *  (the stamps still go on, above what it held). */
int stamp_file_open(const char *path, std::string *why);
/** The ms since the epoch of a 17-digit stamp text, 0 for anything else. */
long long stamp_ms_of(const char *text);
/** Writes the 17-digit UTC time stamp of the clock reading secs and usec
 *  (microseconds, 999 and more milliseconds read as 999) into out (18 bytes). */
void format_timestamp(char *out, time_t secs, long usec);

/** Cuts a NUL-ended field that starts at data[*pos] within len bytes: on
 *  success stores the field's start, moves *pos past its NUL and returns 1;
 *  returns 0 when the field has no NUL inside the frame. */
int frame_field(const unsigned char *data, int len, int *pos, const char **field);

/** The largest frame a connection of this type may send, in bytes: the
 *  server port also takes a user frame of OPT_MAXMSGSIZE bytes that a peer
 *  passes on behind the longest server prefix. */
int frame_limit(int type);

/** Judges a frame header held in the first `held` bytes of data (held is at
 *  least OPT_MINHEADERLENGTH): returns the frame's total size, 0 when no NUL
 *  stands in the first OPT_MINHEADERLENGTH bytes, -1 when the length text
 *  gives no usable total (negative, or a total that does not fit an int). */
long frame_total(const unsigned char *data, int held);

// ---------------------------------------------------------------------------
// The chat protocol (chat_frame.cpp): this daemon's own richer user protocol,
// which a user asks for with the word CHAT in its first frame. Its frames
// are made here and split here; doc/user-protocol.md gives their bytes.

/** The words a chat user sends in the CMD field of a user frame. */
extern const char CHAT_WORD[];  // first frame: asks for the chat protocol
extern const char CHAT_WHO[];   // asks for the names and their changes
/** The words of the frames a chat user receives, in the FORWARD slot. */
extern const char CHAT_MSG[];     // a delivery: FROM, ORIGIN, TO, text
extern const char CHAT_NOTICE[];  // what happened: a code and its fields
extern const char CHAT_NAMES[];   // the names: ORIGIN and NAME pairs
extern const char CHAT_JOIN[];    // a name came: ORIGIN, NAME
extern const char CHAT_LEAVE[];   // a name went: ORIGIN, NAME
/** Fields of a MSG before its text. */
#define CHAT_MSG_FIELDS 3
/** Fields a split keeps at most; the rest of a longer frame (the pairs of a
 *  big NAMES) stays in its tail. */
#define CHAT_FIELDS_MAX 8

/** A chat frame taken apart; the views point into the frame. */
struct chat_view {
    std::string_view word;
    std::string_view fields[CHAT_FIELDS_MAX];
    int count = 0;          // fields held
    std::string_view tail;  // a MSG's text; the rest of a longer frame
};

/** The frame: length text, NUL, word, NUL, each field and its NUL, tail. */
std::string chat_frame(const char *word, const std::string_view *fields, int n,
                       std::string_view tail);
/** A NOTICE frame of code and its n fields. */
std::string chat_notice(const char *code, const std::string_view *fields, int n);
/** Writes into out every byte of a MSG frame of a textlen-byte text before
 *  the text. */
void chat_msg_prefix(std::string *out, std::string_view from, std::string_view origin,
                     std::string_view to, int textlen);
/** Splits the whole chat frame of len bytes: 1 when it is one (its length
 *  text right, a MSG with its three fields and its text, any other word
 *  NUL-ended fields only, those past CHAT_FIELDS_MAX left in tail), 0 when
 *  not. */
int chat_split(const unsigned char *data, size_t len, chat_view *out);
