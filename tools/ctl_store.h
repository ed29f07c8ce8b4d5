#pragma once
// The check store and the state store as the subcommands open and read them: the store of the
// configuration's settings, every profile and endpoint record read in one pipelined batch, the
// glob that --match takes. Blocking; one thread.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ctl_review.h"
#include "settings/settings.h"
#include "store/store_redis.h"

namespace zelkor::ctl {

// The check store of the settings, with the daemon's JSON encoding.
std::unique_ptr<RedisStore> open_check_store(const DaemonSettings& settings);
// The state store of the settings, with its MessagePack encoding.
std::unique_ptr<RedisStore> open_state_store(const DaemonSettings& settings);

// The names of the check store's records, profiles and endpoints each in the store's order.
struct StoreNames {
  std::vector<std::string> profiles;
  std::vector<std::string> endpoints;
};
StoreNames list_check_store(RedisStore& store);

// The records of those names, read in one pipelined batch per group. A record that cannot be
// decoded keeps its error; Redis failures are raised (RedisError).
struct StoreRecords {
  std::vector<ReviewRecord> profiles;
  std::vector<ReviewRecord> endpoints;
};
StoreRecords read_records(RedisStore& store, const StoreNames& names);

// The name of the managed set under the check prefix: the records that `apply` wrote.
inline constexpr const char* MANAGED_SET = "managed";

// What the writes of a command did, name by name, for its report when it stops half-way.
struct WriteReport {
  std::vector<std::string> done;
  std::vector<std::string> unconfirmed;  // the connection failed before the store answered
  std::vector<std::string> refused;      // the store answered with an error
  std::string first_error;               // the first failure's text

  // Takes the outcomes of one batch, in the names' order; false when any write failed.
  bool add(std::span<const std::string> names, const std::vector<StoreWrite>& outcomes);
  bool failed() const { return !first_error.empty(); }
  // One line per name: "{done_word}: NAME", "not confirmed: NAME", "{not_done_word}: NAME" for
  // the refused ones and for `untouched`, the names that no batch reached.
  void print(const std::string& done_word, const std::string& not_done_word,
             const std::vector<std::string>& untouched) const;
};

// A record name's group ("endpoint") and rest ("web") of "endpoint:web".
std::string group_of(const std::string& name);
std::string rest_of(const std::string& name);

}  // namespace zelkor::ctl
