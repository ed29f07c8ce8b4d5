#pragma once
// DictionaryStore: the store contract in memory, the state tracker's default back end. Values
// are kept exactly as given (no serializer); keys remember their first insertion, so `keys`
// lists them in that order. `get` and `del` of a name not stored raise MissingEntry. Not
// thread-safe: one owner, one thread.

#include <list>
#include <string>
#include <unordered_map>
#include <utility>

#include "store/store.h"

namespace zelkor {

struct DictionaryStoreOptions {
  std::string prefix = "store";
};

class DictionaryStore : public Store {
 public:
  explicit DictionaryStore(DictionaryStoreOptions opts = {});

  // Replaces an earlier value in its place; a new key goes to the end. Always true.
  bool set(std::string_view name, const Value& value) override;
  // A copy of the stored value; MissingEntry when the name is not stored.
  std::optional<Value> get(std::string_view name) override;
  // 1 or 0.
  std::int64_t exists(std::string_view name) override;
  // Removes the name and returns 1; MissingEntry when it is not stored.
  std::int64_t del(std::string_view name) override;
  // Every stored key that contains {prefix}:{group}: anywhere (plain text, no glob), each less
  // the prefix's parts, in insertion order.
  std::vector<std::string> keys(std::string_view group) override;

  const std::string& prefix() const { return prefix_; }
  std::size_t prefix_len() const { return prefix_len_; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::string _key(std::string_view name) const;

  using Entries = std::list<std::pair<std::string, Value>>;

  std::string sep_ = ":";
  std::string prefix_;
  std::size_t prefix_len_;
  Entries entries_;  // insertion order
  std::unordered_map<std::string, Entries::iterator> index_;
};

}  // namespace zelkor
