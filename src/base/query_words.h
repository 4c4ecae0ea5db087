// query_words.h: the query words of the server port, one line each. A line
// gives the word; the name of its counter in the STATS reply (and so in
// quelbyctl's JSON and, as a label, in its Prometheus form); its handler;
// what it asks of the connection (server_word_rights); what a peer that may
// only relay gets instead of the refusal (a handler, or nullptr); what it
// does to the connection's held opening lines (word_lines); and what it
// asks for, as quelbyctl's help shows it. The dispatch table, the counters
// and their descriptions, and the tool's help are all made from this list,
// so a word cannot be added without its counter, nor a counter without its
// word. The words stand in the order of the STATS reply's counters.
//
// Each user defines X(word, counter, handler, rights, relay, lines, help)
// and expands QUELBY_QUERY_WORDS(X); only the daemon's dispatch names the
// handlers, so the list needs no declaration of them.
#pragma once

#define QUELBY_QUERY_WORDS(X)                                                                     \
    X(CLIST, "queries_clist", query_clist, SERVER_WORD_ADMIN, query_clist_relay, WORD_LINES_KEPT, \
      "the connected users, newest first")                                                        \
    X(KICK, "queries_kick", query_kick, SERVER_WORD_ADMIN, nullptr, WORD_LINES_WRITTEN,           \
      "disconnect the user of a name")                                                            \
    X(RESTART, "queries_restart", query_restart, SERVER_WORD_ADMIN, nullptr, WORD_LINES_WRITTEN,  \
      "restart the daemon, as a HUP does")                                                        \
    X(BANLIST, "queries_banlist", query_banlist, SERVER_WORD_ADMIN, nullptr, WORD_LINES_WRITTEN,  \
      "the ban list")                                                                             \
    X(BANADD, "queries_banadd", query_banadd, SERVER_WORD_ADMIN, nullptr, WORD_LINES_WRITTEN,     \
      "add addresses to the ban list")                                                            \
    X(BANDEL, "queries_bandel", query_bandel, SERVER_WORD_ADMIN, nullptr, WORD_LINES_WRITTEN,     \
      "remove addresses from the ban list")                                                       \
    X(LOG, "queries_log", query_log, SERVER_WORD_ADMIN, nullptr, WORD_LINES_WRITTEN,              \
      "the last lines of the log, or empty it")                                                   \
    X(STATS, "queries_stats", query_stats, SERVER_WORD_ADMIN, nullptr, WORD_LINES_QUIET,          \
      "the daemon's counters")
