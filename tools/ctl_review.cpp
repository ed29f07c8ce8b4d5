#include "ctl_review.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "checks/alert_rules.h"
#include "checks/check_registry.h"
#include "checks/check_timing.h"
#include "checks/check_types.h"
#include "checks/confirm_key.h"
#include "checks/records.h"
#include "checks/request_limits.h"
#include "common/closest_key.h"
#include "zelkorctl.h"

namespace zelkor::ctl {

void Findings::add(const std::string& record, std::string text) {
  lines.push_back({record, std::move(text), false});
  ++problems;
}

void Findings::warn(const std::string& record, std::string text, bool unknown_key) {
  lines.push_back({record, std::move(text), true, unknown_key});
  ++warnings;
}

namespace {

// Every key of the record that nothing reads: a slip of the keyboard leaves a setting at its
// default without a word, so each is named, with the known key nearest to it.
void review_keys(const std::string& name, const Value& rec, const std::vector<std::string>& known,
                 Findings& found) {
  for (auto it = rec.begin(); it != rec.end(); ++it) {
    const std::string& key = it.key();
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    std::string text = fmt::format("unknown key '{}'", key);
    if (auto near = closest_key(key, known)) text += fmt::format(", did you mean '{}'?", *near);
    found.warn(name, std::move(text), true);
  }
}

// The keys that hold alerts back, in the form the daemon parses them: a window or a dependency
// it cannot read would hold nothing.
void review_hold_keys(const std::string& name, const Value& rec, bool endpoint, Findings& found) {
  if (!rec.is_object()) return;
  if (auto m = rec.find("maintenance"); m != rec.end()) {
    auto parsed = parse_maintenance(*m);
    if (const auto* bad = std::get_if<std::string>(&parsed)) {
      found.add(name, *bad + " (the daemon ignores the windows)");
    }
  }
  if (auto d = rec.find("depends_on"); d != rec.end()) {
    if (auto problem = depends_on_problem(*d, endpoint ? std::string_view(name) : "")) {
      found.add(name, *problem + " (the daemon ignores it)");
    }
  }
}

// Every loop of the endpoints' dependencies (their own depends_on, else their profile's), once
// each, from its smallest name: the daemon ignores every dependency of a loop. A dependency on
// an endpoint that is not there is a warning: it holds nothing.
void review_dependencies(const std::map<std::string, std::string>& parent_of,
                         const std::set<std::string>& endpoints, Findings& found) {
  std::set<std::vector<std::string>> loops;
  for (const auto& [start, first] : parent_of) {
    std::vector<std::string> chain{start};
    std::string next = first;
    while (true) {
      auto seen = std::find(chain.begin(), chain.end(), next);
      if (seen != chain.end()) {
        std::vector<std::string> loop(seen, chain.end());
        std::rotate(loop.begin(), std::min_element(loop.begin(), loop.end()), loop.end());
        loops.insert(loop);
        break;
      }
      chain.push_back(next);
      auto it = parent_of.find(next);
      if (it == parent_of.end()) break;
      next = it->second;
    }
  }
  for (const auto& loop : loops) {
    std::string text = "depends_on loop:";
    for (const auto& n : loop) text += " " + n + " ->";
    found.add(loop.front(), text + " " + loop.front() + " (the daemon ignores these dependencies)");
  }
  for (const auto& [name, parent] : parent_of) {
    if (!endpoints.contains(parent)) {
      found.warn(name,
                 fmt::format("depends_on names {}, which is not an endpoint record here", parent));
    }
  }
}

// Why the lenient registration skips a profile, beyond the daemon's own words.
std::string profile_detail(const Value& rec) {
  if (!rec.is_object()) return "not a JSON object";
  if (rec.empty()) return "an empty object";
  if (!has_nonempty_text(rec, "_type")) return "no _type text";
  if (!has_nonempty_text(rec, "profile_name")) return "no profile_name text";
  return fmt::format("no handler for _type {}", json_text(rec["_type"]));
}

// The value of a record as the daemon reads it: one that cannot be decoded is a problem, not an
// end.
const Value* readable(const ReviewRecord& rec, const char* consequence, Findings& found) {
  if (!rec.error.empty()) {
    found.add(rec.name, fmt::format("{} ({})", rec.error, consequence));
    return nullptr;
  }
  if (!rec.value) {
    found.add(rec.name, "the value is empty (or the record vanished while being read)");
    return nullptr;
  }
  return &*rec.value;
}

void review_retries(const std::string& name, const Value& rec, Findings& found) {
  const Value* retries = rec.contains("retries") ? &rec["retries"] : nullptr;
  if (!retries) {
    found.add(name, "retries is missing: every check of its endpoints raises an error");
  } else if (!retries->is_number()) {
    found.add(name, "retries must be a number");
  } else if (retries->get<double>() < 0) {
    found.add(name, "retries is below 0: its endpoints are never checked");
  } else if (retries->get<double>() > RETRIES_BOUND) {
    found.add(name, fmt::format("retries {} is above the bound of {}: the daemon makes at most "
                                "{} attempts per check",
                                json_text(*retries), bound_value(RETRIES_BOUND).dump(),
                                bound_value(RETRIES_BOUND + 1).dump()));
  }
}

// Seconds as an operator writes them: 210, 0.5.
std::string seconds_text(Seconds s) { return fmt::format("{:g} s", s.count()); }

// The interval a record asks for, as the schedule reads it: a value that is none is a problem,
// since the daemon sets it aside for the period with a WARNING at every pass.
IntervalKey review_interval(const std::string& name, const Value& rec, const char* consequence,
                            Findings& found) {
  IntervalKey key = read_interval(rec);
  if (key.state == IntervalKey::State::invalid) {
    found.add(name, fmt::format("{}; {}", interval_problem(key), consequence));
  }
  return key;
}

// A check that cannot fit its interval still runs, with fewer attempts than its retries ask for
// when its target hangs: a warning, not a problem.
void review_fit(const std::string& name, Seconds worst, const IntervalKey& interval,
                Findings& found) {
  const Seconds every(static_cast<double>(interval.ms) / 1000);
  if (worst <= every) return;
  found.warn(name, fmt::format("its worst case of {} ((retries + 1) times the time limits of one "
                               "attempt) is longer than its interval of {}: no further attempt "
                               "starts once the next check is due",
                               seconds_text(worst), seconds_text(every)));
}

// What the profile alone asks of its endpoints' timing; its endpoints that add nothing to it are
// not named again.
void review_profile_timing(const CheckRegistry& checks, const std::string& name, const Value& rec,
                           Findings& found) {
  const IntervalKey interval =
      review_interval(name, rec, "its endpoints are checked at the period (tuning/period)", found);
  if (interval.state != IntervalKey::State::valid) return;
  const auto handler = checks.find_handler(rec["_type"].get<std::string>());
  if (!handler) return;
  if (auto worst = worst_case_check(*handler, rec, Value::object())) {
    review_fit(name, *worst, interval, found);
  }
}

void review_profiles(CheckRegistry& checks, const std::vector<ReviewRecord>& records,
                     Findings& found) {
  const std::vector<std::string> known = checks.known_keys();
  std::map<std::string, std::vector<std::string>> by_profile_name;
  for (const auto& record : records) {
    const std::string& name = record.name;
    const Value* rec = readable(record, "the daemon refuses to start on it", found);
    if (!rec) continue;
    if (rec->is_object()) review_keys(name, *rec, known, found);
    review_hold_keys(name, *rec, false, found);
    if (auto skip = checks.add_or_update_check_profile(*rec)) {
      found.add(name, fmt::format("{} ({})", skip->text, profile_detail(*rec)));
      continue;
    }
    by_profile_name[(*rec)["profile_name"].get<std::string>()].push_back(name);
    review_retries(name, *rec, found);
    review_profile_timing(checks, name, *rec, found);
  }
  for (const auto& [pname, names] : by_profile_name) {
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
      found.add(names[i], fmt::format("profile_name {} is used by {} as well; the record read "
                                      "later ({} in the store's present order) replaces the "
                                      "other",
                                      json_text(Value(pname)), names.back(), names.back()));
    }
  }
  // A record's problems come before its warnings.
  std::stable_sort(found.lines.begin(), found.lines.end(), [](const auto& a, const auto& b) {
    return std::tie(a.record, a.warning) < std::tie(b.record, b.warning);
  });
}

// The endpoint's interval (its own, else its profile's) against the worst case of its checks; the
// profile's own figures were reviewed with the profile.
void review_endpoint_timing(const std::string& name, const Value& rec, const Value& profile,
                            const CheckHandler& handler, Findings& found) {
  IntervalKey interval =
      review_interval(name, rec, "it is checked at the period (tuning/period)", found);
  if (interval.state == IntervalKey::State::invalid) return;
  const bool own = interval.state == IntervalKey::State::valid;
  if (!own) interval = read_interval(profile);
  if (interval.state != IntervalKey::State::valid) return;
  const auto worst = worst_case_check(handler, profile, rec);
  if (!worst) return;
  if (!own && worst == worst_case_check(handler, profile, Value::object())) return;
  review_fit(name, *worst, interval, found);
}

// One enabled endpoint record as dispatch meets it: its route, then what its check type's parse
// notes and the limits above their bounds; then its warnings: the keys nothing reads and what
// its check type warns of.
void review_endpoint(const std::string& name, const Value& rec, const CheckRegistry& checks,
                     const std::vector<std::string>& known, Findings& found) {
  auto routed = checks.route(rec);
  if (const auto* skip = std::get_if<CheckSkip>(&routed)) {
    found.add(name, fmt::format("{} ({})", skip->text,
                                skip->reason == SkipReason::bad_request
                                    ? std::string("no check_profile")
                                    : fmt::format("no usable profile named {}",
                                                  json_text(rec["check_profile"]))));
    review_keys(name, rec, known, found);
    return;
  }
  const Value& wanted = rec["check_profile"];
  const auto& [profile, handler] = std::get<CheckRoute>(routed);
  review_hold_keys(name, rec, true, found);
  RecordProblems problems = handler->problems(rec, *profile);
  auto warnings = [&] {
    review_keys(name, rec, known, found);
    for (auto& w : problems.warnings) found.warn(name, std::move(w));
  };
  if (problems.refused) {
    found.add(name, std::move(*problems.refused));
    warnings();
    return;
  }
  for (const auto& a : limits_above_bounds(*profile, rec, handler->limits())) {
    const std::string bound = bound_value(a.limit.bound).dump();
    problems.found.push_back(
        fmt::format("{}{} {} is above the bound of {}: the daemon checks with {}",
                    a.from_endpoint ? "" : "the profile's ", limit_path(a.limit),
                    json_text(a.value), bound, bound));
  }
  // The keys the daemon reads beside the check type, by the daemon's own reading of them.
  const Value request = overlay(*profile, rec);  // the key points into it
  if (const ConfirmKey confirm = read_confirm(request);
      confirm.state == ConfirmKey::State::invalid) {
    problems.found.push_back(confirm_problem(confirm));
  }
  if (auto delay = retry_delay_problem(read_retry_delay(*profile, rec))) {
    problems.found.push_back(std::move(*delay));
  }
  for (auto& f : problems.found)
    found.add(name, fmt::format("{} (profile {})", f, json_text(wanted)));
  review_endpoint_timing(name, rec, *profile, *handler, found);
  warnings();
}

}  // namespace

Review review_records(const std::vector<ReviewRecord>& profiles,
                      const std::vector<ReviewRecord>& endpoints) {
  CheckRegistry checks;
  checks.add_check_handlers(builtin_check_types());
  Review out;
  out.profiles = profiles.size();
  out.endpoints = endpoints.size();
  review_profiles(checks, profiles, out.found);

  std::vector<const ReviewRecord*> sorted;
  for (const auto& e : endpoints) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->name < b->name; });
  const std::vector<std::string> known = checks.known_keys();
  std::map<std::string, std::string> parent_of;
  std::set<std::string> names;
  for (const auto* record : sorted) names.insert(record->name);
  for (const auto* record : sorted) {
    const Value* rec = readable(*record, "the endpoint is never checked", out.found);
    if (!rec) continue;
    if (!rec->is_object()) {
      out.found.add(record->name, "not a JSON object");
      continue;
    }
    if (!endpoint_enabled(*rec)) {
      ++out.disabled;
      continue;
    }
    review_endpoint(record->name, *rec, checks, known, out.found);
    // What the daemon would follow: the record's own depends_on, else its profile's.
    const Value* dep = rec->contains("depends_on") ? &(*rec)["depends_on"] : nullptr;
    std::shared_ptr<const Value> profile;
    if (!dep && rec->contains("check_profile") && (*rec)["check_profile"].is_string()) {
      profile = checks.find_profile((*rec)["check_profile"].get<std::string>());
      if (profile && profile->contains("depends_on")) dep = &(*profile)["depends_on"];
    }
    if (dep && !depends_on_problem(*dep)) {
      const std::string parent = dependency_name(dep->get<std::string>());
      if (parent != record->name) parent_of[record->name] = parent;
    }
  }
  review_dependencies(parent_of, names, out.found);
  return out;
}

std::string review_summary(const Review& review) {
  auto count = [](std::size_t n, const char* one, const char* many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
  };
  std::string counts = fmt::format("{}, {}", count(review.profiles, "profile", "profiles"),
                                   count(review.endpoints, "endpoint", "endpoints"));
  if (review.disabled > 0) counts += fmt::format(" ({} disabled, not checked)", review.disabled);
  const auto& found = review.found;
  const std::string warned =
      found.warnings > 0 ? ", " + count(found.warnings, "warning", "warnings") : std::string();
  if (found.problems == 0) return counts + ": no problems" + warned;
  return counts + ": " + count(found.problems, "problem", "problems") + warned;
}

}  // namespace zelkor::ctl
