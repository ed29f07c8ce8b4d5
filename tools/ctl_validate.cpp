// zelkorctl validate: reads every profile and endpoint record of the check store and lists what
// the daemon would meet: records it cannot decode or use, profiles it skips (with its own warning
// texts), profile names used twice, endpoints it cannot dispatch, the keys, patterns and URLs
// that make the handler raise or fail every time (as the handler itself judges them), and limits
// above the bounds the daemon holds them to. Beside the problems it lists warnings, which leave
// the exit status alone: keys that no check type and no dispatcher reads (with the known key
// nearest to each) and what the handler warns of. Nothing is probed.

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <tuple>
#include <vector>

#include "checks/check_registry.h"
#include "checks/check_types.h"
#include "checks/closest_key.h"
#include "checks/records.h"
#include "checks/request_limits.h"
#include "common/errors.h"
#include "common/logging.h"
#include "settings/settings.h"
#include "store/serializer.h"
#include "store/store_redis.h"
#include "zelkorctl.h"

namespace zelkor::ctl {
namespace {

// What validate found, one line per problem or warning, naming the record.
struct Findings {
  struct Line {
    std::string record;
    std::string text;
    bool warning = false;
  };
  std::vector<Line> lines;
  std::size_t problems = 0;
  std::size_t warnings = 0;

  void add(const std::string& record, std::string text) {
    lines.push_back({record, std::move(text), false});
    ++problems;
  }
  void warn(const std::string& record, std::string text) {
    lines.push_back({record, std::move(text), true});
    ++warnings;
  }
};

// Every key of the record that nothing reads: a slip of the keyboard leaves a setting at its
// default without a word, so each is named, with the known key nearest to it.
void review_keys(const std::string& name, const Value& rec, const std::vector<std::string>& known,
                 Findings& found) {
  for (auto it = rec.begin(); it != rec.end(); ++it) {
    const std::string& key = it.key();
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    std::string text = fmt::format("unknown key '{}'", key);
    if (auto near = closest_key(key, known)) text += fmt::format(", did you mean '{}'?", *near);
    found.warn(name, std::move(text));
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

// A record read as the daemon reads it: a decoding failure is a problem, not an end.
std::optional<Value> read_record(RedisStore& store, const std::string& name,
                                 const char* consequence, Findings& found) {
  try {
    auto rec = store.get(name);
    if (!rec) found.add(name, "the value is empty (or the record vanished while being read)");
    return rec;
  } catch (const RedisError&) {
    throw;
  } catch (const std::exception& e) {
    found.add(name, fmt::format("{} ({})", e.what(), consequence));
    return std::nullopt;
  }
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

// Profiles in the store's order, as the daemon registers them, so that the profile that wins a
// shared name is the daemon's too. Their problems come sorted by record name.
void review_profiles(RedisStore& store, CheckRegistry& checks,
                     const std::vector<std::string>& names, Findings& found) {
  const std::vector<std::string> known = checks.known_keys();
  std::map<std::string, std::vector<std::string>> by_profile_name;
  for (const auto& name : names) {
    auto rec = read_record(store, name, "the daemon refuses to start on it", found);
    if (!rec) continue;
    if (rec->is_object()) review_keys(name, *rec, known, found);
    if (auto skip = checks.add_or_update_check_profile(*rec)) {
      found.add(name, fmt::format("{} ({})", skip->text, profile_detail(*rec)));
      continue;
    }
    by_profile_name[(*rec)["profile_name"].get<std::string>()].push_back(name);
    review_retries(name, *rec, found);
  }
  for (const auto& [pname, records] : by_profile_name) {
    for (std::size_t i = 0; i + 1 < records.size(); ++i) {
      found.add(records[i], fmt::format("profile_name {} is used by {} as well; the record read "
                                        "later ({} in the store's present order) replaces the "
                                        "other",
                                        json_text(Value(pname)), records.back(), records.back()));
    }
  }
  // A record's problems come before its warnings.
  std::stable_sort(found.lines.begin(), found.lines.end(), [](const auto& a, const auto& b) {
    return std::tie(a.record, a.warning) < std::tie(b.record, b.warning);
  });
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
  for (auto& f : problems.found)
    found.add(name, fmt::format("{} (profile {})", f, json_text(wanted)));
  warnings();
}

// Every endpoint record by name; the number of disabled ones, which are not reviewed.
std::size_t review_endpoints(RedisStore& store, const CheckRegistry& checks,
                             std::vector<std::string> names, Findings& found) {
  std::sort(names.begin(), names.end());
  const std::vector<std::string> known = checks.known_keys();
  std::size_t disabled = 0;
  for (const auto& name : names) {
    auto rec = read_record(store, name, "the endpoint is never checked", found);
    if (!rec) continue;
    if (!rec->is_object()) {
      found.add(name, "not a JSON object");
      continue;
    }
    if (!endpoint_enabled(*rec)) {
      ++disabled;
      continue;
    }
    review_endpoint(name, *rec, checks, known, found);
  }
  return disabled;
}

int report(const Findings& found, std::size_t profiles, std::size_t endpoints,
           std::size_t disabled) {
  for (const auto& l : found.lines) {
    std::cout << escape_text(l.record) << ": " << escape_text(l.text) << '\n';
  }
  auto count = [](std::size_t n, const char* one, const char* many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
  };
  std::string counts = fmt::format("{}, {}", count(profiles, "profile", "profiles"),
                                   count(endpoints, "endpoint", "endpoints"));
  if (disabled > 0) counts += fmt::format(" ({} disabled, not checked)", disabled);
  const std::string warned =
      found.warnings > 0 ? ", " + count(found.warnings, "warning", "warnings") : std::string();
  if (found.problems == 0) {
    std::cout << counts << ": no problems" << warned << std::endl;
    return 0;
  }
  std::cout << counts << ": " << count(found.problems, "problem", "problems") << warned
            << std::endl;
  return 1;
}

}  // namespace

int run_validate(const ValidateOptions& opts) {
  const DaemonSettings settings = load_settings(opts.config);
  const auto& cs = settings.check_store;
  RedisStore store(
      {.host = cs.host, .port = cs.port, .prefix = cs.prefix, .serializer = json_serializer()});
  CheckRegistry checks;
  checks.add_check_handlers(builtin_check_types());

  std::vector<std::string> profile_names, endpoint_names;
  try {
    profile_names = store.keys("profile");
    endpoint_names = store.keys("endpoint");
  } catch (const RedisError& e) {
    throw Failure(fmt::format("cannot list the check store: {}", e.what()));
  }
  Findings found;
  std::size_t disabled = 0;
  try {
    review_profiles(store, checks, profile_names, found);
    disabled = review_endpoints(store, checks, endpoint_names, found);
  } catch (const RedisError& e) {
    throw Failure(fmt::format("cannot read the check store: {}", e.what()));
  }
  return report(found, profile_names.size(), endpoint_names.size(), disabled);
}

}  // namespace zelkor::ctl
