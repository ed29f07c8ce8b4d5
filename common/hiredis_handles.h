#pragma once
// Owners of hiredis handles (FreeWith, in common/handles.h); for rooms that link hiredis.

#include <hiredis/hiredis.h>

#include <memory>

#include "common/handles.h"

namespace zelkor {

using RedisContextPtr = std::unique_ptr<redisContext, FreeWith<redisFree>>;
using RedisReplyPtr = std::unique_ptr<redisReply, FreeWith<freeReplyObject>>;

}  // namespace zelkor
