// close_reasons.h: why a connection closes, one line each: the reason's
// name (CLOSE_<name>), its text in the close line of the log ("INFO: Close
// connection for NAME (reason: TEXT)") and of a browser's close frame, and
// the counter it is counted under (STATS_CLOSED_<counter>). Code sets and
// compares the names; only the log and the browser see the texts, which
// stay as they always were.
#pragma once

#define QUELBY_CLOSE_REASONS(X)                                                \
    /* Not closed yet, or closed by a path that gives no reason of its own. */ \
    X(NONE, "no reason", ERROR)                                                \
    /* The peer closed or reset the connection. */                             \
    X(NO_DATA, "no data", PEER)                                                \
    X(KICKED, "kicked", KICKED)                                                \
    X(SEND_QUEUE_OVERFLOW, "send queue overflow", SLOW_CONSUMER)               \
    X(SLOW_CONSUMER, "slow consumer", SLOW_CONSUMER)                           \
    /* The holder of a name whose peer had already gone. */                    \
    X(NAME_TAKEN_OVER, "name taken over", PEER)                                \
    X(NO_LOGIN_IN_TIME, "no login in time", TIMEOUT)                           \
    X(NO_NAME_IN_TIME, "no name in time", TIMEOUT)                             \
    X(NO_PROGRESS, "no progress", TIMEOUT)                                     \
    X(RESTART, "need2restart", RESTART)                                        \
    X(EXIT, "need2exit", RESTART)                                              \
    /* A web port's connection that fetched a file of the page. */             \
    X(WEB_PAGE_SERVED, "web page served", PEER)                                \
    X(WEB_REQUEST_REFUSED, "web request refused", ERROR)                       \
    X(WEB_REQUEST_TIMEOUT, "web request timeout", ERROR)                       \
    X(INVALID_PASSWORD, "invalid password", ERROR)                             \
    X(UNEXPECTED_POLL_EVENT, "unexpected poll event", ERROR)                   \
    X(NO_LENGTH, "no message length in header", ERROR)                         \
    X(UNKNOWN_SIGNAL, "unknown signal during read", ERROR)                     \
    X(TLS_HANDSHAKE_FAILED, "tls handshake failed", ERROR)                     \
    X(TLS_HANDSHAKE_TIMEOUT, "tls handshake timeout", ERROR)                   \
    X(NO_MEMORY, "no memory", ERROR)                                           \
    X(SECOND_LINK, "second link", ERROR)                                       \
    X(REPLACED, "replaced by a newer login", ERROR)                            \
    X(REFUSED_FRAMES, "too many refused frames", ERROR)                        \
    X(NAME_IN_USE, "name in use", ERROR)

#define QUELBY_CLOSE_ENUM(name, text, counter) CLOSE_##name,
/** Why a connection closes: the names of QUELBY_CLOSE_REASONS. */
enum close_reason { QUELBY_CLOSE_REASONS(QUELBY_CLOSE_ENUM) CLOSE_REASON_COUNT };
#undef QUELBY_CLOSE_ENUM

/** The text of reason r for the log and a browser's close frame. */
inline const char *close_reason_text(close_reason r) {
#define QUELBY_CLOSE_TEXT(name, text, counter) text,
    static constexpr const char *TEXTS[] = {QUELBY_CLOSE_REASONS(QUELBY_CLOSE_TEXT)};
#undef QUELBY_CLOSE_TEXT
    return r >= 0 && r < CLOSE_REASON_COUNT ? TEXTS[r] : TEXTS[CLOSE_NONE];
}
