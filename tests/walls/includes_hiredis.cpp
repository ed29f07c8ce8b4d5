// Compiled by the RoomWalls tests with one room's include path, as that room's own sources are:
// it builds where the room links hiredis and stops at the wall where it does not.
#include "common/hiredis_handles.h"

bool holds_a_reply(const zelkor::RedisReplyPtr& reply) { return reply != nullptr; }
