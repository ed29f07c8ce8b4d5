#include "store/store_redis.h"

#include "common/errors.h"

namespace zelkor {

namespace {
RedisConnOptions make_conn_args(const RedisStoreOptions& o) {
  RedisConnOptions a;
  a.host = o.host;
  a.port = o.port;
  // An empty user name or password counts as not given.
  if (!o.username.empty()) a.username = o.username;
  if (!o.password.empty()) a.password = o.password;
  a.connect_timeout = o.connect_timeout;
  a.command_timeout = o.command_timeout;
  return a;
}
}  // namespace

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

std::vector<StoreRead> RedisStore::get_many(std::span<const std::string> names) {
  std::vector<std::string> keys;
  keys.reserve(names.size());
  for (const auto& name : names) keys.push_back(_key(name));
  auto replies = conn_->get_many(keys);
  std::vector<StoreRead> out(replies.size());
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

}  // namespace zelkor
