/*
 * Keeps the entries in a list, which gives keys its order, and an index from full key to list
 * position, which gives set, get, exists and del a hash lookup instead of a walk. The two must
 * change together, and the index can hold iterators because a std::list keeps them valid until
 * their own entry is erased.
 */
#include "store/store_dictionary.h"

#include "common/errors.h"

namespace zelkor {

// prefix_ is filled before prefix_parts reads it, as the members are declared in that order.
DictionaryStore::DictionaryStore(DictionaryStoreOptions opts)
    : prefix_(std::move(opts.prefix)), prefix_len_(prefix_parts(prefix_)) {}

std::string DictionaryStore::_key(std::string_view name) const {
  std::string key;
  key.reserve(prefix_.size() + sep_.size() + name.size());
  key.append(prefix_).append(sep_).append(name);
  return key;
}

bool DictionaryStore::set(std::string_view name, const Value& value) {
  auto key = _key(name);
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->second = value;
    return true;
  }
  entries_.emplace_back(key, value);
  index_.emplace(std::move(key), std::prev(entries_.end()));
  return true;
}

std::optional<Value> DictionaryStore::get(std::string_view name) {
  auto key = _key(name);
  auto it = index_.find(key);
  if (it == index_.end()) throw MissingEntry(key);
  return it->second->second;
}

std::int64_t DictionaryStore::exists(std::string_view name) {
  return index_.contains(_key(name)) ? 1 : 0;
}

std::int64_t DictionaryStore::del(std::string_view name) {
  auto key = _key(name);
  auto it = index_.find(key);
  if (it == index_.end()) throw MissingEntry(key);
  // List entry first: its position is read from the index node that the next line destroys.
  entries_.erase(it->second);
  index_.erase(it);
  return 1;
}

std::vector<std::string> DictionaryStore::keys(std::string_view group) {
  std::string needle = _key(group);
  needle.append(sep_);
  std::vector<std::string> names;
  for (const auto& [key, value] : entries_) {
    if (key.find(needle) != std::string::npos) names.push_back(strip_prefix(key, prefix_len_));
  }
  return names;
}

}  // namespace zelkor
