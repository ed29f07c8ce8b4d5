// zelkorctl rm: removes endpoint and profile records from the check store, and their names from
// the set of names that apply manages. A profile that an endpoint record still names (by its
// profile_name, with no other profile record of that name left) is refused unless --force, so
// that no endpoint is left without its profile by a slip. Every name is looked at before
// anything is removed: one problem, and nothing is.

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

// At most this many endpoints are named in a refusal; the count says how many more.
constexpr std::size_t NAMED_AT_MOST = 10;

std::string record_name(const std::string& given) {
  if (given.starts_with("profile:") || given.starts_with("endpoint:")) return given;
  return endpoint_name(given);
}

std::string profile_name_of(const ReviewRecord& rec) {
  if (!rec.value || !rec.value->is_object()) return {};
  auto it = rec.value->find("profile_name");
  if (it == rec.value->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string names_text(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < NAMED_AT_MOST; ++i) {
    out += (i == 0 ? "" : ", ") + escape_text(names[i]);
  }
  if (names.size() > NAMED_AT_MOST)
    out += fmt::format(" and {} more", names.size() - NAMED_AT_MOST);
  return out;
}

}  // namespace

int run_rm(const RmOptions& opts) {
  const DaemonSettings settings = load_settings(opts.config);
  auto store = open_check_store(settings);
  StoreRecords records;
  try {
    records = read_records(*store, list_check_store(*store));
  } catch (const RedisError& e) {
    throw Failure(fmt::format("cannot read the check store: {}", e.what()));
  }

  std::vector<std::string> targets;
  for (const auto& given : opts.names) {
    std::string name = record_name(given);
    if (std::find(targets.begin(), targets.end(), name) == targets.end()) targets.push_back(name);
  }
  const std::set<std::string> going(targets.begin(), targets.end());
  std::map<std::string, const ReviewRecord*> by_name;
  for (const auto* group : {&records.profiles, &records.endpoints}) {
    for (const auto& r : *group) by_name.emplace(r.name, &r);
  }

  std::vector<std::string> problems, warnings;
  bool refused = false;  // a profile still named: --force would remove it
  for (const auto& name : targets) {
    auto it = by_name.find(name);
    if (it == by_name.end()) {
      problems.push_back(fmt::format("no record {} in the check store (prefix \"{}\")",
                                     escape_text(name), escape_text(settings.check_store.prefix)));
      continue;
    }
    if (!name.starts_with("profile:")) continue;
    const std::string pname = profile_name_of(*it->second);
    if (pname.empty()) continue;
    // Another profile record of the same name that stays serves its endpoints all the same.
    const bool served = std::any_of(records.profiles.begin(), records.profiles.end(), [&](auto& p) {
      return !going.count(p.name) && profile_name_of(p) == pname;
    });
    if (served) continue;
    std::vector<std::string> users;
    for (const auto& e : records.endpoints) {
      if (going.count(e.name) || !e.value || !e.value->is_object()) continue;
      auto cp = e.value->find("check_profile");
      if (cp != e.value->end() && cp->is_string() && cp->get<std::string>() == pname) {
        users.push_back(e.name);
      }
    }
    if (users.empty()) continue;
    std::sort(users.begin(), users.end());  // the store's own order changes from run to run
    std::string text = fmt::format(
        "{} (profile_name {}) is named by {}: {}; they would not be checked", escape_text(name),
        json_text(Value(pname)), count_of(users.size(), "endpoint record"), names_text(users));
    if (opts.force) {
      warnings.push_back(std::move(text));
    } else {
      problems.push_back(std::move(text));
      refused = true;
    }
  }
  if (!problems.empty()) {
    for (const auto& p : problems) std::cerr << "zelkorctl: " << p << '\n';
    std::cerr << fmt::format("zelkorctl: nothing removed ({}{})",
                             count_of(problems.size(), "problem"),
                             refused ? "; --force removes a profile still named" : "")
              << std::endl;
    return 1;
  }
  for (const auto& w : warnings) std::cerr << "zelkorctl: warning: " << w << '\n';

  // Endpoints first: no moment in which an endpoint names a profile already gone.
  std::stable_partition(targets.begin(), targets.end(),
                        [](const std::string& n) { return n.starts_with("endpoint:"); });
  WriteReport removed;
  const bool ok = removed.add(targets, store->del_many(targets));
  if (!removed.done.empty()) {
    WriteReport names;
    if (!names.add(removed.done, store->remove_from_set(MANAGED_SET, removed.done))) {
      std::cerr << "zelkorctl: warning: cannot remove the names from the managed set: "
                << names.first_error << std::endl;
    }
  }
  if (!ok) {
    removed.print("removed", "not removed", {});
    std::cerr << fmt::format("zelkorctl: rm stopped: {}; {} of {} removed", removed.first_error,
                             removed.done.size(), targets.size())
              << std::endl;
    return 1;
  }
  for (const auto& n : removed.done) std::cout << "removed " << escape_text(n) << '\n';
  std::cout.flush();
  if (std::any_of(targets.begin(), targets.end(),
                  [](const std::string& n) { return n.starts_with("profile:"); })) {
    std::cerr << "zelkorctl: note: a running daemon keeps using a removed profile until it "
                 "restarts"
              << std::endl;
  }
  return 0;
}

}  // namespace zelkor::ctl
