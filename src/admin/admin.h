// admin.h: the interface of the admin layer, the administrative words and
// their replies. It stands on the relay layer.
#pragma once

#include "relay.h"

// ---------------------------------------------------------------------------
// Queries (listener_query.cpp, listener_ban.cpp, listener_logq.cpp,
// listener_stats.cpp). Call the queue, frames and the base.
//
// Query replies (listener_query.cpp). A reply text is gathered in a
// std::string and queued whole.

/** Queues a query reply with the word `word` and the text of n bytes to the
 *  asking connection alone. */
void send_reply(SERVER *server, const char *word, const char *text, int n);
/** Makes room for n bytes of reply text in *text: 1, or 0 when a reply
 *  cannot carry n bytes or the memory cannot be had. */
int reply_reserve(std::string *text, size_t n);

// Query handlers (listener_query.cpp, listener_ban.cpp, listener_logq.cpp);
// each is called after the login test and returns 1.
int query_clist(SERVER *server, const server_frame *f);
/** CLIST for a peer that may only relay: an empty list. */
int query_clist_relay(SERVER *server, const server_frame *f);
int query_kick(SERVER *server, const server_frame *f);
int query_restart(SERVER *server, const server_frame *f);
int query_banlist(SERVER *server, const server_frame *f);
int query_banadd(SERVER *server, const server_frame *f);
int query_bandel(SERVER *server, const server_frame *f);
int query_log(SERVER *server, const server_frame *f);
int query_stats(SERVER *server, const server_frame *f);  // listener_stats.cpp
