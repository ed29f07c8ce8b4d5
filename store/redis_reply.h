#pragma once
// Replies of the Redis connection as its operations read them: the bytes of a reply, an error for
// a reply of a type the operation does not expect, the byte strings of an array. Internal to the
// store room; pure.

#include <fmt/format.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "common/hiredis_handles.h"

namespace zelkor {

inline std::string reply_text(const redisReply* r) {
  return r->str != nullptr ? std::string(r->str, r->len) : std::string();
}

[[noreturn]] inline void unexpected(const char* command, const redisReply* r) {
  throw RedisReplyError(fmt::format("Unexpected reply type {} to {}", r->type, command));
}

// The byte strings of an array reply.
inline std::vector<std::string> strings_of(const char* command, const RedisReplyPtr& r) {
  if (r->type != REDIS_REPLY_ARRAY) unexpected(command, r.get());
  std::vector<std::string> out;
  out.reserve(r->elements);
  for (std::size_t i = 0; i < r->elements; ++i) {
    if (r->element[i]->type != REDIS_REPLY_STRING) unexpected(command, r->element[i]);
    out.push_back(reply_text(r->element[i]));
  }
  return out;
}

}  // namespace zelkor
