// zelkorctl validate: reads every profile and endpoint record of the check store and lists what
// the daemon would meet: records it cannot decode or use, profiles it skips (with its own warning
// texts), profile names used twice, endpoints it cannot dispatch, and keys, patterns and URLs
// that make the handler raise or fail every time, and limits above the bounds the daemon holds
// them to. Nothing is probed.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iostream>
#include <map>
#include <vector>

#include "checks/check_http.h"
#include "checks/check_registry.h"
#include "checks/check_tcp.h"
#include "checks/parsed_uri.h"
#include "checks/records.h"
#include "checks/regex.h"
#include "checks/url.h"
#include "common/errors.h"
#include "common/logging.h"
#include "settings/settings.h"
#include "store/serializer.h"
#include "store/store_redis.h"
#include "zelkorctl.h"

namespace zelkor::ctl {
namespace {

struct Problem {
  std::string record;
  std::string text;
};

// The problems of one check request (the overlay of a profile and an endpoint record).
class RequestCheck {
 public:
  RequestCheck(const Value& req, std::vector<std::string>& out) : req_(req), out_(out) {}

  // The value at the path, or null after reporting why there is none.
  const Value* at(std::initializer_list<const char*> path) {
    const Value* v = &req_;
    std::string where;
    for (const char* key : path) {
      if (!where.empty() && !v->is_object()) {
        report(fmt::format("{} must be an object", where));
        return nullptr;
      }
      where += where.empty() ? key : fmt::format("/{}", key);
      auto it = v->find(key);
      if (it == v->end()) {
        report(fmt::format("{} is missing", where));
        return nullptr;
      }
      v = &*it;
    }
    return v;
  }

  // An optional key: null without a report when the key (or an object above it) is absent.
  const Value* optional(std::initializer_list<const char*> path) {
    const Value* v = &req_;
    for (const char* key : path) {
      if (!v->is_object()) return nullptr;
      auto it = v->find(key);
      if (it == v->end()) return nullptr;
      v = &*it;
    }
    return v;
  }

  void present(std::initializer_list<const char*> path) { (void)at(path); }

  void text(std::initializer_list<const char*> path) {
    if (const Value* v = at(path); v && !v->is_string())
      report(fmt::format("{} must be text", join(path)));
  }

  // A number, and `ok` must hold for it; `want` says what is wanted.
  void number(std::initializer_list<const char*> path, bool (*ok)(double), const char* want) {
    const Value* v = at(path);
    if (v) number_value(*v, join(path), ok, want);
  }

  void number_value(const Value& v, const std::string& where, bool (*ok)(double),
                    const char* want) {
    if (!v.is_number() || !ok(v.get<double>())) report(fmt::format("{} must be {}", where, want));
  }

  // An array of patterns that compile in the given mode.
  void patterns(const Value& v, const std::string& where, Regex::Mode mode) {
    if (!v.is_array()) {
      report(fmt::format("{} must be an array of patterns", where));
      return;
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!v[i].is_string()) {
        report(fmt::format("{}[{}] must be text", where, i));
        continue;
      }
      try {
        (void)Regex::compile(v[i].get_ref<const std::string&>(), mode);
      } catch (const RegexError& e) {
        report(fmt::format("{}[{}] {} does not compile: {}", where, i, json_text(v[i]), e.what()));
      }
    }
  }

  void report(std::string text) { out_.push_back(std::move(text)); }

  static std::string join(std::initializer_list<const char*> path) {
    std::string s;
    for (const char* k : path) s += s.empty() ? k : fmt::format("/{}", k);
    return s;
  }

 private:
  const Value& req_;
  std::vector<std::string>& out_;
};

bool positive(double d) { return d > 0; }
bool non_negative(double d) { return d >= 0; }
bool any_number(double) { return true; }
bool at_least_one(double d) { return d >= 1; }

void check_http_url(const std::string& url, RequestCheck& c) {
  const std::string requested = browser_url(url);
  const auto scheme = http::url_scheme(requested);
  const auto host = http::url_host(requested);
  const std::string shown = json_text(Value(redact_url(url)));
  if (!scheme || !host) {
    c.report(fmt::format("endpoint {} cannot be parsed as a URL", shown));
  } else if (*scheme != "http" && *scheme != "https") {
    c.report(fmt::format("endpoint {} is not an absolute http or https URL", shown));
  } else if (host->empty()) {
    c.report(fmt::format("endpoint {} names no host", shown));
  }
}

// The TCP check's reading of a URL: the host and port of its authority part.
void check_tcp_url(const std::string& text, RequestCheck& c) {
  const std::string shown = json_text(Value(redact_url(text)));
  const std::string url = browser_url(text);
  ParsedUri uri;
  const bool parsed = uri.parse(url);
  const std::string host(parsed ? uri_part(uri->hostText) : "");
  const std::string port(parsed ? uri_part(uri->portText) : "");
  const bool not_v4 =
      parsed && (uri->hostData.ip6 != nullptr || uri->hostData.ipFuture.first != nullptr);

  if (!parsed && url.find("//") != std::string::npos) {
    c.report(fmt::format("endpoint {} cannot be parsed as a URL", shown));
  } else if (host.empty()) {
    c.report(fmt::format("endpoint {} names no host (write it as tcp://HOST:PORT)", shown));
  } else if (not_v4) {
    c.report(fmt::format("endpoint {} is not reachable over IPv4", shown));
  } else if (port.empty()) {
    c.report(fmt::format("endpoint {} names no port", shown));
  } else {
    unsigned long value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      c.report(fmt::format("endpoint {} has a port that is not a number from 0 to 65535", shown));
    }
  }
}

void check_http_request(RequestCheck& c) {
  if (const Value* e = c.at({"endpoint"}); e && e->is_string())
    check_http_url(e->get<std::string>(), c);
  c.number({"timeouts", "response"}, positive, "a positive number of seconds");
  if (const Value* s = c.at({"return_codes", "successful"}); s && !s->is_array()) {
    c.report("return_codes/successful must be an array of status codes");
  }
  c.number({"redirect_handling", "max_redirects"}, at_least_one,
           "a number of at least 1 (it bounds the requests of one check)");
  c.present({"redirect_handling", "follow"});
  c.present({"redirect_handling", "leave_fqdn"});
  c.present({"redirect_handling", "leave_domain"});
  if (const Value* p = c.at({"content_checks", "positive"})) {
    c.patterns(*p, "content_checks/positive", Regex::Mode::text);
  }
  if (const Value* n = c.at({"content_checks", "negative"})) {
    c.patterns(*n, "content_checks/negative", Regex::Mode::text);
  }
  c.number({"alert_thresholds", "response_time", "warning"}, any_number, "a number of seconds");
  c.number({"alert_thresholds", "response_time", "critical"}, any_number, "a number of seconds");
  if (c.optional({"alert_thresholds", "certificate_expiry"})) {
    c.number({"alert_thresholds", "certificate_expiry", "warning"}, any_number, "a number of days");
    c.number({"alert_thresholds", "certificate_expiry", "critical"}, any_number,
             "a number of days");
  }
  c.text({"alert_hostname"});
}

void check_tcp_request(RequestCheck& c) {
  if (const Value* e = c.at({"endpoint"}); e && e->is_string())
    check_tcp_url(e->get<std::string>(), c);
  c.number({"timeouts", "connect"}, non_negative, "a non-negative number of seconds");
  if (const Value* b = c.optional({"timeouts", "banner"})) {
    c.number_value(*b, "timeouts/banner", non_negative, "a non-negative number of seconds");
  }
  c.number({"alert_thresholds", "connect_time", "warning"}, any_number, "a number of seconds");
  c.number({"alert_thresholds", "connect_time", "critical"}, any_number, "a number of seconds");
  if (const Value* bc = c.optional({"banner_checks"})) {
    if (!bc->is_object()) {
      c.report("banner_checks must be an object");
    } else {
      if (const Value* p = c.optional({"banner_checks", "positive"})) {
        c.patterns(*p, "banner_checks/positive", Regex::Mode::bytes);
      }
      if (const Value* n = c.optional({"banner_checks", "negative"})) {
        c.patterns(*n, "banner_checks/negative", Regex::Mode::bytes);
      }
    }
  }
  c.text({"alert_hostname"});
}

// Why the lenient registration skips a profile, beyond the daemon's own words.
std::string profile_detail(const Value& rec) {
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

  CheckRegistry checks;
  checks.add_check_handler(std::make_shared<HttpCheck>());
  checks.add_check_handler(std::make_shared<TcpCheck>());

  std::vector<Problem> problems;
  auto add = [&](const std::string& record, std::string text) {
    problems.push_back({record, std::move(text)});
  };
  // Each record read as the daemon reads it: a decoding failure is a problem, not an end.
  auto read = [&](const std::string& name, const char* consequence) -> std::optional<Value> {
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
      if (auto skip = checks.add_or_update_check_profile(*rec)) {
        add(name, fmt::format("{} ({})", skip->text, profile_detail(*rec)));
        continue;
      }

      by_profile_name[(*rec)["profile_name"].get<std::string>()].push_back(name);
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
    for (std::size_t i = 0; i + 1 < records.size(); ++i) {
      add(records[i], fmt::format("profile_name {} is used by {} as well; the record read later "
                                  "({} in the store's present order) replaces the other",
                                  json_text(Value(pname)), records.back(), records.back()));
    }
  }
  std::stable_sort(problems.begin(), problems.end(),
                   [](const Problem& a, const Problem& b) { return a.record < b.record; });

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
      const auto& profile = std::get<CheckRoute>(routed).profile;
      const std::string type = (*profile)["_type"].get<std::string>();
      if (!has_nonempty_text(*rec, "endpoint")) {
        add(name, fmt::format("endpoint is missing or not text: the check raises \"A valid {} "
                              "check structure is required.\"",
                              type == TcpCheck::TYPE ? "TCP" : "HTTP"));
        continue;
      }
      std::vector<std::string> found;
      const Value req = overlay(*profile, *rec);
      RequestCheck check(req, found);
      if (type == TcpCheck::TYPE) {
        check_tcp_request(check);
      } else {
        check_http_request(check);
      }
      for (const auto& a :
           limits_above_bounds(*profile, *rec, checks.handler_map.at(type)->limits())) {
        const std::string bound = bound_value(a.limit.bound).dump();
        found.push_back(fmt::format("{}{} {} is above the bound of {}: the daemon checks with {}",
                                    a.from_endpoint ? "" : "the profile's ", limit_path(a.limit),
                                    json_text(a.value), bound, bound));
      }
      // A missing object is met once per key under it; it is one problem.
      std::vector<std::string> seen;
      for (auto& f : found) {
        if (std::find(seen.begin(), seen.end(), f) != seen.end()) continue;
        seen.push_back(f);
        add(name, fmt::format("{} (profile {})", f, json_text(wanted)));
      }
    }
  } catch (const RedisError& e) {
    throw Failure(fmt::format("cannot read the check store: {}", e.what()));
  }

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
