// listener_ban.cpp: BANLIST, BANADD and BANDEL (to be built).
#include "listener.h"

int query_banlist(SERVER *, const server_frame *) { return 1; }
int query_banadd(SERVER *, const server_frame *) { return 1; }
int query_bandel(SERVER *, const server_frame *) { return 1; }
