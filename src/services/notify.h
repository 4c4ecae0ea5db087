// notify.h: readiness and status for a service manager. Under systemd with
// Type=notify the daemon says when its ports are open (READY=1), when a
// restart begins (RELOADING=1) and when it stops (STOPPING=1), and keeps a
// STATUS= line with the users and servers connected. The messages go through
// libsystemd's sd_notify, which does nothing when NOTIFY_SOCKET is not set;
// a build without libsystemd compiles every call to nothing.
//
// Result contract: the calls cannot fail; a message that cannot be sent is
// lost, and the daemon goes on.
#pragma once

#include <string>

/** The ports of a cycle are open and the daemon serves. */
void notify_ready();
/** A restart begins: connections close, the cycle starts anew. */
void notify_reloading();
/** The daemon stops. Also ends the status updates. */
void notify_stopping();

/** The STATUS= text for the given numbers. */
std::string notify_status_text(unsigned long users, unsigned long servers);
