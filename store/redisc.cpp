#include "store/redisc.h"

#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace zelkor {

namespace {

timeval to_timeval(double secs) {
  // A zero time limit would mean "none" to the socket layer; keep a small one instead.
  secs = std::max(secs, 0.001);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(secs);
  tv.tv_usec = static_cast<suseconds_t>((secs - static_cast<double>(tv.tv_sec)) * 1e6);
  return tv;
}

std::string reply_text(const redisReply* r) {
  return r->str != nullptr ? std::string(r->str, r->len) : std::string();
}

[[noreturn]] void unexpected(const char* command, const redisReply* r) {
  throw RedisReplyError(fmt::format("Unexpected reply type {} to {}", r->type, command));
}

std::string format_double(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

}  // namespace

std::optional<RedisRedirect> parse_moved(std::string_view text) {
  // Exactly three words separated by single blanks: an empty word means a doubled, leading or
  // trailing blank.
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  for (;;) {
    auto next = text.find(' ', pos);
    words.push_back(text.substr(pos, next == std::string_view::npos ? next : next - pos));
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  if (words.size() != 3 || words[0] != "MOVED") return std::nullopt;
  for (auto w : words) {
    if (w.empty()) return std::nullopt;
  }
  auto node = words[2];
  auto colon = node.find(':');
  if (colon == std::string_view::npos || node.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;  // no port, or an IPv6 address
  }
  auto port_text = node.substr(colon + 1);
  if (port_text.empty() ||
      !std::all_of(port_text.begin(), port_text.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return std::nullopt;
  }
  int port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // A port beyond 65535 would wrap around to some other port in the socket address.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return std::nullopt;
  }
  return RedisRedirect{std::string(node.substr(0, colon)), port};
}

RedisClusterWrapper::RedisClusterWrapper(RedisConnOptions opts) : current_(std::move(opts)) {}

void RedisClusterWrapper::_connection_failed(const std::string& what) {
  // hiredis cannot reuse a context after an I/O error; the next command opens a fresh one.
  c.reset();
  throw RedisConnectionError(
      fmt::format("Redis connection to {}:{} failed: {}", current_.host, current_.port, what));
}

void RedisClusterWrapper::_reconnect() {
  c.reset();
  RedisContextPtr ctx(
      redisConnectWithTimeout(current_.host.c_str(), current_.port, to_timeval(current_.connect_timeout)));
  if (!ctx) _connection_failed("cannot allocate a connection");
  if (ctx->err) {
    std::string why = ctx->errstr;
    _connection_failed(why);
  }
  if (redisSetTimeout(ctx.get(), to_timeval(current_.command_timeout)) != REDIS_OK) {
    _connection_failed("cannot set the command time limit");
  }
  if (!current_.password.empty()) {
    std::vector<const char*> argv = {"AUTH"};
    std::vector<std::size_t> lens = {4};
    if (!current_.username.empty()) {
      argv.push_back(current_.username.data());
      lens.push_back(current_.username.size());
    }
    argv.push_back(current_.password.data());
    lens.push_back(current_.password.size());
    RedisReplyPtr r(static_cast<redisReply*>(
        redisCommandArgv(ctx.get(), static_cast<int>(argv.size()), argv.data(), lens.data())));
    if (!r) {
      std::string why = ctx->errstr;
      _connection_failed(why);
    }
    // An unauthenticated connection is of no use; the next command tries AUTH again.
    if (r->type == REDIS_REPLY_ERROR) throw RedisReplyError(reply_text(r.get()));
  }
  c = std::move(ctx);
}

namespace {
// An idle connection has nothing to read; readable means the server closed it (a restart, an
// idle timeout) or sent something unasked. Either way a fresh connection is the sound start,
// and it spares the next command a certain failure.
bool closed_by_peer(const redisContext* ctx) {
  pollfd p{ctx->fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0;
}
}  // namespace

RedisReplyPtr RedisClusterWrapper::_execute(std::initializer_list<std::string_view> args) {
  constexpr std::size_t MAX_ARGS = 5;  // the longest command sent here is SET key value PX ms
  if (args.size() > MAX_ARGS) throw InvalidArgument("Redis command has too many arguments");
  const auto now = std::chrono::steady_clock::now();
  if (c && now - last_reply_ > std::chrono::duration<double>(current_.idle_check_after) &&
      closed_by_peer(c.get())) {
    c.reset();
  }
  if (!c) _reconnect();
  const char* argv[MAX_ARGS];
  std::size_t lens[MAX_ARGS];
  std::size_t n = 0;
  for (auto a : args) {
    argv[n] = a.data();
    lens[n] = a.size();
    ++n;
  }
  RedisReplyPtr r(static_cast<redisReply*>(
      redisCommandArgv(c.get(), static_cast<int>(n), argv, lens)));
  if (!r) {
    std::string why = c->errstr;
    _connection_failed(why);
  }
  last_reply_ = std::chrono::steady_clock::now();
  return r;
}

RedisReplyPtr RedisClusterWrapper::_command(std::initializer_list<std::string_view> args) {
  auto r = _execute(args);
  if (r->type != REDIS_REPLY_ERROR) return r;
  RedisReplyError error(reply_text(r.get()));
  if (!redis_exception_handler(error)) throw error;
  // Once only: a second redirection reaches the caller like any other error.
  r = _execute(args);
  if (r->type == REDIS_REPLY_ERROR) throw RedisReplyError(reply_text(r.get()));
  return r;
}

bool RedisClusterWrapper::redis_exception_handler(const RedisReplyError& error) {
  auto moved = parse_moved(error.what());
  if (!moved) return false;
  RedisConnOptions next;
  next.host = moved->host.empty() ? current_.host : moved->host;
  next.port = moved->port;
  next.connect_timeout = current_.connect_timeout;
  next.command_timeout = current_.command_timeout;
  next.idle_check_after = current_.idle_check_after;
  // The new node stands from now on; it is reached at the next send.
  c.reset();
  current_ = std::move(next);
  return true;
}

std::optional<std::string> RedisClusterWrapper::get(std::string_view key) {
  auto r = _command({"GET", key});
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
  if (r->type == REDIS_REPLY_NIL) return false;
  if (r->type != REDIS_REPLY_STATUS) unexpected("SET", r.get());
  return reply_text(r.get()) == "OK";
}

bool RedisClusterWrapper::set_px(std::string_view key, std::string_view value,
                                 std::int64_t milliseconds) {
  auto ms = std::to_string(milliseconds);
  auto r = _command({"SET", key, value, "PX", ms});
  if (r->type == REDIS_REPLY_NIL) return false;
  if (r->type != REDIS_REPLY_STATUS) unexpected("SET", r.get());
  return reply_text(r.get()) == "OK";
}

std::vector<RedisBatchReply> RedisClusterWrapper::get_many(std::span<const std::string> keys) {
  std::vector<RedisBatchReply> out;
  out.reserve(keys.size());
  for (const auto& key : keys) {
    RedisBatchReply one;
    try {
      one.value = get(key);
    } catch (const RedisReplyError& e) {
      one.error = e.what();
    }
    out.push_back(std::move(one));
  }
  return out;
}

namespace {
std::int64_t integer_of(const char* command, const RedisReplyPtr& r) {
  if (r->type != REDIS_REPLY_INTEGER) unexpected(command, r.get());
  return r->integer;
}

double float_of(const char* command, const RedisReplyPtr& r) {
  if (r->type != REDIS_REPLY_STRING) unexpected(command, r.get());
  std::string text = reply_text(r.get());
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0') unexpected(command, r.get());
  return d;
}
}  // namespace

std::int64_t RedisClusterWrapper::del(std::string_view key) {
  return integer_of("DEL", _command({"DEL", key}));
}

std::int64_t RedisClusterWrapper::exists(std::string_view key) {
  return integer_of("EXISTS", _command({"EXISTS", key}));
}

std::vector<std::string> RedisClusterWrapper::keys(std::string_view pattern) {
  auto r = _command({"KEYS", pattern});
  if (r->type != REDIS_REPLY_ARRAY) unexpected("KEYS", r.get());
  std::vector<std::string> out;
  out.reserve(r->elements);
  for (std::size_t i = 0; i < r->elements; ++i) {
    if (r->element[i]->type != REDIS_REPLY_STRING) unexpected("KEYS", r->element[i]);
    out.push_back(reply_text(r->element[i]));
  }
  return out;
}

std::optional<std::string> RedisClusterWrapper::hget(std::string_view key, std::string_view field) {
  auto r = _command({"HGET", key, field});
  if (r->type == REDIS_REPLY_NIL) return std::nullopt;
  if (r->type != REDIS_REPLY_STRING) unexpected("HGET", r.get());
  return reply_text(r.get());
}

std::vector<std::pair<std::string, std::string>> RedisClusterWrapper::hgetall(std::string_view key) {
  auto r = _command({"HGETALL", key});
  if (r->type != REDIS_REPLY_ARRAY || r->elements % 2 != 0) unexpected("HGETALL", r.get());
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = 0; i < r->elements; i += 2) {
    out.emplace_back(reply_text(r->element[i]), reply_text(r->element[i + 1]));
  }
  return out;
}

std::int64_t RedisClusterWrapper::hset(std::string_view key, std::string_view field,
                                       std::string_view value) {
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
  auto r = _command({"LRANGE", key, from, to});
  if (r->type != REDIS_REPLY_ARRAY) unexpected("LRANGE", r.get());
  std::vector<std::string> out;
  out.reserve(r->elements);
  for (std::size_t i = 0; i < r->elements; ++i) {
    if (r->element[i]->type != REDIS_REPLY_STRING) unexpected("LRANGE", r->element[i]);
    out.push_back(reply_text(r->element[i]));
  }
  return out;
}

void RedisClusterWrapper::ltrim(std::string_view key, std::int64_t start, std::int64_t stop) {
  auto from = std::to_string(start);
  auto to = std::to_string(stop);
  auto r = _command({"LTRIM", key, from, to});
  if (r->type != REDIS_REPLY_STATUS) unexpected("LTRIM", r.get());
}

std::int64_t RedisClusterWrapper::expire(std::string_view key, std::int64_t seconds) {
  auto n = std::to_string(seconds);
  return integer_of("EXPIRE", _command({"EXPIRE", key, n}));
}

double RedisClusterWrapper::incrfloat(std::string_view key, double amount) {
  auto n = format_double(amount);
  return float_of("INCRBYFLOAT", _command({"INCRBYFLOAT", key, n}));
}

double RedisClusterWrapper::decrfloat(std::string_view key, double amount) {
  auto n = format_double(-amount);
  return float_of("INCRBYFLOAT", _command({"INCRBYFLOAT", key, n}));
}

}  // namespace zelkor
