// zelkorctl apply: the check store made to hold the records of files (checks as code). Every
// file is read and every record reviewed with validate's rules before anything is written; then
// only the records that are new or differ (as JSON values) are written, pipelined, and with
// --prune the records that an earlier apply wrote and the files no longer hold are removed. The
// names apply wrote are kept in the set {check prefix}:managed, so that --prune never touches a
// record that another tool wrote. Each write sets a record to the files' value, so an apply that
// stopped half-way is finished by running it again.

#include "ctl_apply.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "common/errors.h"
#include "common/logging.h"
#include "ctl_files.h"
#include "ctl_store.h"
#include "settings/settings.h"
#include "store/serializer.h"
#include "zelkorctl.h"

namespace zelkor::ctl {

std::string FileReview::origin(const std::string& record) const {
  auto it = origins.find(record);
  return it == origins.end() ? std::string("check store") : it->second;
}

FileReview review_files(const std::vector<std::string>& paths) {
  CheckFiles files = read_check_files(paths);
  FileReview out;
  out.files = files.files.size();
  out.problems = std::move(files.problems);
  const auto& codec = *json_serializer();
  auto take = [&](std::vector<FileRecord>& from, std::vector<ReviewRecord>& into) {
    for (auto& rec : from) {
      const std::string at =
          rec.line > 0 ? fmt::format("{}:{}", rec.file, rec.line) : std::string(rec.file);
      out.origins.emplace(rec.name, at);
      ReviewRecord r{.name = rec.name};
      try {
        r.value = codec.decode(codec.encode(rec.value));
      } catch (const std::exception& e) {
        out.problems.push_back(fmt::format("{}: {}: {}", at, rec.name, e.what()));
        continue;
      }
      into.push_back(std::move(r));
    }
  };
  take(files.profiles, out.profiles);
  take(files.endpoints, out.endpoints);
  return out;
}

Counts print_lines(const std::vector<const Findings::Line*>& lines, const FileReview& files,
                   bool allow_unknown_keys) {
  Counts out;
  for (const auto* l : lines) {
    const bool from_file = files.origins.count(l->record) > 0;
    const bool problem = !l->warning || (l->unknown_key && from_file && !allow_unknown_keys);
    std::cout << escape_text(files.origin(l->record)) << ": " << escape_text(l->record) << ": "
              << escape_text(l->text) << '\n';
    ++(problem ? out.problems : out.warnings);
  }
  return out;
}

bool same_value(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    if (a.is_number_float()) return a.get<double>() == b.get<double>();
    // Integers: signed and unsigned forms of one number are the same number.
    const bool a_neg =
        a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
    const bool b_neg =
        b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
    if (a_neg != b_neg) return false;
    if (a_neg) return a.get<std::int64_t>() == b.get<std::int64_t>();
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_value(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

namespace {

void changed_at(const Value& before, const Value& after, const std::string& path,
                std::vector<std::string>& out) {
  auto at = [&](const std::string& key) { return path.empty() ? key : path + "/" + key; };
  for (auto it = after.begin(); it != after.end(); ++it) {
    auto old = before.find(it.key());
    if (old == before.end()) {
      out.push_back("+" + at(it.key()));
    } else if (old->is_object() && it.value().is_object()) {
      changed_at(*old, it.value(), at(it.key()), out);
    } else if (!same_value(*old, it.value())) {
      out.push_back(at(it.key()));
    }
  }
  for (auto it = before.begin(); it != before.end(); ++it) {
    if (!after.contains(it.key())) out.push_back("-" + at(it.key()));
  }
}

}  // namespace

std::vector<std::string> changed_keys(const Value& before, const Value& after) {
  std::vector<std::string> out;
  if (before.is_object() && after.is_object()) changed_at(before, after, "", out);
  return out;
}

namespace {

enum class Change { added, changed, removed };

struct Step {
  Change change;
  std::string name;
  const Value* value = nullptr;   // to write (added, changed)
  std::vector<std::string> keys;  // changed: where
};

// The store as it would be after the apply: its records in their order with the files' records
// in their place, the files' new records after them, the pruned ones left out.
std::vector<ReviewRecord> after_apply(const std::vector<ReviewRecord>& stored,
                                      const std::vector<ReviewRecord>& from_files,
                                      const std::set<std::string>& pruned) {
  std::unordered_map<std::string, const ReviewRecord*> files;
  for (const auto& r : from_files) files.emplace(r.name, &r);
  std::vector<ReviewRecord> out;
  std::unordered_set<std::string> placed;
  for (const auto& r : stored) {
    if (pruned.count(r.name)) continue;
    auto it = files.find(r.name);
    out.push_back(it == files.end() ? r : *it->second);
    placed.insert(r.name);
  }
  for (const auto& r : from_files) {
    if (!placed.count(r.name)) out.push_back(r);
  }
  return out;
}

struct Plan {
  std::vector<Step> profiles;       // added and changed
  std::vector<Step> endpoints;      // added and changed
  std::vector<Step> removals;       // endpoints first, then profiles
  std::vector<std::string> manage;  // names of the files not in the managed set yet
  std::vector<std::string> forget;  // managed names no longer in the store or the files
  std::size_t unchanged = 0;

  std::size_t count(Change c) const {
    std::size_t n = 0;
    for (const auto* steps : {&profiles, &endpoints, &removals}) {
      for (const auto& s : *steps) n += s.change == c ? 1 : 0;
    }
    return n;
  }
  std::string summary() const {
    return fmt::format("{} added, {} changed, {} removed, {} unchanged", count(Change::added),
                       count(Change::changed), count(Change::removed), unchanged);
  }
};

void plan_group(const std::vector<ReviewRecord>& from_files,
                const std::vector<ReviewRecord>& stored, std::vector<Step>& steps,
                std::size_t& unchanged) {
  std::unordered_map<std::string, const ReviewRecord*> in_store;
  for (const auto& r : stored) in_store.emplace(r.name, &r);
  for (const auto& r : from_files) {
    auto it = in_store.find(r.name);
    if (it == in_store.end()) {
      steps.push_back({Change::added, r.name, &*r.value, {}});
      continue;
    }
    const ReviewRecord& old = *it->second;
    if (old.value && same_value(*old.value, *r.value)) {
      ++unchanged;
      continue;
    }
    Step s{Change::changed, r.name, &*r.value, {}};
    if (old.value) {
      s.keys = changed_keys(*old.value, *r.value);
    } else {
      s.keys.push_back(old.error.empty() ? "(empty in the store)" : "(unreadable in the store)");
    }
    steps.push_back(std::move(s));
  }
  std::sort(steps.begin(), steps.end(),
            [](const Step& a, const Step& b) { return a.name < b.name; });
}

std::string step_line(const Step& s) {
  switch (s.change) {
    case Change::added:
      return "+ " + escape_text(s.name);
    case Change::removed:
      return "- " + escape_text(s.name);
    case Change::changed:
      break;
  }
  std::string keys;
  for (const auto& k : s.keys) keys += (keys.empty() ? "" : ", ") + escape_text(k);
  if (keys.empty()) keys = "(whole record)";
  return "~ " + escape_text(s.name) + ": " + keys;
}

// The lines to print of the review after the apply: every line of a record the files hold, and
// of the store's other records the lines that the apply would bring about.
std::vector<const Findings::Line*> lines_to_show(const Review& before, const Review& after,
                                                 const FileReview& files) {
  std::multiset<std::tuple<std::string, std::string, bool>> earlier;
  for (const auto& l : before.found.lines) earlier.emplace(l.record, l.text, l.warning);
  std::vector<const Findings::Line*> out;
  for (const auto& l : after.found.lines) {
    if (files.origins.count(l.record) == 0) {
      auto it = earlier.find({l.record, l.text, l.warning});
      if (it != earlier.end()) {
        earlier.erase(it);
        continue;
      }
    }
    out.push_back(&l);
  }
  return out;
}

// Writes the plan, phase by phase; the report says what was done when a phase fails.
class Writer {
 public:
  Writer(RedisStore& store, const Plan& plan) : store_(store), plan_(plan) {}

  // True when every write was confirmed.
  bool run() {
    // Names first, so that a record the apply writes is never one it would not prune later.
    if (!plan_.manage.empty()) {
      auto outcomes = store_.add_to_set(MANAGED_SET, plan_.manage);
      WriteReport names;
      if (!names.add(plan_.manage, outcomes)) {
        failure_ = fmt::format("cannot add the names to the managed set: {}", names.first_error);
        return false;
      }
    }
    if (!write(plan_.profiles) || !write(plan_.endpoints)) return false;
    if (!plan_.removals.empty()) {
      std::vector<std::string> names;
      for (const auto& s : plan_.removals) names.push_back(s.name);
      if (!removed_.add(names, store_.del_many(names))) {
        failure_ = removed_.first_error;
        return false;
      }
    }
    std::vector<std::string> forget = removed_.done;
    forget.insert(forget.end(), plan_.forget.begin(), plan_.forget.end());
    if (!forget.empty()) {
      WriteReport names;
      if (!names.add(forget, store_.remove_from_set(MANAGED_SET, forget))) {
        // The records are gone; a name left in the set only costs a later prune a DEL.
        std::cerr << "zelkorctl: warning: cannot remove the pruned names from the managed set: "
                  << names.first_error << std::endl;
      }
    }
    return true;
  }

  void report() const {
    std::vector<std::string> unwritten, unremoved;
    auto untouched = [&](const std::vector<Step>& steps, std::vector<std::string>& into) {
      for (const auto& s : steps) {
        if (!seen_.count(s.name)) into.push_back(s.name);
      }
    };
    untouched(plan_.profiles, unwritten);
    untouched(plan_.endpoints, unwritten);
    for (const auto& s : plan_.removals) {
      const auto& r = removed_;
      const bool reached =
          std::find(r.done.begin(), r.done.end(), s.name) != r.done.end() ||
          std::find(r.unconfirmed.begin(), r.unconfirmed.end(), s.name) != r.unconfirmed.end() ||
          std::find(r.refused.begin(), r.refused.end(), s.name) != r.refused.end();
      if (!reached) unremoved.push_back(s.name);
    }
    written_.print("written", "not written", unwritten);
    removed_.print("removed", "not removed", unremoved);
    const std::size_t total = plan_.profiles.size() + plan_.endpoints.size();
    std::cerr << fmt::format(
                     "zelkorctl: apply stopped half-way: {}\n"
                     "zelkorctl: {} of {} written, {} not confirmed, {} of {} removed; nothing "
                     "else was changed. Run the same apply again: it writes only what still "
                     "differs.",
                     failure_, written_.done.size(), total, written_.unconfirmed.size(),
                     removed_.done.size(), plan_.removals.size())
              << std::endl;
  }

 private:
  bool write(const std::vector<Step>& steps) {
    if (steps.empty()) return true;
    std::vector<std::pair<std::string, Value>> records;
    std::vector<std::string> names;
    for (const auto& s : steps) {
      records.emplace_back(s.name, *s.value);
      names.push_back(s.name);
      seen_.insert(s.name);
    }
    if (written_.add(names, store_.set_many(records))) return true;
    failure_ = written_.first_error;
    return false;
  }

  RedisStore& store_;
  const Plan& plan_;
  WriteReport written_, removed_;
  std::set<std::string> seen_;  // names a write batch was sent for
  std::string failure_;
};

}  // namespace

int run_apply(const ApplyOptions& opts) {
  const FileReview files = review_files(opts.paths);
  if (!files.problems.empty()) {
    for (const auto& p : files.problems) std::cout << escape_text(p) << '\n';
    std::cout << fmt::format("{} in the files: nothing written",
                             count_of(files.problems.size(), "problem"))
              << std::endl;
    return 1;
  }

  const DaemonSettings settings = load_settings(opts.config);
  auto store = open_check_store(settings);
  StoreRecords stored;
  std::set<std::string> managed;
  try {
    stored = read_records(*store, list_check_store(*store));
    for (auto& m : store->set_members(MANAGED_SET)) managed.insert(std::move(m));
  } catch (const RedisError& e) {
    throw Failure(fmt::format("cannot read the check store: {}", e.what()));
  }

  Plan plan;
  std::set<std::string> pruned;
  for (const auto& name : managed) {
    if (files.origins.count(name)) continue;
    const auto& group = group_of(name) == "profile" ? stored.profiles : stored.endpoints;
    const bool present = std::any_of(group.begin(), group.end(),
                                     [&](const ReviewRecord& r) { return r.name == name; });
    if (!present) {
      plan.forget.push_back(name);
    } else if (opts.prune) {
      pruned.insert(name);
    }
  }

  // Validate's review of the store as the apply would leave it; the problems of the records the
  // files hold, and those the apply would bring to other records, stop it.
  const Review before = review_records(stored.profiles, stored.endpoints);
  const Review after = review_records(after_apply(stored.profiles, files.profiles, pruned),
                                      after_apply(stored.endpoints, files.endpoints, pruned));
  const Counts found =
      print_lines(lines_to_show(before, after, files), files, opts.allow_unknown_keys);
  if (found.problems > 0) {
    std::cout << fmt::format("{}{}: nothing written", count_of(found.problems, "problem"),
                             found.warnings > 0 ? ", " + count_of(found.warnings, "warning") : "")
              << std::endl;
    return 1;
  }

  plan_group(files.profiles, stored.profiles, plan.profiles, plan.unchanged);
  plan_group(files.endpoints, stored.endpoints, plan.endpoints, plan.unchanged);
  for (const char* group : {"endpoint", "profile"}) {
    for (const auto& name : pruned) {
      if (group_of(name) == group) plan.removals.push_back({Change::removed, name});
    }
  }
  for (const auto& [name, at] : files.origins) {
    if (!managed.count(name)) plan.manage.push_back(name);
  }

  for (const auto* steps : {&plan.profiles, &plan.endpoints, &plan.removals}) {
    for (const auto& s : *steps) std::cout << step_line(s) << '\n';
  }
  if (opts.dry_run) {
    std::cout << plan.summary() << " (dry run: nothing written)" << std::endl;
    return 0;
  }
  std::cout.flush();

  Writer writer(*store, plan);
  if (!writer.run()) {
    writer.report();
    return 1;
  }
  std::cout << plan.summary() << std::endl;
  return 0;
}

}  // namespace zelkor::ctl
