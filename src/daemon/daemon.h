// daemon.h: the interface of the daemon layer's files, the cycle in main.cpp
// and admission with the ban list check in main_admit.cpp. It stands on
// every layer below (conn.h) and on the process state (process.h).
#pragma once

#include <netinet/in.h>

#include "conn.h"
#include "process.h"

/** How long a listening socket is left out of the wait after an accept
 *  failed for want of descriptors or memory, in milliseconds: long enough not
 *  to spin on the pending connection, short enough to serve again soon when
 *  the shortage ends without a connection of ours closing (ENFILE). */
#define ACCEPT_PAUSE_MS 100
/** Shortest time between two accept failure lines of one port, in
 *  milliseconds; the next line counts the failures in between. */
#define ACCEPT_LOG_INTERVAL_MS 1000

/** Stack of a connection thread, in bytes. The deepest path measured (a
 *  LOG query) takes 23 kB of it and a relayed frame about 8 kB; sanitizer
 *  builds take a few times that. The default (8 MB) would reserve 80 GB of
 *  address space for 10 000 connections; only the pages a thread touches
 *  are resident either way. */
#define CLIENT_THREAD_STACK (256 * 1024)

// Memory (main_memory.cpp).

/** Heaps of the C library that connection threads share, at most. Each
 *  heap keeps free space of its own; with one per thread (the default lets
 *  eight a processor) a TLS connection's handshake leaves kilobytes in a
 *  heap no other connection uses. Four keep threads from waiting on one
 *  heap's lock. */
#define MEMORY_ARENAS 4
/** Closed connections after which the accepting thread trims the heaps. */
#define MEMORY_TRIM_CLOSES 64
/** Quiet after the last close before the trim, in milliseconds: a burst
 *  that is still closing is trimmed once, at its end. */
#define MEMORY_TRIM_QUIET_MS 1000
/** Longest time a trim is put off while connections keep closing, in
 *  milliseconds. */
#define MEMORY_TRIM_LONGEST_MS 5000

/** Caps the heaps at MEMORY_ARENAS; at the start, before any thread. */
void memory_init();
/** Counts a closed connection; any thread. */
void memory_connection_closed();
/** The accepting thread's trim: done when due (-1 returned), else the
 *  milliseconds until it is due, or -1 when none is planned. */
long memory_trim_due();

/** Whether an accept failure lets the daemon go on (1): a shortage of
 *  descriptors or memory, a signal, or a failure that concerns one pending
 *  connection only; 0 when the listening socket itself is unusable. */
int accept_error_passes(int err);
/** Whether an accept failure lasts until something is released (1): the
 *  socket then rests. */
int accept_error_lasts(int err);

/** The ban list check of one accepted connection: 1 not listed, 0 listed
 *  (the socket is then closed). Never touches the disk. */
int banlist_check(int clientsocket, const struct sockaddr_storage *clientaddr);
