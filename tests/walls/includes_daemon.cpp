// Compiled by the RoomWalls tests with one program's include path, as its own sources are: it
// builds where the program links the daemon's library and stops at the wall where it does not.
#include "daemon/run_state.h"

bool is_exiting(const zelkor::RunState& state) { return state.exiting(); }
