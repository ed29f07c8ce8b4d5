#pragma once
// RedisClusterWrapper: one Redis connection that follows a cluster redirection. When a command
// is answered "MOVED <slot> <host>:<port>", it switches to that node for good (no slot map; no
// user name or password there) and sends the command once more; any other error reply raises
// RedisReplyError with the reply's text, and a failed connection RedisConnectionError.
// The connection is opened at the first command; after any I/O failure it is dropped and opened
// again at the next one. Connecting and every command have time limits. Blocking; one thread.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/handles.h"

namespace zelkor {

struct RedisConnOptions {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string username;  // empty: none
  std::string password;  // empty: no AUTH
  double connect_timeout = 3.0;  // seconds
  double command_timeout = 5.0;  // seconds, for each reply
  // A connection left unused this long is checked for a close by the server before the next
  // command goes out on it. Busier connections are not: the check is a system call per command.
  double idle_check_after = 0.25;  // seconds
};

// The node that a redirection reply names; nothing for any other reply text. The reply must be
// exactly "MOVED <slot> <host>:<port>" (single blanks, one ":", a decimal port 0-65535).
struct RedisRedirect {
  std::string host;  // empty when the reply names no host: the current node's host then
  int port = 0;
};
std::optional<RedisRedirect> parse_moved(std::string_view reply_text);

// One GET of a batch: the stored bytes (nothing for a missing key), or the text of the error
// reply that the key's GET received.
struct RedisBatchReply {
  std::optional<std::string> value;
  std::optional<std::string> error;
};

class RedisClusterWrapper {
 public:
  explicit RedisClusterWrapper(RedisConnOptions opts = {});

  // GET: the stored bytes, nothing for a missing key.
  std::optional<std::string> get(std::string_view key);
  // SET: true when the server answered OK.
  bool set(std::string_view key, std::string_view value);
  // SET key value NX: true when the key was set, false when it existed already.
  bool set_nx(std::string_view key, std::string_view value);
  // SET key value PX ms: true when the server answered OK.
  bool set_px(std::string_view key, std::string_view value, std::int64_t milliseconds);
  // GET of every key, replies in the keys' order. An error reply belongs to its key; a failed
  // connection raises RedisConnectionError for the whole batch.
  std::vector<RedisBatchReply> get_many(std::span<const std::string> keys);
  // DEL / EXISTS with one key: the integer reply.
  std::int64_t del(std::string_view key);
  std::int64_t exists(std::string_view key);
  // KEYS: the matching keys as bytes, in the reply's order.
  std::vector<std::string> keys(std::string_view pattern);
  std::optional<std::string> hget(std::string_view key, std::string_view field);
  // HGETALL: field/value pairs in the reply's order.
  std::vector<std::pair<std::string, std::string>> hgetall(std::string_view key);
  // HSET key field value: the number of fields added.
  std::int64_t hset(std::string_view key, std::string_view field, std::string_view value);
  std::int64_t incr(std::string_view key);
  std::int64_t incrby(std::string_view key, std::int64_t amount);
  std::int64_t decr(std::string_view key);
  std::int64_t decrby(std::string_view key, std::int64_t amount);
  // RPUSH key value: the list's length afterwards.
  std::int64_t rpush(std::string_view key, std::string_view value);
  // LRANGE key start stop: the entries as bytes (negative indexes count from the end).
  std::vector<std::string> lrange(std::string_view key, std::int64_t start, std::int64_t stop);
  // LTRIM key start stop.
  void ltrim(std::string_view key, std::int64_t start, std::int64_t stop);
  // EXPIRE key seconds: 1 when the time was set, 0 when the key does not exist.
  std::int64_t expire(std::string_view key, std::int64_t seconds);
  // Redis has no float counterparts of INCR/DECR: both send INCRBYFLOAT (decrfloat with the
  // amount negated) and return the new value.
  double incrfloat(std::string_view key, double amount);
  double decrfloat(std::string_view key, double amount);

  // Switches to the node a redirection names and returns true; false for any other error.
  bool redis_exception_handler(const RedisReplyError& error);

  // The node that commands currently go to.
  const std::string& current_host() const { return current_.host; }
  int current_port() const { return current_.port; }

 private:
  // Sends the command, following one redirection; error replies are raised.
  RedisReplyPtr _command(std::initializer_list<std::string_view> args);
  // Sends the command on the current connection (opening it first); error replies returned.
  RedisReplyPtr _execute(std::initializer_list<std::string_view> args);
  void _reconnect();
  [[noreturn]] void _connection_failed(const std::string& what);

  RedisConnOptions current_;  // the settings of `c`; after a switch the redirection's node
  RedisContextPtr c;
  std::chrono::steady_clock::time_point last_reply_{};  // of the last command on `c`
};

}  // namespace zelkor
