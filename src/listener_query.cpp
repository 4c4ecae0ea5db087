// listener_query.cpp: CLIST, KICK and RESTART (to be built).
#include "listener.h"

int query_clist(SERVER *, const server_frame *) { return 1; }
int query_kick(SERVER *, const server_frame *) { return 1; }
int query_restart(SERVER *, const server_frame *) { return 1; }
