#pragma once
// The store contract over names that live under a prefix: set, get, exists, del and keys, and
// seven that callers use to save round trips or decoding, or to let a record expire (set_new,
// set_expiring, get_but with set_with, get_many, set_many and del_many; each has a default made
// of the first five). A name is a byte
// string (text is taken as its UTF-8); its key is {prefix}:{name}. A store object and its
// connection belong to one thread; no operation takes a lock. Redis failures pass to the caller
// (RedisReplyError, RedisConnectionError); the in-memory store raises MissingEntry.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.h"
#include "store/serializer.h"

namespace zelkor {

// One record of a batch read: what `get` of its name would have returned, or the error it would
// have raised.
struct StoreRead {
  std::optional<Value> value;
  std::exception_ptr error;
};

// One record of a batch write: whether the store took it, or why not.
struct StoreWrite {
  bool done = false;     // set_many: stored; del_many: the name is not stored any more
  bool removed = false;  // del_many: a stored name was removed
  // When not done: what the write met. `unanswered` when the connection failed after the write
  // was sent and before the store answered, so that it may or may not have happened.
  std::exception_ptr error;
  bool unanswered = false;
};

class Store {
 public:
  virtual ~Store() = default;

  // Stores the value under the name; true on success.
  virtual bool set(std::string_view name, const Value& value) = 0;
  // Stores the value only when the name is not stored yet; false when it is. RedisStore does it
  // in one command (SET NX), so two writers cannot both create the record.
  virtual bool set_new(std::string_view name, const Value& value);
  // `set`, the name expiring after `ttl` (RedisStore: SET ... PX, one command). This default, for
  // stores without expiry, keeps it until it is replaced or removed.
  virtual bool set_expiring(std::string_view name, const Value& value,
                            std::chrono::milliseconds ttl);
  // The stored value; nothing when absent (RedisStore) or MissingEntry (DictionaryStore).
  virtual std::optional<Value> get(std::string_view name) = 0;
  // Non-zero when the name is stored.
  virtual std::int64_t exists(std::string_view name) = 0;
  // Removes the name ("delete" of the contract; the word is taken in C++). RedisStore returns
  // DEL's count; DictionaryStore returns 1 or raises MissingEntry.
  virtual std::int64_t del(std::string_view name) = 0;
  // `get`, but the value of member `member` of a stored map may come as its stored bytes (see
  // PartlyDecoded), for a caller that only carries it through to `set_with`. This default, for
  // stores that hold values rather than bytes, gives it whole.
  virtual std::optional<PartlyDecoded> get_but(std::string_view name, std::string_view member);
  // `set` of a value from `get_but`: the kept bytes are stored as they came.
  virtual bool set_with(std::string_view name, const PartlyDecoded& value, std::string_view member);
  // The names of the group, each less the prefix, in the store's order.
  virtual std::vector<std::string> keys(std::string_view group) = 0;
  // `get` of every name, in the names' order, each record's error kept with it. A failure that
  // no later read could escape (the connection) is raised for the whole batch instead.
  virtual std::vector<StoreRead> get_many(std::span<const std::string> names);
  // `set` of every name and value, in their order, each write's outcome kept with it: a failure
  // is never raised for the batch, so that the caller knows which writes the store took.
  virtual std::vector<StoreWrite> set_many(std::span<const std::pair<std::string, Value>> records);
  // `del` of every name, likewise; a name not stored counts as done without `removed`.
  virtual std::vector<StoreWrite> del_many(std::span<const std::string> names);
};

// Splits the prefix at every ":"; the number of parts (1 for a prefix without ":").
std::size_t prefix_parts(std::string_view prefix);

// A key less its first `parts` ":"-separated parts, joined again with ":".
std::string strip_prefix(std::string_view key, std::size_t parts);

}  // namespace zelkor
