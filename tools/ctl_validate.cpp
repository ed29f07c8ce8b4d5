// zelkorctl validate: reads every profile and endpoint record of the check store and lists what
// the daemon would meet: records it cannot decode or use, profiles it skips (with its own warning
// texts), profile names used twice, endpoints it cannot dispatch, the keys, patterns and URLs
// that make the handler raise or fail every time (as the handler itself judges them), and limits
// above the bounds the daemon holds them to. Nothing is probed.

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <vector>

#include "checks/check_http.h"
#include "checks/check_registry.h"
#include "checks/check_tcp.h"
#include "checks/records.h"
#include "common/errors.h"
#include "common/logging.h"
#include "settings/settings.h"
#include "store/serializer.h"
#include "store/store_redis.h"
#include "zelkorctl.h"

namespace zelkor::ctl {
namespace {

// Runs the check store's records through a CheckRegistry with the HTTP and TCP handlers and
// gathers what they object to as Problem entries. Profiles come first, because routing an endpoint
// looks for its profile among those already registered. An endpoint that routes is then judged by
// its handler and against the handler's limits. Problems with a record are collected and the run
// goes on, whereas a RedisError ends it with a Failure before anything is printed. The exit status
// is 1 as soon as there is one problem.
struct Problem {
  std::string record;
  std::string text;
};

// Why the lenient registration skips a profile, beyond the daemon's own words.
std::string profile_detail(const Value& rec) {
  // The order matters: the key tests need an object, and the last line is reached by elimination,
  // once _type and profile_name are known to be non-empty text. Reading _type there is therefore
  // sure to find it.
  if (!rec.is_object()) return "not a JSON object";
  if (rec.empty()) return "an empty object";
  if (!has_nonempty_text(rec, "_type")) return "no _type text";
  if (!has_nonempty_text(rec, "profile_name")) return "no profile_name text";
  return fmt::format("no handler for _type {}", json_text(rec["_type"]));
}

}  // namespace

int run_validate(const ValidateOptions& opts) {
  const DaemonSettings settings = load_settings(opts.config);
  const auto& cs = settings.check_store;
  RedisStore store(
      {.host = cs.host, .port = cs.port, .prefix = cs.prefix, .serializer = json_serializer()});

  // Handlers go in before any profile: a profile whose _type has no handler is skipped at
  // registration, so a late handler would make good profiles show up as problems.
  CheckRegistry checks;
  checks.add_check_handler(std::make_shared<HttpCheck>());
  checks.add_check_handler(std::make_shared<TcpCheck>());

  std::vector<Problem> problems;
  auto add = [&](const std::string& record, std::string text) {
    problems.push_back({record, std::move(text)});
  };
  // Each record read as the daemon reads it: a decoding failure is a problem, not an end.
  auto read = [&](const std::string& name, const char* consequence) -> std::optional<Value> {
    // An empty result means the problem has already been recorded, so callers just move on to the
    // next record. A RedisError is passed on instead, to the try block around the calling loop,
    // because it concerns the store and not this record.
    try {
      auto rec = store.get(name);
      if (!rec) add(name, "the value is empty (or the record vanished while being read)");
      return rec;
    } catch (const RedisError&) {
      throw;
    } catch (const std::exception& e) {
      add(name, fmt::format("{} ({})", e.what(), consequence));
      return std::nullopt;
    }
  };

  std::vector<std::string> profile_names, endpoint_names;
  try {
    profile_names = store.keys("profile");
    endpoint_names = store.keys("endpoint");
  } catch (const RedisError& e) {
    throw Failure(fmt::format("cannot list the check store: {}", e.what()));
  }

  // Profiles in the store's order, as the daemon registers them, so that the profile that wins a
  // shared name is the daemon's too.
  std::map<std::string, std::vector<std::string>> by_profile_name;
  try {
    for (const auto& name : profile_names) {
      auto rec = read(name, "the daemon refuses to start on it");
      if (!rec) continue;
      // A value here means the profile was not registered. It then gets no retries test and stays
      // out of by_profile_name, so a skipped profile is not reported as replacing another.
      if (auto skip = checks.add_or_update_check_profile(*rec)) {
        add(name, fmt::format("{} ({})", skip->text, profile_detail(*rec)));
        continue;
      }

      by_profile_name[(*rec)["profile_name"].get<std::string>()].push_back(name);
      // Each test clears the way for the next: get<double>() would throw on text or null, so the
      // type is settled first. A value of 0 passes. The message adds 1 to the bound because
      // retries come on top of the first attempt: a bound of 5, say, would allow 6 attempts.
      const Value* retries = rec->contains("retries") ? &(*rec)["retries"] : nullptr;
      if (!retries) {
        add(name, "retries is missing: every check of its endpoints raises an error");
      } else if (!retries->is_number()) {
        add(name, "retries must be a number");
      } else if (retries->get<double>() < 0) {
        add(name, "retries is below 0: its endpoints are never checked");
      } else if (retries->get<double>() > RETRIES_BOUND) {
        add(name, fmt::format("retries {} is above the bound of {}: the daemon makes at most {} "
                              "attempts per check",
                              json_text(*retries), bound_value(RETRIES_BOUND).dump(),
                              bound_value(RETRIES_BOUND + 1).dump()));
      }
    }
  } catch (const RedisError& e) {
    throw Failure(fmt::format("cannot read the check store: {}", e.what()));
  }
  for (const auto& [pname, records] : by_profile_name) {
    // Every record but the last is reported, since the last one registered wins. If a, b and c
    // share a name, a and b each get a line naming c; a single record gives none, as 0 + 1 < 1 is
    // false.
    for (std::size_t i = 0; i + 1 < records.size(); ++i) {
      add(records[i], fmt::format("profile_name {} is used by {} as well; the record read later "
                                  "({} in the store's present order) replaces the other",
                                  json_text(Value(pname)), records.back(), records.back()));
    }
  }
  // Brings a record's retries problem and its shared-name problem together, in the order they were
  // found, which a plain sort would not promise. It runs before endpoints add theirs, so profile
  // lines stay ahead of endpoint lines.
  std::stable_sort(problems.begin(), problems.end(),
                   [](const Problem& a, const Problem& b) { return a.record < b.record; });

  // Endpoints can be sorted before they are read, unlike profiles, because their order decides
  // nothing but the order of the output.
  std::sort(endpoint_names.begin(), endpoint_names.end());
  std::size_t disabled = 0;
  try {
    for (const auto& name : endpoint_names) {
      auto rec = read(name, "the endpoint is never checked");
      if (!rec) continue;
      if (!rec->is_object()) {
        add(name, "not a JSON object");
        continue;
      }
      // Tested before routing, so a disabled endpoint with a missing profile is no problem. It
      // still counts in the total: three endpoints with one disabled print as "3 endpoints (1
      // disabled, not checked)".
      if (!endpoint_enabled(*rec)) {
        ++disabled;
        continue;
      }
      auto routed = checks.route(*rec);
      if (const auto* skip = std::get_if<CheckSkip>(&routed)) {
        add(name, fmt::format("{} ({})", skip->text,
                              skip->reason == SkipReason::bad_request
                                  ? std::string("no check_profile")
                                  : fmt::format("no usable profile named {}",
                                                json_text((*rec)["check_profile"]))));
        continue;
      }
      const Value& wanted = (*rec)["check_profile"];
      const auto& [profile, handler] = std::get<CheckRoute>(routed);
      RecordProblems found = handler->problems(*rec, *profile);
      // A refusal stands alone: the other findings and the limits are not reported for that
      // endpoint.
      if (found.refused) {
        add(name, std::move(*found.refused));
        continue;
      }
      // Added to the handler's findings so that the loop below gives them the same profile suffix.
      // The prefix tells the operator which record to edit, the endpoint or its profile.
      for (const auto& a : limits_above_bounds(*profile, *rec, handler->limits())) {
        const std::string bound = bound_value(a.limit.bound).dump();
        found.found.push_back(
            fmt::format("{}{} {} is above the bound of {}: the daemon checks with {}",
                        a.from_endpoint ? "" : "the profile's ", limit_path(a.limit),
                        json_text(a.value), bound, bound));
      }
      for (auto& f : found.found) add(name, fmt::format("{} (profile {})", f, json_text(wanted)));
    }
  } catch (const RedisError& e) {
    throw Failure(fmt::format("cannot read the check store: {}", e.what()));
  }

  // Escaping happens here, once for all problems, so add() takes raw names and texts.
  for (const auto& p : problems) {
    std::cout << escape_text(p.record) << ": " << escape_text(p.text) << '\n';
  }
  auto count = [](std::size_t n, const char* one, const char* many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
  };
  std::string counts = fmt::format("{}, {}", count(profile_names.size(), "profile", "profiles"),
                                   count(endpoint_names.size(), "endpoint", "endpoints"));
  if (disabled > 0) counts += fmt::format(" ({} disabled, not checked)", disabled);
  if (problems.empty()) {
    std::cout << counts << ": no problems" << std::endl;
    return 0;
  }
  std::cout << counts << ": " << count(problems.size(), "problem", "problems") << std::endl;
  return 1;
}

}  // namespace zelkor::ctl
