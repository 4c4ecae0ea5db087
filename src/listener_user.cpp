// listener_user.cpp: the user processor (to be built: relay of user frames).
#include "listener.h"

int user_process_data(USER *) { return 1; }
