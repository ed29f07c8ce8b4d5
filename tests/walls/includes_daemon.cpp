// Compiled by the RoomWalls tests with one program's include path, as its own sources are: it
// builds where the program links the daemon's library and stops at the wall where it does not.
#include "daemon/config.h"

bool is_exiting(const zelkor::Config& config) { return config.exiting(); }
