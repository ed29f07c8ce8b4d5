#include "store/store_redis.h"

#include <algorithm>

#include "common/errors.h"

namespace zelkor {

namespace {
// The outcome of one write of a batch; `removed` from an integer reply above 0.
StoreWrite write_outcome(const RedisWriteReply& reply) {
  StoreWrite out;
  if (!reply.answered) {
    // Sent without an answer: perhaps done. Never sent: not done.
    out.unanswered = reply.sent;
    out.error = std::make_exception_ptr(RedisConnectionError(reply.error.value_or("No reply")));
  } else if (reply.error) {
    out.error = std::make_exception_ptr(RedisReplyError(*reply.error));
  } else {
    out.done = true;
    out.removed = reply.integer > 0;
  }
  return out;
}

// The same command with one key per entry; `extra` the word after the key, when not empty.
std::vector<StoreWrite> run_batch(RedisClusterWrapper& conn, std::string_view command,
                                  const std::vector<std::string>& keys,
                                  std::span<const std::string> extra) {
  std::vector<RedisBatchCommand> commands(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    commands[i].words[0] = command;
    commands[i].words[1] = keys[i];
    commands[i].count = 2;
    if (!extra.empty()) {
      commands[i].words[2] = extra[i];
      commands[i].count = 3;
    }
  }
  auto replies = conn.write_many(commands);
  std::vector<StoreWrite> out(replies.size());
  for (std::size_t i = 0; i < replies.size(); ++i) out[i] = write_outcome(replies[i]);
  return out;
}

RedisConnOptions make_conn_args(const RedisStoreOptions& o) {
  RedisConnOptions a;
  a.host = o.host;
  a.port = o.port;
  // An empty user name or password counts as not given.
  if (!o.username.empty()) a.username = o.username;
  if (!o.password.empty()) a.password = o.password;
  a.connect_timeout = o.connect_timeout;
  a.command_timeout = o.command_timeout;
  a.reach_masters = o.reach_masters;
  return a;
}
}  // namespace

// The members are initialised in the order of their declaration, which matters here: prefix_len_
// is counted from prefix_ and the connection is built from conn_args_, so both sources must be
// declared ahead of their users.
RedisStore::RedisStore(RedisStoreOptions opts)
    : host_(opts.host),
      port_(opts.port),
      username_(opts.username),
      password_(opts.password),
      prefix_(opts.prefix),
      serializer_(opts.serializer ? opts.serializer : default_serializer()),
      prefix_len_(prefix_parts(prefix_)),
      conn_args_(make_conn_args(opts)),
      conn_(std::make_unique<RedisClusterWrapper>(conn_args_)) {}

std::string RedisStore::_key(std::string_view name) const {
  std::string key;
  key.reserve(prefix_.size() + sep_.size() + name.size());
  key.append(prefix_).append(sep_).append(name);
  return key;
}

bool RedisStore::set(std::string_view name, const Value& value) {
  return conn_->set(_key(name), serializer_->encode(value));
}

std::optional<Value> RedisStore::get(std::string_view name) {
  auto raw = conn_->get(_key(name));
  if (!raw || raw->empty()) return std::nullopt;
  return serializer_->decode(*raw);
}

std::optional<PartlyDecoded> RedisStore::get_but(std::string_view name, std::string_view member) {
  auto raw = conn_->get(_key(name));
  if (!raw || raw->empty()) return std::nullopt;
  return serializer_->decode_but(*raw, member);
}

bool RedisStore::set_with(std::string_view name, const PartlyDecoded& value,
                          std::string_view member) {
  return conn_->set(_key(name), serializer_->encode_with(value, member));
}

bool RedisStore::set_new(std::string_view name, const Value& value) {
  return conn_->set_nx(_key(name), serializer_->encode(value));
}

bool RedisStore::set_expiring(std::string_view name, const Value& value,
                              std::chrono::milliseconds ttl) {
  return conn_->set_px(_key(name), serializer_->encode(value),
                       std::max<std::int64_t>(ttl.count(), 1));
}

std::vector<StoreRead> RedisStore::get_many(std::span<const std::string> names) {
  std::vector<std::string> keys;
  keys.reserve(names.size());
  for (const auto& name : names) keys.push_back(_key(name));
  auto replies = conn_->get_many(keys);
  std::vector<StoreRead> out(replies.size());
  // Three outcomes besides a decoded value: an error reply is wrapped as an exception for its
  // slot, a missing or empty value leaves the slot with neither value nor error, and undecodable
  // bytes put their exception in the slot while the loop goes on.
  for (std::size_t i = 0; i < replies.size(); ++i) {
    auto& reply = replies[i];
    if (reply.error) {
      out[i].error = std::make_exception_ptr(RedisReplyError(*reply.error));
      continue;
    }
    if (!reply.value || reply.value->empty()) continue;
    try {
      out[i].value = serializer_->decode(*reply.value);
    } catch (...) {
      out[i].error = std::current_exception();
    }
  }
  return out;
}

std::int64_t RedisStore::exists(std::string_view name) { return conn_->exists(_key(name)); }

std::int64_t RedisStore::del(std::string_view name) { return conn_->del(_key(name)); }

std::vector<std::string> RedisStore::keys(std::string_view group) {
  std::string pattern = _key(group);
  pattern.append(sep_).append("*");
  std::vector<std::string> names;
  for (const auto& key : conn_->keys(pattern)) names.push_back(strip_prefix(key, prefix_len_));
  return names;
}

std::vector<StoreWrite> RedisStore::set_many(
    std::span<const std::pair<std::string, Value>> records) {
  std::vector<StoreWrite> out(records.size());
  // Only the values that encode are sent; `sent` maps the batch back to the records.
  std::vector<std::string> keys, values;
  std::vector<std::size_t> sent;
  for (std::size_t i = 0; i < records.size(); ++i) {
    try {
      values.push_back(serializer_->encode(records[i].second));
    } catch (...) {
      out[i].error = std::current_exception();
      continue;
    }
    keys.push_back(_key(records[i].first));
    sent.push_back(i);
  }
  auto done = run_batch(*conn_, "SET", keys, values);
  for (std::size_t k = 0; k < sent.size(); ++k) out[sent[k]] = std::move(done[k]);
  return out;
}

std::vector<StoreWrite> RedisStore::del_many(std::span<const std::string> names) {
  std::vector<std::string> keys;
  keys.reserve(names.size());
  for (const auto& name : names) keys.push_back(_key(name));
  return run_batch(*conn_, "DEL", keys, {});
}

std::vector<std::string> RedisStore::set_members(std::string_view set) {
  return conn_->smembers(_key(set));
}

std::vector<StoreWrite> RedisStore::add_to_set(std::string_view set,
                                               std::span<const std::string> members) {
  const std::vector<std::string> keys(members.size(), _key(set));
  return run_batch(*conn_, "SADD", keys, members);
}

std::vector<StoreWrite> RedisStore::remove_from_set(std::string_view set,
                                                    std::span<const std::string> members) {
  const std::vector<std::string> keys(members.size(), _key(set));
  return run_batch(*conn_, "SREM", keys, members);
}

}  // namespace zelkor
