// zelkorctl prune-state: removes the state records of endpoints whose endpoint record is gone
// from the check store, with the held and pending keys of the same endpoints where there are
// any. The state store is listed before the check store, so an endpoint added meanwhile is never
// taken for a removed one. A check store without any endpoint record more likely means a
// configuration that names the wrong store than that every endpoint was removed: that is refused
// unless --force.

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>

#include "common/errors.h"
#include "common/logging.h"
#include "ctl_store.h"
#include "settings/settings.h"
#include "zelkorctl.h"

namespace zelkor::ctl {
namespace {

// The groups of the state store that belong to one endpoint, by the endpoint record's rest.
constexpr const char* STATE_GROUPS[] = {"endpoint", "held", "pending"};

}  // namespace

int run_prune_state(const PruneStateOptions& opts) {
  const DaemonSettings settings = load_settings(opts.config);
  auto state = open_state_store(settings);
  auto checks = open_check_store(settings);

  // rest -> the state store's names of it ("endpoint:web", "held:web", ...)
  std::map<std::string, std::vector<std::string>> in_state;
  try {
    for (const char* group : STATE_GROUPS) {
      for (auto& name : state->keys(group)) in_state[rest_of(name)].push_back(std::move(name));
    }
  } catch (const RedisError& e) {
    throw Failure(fmt::format("cannot list the state store: {}", e.what()));
  }
  std::set<std::string> endpoints;
  try {
    for (const auto& name : checks->keys("endpoint")) endpoints.insert(rest_of(name));
  } catch (const RedisError& e) {
    throw Failure(fmt::format("cannot list the check store: {}", e.what()));
  }
  if (endpoints.empty() && !in_state.empty() && !opts.force) {
    std::cerr << fmt::format(
                     "zelkorctl: the check store {}:{} (prefix \"{}\") holds no endpoint record, "
                     "so every state record would go; nothing removed. Check the configuration, "
                     "or use --force",
                     settings.check_store.host, settings.check_store.port,
                     escape_text(settings.check_store.prefix))
              << std::endl;
    return 1;
  }

  std::vector<std::string> orphans;  // endpoint names
  std::vector<std::string> keys;     // every state store name to remove
  for (auto& [rest, names] : in_state) {
    if (endpoints.count(rest)) continue;
    orphans.push_back("endpoint:" + rest);
    std::sort(names.begin(), names.end());
    keys.insert(keys.end(), names.begin(), names.end());
  }
  // One line per endpoint: its name and the state store's names that go with it.
  auto print_orphans = [&] {
    for (const auto& [rest, names] : in_state) {
      if (endpoints.count(rest)) continue;
      std::string list;
      for (const auto& n : names) list += (list.empty() ? "" : ", ") + escape_text(n);
      std::cout << fmt::format("- endpoint:{} ({})", escape_text(rest), list) << '\n';
    }
  };
  if (opts.dry_run) {
    print_orphans();
    std::cout << fmt::format("{} (dry run: nothing removed)",
                             count_of(orphans.size(), "orphaned endpoint"))
              << std::endl;
    return 0;
  }

  WriteReport removed;
  if (!removed.add(keys, state->del_many(keys))) {
    removed.print("removed", "not removed", {});
    std::cerr << fmt::format("zelkorctl: prune-state stopped: {}; {} of {} keys removed",
                             removed.first_error, removed.done.size(), keys.size())
              << std::endl;
    return 1;
  }
  print_orphans();
  std::cout << fmt::format("{} removed", count_of(orphans.size(), "orphaned endpoint"))
            << std::endl;
  return 0;
}

}  // namespace zelkor::ctl
