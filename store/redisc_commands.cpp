// The operations of the Redis connection that send one command and read its reply: what the
// stores call, and the commands a Redis client is expected to offer beside them. Routing,
// redirections and the cluster's slot map are redisc.cpp's.

#include <charconv>
#include <cstdlib>

#include "store/redis_reply.h"
#include "store/redisc.h"

namespace zelkor {

namespace {

// With no format given, to_chars writes the shortest text that reads back as the same double,
// whatever the locale: 0.1 becomes "0.1", not a run of seventeen digits. That text is at most 24
// characters for a double, so the 64-byte buffer cannot run out and res.ec is not looked at.
std::string format_double(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

// Error replies were already raised by _command, so what is caught here is a reply of the wrong
// kind. The integer field means something only for an integer reply, hence the type check before
// the read.
std::int64_t integer_of(const char* command, const RedisReplyPtr& r) {
  if (r->type != REDIS_REPLY_INTEGER) unexpected(command, r.get());
  return r->integer;
}

// INCRBYFLOAT answers with the new value as text, not as a number, so an integer reply is refused
// here.
double float_of(const char* command, const RedisReplyPtr& r) {
  if (r->type != REDIS_REPLY_STRING) unexpected(command, r.get());
  std::string text = reply_text(r.get());
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  // The first test catches text with no number at its start, the empty text included; the second
  // catches a leftover tail. "10.5" passes, "10.5x" stops at the x and is refused.
  if (end == text.c_str() || *end != '\0') unexpected(command, r.get());
  return d;
}

}  // namespace

std::optional<std::string> RedisClusterWrapper::get(std::string_view key) {
  auto r = _command({"GET", key});
  // Nil is a missing key; a key holding the empty string comes back as an empty string, not as
  // nothing.
  if (r->type == REDIS_REPLY_NIL) return std::nullopt;
  if (r->type != REDIS_REPLY_STRING) unexpected("GET", r.get());
  return reply_text(r.get());
}

bool RedisClusterWrapper::set(std::string_view key, std::string_view value) {
  auto r = _command({"SET", key, value});
  if (r->type == REDIS_REPLY_NIL) return false;
  if (r->type != REDIS_REPLY_STATUS) unexpected("SET", r.get());
  return reply_text(r.get()) == "OK";
}

bool RedisClusterWrapper::set_nx(std::string_view key, std::string_view value) {
  auto r = _command({"SET", key, value, "NX"});
  // With NX, nil is the normal answer for a key that exists, so it is a result and not an error.
  // Test and write are one command: of two clients racing for a key, one gets true.
  if (r->type == REDIS_REPLY_NIL) return false;
  if (r->type != REDIS_REPLY_STATUS) unexpected("SET", r.get());
  return reply_text(r.get()) == "OK";
}

bool RedisClusterWrapper::set_px(std::string_view key, std::string_view value,
                                 std::int64_t milliseconds) {
  // The command's words are views, so this string has to own the digits until _command returns.
  auto ms = std::to_string(milliseconds);
  // Value and expiry travel in one command, so the key never exists with the new value but without
  // its time limit.
  auto r = _command({"SET", key, value, "PX", ms});
  if (r->type == REDIS_REPLY_NIL) return false;
  if (r->type != REDIS_REPLY_STATUS) unexpected("SET", r.get());
  return reply_text(r.get()) == "OK";
}

std::int64_t RedisClusterWrapper::del(std::string_view key) {
  // The key must stay the second word: _command picks the cluster node from args[1].
  return integer_of("DEL", _command({"DEL", key}));
}

std::int64_t RedisClusterWrapper::exists(std::string_view key) {
  return integer_of("EXISTS", _command({"EXISTS", key}));
}

std::int64_t RedisClusterWrapper::pttl(std::string_view key) {
  return integer_of("PTTL", _command({"PTTL", key}));
}

std::optional<std::string> RedisClusterWrapper::hget(std::string_view key, std::string_view field) {
  auto r = _command({"HGET", key, field});
  // Nil stands for a missing hash as well as for a missing field; the caller cannot tell them
  // apart.
  if (r->type == REDIS_REPLY_NIL) return std::nullopt;
  if (r->type != REDIS_REPLY_STRING) unexpected("HGET", r.get());
  return reply_text(r.get());
}

std::vector<std::pair<std::string, std::string>> RedisClusterWrapper::hgetall(
    std::string_view key) {
  auto r = _command({"HGETALL", key});
  // Fields and values alternate in one flat array. An odd count is refused because the loop reads
  // element i + 1: four elements a, 1, b, 2 give (a, 1) and (b, 2). A missing key is an empty
  // array and gives no pairs.
  if (r->type != REDIS_REPLY_ARRAY || r->elements % 2 != 0) unexpected("HGETALL", r.get());
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = 0; i < r->elements; i += 2) {
    out.emplace_back(reply_text(r->element[i]), reply_text(r->element[i + 1]));
  }
  return out;
}

std::int64_t RedisClusterWrapper::hset(std::string_view key, std::string_view field,
                                       std::string_view value) {
  // 0 means that an existing field was overwritten, not that the write failed.
  return integer_of("HSET", _command({"HSET", key, field, value}));
}

std::int64_t RedisClusterWrapper::incr(std::string_view key) {
  return integer_of("INCR", _command({"INCR", key}));
}

std::int64_t RedisClusterWrapper::incrby(std::string_view key, std::int64_t amount) {
  auto n = std::to_string(amount);
  return integer_of("INCRBY", _command({"INCRBY", key, n}));
}

std::int64_t RedisClusterWrapper::decr(std::string_view key) {
  return integer_of("DECR", _command({"DECR", key}));
}

std::int64_t RedisClusterWrapper::decrby(std::string_view key, std::int64_t amount) {
  // The amount goes out with its sign unchanged and the server subtracts it, so -5 raises the
  // value by 5.
  auto n = std::to_string(amount);
  return integer_of("DECRBY", _command({"DECRBY", key, n}));
}

std::int64_t RedisClusterWrapper::rpush(std::string_view key, std::string_view value) {
  return integer_of("RPUSH", _command({"RPUSH", key, value}));
}

std::vector<std::string> RedisClusterWrapper::lrange(std::string_view key, std::int64_t start,
                                                     std::int64_t stop) {
  auto from = std::to_string(start);
  auto to = std::to_string(stop);
  // Both ends are inclusive: 0 and -1 give the whole list, 0 and 0 its first entry.
  return strings_of("LRANGE", _command({"LRANGE", key, from, to}));
}

std::int64_t RedisClusterWrapper::sadd(std::string_view key, std::string_view member) {
  return integer_of("SADD", _command({"SADD", key, member}));
}

std::int64_t RedisClusterWrapper::srem(std::string_view key, std::string_view member) {
  return integer_of("SREM", _command({"SREM", key, member}));
}

std::vector<std::string> RedisClusterWrapper::smembers(std::string_view key) {
  return strings_of("SMEMBERS", _command({"SMEMBERS", key}));
}

std::int64_t RedisClusterWrapper::llen(std::string_view key) {
  return integer_of("LLEN", _command({"LLEN", key}));
}

std::int64_t RedisClusterWrapper::lrem(std::string_view key, std::int64_t count,
                                       std::string_view value) {
  auto n = std::to_string(count);
  // The count goes before the value on the wire; swapped, the server would take the value for the
  // count.
  return integer_of("LREM", _command({"LREM", key, n, value}));
}

void RedisClusterWrapper::ltrim(std::string_view key, std::int64_t start, std::int64_t stop) {
  auto from = std::to_string(start);
  auto to = std::to_string(stop);
  auto r = _command({"LTRIM", key, from, to});
  // There is no result to return, but the reply's type is still checked.
  if (r->type != REDIS_REPLY_STATUS) unexpected("LTRIM", r.get());
}

std::int64_t RedisClusterWrapper::expire(std::string_view key, std::int64_t seconds) {
  auto n = std::to_string(seconds);
  // Zero or negative seconds delete an existing key at once, and the reply is still 1.
  return integer_of("EXPIRE", _command({"EXPIRE", key, n}));
}

double RedisClusterWrapper::incrfloat(std::string_view key, double amount) {
  auto n = format_double(amount);
  return float_of("INCRBYFLOAT", _command({"INCRBYFLOAT", key, n}));
}

double RedisClusterWrapper::decrfloat(std::string_view key, double amount) {
  // The sign is turned before formatting: an amount of 2.5 is sent as "-2.5", and a stored 10
  // comes back as 7.5.
  auto n = format_double(-amount);
  return float_of("INCRBYFLOAT", _command({"INCRBYFLOAT", key, n}));
}

}  // namespace zelkor
