#pragma once
// RedisStore: the store contract over a Redis key space. Values are encoded by a serializer
// (JSON for the check store, the default MessagePack one for the state store) and every command
// goes through its own RedisClusterWrapper. No failure is handled here: error replies,
// connection failures and undecodable values reach the caller. Blocking; one thread per store.

#include <memory>
#include <string>

#include "store/redisc.h"
#include "store/serializer.h"
#include "store/store.h"

namespace zelkor {

struct RedisStoreOptions {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string username;  // empty: not handed to the connection
  std::string password;  // empty: not handed to the connection
  std::string prefix = "store";
  std::shared_ptr<const Serializer> serializer;  // null: default_serializer()
  Seconds connect_timeout{3.0};
  Seconds command_timeout{5.0};
  bool reach_masters = false;  // see RedisConnOptions
};

class RedisStore : public Store {
 public:
  explicit RedisStore(RedisStoreOptions opts = {});

  // SET {prefix}:{name} to the encoded value.
  bool set(std::string_view name, const Value& value) override;
  // SET ... NX.
  bool set_new(std::string_view name, const Value& value) override;
  // SET ... PX (a ttl below 1 ms counts as 1 ms).
  bool set_expiring(std::string_view name, const Value& value,
                    std::chrono::milliseconds ttl) override;
  // GET; nothing for a missing key or an empty value, else the decoded value.
  std::optional<Value> get(std::string_view name) override;
  // GET, decoded but for the member (see Serializer::decode_but).
  std::optional<PartlyDecoded> get_but(std::string_view name, std::string_view member) override;
  // SET of the encoded value, its kept bytes as they came.
  bool set_with(std::string_view name, const PartlyDecoded& value,
                std::string_view member) override;
  // Pipelined GETs; per record the same answer or error as `get`.
  std::vector<StoreRead> get_many(std::span<const std::string> names) override;
  // EXISTS: 1 or 0.
  std::int64_t exists(std::string_view name) override;
  // DEL: 1 when a key was removed, 0 when there was none.
  std::int64_t del(std::string_view name) override;
  // KEYS {prefix}:{group}:* (glob characters keep their meaning), each key less the prefix.
  std::vector<std::string> keys(std::string_view group) override;
  // Pipelined SETs (RedisClusterWrapper::write_many): per record OK, its error reply, or no
  // answer at all when the connection failed. A value that cannot be encoded is not sent.
  std::vector<StoreWrite> set_many(std::span<const std::pair<std::string, Value>> records) override;
  // Pipelined DELs, likewise.
  std::vector<StoreWrite> del_many(std::span<const std::string> names) override;

  // A Redis set of names at {prefix}:{set}, such as the names a tool manages: its members
  // (SMEMBERS, in the server's order), and members added or removed by pipelined SADDs or SREMs,
  // one member per command, so that each outcome is known as set_many's are.
  std::vector<std::string> set_members(std::string_view set);
  std::vector<StoreWrite> add_to_set(std::string_view set, std::span<const std::string> members);
  std::vector<StoreWrite> remove_from_set(std::string_view set,
                                          std::span<const std::string> members);

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& prefix() const { return prefix_; }
  std::size_t prefix_len() const { return prefix_len_; }
  const Serializer& serializer() const { return *serializer_; }
  const RedisConnOptions& conn_args() const { return conn_args_; }
  RedisClusterWrapper& conn() { return *conn_; }

 private:
  std::string _key(std::string_view name) const;

  std::string host_;
  int port_;
  std::string username_;
  std::string password_;
  std::string sep_ = ":";
  std::string prefix_;
  std::shared_ptr<const Serializer> serializer_;
  std::size_t prefix_len_;
  RedisConnOptions conn_args_;
  std::unique_ptr<RedisClusterWrapper> conn_;
};

}  // namespace zelkor
