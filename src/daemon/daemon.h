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
