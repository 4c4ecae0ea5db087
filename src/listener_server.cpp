// listener_server.cpp: the server processor (to be built: field split,
// dispatch, LOGIN and FORWARD).
#include "listener.h"

int server_process_data(SERVER *) { return 1; }

void send_reply(SERVER *, const char *, const char *, int) {}
