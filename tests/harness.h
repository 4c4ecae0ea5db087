// harness.h: what the integration tests share beside the daemon runner of
// runner.h: the daemon's start lines and what a connection costs it. Linked
// into every test (harness.cpp), the harness makes a sanitizer's report of a
// daemon a failure of the test that ran it.
#pragma once

#include "runner.h"

/** The daemon's start lines, exactly as its log writes them: scripts match
 *  them byte for byte, so they carry nothing more. */
#define QBT_STARTED_LINE "Server started successfully"
#define QBT_RESTARTED_LINE "Server restarted successfully"

namespace qbt {

/** Descriptors the daemon holds for one served connection: its socket (a
 *  signal wakes the connection's thread). */
constexpr int DAEMON_DESCRIPTORS_PER_CONNECTION = 1;

}  // namespace qbt
