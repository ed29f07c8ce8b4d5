#include "checks/check_http.h"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>

#include "checks/http_client.h"
#include "checks/http_errors.h"
#include "checks/http_json.h"
#include "checks/http_redirect.h"
#include "checks/http_text.h"
#include "checks/http_verdict.h"
#include "checks/pattern_cache.h"
#include "checks/records.h"
#include "checks/verdict.h"
#include "common/errors.h"

namespace zelkor {

namespace {

// Shared by perform_single_check and problems(), so that the review reports the text the check
// raises with.
const char* const STRUCTURE_REQUIRED = "A valid HTTP check structure is required.";
const char* const CONTENT_MISSING = "page_content_perform_tests(): Required argument missing";

// A pattern that does not compile is the profile's fault (InvalidPatternError); a search that
// could not finish is a RegexError. Both name PCRE2's message alone.
const PatternRules PATTERNS = {
    .not_array =
        [](std::string_view side) {
          return fmt::format("content_checks/{} is not an array", side);
        },
    .not_text = "A content pattern is not text",
    .failed = [](const RegexError& e, bool searched, std::string_view, std::size_t) -> void {
      // The type thrown decides the rc: _url_load_times turns InvalidPatternError into
      // Invalid_pattern and RegexError into Pattern_search_failed.
      if (searched) throw RegexError(e.what());
      throw InvalidPatternError(e.what());
    },
};

// A variable that is set but empty counts as unset.
std::optional<std::string> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace

HttpCheck::HttpCheck(HttpCheckOptions options)
    : clock_(options.clock ? std::move(options.clock) : system_clock()),
      phase_timings_(options.phase_timings) {
  if (!options.ca_file.empty()) {
    cainfo_ = options.ca_file;
    capath_ = std::string();  // that bundle alone
  } else {
    // libcurl's built-in paths ignore OpenSSL's variables; honour them as OpenSSL would.
    cainfo_ = env_path("SSL_CERT_FILE");
    capath_ = env_path("SSL_CERT_DIR");
  }
}

std::span<const char* const> HttpCheck::probe_url_keys() const {
  static constexpr const char* KEYS[] = {"url"};
  return KEYS;
}

std::span<const RequestLimit> HttpCheck::limits() const {
  static constexpr RequestLimit LIMITS[] = {
      {"timeouts", "response", TIME_LIMIT_BOUND},
      {"redirect_handling", "max_redirects", http::MAX_REDIRECTS_BOUND},
  };
  return LIMITS;
}

CheckOutcome HttpCheck::perform_single_check(const Value& request, const Value& profile,
                                             const StopToken& stop) const {
  if (refusal(request, profile, TYPE, http::truthy) != Refusal::none) {
    throw InvalidArgument(STRUCTURE_REQUIRED);
  }
  Value record = overlay(profile, request);
  RequestReader reader(record);
  const http::Request req = http::parse_request(reader, &profile);
  auto probed = _url_load_times(req, stop);
  if (std::holds_alternative<CutShort>(probed)) return CutShort{};
  auto probe = std::make_unique<http::HttpProbe>(std::move(std::get<http::HttpProbe>(probed)));
  http::HttpVerdict verdict = http::http_verdict(req, *probe);
  // Once, for every reader of the result: no output carries a secret header's value. `req`
  // views into the values replaced, so nothing reads it from here on.
  http::redact_secret_headers(record, req);
  CheckResult result =
      make_check_result(verdict.rc, std::move(verdict.text), std::move(record), std::move(probe));
  if (verdict.unexpected_code) result.elapsed_time = 0.0;
  return result;
}

std::variant<http::HttpProbe, CutShort> HttpCheck::_url_load_times(const http::Request& req,
                                                                   const StopToken& stop) const {
  ChainFacts facts{.want_certificate = req.wants_certificate_expiry, .want_phases = phase_timings_};
  http::HttpProbe probe;
  probe.json_asked = req.json.present;
  probe.start = epoch_seconds(clock_->wall());
  HttpOutcome outcome = _request_safe_follow(req, &facts, stop);
  if (std::holds_alternative<CutShort>(outcome)) return CutShort{};
  probe.end = epoch_seconds(clock_->wall());
  if (const auto* internal = std::get_if<InternalResult>(&outcome)) {
    probe.internal_code = internal->getcode();
  } else {
    probe.status = std::get<HttpResponse>(outcome).status;
  }
  probe.elapsed = probe.end - probe.start;
  if (facts.certificate_not_after) {
    probe.certificate_expiry_days = (*facts.certificate_not_after - probe.end) / 86400.0;
  }
  if (facts.want_phases) probe.phases = facts.phases.value_or(PhaseTimes{});

  const auto* response = std::get_if<HttpResponse>(&outcome);
  if (response == nullptr) return probe;

  // The body's text is taken only when content checks may run: converting a large body costs
  // more memory than fetching it. Nothing: the text is longer than the body cap.
  std::string storage;
  std::optional<std::string_view> text;
  bool taken = false;
  auto take_text = [&] {
    if (taken) return;
    const std::string* content_type = find_header(response->headers, "Content-Type");
    text = http::body_text(response->body, content_type ? *content_type : std::string_view(),
                           http::MAX_BODY_BYTES, storage);
    taken = true;
  };
  auto too_large = [&] {
    probe.internal_code = http::failure_code(
        http::CODE_BODY_TOO_LARGE,
        fmt::format("the decoded text is longer than {} bytes", http::MAX_BODY_BYTES));
  };
  // The searches, and the reading of the body for the JSON conditions, share what is left of the
  // final request's time limit.
  std::optional<SearchBudget> searches;
  auto budget = [&]() -> SearchBudget& {
    if (!searches) {
      const auto limit_ms = req.time_limit_ms.value_or(0);
      searches.emplace(response->sent_at + std::chrono::milliseconds(limit_ms), *clock_);
    }
    return *searches;
  };

  const http::ContentChecks& checks = req.content;
  (void)checks.lists.get();
  bool run = http::truthy(*checks.positive.get());
  if (!run && !response->body.empty()) {
    // Negative patterns alone run over a text that is not empty, and only then is their key
    // required; a body that is not empty can still convert to no text at all.
    auto negative = [&] {
      if (checks.negative == nullptr) RequestFault::missing_key("negative").raise();
      return http::truthy(*checks.negative);
    };
    if (checks.negative == nullptr || http::truthy(*checks.negative)) {
      take_text();
      run = (!text || !text->empty()) && negative();
    }
  }
  if (run) {
    take_text();
    if (!text) {
      too_large();
      return probe;
    }
    try {
      probe.content = _page_content_perform_tests(req, *text, budget());
    } catch (const InvalidPatternError& e) {
      probe.internal_code = http::failure_code("Invalid_pattern", e.what());
    } catch (const RegexError& e) {
      probe.internal_code = http::failure_code("Pattern_search_failed", e.what());
    } catch (const InvalidArgument& e) {
      probe.internal_code = http::failure_code("Invalid_argument", e.what());
    } catch (const std::exception& e) {
      probe.internal_code = http::failure_code("Content_check_failed", e.what());
    }
    if (!probe.has_status()) return probe;
  }

  // The JSON conditions come after the patterns, over the same text.
  if (req.json.conditions.empty()) return probe;
  take_text();
  if (!text) {
    too_large();
    return probe;
  }
  try {
    http::JsonOutcome json = http::run_json_checks(req.json, *text, budget());
    probe.json_held = std::move(json.held);
    probe.json_failure = std::move(json.failure);
  } catch (const std::exception& e) {
    // The budget ran out, or a pattern's search hit the engine's limits.
    probe.internal_code = http::failure_code("JSON_check_failed", e.what());
  }
  return probe;
}

RecordProblems HttpCheck::problems(const Value& request, const Value& profile) const {
  RecordProblems out;
  if (const Refusal r = refusal(request, profile, TYPE, http::truthy); r != Refusal::none) {
    out.refused = refusal_text(r, TYPE, STRUCTURE_REQUIRED);
    return out;
  }
  const Value record = overlay(profile, request);
  RequestReader reader(record);
  const http::Request req = http::parse_request(reader, &profile);
  if (req.ca_file) {
    if (auto why = http::ca_file_problem(*req.ca_file)) reader.note(std::move(*why));
  }
  out.found = reader.take();
  out.warnings = req.warnings;
  return out;
}

HttpOutcome HttpCheck::_request_safe_follow(const http::Request& req, ChainFacts* facts,
                                            const StopToken& stop) const {
  req.check_before_requests();
  if (req.ca_file) {
    if (auto why = http::ca_file_problem(*req.ca_file)) throw InvalidArgument(*why);
  }
  const double max_redirects = req.max_redirects;
  // What is requested; the record's own text stays what every report carries.
  std::string url = req.url;
  std::optional<http::RequestTarget> first = req.first;
  const std::string& base_host = req.first.host;
  // The profile's headers, the secret ones only to the endpoint's own origin.
  const std::optional<std::string> origin =
      req.headers.empty() ? std::nullopt : http::url_origin(req.url);
  http::Method method = req.method;
  bool with_body = req.body != nullptr && method != http::Method::head;
  bool body_dropped = false;

  // A CA file of the request's own is trusted alone, as the check's option is.
  http::ClientState client(req.ca_file ? req.ca_file : cainfo_,
                           req.ca_file ? std::optional<std::string>(std::string()) : capath_,
                           req.verify);
  for (long long count = 0; static_cast<double>(count) < max_redirects; ++count) {
    // A stop must not wait for the rest of a long chain: the attempt ends before the next request.
    if (count > 0 && stop.stop_requested()) return CutShort{};
    if (!client.ok()) return InternalResult{http::CODE_CLIENT_UNAVAILABLE};
    if (!req.time_limit_ms) return InternalResult{http::CODE_INVALID_TIME_LIMIT};
    // Only http and https are ever requested, whatever the endpoint or a Location says.
    const http::RequestTarget target = first ? std::move(*first) : http::request_target(url);
    first.reset();
    switch (target.fault) {
      case http::RequestTarget::Fault::none:
        break;
      case http::RequestTarget::Fault::unparsable:
      case http::RequestTarget::Fault::no_host:
        return InternalResult{http::CODE_INVALID_URL};
      case http::RequestTarget::Fault::no_scheme:
        return InternalResult{http::CODE_MISSING_SCHEME};
      case http::RequestTarget::Fault::other_scheme:
        return InternalResult{http::CODE_UNSUPPORTED_SCHEME};
    }

    const bool certificate =
        count == 0 && facts && facts->want_certificate && target.scheme == "https";
    if (certificate) client.gather_certificates(true);
    const bool endpoint_origin = origin && http::url_origin(url) == origin;
    const http::Outgoing request{
        .url = url,
        .method = method,
        .body = with_body ? req.body : nullptr,
        .header_lines = http::hop_header_lines(req, endpoint_origin, body_dropped)};
    const SteadyTime sent_at = clock_->steady();
    HttpOutcome outcome = client.send(request, *req.time_limit_ms);
    if (certificate) {
      facts->certificate_not_after = client.leaf_not_after();
      client.gather_certificates(false);
    }
    if (facts && facts->want_phases) facts->phases = client.phase_times();
    auto* response = std::get_if<HttpResponse>(&outcome);
    if (response == nullptr) return outcome;
    response->sent_at = sent_at;
    auto step = http::decide_redirect(response->status, find_header(response->headers, "Location"),
                                      req.policy, url, base_host, req.method);
    switch (step.kind) {
      case http::RedirectDecision::Kind::stop:
        return outcome;
      case http::RedirectDecision::Kind::fail:
        return InternalResult{std::move(step.value)};
      case http::RedirectDecision::Kind::follow:
        url = std::move(step.value);
        break;
    }
    const http::NextRequest next = http::after_redirect(response->status, method);
    method = next.method;
    if (!next.keeps_body) {
      with_body = false;
      body_dropped = true;
    }
  }
  return InternalResult{http::CODE_TOO_MANY_REDIRECTS};
}

PatternMarkers HttpCheck::_page_content_perform_tests(const http::Request& req,
                                                      std::string_view content) const {
  SearchBudget budget;
  return _page_content_perform_tests(req, content, budget);
}

PatternMarkers HttpCheck::_page_content_perform_tests(const http::Request& req,
                                                      std::string_view content,
                                                      SearchBudget& budget) const {
  if (content.empty()) throw InvalidArgument(CONTENT_MISSING);
  (void)req.content.lists.get();
  return run_pattern_lists(req.content.patterns, content, budget, PATTERNS);
}

}  // namespace zelkor
