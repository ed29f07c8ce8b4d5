#include "store/redisc.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include "common/net.h"
#include "store/redis_reply.h"
#include "store/redis_slots.h"

namespace zelkor {

namespace {

timeval to_timeval(Seconds limit) {
  // A zero time limit would mean "none" to the socket layer; keep a small one instead.
  const double secs = std::max(limit.count(), 0.001);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(secs);
  tv.tv_usec = static_cast<suseconds_t>((secs - static_cast<double>(tv.tv_sec)) * 1e6);
  return tv;
}

// A flapping cluster could send a command round in circles; past this many redirections the last
// one reaches the caller.
constexpr int MAX_REDIRECTS = 5;
// GETs per round trip in a batch: large enough to hide the latency, small enough that no reply
// window grows without bound in either side's buffers.
constexpr std::size_t BATCH_WINDOW = 256;

std::string unserved(int slot) { return fmt::format("No cluster node serves hash slot {}", slot); }

// A node's answer for a slot that nobody serves in its view: the slot was taken from it (or
// never given) while our map still names it.
bool not_served(std::string_view text) {
  return text.starts_with("CLUSTERDOWN Hash slot not served");
}

// A GET's reply as a batch entry; redirections are the caller's business.
RedisBatchReply batch_reply(const redisReply* r) {
  RedisBatchReply out;
  if (r->type == REDIS_REPLY_STRING) {
    out.value = reply_text(r);
  } else if (r->type == REDIS_REPLY_ERROR) {
    out.error = reply_text(r);
  } else if (r->type != REDIS_REPLY_NIL) {
    out.error = fmt::format("Unexpected reply type {} to GET", r->type);
  }
  return out;
}

}  // namespace

namespace {
std::optional<RedisRedirect> parse_redirect(std::string_view text, std::string_view kind) {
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
  if (words.size() != 3 || words[0] != kind) return std::nullopt;
  for (auto w : words) {
    if (w.empty()) return std::nullopt;
  }
  auto node = words[2];
  auto colon = node.find(':');
  if (colon == std::string_view::npos || node.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;  // no port, or an IPv6 address
  }
  auto port_text = node.substr(colon + 1);
  if (port_text.empty() || !std::all_of(port_text.begin(), port_text.end(),
                                        [](char ch) { return ch >= '0' && ch <= '9'; })) {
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
}  // namespace

std::optional<RedisRedirect> parse_moved(std::string_view text) {
  return parse_redirect(text, "MOVED");
}

std::optional<RedisRedirect> parse_ask(std::string_view text) {
  return parse_redirect(text, "ASK");
}

RedisClusterWrapper::RedisClusterWrapper(RedisConnOptions opts)
    : opts_(opts), current_(std::move(opts)) {}

void RedisClusterWrapper::_connection_failed(const std::string& what) {
  // hiredis cannot reuse a context after an I/O error; the next command opens a fresh one.
  c.reset();
  throw RedisConnectionError(
      fmt::format("Redis connection to {}:{} failed: {}", current_.host, current_.port, what));
}

RedisContextPtr RedisClusterWrapper::_open(const RedisConnOptions& o) {
  auto failed = [&](const std::string& why) {
    return RedisConnectionError(
        fmt::format("Redis connection to {}:{} failed: {}", o.host, o.port, why));
  };
  RedisContextPtr ctx(
      redisConnectWithTimeout(o.host.c_str(), o.port, to_timeval(o.connect_timeout)));
  if (!ctx) throw failed("cannot allocate a connection");
  if (ctx->err) throw failed(ctx->errstr);
  ++opened_;
  if (redisSetTimeout(ctx.get(), to_timeval(o.command_timeout)) != REDIS_OK) {
    throw failed("cannot set the command time limit");
  }
  if (!o.password.empty()) {
    std::vector<const char*> argv = {"AUTH"};
    std::vector<std::size_t> lens = {4};
    if (!o.username.empty()) {
      argv.push_back(o.username.data());
      lens.push_back(o.username.size());
    }
    argv.push_back(o.password.data());
    lens.push_back(o.password.size());
    RedisReplyPtr r(static_cast<redisReply*>(
        redisCommandArgv(ctx.get(), static_cast<int>(argv.size()), argv.data(), lens.data())));
    if (!r) throw failed(ctx->errstr);
    // An unauthenticated connection is of no use; the next command tries AUTH again.
    if (r->type == REDIS_REPLY_ERROR) throw RedisReplyError(reply_text(r.get()));
  }
  return ctx;
}

void RedisClusterWrapper::_reconnect() {
  c.reset();
  c = _open(current_);
}

namespace {
// A connection unused for longer than `idle_after` is looked at before it is used again. An idle
// connection has nothing to read; readable means the server closed it (a restart, an idle
// timeout) or sent something unasked. Either way a fresh connection is the sound start, and it
// spares the next command a certain failure.
bool closed_while_idle(const redisContext* ctx, SteadyTime last_reply, SteadyTime now,
                       Seconds idle_after) {
  return ctx != nullptr && now - last_reply > idle_after &&
         ready_now(ctx->fd, POLLIN | POLLRDHUP) > 0;
}

// A command's words as hiredis takes them (pointers and lengths, so keys may hold any byte).
// The longest command sent here is EVAL script 1 key and three arguments.
struct CommandArgv {
  static constexpr std::size_t MAX_ARGS = 7;
  explicit CommandArgv(std::span<const std::string_view> args) {
    if (args.size() > MAX_ARGS) throw InvalidArgument("Redis command has too many arguments");
    for (auto a : args) {
      argv[count] = a.data();
      lens[count] = a.size();
      ++count;
    }
  }
  const char* argv[MAX_ARGS];
  std::size_t lens[MAX_ARGS];
  int count = 0;
};
}  // namespace

RedisReplyPtr RedisClusterWrapper::_execute(Args args) {
  CommandArgv cmd(args);
  if (closed_while_idle(c.get(), last_reply_, clock_->steady(), current_.idle_check_after)) {
    c.reset();
  }
  if (!c) _reconnect();
  RedisReplyPtr r(
      static_cast<redisReply*>(redisCommandArgv(c.get(), cmd.count, cmd.argv, cmd.lens)));
  if (!r) {
    std::string why = c->errstr;
    _connection_failed(why);
  }
  last_reply_ = clock_->steady();
  return r;
}

RedisReplyPtr RedisClusterWrapper::_command(Args args, std::string_view key) {
  if (mode_ == Mode::unknown) _detect_mode();
  if (mode_ == Mode::cluster) return _cluster_command(args, key);
  auto r = _execute(args);
  if (r->type != REDIS_REPLY_ERROR) return r;
  RedisReplyError error(reply_text(r.get()));
  if (!redis_exception_handler(error)) throw error;
  // Once only: a second redirection reaches the caller like any other error.
  r = _execute(args);
  if (r->type == REDIS_REPLY_ERROR) throw RedisReplyError(reply_text(r.get()));
  return r;
}

namespace {
RedisWriteReply write_reply(const redisReply* r) {
  RedisWriteReply out{.answered = true};
  switch (r->type) {
    case REDIS_REPLY_ERROR:
      out.error = reply_text(r);
      break;
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_STRING:
      out.text = reply_text(r);
      break;
    case REDIS_REPLY_INTEGER:
      out.integer = r->integer;
      break;
    default:
      break;  // nil (a SET with a condition that did not hold) and arrays: no value
  }
  return out;
}
}  // namespace

RedisWriteReply RedisClusterWrapper::eval(std::string_view script, std::string_view key,
                                          std::initializer_list<std::string_view> args) {
  if (args.size() > 3) throw InvalidArgument("EVAL takes at most three arguments beside its key");
  std::vector<std::string_view> words = {"EVAL", script, "1", key};
  words.insert(words.end(), args.begin(), args.end());
  RedisReplyPtr r = _command(Args(words.data(), words.size()), key);
  if (r->type == REDIS_REPLY_ERROR) throw RedisReplyError(reply_text(r.get()));
  return write_reply(r.get());
}

void RedisClusterWrapper::_detect_mode() {
  const std::string_view info[] = {"INFO", "cluster"};
  auto r = _execute(info);
  if (r->type == REDIS_REPLY_ERROR) {
    std::string text = reply_text(r.get());
    // A server still loading its data, or one that wants AUTH first, answers nothing else yet
    // either; ask again next time.
    if (text.starts_with("LOADING") || text.starts_with("NOAUTH")) throw RedisReplyError(text);
    mode_ = Mode::single;  // INFO refused or unknown: not a server that could redirect us
    return;
  }
  const bool cluster = (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS) &&
                       reply_text(r.get()).find("cluster_enabled:1") != std::string::npos;
  if (!cluster) {
    mode_ = Mode::single;
    return;
  }
  mode_ = Mode::cluster;
  slots_.assign(REDIS_SLOTS, -1);
  auto seed = _node_index(current_.host, current_.port);
  nodes_[seed].c = std::move(c);
  nodes_[seed].last_reply = last_reply_;
  _refresh_slots(seed);
  if (!opts_.reach_masters) return;
  try {
    _reach_masters();
  } catch (...) {
    // Learnt again at the next command, when the masters may answer.
    mode_ = Mode::unknown;
    nodes_.clear();
    slots_.clear();
    throw;
  }
}

void RedisClusterWrapper::_reach_masters() {
  const SteadyTime deadline = steady_after(clock_->steady(), opts_.connect_timeout);
  std::vector<std::string> silent;
  std::string why;
  for (auto m : _masters()) {
    Node& n = nodes_[m];
    const Seconds left = deadline - clock_->steady();
    if (left <= Seconds::zero()) {
      silent.push_back(fmt::format("{}:{}", n.host, n.port));
      continue;
    }
    try {
      if (!n.c) {
        RedisConnOptions o = opts_;
        o.host = n.host;
        o.port = n.port;
        o.connect_timeout = std::min(left, opts_.connect_timeout);
        o.command_timeout = std::min(left, opts_.command_timeout);
        n.c = _open(o);
      } else if (redisSetTimeout(n.c.get(), to_timeval(left)) != REDIS_OK) {
        throw RedisConnectionError("cannot set the command time limit");
      }
      RedisReplyPtr r(static_cast<redisReply*>(redisCommand(n.c.get(), "PING")));
      if (!r) throw RedisConnectionError(n.c->errstr);
      if (redisSetTimeout(n.c.get(), to_timeval(opts_.command_timeout)) != REDIS_OK) {
        throw RedisConnectionError("cannot set the command time limit");
      }
      n.last_reply = clock_->steady();
    } catch (const RedisReplyError&) {
      throw;  // AUTH refused: the caller's error as it is
    } catch (const std::exception& e) {
      n.c.reset();
      if (why.empty()) why = e.what();
      silent.push_back(fmt::format("{}:{}", n.host, n.port));
    }
  }
  if (silent.empty()) return;
  throw RedisConnectionError(fmt::format(
      "Redis cluster at {}:{}: {} of its masters did not answer within {:g} seconds: {} ({})",
      opts_.host, opts_.port, silent.size(), opts_.connect_timeout.count(), fmt::join(silent, ", "),
      why.empty() ? "no time left" : why));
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

// What a batch has gathered so far.
struct RedisClusterWrapper::Batch {
  std::span<const RedisBatchCommand> commands;
  // A command's reply, once it is no redirection to follow (a redirection's reply is taken too,
  // and replaced when the command is asked again).
  std::function<void(std::size_t, const redisReply*)> take;
  // The answer of a command that cannot be asked: a slot that no master serves, AUTH refused.
  std::function<void(std::size_t, const std::string&)> refuse;
  // A command left without a reply by a failed connection, with the failure. Null: a failed
  // connection fails the whole batch.
  std::function<void(std::size_t, const std::string&)> lose;

  // Cluster mode.
  std::vector<int> slot;                // of each command's key
  std::vector<std::size_t> redo;        // answered MOVED, ASK or "not served": asked again alone
  std::optional<std::size_t> moved_to;  // the node the last MOVED named
  bool stale = false;                   // a node no longer serves a slot our map gives it
  // Not answered, their node's connection having failed, and the first such failure; for one
  // pass over the commands.
  std::vector<std::size_t> failed;
  std::string failure;
  // Appended to a connection at least once: a command without a reply may have run.
  std::vector<bool> sent;

  explicit Batch(std::span<const RedisBatchCommand> c) : commands(c), sent(c.size(), false) {}
  std::string_view key(std::size_t i) const { return commands[i].words[1]; }
  Args args(std::size_t i) const { return Args(commands[i].words.data(), commands[i].count); }
  void append(redisContext* ctx, std::size_t i) {
    sent[i] = true;
    const auto& cmd = commands[i];
    const char* argv[4];
    std::size_t lens[4];
    for (std::size_t w = 0; w < cmd.count; ++w) {
      argv[w] = cmd.words[w].data();
      lens[w] = cmd.words[w].size();
    }
    redisAppendCommandArgv(ctx, static_cast<int>(cmd.count), argv, lens);
  }
};

std::vector<RedisBatchReply> RedisClusterWrapper::get_many(std::span<const std::string> keys) {
  if (keys.empty()) return {};
  std::vector<RedisBatchReply> out(keys.size());
  if (mode_ == Mode::unknown) {
    try {
      _detect_mode();
    } catch (const RedisReplyError& e) {
      // Refused AUTH or a loading server: every GET would have had this answer.
      for (auto& one : out) one.error = e.what();
      return out;
    }
  }
  std::vector<RedisBatchCommand> commands(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) commands[i] = {{"GET", keys[i]}, 2};
  Batch b(commands);
  b.take = [&](std::size_t i, const redisReply* r) { out[i] = batch_reply(r); };
  b.refuse = [&](std::size_t i, const std::string& text) { out[i] = {.error = text}; };
  if (mode_ == Mode::cluster) {
    _cluster_batch(b);
  } else {
    _single_batch(b);
  }
  return out;
}

std::vector<RedisWriteReply> RedisClusterWrapper::write_many(
    std::span<const RedisBatchCommand> commands) {
  std::vector<RedisWriteReply> out(commands.size());
  if (commands.empty()) return out;
  for (const auto& cmd : commands) {
    if (cmd.count < 2 || cmd.count > cmd.words.size()) {
      throw InvalidArgument("A batch command needs its name, its key and at most two more words");
    }
  }
  if (mode_ == Mode::unknown) {
    try {
      _detect_mode();
    } catch (const RedisReplyError& e) {
      for (auto& one : out) one = {.answered = true, .error = e.what()};
      return out;
    } catch (const RedisConnectionError& e) {
      for (auto& one : out) one.error = e.what();
      return out;
    }
  }
  Batch b(commands);
  b.take = [&](std::size_t i, const redisReply* r) { out[i] = write_reply(r); };
  b.refuse = [&](std::size_t i, const std::string& text) {
    out[i] = {.answered = true, .error = text};
  };
  b.lose = [&](std::size_t i, const std::string& text) {
    out[i] = {.sent = b.sent[i], .error = text};
  };
  if (mode_ == Mode::cluster) {
    _cluster_batch(b);
  } else {
    _single_batch(b);
  }
  return out;
}

void RedisClusterWrapper::_single_batch(Batch& b) {
  const std::size_t total = b.commands.size();
  // A failed connection: raised, or every command from `from` on left without its reply.
  auto lost = [&](std::size_t from, const std::string& why) {
    if (!b.lose) _connection_failed(why);
    c.reset();
    const std::string text =
        fmt::format("Redis connection to {}:{} failed: {}", current_.host, current_.port, why);
    for (std::size_t i = from; i < total; ++i) b.lose(i, text);
  };
  for (std::size_t start = 0; start < total; start += BATCH_WINDOW) {
    const std::size_t end = std::min(total, start + BATCH_WINDOW);
    if (closed_while_idle(c.get(), last_reply_, clock_->steady(), current_.idle_check_after)) {
      c.reset();
    }
    if (!c) {
      try {
        _reconnect();
      } catch (const RedisReplyError& e) {
        for (std::size_t i = start; i < end; ++i) b.refuse(i, e.what());
        continue;
      } catch (const RedisConnectionError& e) {
        if (!b.lose) throw;
        for (std::size_t i = start; i < total; ++i) b.lose(i, e.what());
        return;
      }
    }
    for (std::size_t i = start; i < end; ++i) b.append(c.get(), i);
    std::vector<std::pair<std::size_t, std::string>> moved;
    for (std::size_t i = start; i < end; ++i) {
      void* raw = nullptr;
      if (redisGetReply(c.get(), &raw) != REDIS_OK) {
        std::string why = c->errstr;
        lost(i, why);
        return;
      }
      RedisReplyPtr r(static_cast<redisReply*>(raw));
      b.take(i, r.get());
      if (r->type == REDIS_REPLY_ERROR) {
        std::string text = reply_text(r.get());
        if (parse_moved(text)) moved.emplace_back(i, std::move(text));
      }
    }
    last_reply_ = clock_->steady();
    // As a lone command would: switch to the node named and ask there once.
    for (std::size_t k = 0; k < moved.size(); ++k) {
      const auto& [i, text] = moved[k];
      auto to = parse_moved(text);
      const auto& host = to->host.empty() ? current_.host : to->host;
      if (host != current_.host || to->port != current_.port) {
        redis_exception_handler(RedisReplyError(text));
      }
      RedisReplyPtr r;
      try {
        r = _execute(b.args(i));
      } catch (const RedisConnectionError& e) {
        if (!b.lose) throw;
        for (std::size_t j = k; j < moved.size(); ++j) b.lose(moved[j].first, e.what());
        for (std::size_t j = end; j < total; ++j) b.lose(j, e.what());
        return;
      }
      b.take(i, r.get());
    }
  }
}

void RedisClusterWrapper::_cluster_batch(Batch& b) {
  b.slot.resize(b.commands.size());
  for (std::size_t i = 0; i < b.commands.size(); ++i) b.slot[i] = redis_key_slot(b.key(i));
  std::vector<std::size_t> todo(b.commands.size());
  for (std::size_t i = 0; i < todo.size(); ++i) todo[i] = i;
  bool refreshed_for_unserved = false;
  bool retried = false;
  while (!todo.empty()) {
    _send_by_master(b, _group_by_master(b, todo, refreshed_for_unserved));
    if (b.failed.empty()) break;
    // Once more after a fresh map, at the slots' owners now; a second failure ends the batch.
    if (retried || !_refresh_slots()) {
      if (!b.lose) throw RedisConnectionError(b.failure);
      for (auto i : b.failed) b.lose(i, b.failure);
      break;
    }
    retried = true;
    std::sort(b.failed.begin(), b.failed.end());
    todo = std::move(b.failed);
    b.failed.clear();
    b.failure.clear();
  }
  _redo_one_by_one(b);
}

std::vector<std::vector<std::size_t>> RedisClusterWrapper::_group_by_master(
    Batch& b, const std::vector<std::size_t>& todo, bool& refreshed_for_unserved) {
  for (;;) {
    std::vector<std::vector<std::size_t>> by_node(nodes_.size());
    std::vector<std::size_t> unserved_keys;
    for (auto i : todo) {
      auto owner = slots_[static_cast<std::size_t>(b.slot[i])];
      (owner < 0 ? unserved_keys : by_node[static_cast<std::size_t>(owner)]).push_back(i);
    }
    // The map may be older than a repair of the cluster; learn it once before giving up.
    if (!unserved_keys.empty() && !refreshed_for_unserved) {
      refreshed_for_unserved = true;
      if (_refresh_slots()) continue;
    }
    for (auto i : unserved_keys) b.refuse(i, unserved(b.slot[i]));
    return by_node;
  }
}

void RedisClusterWrapper::_send_by_master(Batch& b,
                                          const std::vector<std::vector<std::size_t>>& by_node) {
  // One round per window: each master's next window appended, all of them sent, and only then
  // the replies read, so that the masters work at the same time.
  std::vector<std::size_t> pos(by_node.size(), 0);
  for (;;) {
    std::vector<std::pair<std::size_t, std::size_t>> round;  // node, window size
    for (std::size_t n = 0; n < by_node.size(); ++n) {
      if (pos[n] >= by_node[n].size()) continue;
      if (const std::size_t count = _append_window(b, n, by_node[n], pos[n])) {
        round.emplace_back(n, count);
      }
    }
    if (round.empty()) return;
    for (auto [n, count] : round) {
      // A write failure leaves the context in error; the read below reports it.
      int done = 0;
      while (!done && redisBufferWrite(nodes_[n].c.get(), &done) == REDIS_OK) {
      }
    }
    for (auto [n, count] : round) _read_window(b, n, by_node[n], pos[n], count);
  }
}

std::size_t RedisClusterWrapper::_append_window(Batch& b, std::size_t n,
                                                const std::vector<std::size_t>& list,
                                                std::size_t& pos) {
  redisContext* ctx = nullptr;
  try {
    ctx = _node_connection(n);
  } catch (const RedisConnectionError& e) {
    if (b.failure.empty()) b.failure = e.what();
    b.failed.insert(b.failed.end(), list.begin() + static_cast<std::ptrdiff_t>(pos), list.end());
    pos = list.size();
    return 0;
  } catch (const RedisReplyError& e) {
    // AUTH refused there: every command on that node would have had this answer.
    for (std::size_t k = pos; k < list.size(); ++k) b.refuse(list[k], e.what());
    pos = list.size();
    return 0;
  }
  const std::size_t count = std::min(BATCH_WINDOW, list.size() - pos);
  for (std::size_t k = pos; k < pos + count; ++k) b.append(ctx, list[k]);
  return count;
}

void RedisClusterWrapper::_read_window(Batch& b, std::size_t n,
                                       const std::vector<std::size_t>& list, std::size_t& pos,
                                       std::size_t count) {
  redisContext* ctx = nodes_[n].c.get();
  for (std::size_t k = pos; k < pos + count; ++k) {
    void* raw = nullptr;
    if (redisGetReply(ctx, &raw) != REDIS_OK) {
      std::string why = ctx->errstr;
      nodes_[n].c.reset();
      if (b.failure.empty()) {
        b.failure = fmt::format("Redis connection to {}:{} failed: {}", nodes_[n].host,
                                nodes_[n].port, why);
      }
      b.failed.insert(b.failed.end(), list.begin() + static_cast<std::ptrdiff_t>(k), list.end());
      pos = list.size();
      return;
    }
    RedisReplyPtr r(static_cast<redisReply*>(raw));
    const auto i = list[k];
    b.take(i, r.get());
    if (r->type != REDIS_REPLY_ERROR) continue;
    const std::string text = reply_text(r.get());
    if (auto to = parse_moved(text)) {
      auto named = _node_index(to->host.empty() ? nodes_[n].host : to->host, to->port);
      slots_[static_cast<std::size_t>(b.slot[i])] = static_cast<std::int16_t>(named);
      b.moved_to = named;
      b.redo.push_back(i);
    } else if (parse_ask(text)) {
      b.redo.push_back(i);
    } else if (not_served(text)) {
      b.stale = true;
      b.redo.push_back(i);
    }
  }
  nodes_[n].last_reply = clock_->steady();
  pos += count;
}

void RedisClusterWrapper::_redo_one_by_one(Batch& b) {
  if (b.moved_to) {
    _refresh_slots(b.moved_to);
  } else if (b.stale) {
    _refresh_slots();
  }
  for (auto i : b.redo) {
    if (slots_[static_cast<std::size_t>(b.slot[i])] < 0) {
      b.refuse(i, unserved(b.slot[i]));
      continue;
    }
    try {
      b.take(i, _cluster_command(b.args(i), b.key(i)).get());
    } catch (const RedisReplyError& e) {
      b.refuse(i, e.what());
    } catch (const RedisConnectionError& e) {
      if (!b.lose) throw;
      b.lose(i, e.what());
    }
  }
}

std::vector<std::string> RedisClusterWrapper::keys(std::string_view pattern) {
  if (mode_ == Mode::unknown) _detect_mode();
  if (mode_ == Mode::cluster) return _cluster_keys(pattern);
  return strings_of("KEYS", _command({"KEYS", pattern}));
}

// Cluster mode.

std::size_t RedisClusterWrapper::_node_index(const std::string& host, int port) {
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].port == port && nodes_[i].host == host) return i;
  }
  nodes_.push_back(Node{.host = host, .port = port});
  return nodes_.size() - 1;
}

redisContext* RedisClusterWrapper::_node_connection(std::size_t node) {
  auto& n = nodes_[node];
  const SteadyTime now = clock_->steady();
  if (closed_while_idle(n.c.get(), n.last_reply, now, opts_.idle_check_after)) n.c.reset();
  if (!n.c) {
    // The nodes of one cluster are one deployment: the configured credentials hold on each.
    RedisConnOptions o = opts_;
    o.host = n.host;
    o.port = n.port;
    n.c = _open(o);
    n.last_reply = now;
  }
  return n.c.get();
}

void RedisClusterWrapper::_node_failed(std::size_t node, const std::string& what) {
  auto& n = nodes_[node];
  n.c.reset();
  throw RedisConnectionError(
      fmt::format("Redis connection to {}:{} failed: {}", n.host, n.port, what));
}

RedisReplyPtr RedisClusterWrapper::_send(std::size_t node, Args args, bool asking) {
  CommandArgv cmd(args);
  redisContext* ctx = _node_connection(node);
  if (asking) {
    const char* asking_argv[] = {"ASKING"};
    const std::size_t asking_len[] = {6};
    redisAppendCommandArgv(ctx, 1, asking_argv, asking_len);
  }
  redisAppendCommandArgv(ctx, cmd.count, cmd.argv, cmd.lens);
  void* raw = nullptr;
  if (asking) {
    if (redisGetReply(ctx, &raw) != REDIS_OK) {
      std::string why = ctx->errstr;
      _node_failed(node, why);
    }
    // Were ASKING refused, the command's own reply says what became of it.
    RedisReplyPtr ignored(static_cast<redisReply*>(raw));
  }
  if (redisGetReply(ctx, &raw) != REDIS_OK) {
    std::string why = ctx->errstr;
    _node_failed(node, why);
  }
  nodes_[node].last_reply = clock_->steady();
  return RedisReplyPtr(static_cast<redisReply*>(raw));
}

RedisReplyPtr RedisClusterWrapper::_cluster_command(Args args, std::string_view key) {
  const int slot = redis_key_slot(key);
  std::optional<std::size_t> named;  // the node the last redirection named
  bool asking = false;
  bool refreshed_for_unserved = false;
  bool retried = false;
  for (int redirects = 0;;) {
    std::size_t node = 0;
    if (named) {
      node = *named;
    } else if (auto owner = slots_[static_cast<std::size_t>(slot)]; owner >= 0) {
      node = static_cast<std::size_t>(owner);
    } else {
      // The map may be older than a repair of the cluster; ask once before giving up.
      if (!refreshed_for_unserved) {
        refreshed_for_unserved = true;
        if (_refresh_slots()) continue;
      }
      throw RedisReplyError(unserved(slot));
    }
    RedisReplyPtr r;
    try {
      r = _send(node, args, asking);
    } catch (const RedisConnectionError&) {
      // A failover moves the slot to a replica: learn where it is now and try once more there.
      if (retried || !_refresh_slots(std::nullopt, node)) throw;
      retried = true;
      named.reset();
      asking = false;
      continue;
    }
    current_.host = nodes_[node].host;
    current_.port = nodes_[node].port;
    if (r->type != REDIS_REPLY_ERROR) return r;
    std::string text = reply_text(r.get());
    if (not_served(text) && !refreshed_for_unserved) {
      // Our map is older than the node's: learn it again, so that the command finds the slot's
      // new owner or fails naming the slot.
      refreshed_for_unserved = true;
      _refresh_slots();
      named.reset();
      asking = false;
      continue;
    }
    auto moved = parse_moved(text);
    auto ask = moved ? std::nullopt : parse_ask(text);
    if ((!moved && !ask) || ++redirects > MAX_REDIRECTS) throw RedisReplyError(text);
    const auto& to = moved ? *moved : *ask;
    named = _node_index(to.host.empty() ? nodes_[node].host : to.host, to.port);
    asking = ask.has_value();
    if (moved) {
      // The node named knows its own slots best. Its reply stands even if some node's map lags.
      _refresh_slots(named);
      slots_[static_cast<std::size_t>(slot)] = static_cast<std::int16_t>(*named);
    }
  }
}

bool RedisClusterWrapper::_refresh_slots(std::optional<std::size_t> first,
                                         std::optional<std::size_t> last) {
  // Open connections first (no connect to wait for), then the seed and every other node known;
  // `last`, a node that just failed, only when nothing else answered.
  std::vector<std::size_t> order;
  std::vector<bool> queued(nodes_.size(), false);
  auto queue = [&](std::size_t i) {
    if (queued[i] || (last && i == *last)) return;
    queued[i] = true;
    order.push_back(i);
  };
  if (first) queue(*first);
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].c) queue(i);
  }
  for (std::size_t i = 0; i < nodes_.size(); ++i) queue(i);
  if (last) order.push_back(*last);

  bool installed = false;
  for (auto i : order) {
    RedisReplyPtr r;
    try {
      const std::string_view slots[] = {"CLUSTER", "SLOTS"};
      r = _send(i, slots, false);
    } catch (const RedisError&) {
      continue;
    }
    if (_install_slots(i, r.get())) {
      installed = true;
      break;
    }
  }
  // One connection per master: whatever else was opened to ask is closed again.
  std::vector<bool> master(nodes_.size(), false);
  for (auto owner : slots_) {
    if (owner >= 0) master[static_cast<std::size_t>(owner)] = true;
  }
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (!master[i]) nodes_[i].c.reset();
  }
  return installed;
}

bool RedisClusterWrapper::_install_slots(std::size_t source, const redisReply* reply) {
  // Each entry: [first slot, last slot, master [host, port, id, ...], replicas...]. An empty host
  // is the host the reply came from; "?" is a node whose address is not known yet.
  if (reply->type != REDIS_REPLY_ARRAY) return false;
  std::vector<std::int16_t> map(REDIS_SLOTS, -1);
  for (std::size_t e = 0; e < reply->elements; ++e) {
    const redisReply* entry = reply->element[e];
    if (entry->type != REDIS_REPLY_ARRAY || entry->elements < 3) return false;
    const redisReply* from = entry->element[0];
    const redisReply* to = entry->element[1];
    if (from->type != REDIS_REPLY_INTEGER || to->type != REDIS_REPLY_INTEGER || from->integer < 0 ||
        from->integer > to->integer || to->integer >= REDIS_SLOTS) {
      return false;
    }
    for (std::size_t k = 2; k < entry->elements; ++k) {
      const redisReply* node = entry->element[k];
      const bool is_master = k == 2;
      if (node->type != REDIS_REPLY_ARRAY || node->elements < 2 ||
          node->element[0]->type != REDIS_REPLY_STRING ||
          node->element[1]->type != REDIS_REPLY_INTEGER || node->element[1]->integer < 0 ||
          node->element[1]->integer > 65535) {
        if (is_master) return false;
        continue;
      }
      std::string host = reply_text(node->element[0]);
      if (host == "?") continue;
      if (host.empty()) host = nodes_[source].host;
      auto index = _node_index(host, static_cast<int>(node->element[1]->integer));
      if (index > static_cast<std::size_t>(std::numeric_limits<std::int16_t>::max())) return false;
      if (!is_master) continue;
      std::fill(map.begin() + from->integer, map.begin() + to->integer + 1,
                static_cast<std::int16_t>(index));
    }
  }
  slots_ = std::move(map);
  return true;
}

std::vector<std::size_t> RedisClusterWrapper::_masters() const {
  std::vector<std::size_t> out;
  std::vector<bool> seen(nodes_.size(), false);
  for (auto owner : slots_) {
    if (owner < 0 || seen[static_cast<std::size_t>(owner)]) continue;
    seen[static_cast<std::size_t>(owner)] = true;
    out.push_back(static_cast<std::size_t>(owner));
  }
  return out;
}

std::vector<std::string> RedisClusterWrapper::_cluster_keys(std::string_view pattern) {
  for (bool retried = false;; retried = true) {
    auto masters = _masters();
    if (masters.empty()) {
      if (!retried && _refresh_slots()) continue;
      throw RedisReplyError("No cluster node serves any hash slot");
    }
    std::string failure;
    std::optional<std::string> refused;
    // Every master gets its KEYS before any reply is read, so that they search at the same time.
    std::vector<bool> sent(masters.size(), false);
    for (std::size_t m = 0; m < masters.size(); ++m) {
      redisContext* ctx = nullptr;
      try {
        ctx = _node_connection(masters[m]);
      } catch (const RedisConnectionError& e) {
        if (failure.empty()) failure = e.what();
        continue;
      } catch (const RedisReplyError& e) {
        if (!refused) refused = e.what();
        continue;
      }
      const char* argv[] = {"KEYS", pattern.data()};
      const std::size_t lens[] = {4, pattern.size()};
      redisAppendCommandArgv(ctx, 2, argv, lens);
      sent[m] = true;
    }
    // Every reply is read, even after a failure, so that no connection is left out of step.
    std::vector<RedisReplyPtr> replies(masters.size());
    for (std::size_t m = 0; m < masters.size(); ++m) {
      if (!sent[m]) continue;
      auto& n = nodes_[masters[m]];
      void* raw = nullptr;
      if (redisGetReply(n.c.get(), &raw) != REDIS_OK) {
        std::string why = n.c->errstr;
        n.c.reset();
        if (failure.empty()) {
          failure = fmt::format("Redis connection to {}:{} failed: {}", n.host, n.port, why);
        }
        continue;
      }
      n.last_reply = clock_->steady();
      replies[m].reset(static_cast<redisReply*>(raw));
    }
    if (!failure.empty()) {
      // A master that cannot be asked would leave its names out; that is no answer.
      if (retried || !_refresh_slots()) throw RedisConnectionError(failure);
      continue;
    }
    if (refused) throw RedisReplyError(*refused);
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& r : replies) {
      if (r->type == REDIS_REPLY_ERROR) throw RedisReplyError(reply_text(r.get()));
      if (r->type != REDIS_REPLY_ARRAY) unexpected("KEYS", r.get());
      for (std::size_t i = 0; i < r->elements; ++i) {
        if (r->element[i]->type != REDIS_REPLY_STRING) unexpected("KEYS", r->element[i]);
        auto name = reply_text(r->element[i]);
        if (seen.insert(name).second) out.push_back(std::move(name));
      }
    }
    return out;
  }
}

void RedisClusterWrapper::ping() {
  if (mode_ == Mode::unknown) _detect_mode();
  const std::string_view argv[] = {"PING"};
  if (mode_ != Mode::cluster) {
    auto r = _execute(argv);
    if (r->type == REDIS_REPLY_ERROR) throw RedisReplyError(reply_text(r.get()));
    return;
  }
  for (bool retried = false;; retried = true) {
    auto masters = _masters();
    if (masters.empty()) {
      if (!retried && _refresh_slots()) continue;
      throw RedisReplyError("No cluster node serves any hash slot");
    }
    try {
      for (std::size_t m : masters) {
        auto r = _send(m, argv, false);
        if (r->type == REDIS_REPLY_ERROR) throw RedisReplyError(reply_text(r.get()));
      }
      return;
    } catch (const RedisConnectionError&) {
      // A master gone may have been replaced: the map is asked for once more.
      if (retried || !_refresh_slots()) throw;
    }
  }
}

}  // namespace zelkor
