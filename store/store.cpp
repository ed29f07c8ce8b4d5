/*
 * Supplies fallback forms of the compound operations, working one name at a time, plus two helpers
 * for colon-separated keys. The batches differ on a lost connection: get_many abandons the whole
 * read, while set_many and del_many note it on the record concerned and go on to the next.
 */
#include "store/store.h"

#include <algorithm>

#include "common/errors.h"

namespace zelkor {

bool Store::set_new(std::string_view name, const Value& value) {
  // The check and the write are separate calls, so a store shared by several writers has to
  // override this to create a name only once.
  if (exists(name)) return false;
  return set(name, value);
}

bool Store::set_expiring(std::string_view name, const Value& value, std::chrono::milliseconds) {
  return set(name, value);
}

std::optional<PartlyDecoded> Store::get_but(std::string_view name, std::string_view) {
  auto v = get(name);
  if (!v) return std::nullopt;
  return PartlyDecoded{std::move(*v), std::nullopt};
}

bool Store::set_with(std::string_view name, const PartlyDecoded& value, std::string_view) {
  // The member is null in value while its bytes are kept apart, so storing value alone would lose
  // it.
  if (value.kept) throw InvalidArgument("A value with kept bytes comes from another store");
  return set(name, value.value);
}

std::vector<StoreRead> Store::get_many(std::span<const std::string> names) {
  std::vector<StoreRead> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    StoreRead one;
    try {
      one.value = get(name);
    } catch (const RedisConnectionError&) {
      throw;
    } catch (...) {
      // MissingEntry lands here too, so an absent name in the in-memory store yields an error
      // rather than an empty value.
      one.error = std::current_exception();
    }
    out.push_back(std::move(one));
  }
  return out;
}

std::vector<StoreWrite> Store::set_many(std::span<const std::pair<std::string, Value>> records) {
  std::vector<StoreWrite> out(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    try {
      out[i].done = set(records[i].first, records[i].second);
      // A refusal without an exception is given an error as well, so each record not done carries
      // a reason.
      if (!out[i].done)
        out[i].error = std::make_exception_ptr(RedisReplyError("The store did not take the value"));
    } catch (const RedisConnectionError&) {
      out[i].error = std::current_exception();
      out[i].unanswered = true;
    } catch (...) {
      out[i].error = std::current_exception();
    }
  }
  return out;
}

std::vector<StoreWrite> Store::del_many(std::span<const std::string> names) {
  std::vector<StoreWrite> out(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    try {
      // Asked first because del may raise MissingEntry for an absent name, which here counts as
      // done.
      if (!exists(names[i])) {
        out[i].done = true;
        continue;
      }
      out[i].removed = del(names[i]) > 0;
      out[i].done = true;
    } catch (const RedisConnectionError&) {
      out[i].error = std::current_exception();
      out[i].unanswered = true;
    } catch (...) {
      out[i].error = std::current_exception();
    }
  }
  return out;
}

std::size_t prefix_parts(std::string_view prefix) {
  return static_cast<std::size_t>(std::count(prefix.begin(), prefix.end(), ':')) + 1;
}

// Moves past one colon per part: "a:b:c:d" with 2 parts gives "c:d". A key with fewer colons than
// parts, such as "a:b" with 2, gives an empty string.
std::string strip_prefix(std::string_view key, std::size_t parts) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < parts; ++i) {
    auto next = key.find(':', pos);
    if (next == std::string_view::npos) return std::string();
    pos = next + 1;
  }
  return std::string(key.substr(pos));
}

}  // namespace zelkor
