// listener_time.cpp: the origin clock table (to be built).
#include <cstdlib>
#include <cstring>

#include "listener.h"

SERVERTIME *time_create(const char *, const char *) { return nullptr; }

void time_clean(SERVERTIME *) {}

int __checktime(void *, void *) { return 1; }

int check_and_update_servertime(const char *, const char *) { return 1; }
