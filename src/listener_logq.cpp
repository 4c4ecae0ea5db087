// listener_logq.cpp: the LOG query (to be built).
#include "listener.h"

int query_log(SERVER *, const server_frame *) { return 1; }
