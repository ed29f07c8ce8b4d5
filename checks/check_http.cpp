#include "checks/check_http.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "checks/http_client.h"
#include "checks/http_redirect.h"
#include "checks/http_verdict.h"
#include "checks/pattern_cache.h"
#include "checks/records.h"
#include "checks/request_review.h"
#include "checks/url.h"
#include "checks/verdict.h"

namespace zelkor {

namespace {

const char* const STRUCTURE_REQUIRED = "A valid HTTP check structure is required.";
const char* const CONTENT_MISSING = "page_content_perform_tests(): Required argument missing";

// A pattern that does not compile is the profile's fault (InvalidPatternError); a search that
// could not finish is a RegexError. Both name PCRE2's message alone.
const PatternRules PATTERNS = {
    .mode = Regex::Mode::text,
    .byte_markers = false,
    .not_array =
        [](std::string_view side) {
          return fmt::format("content_checks/{} is not an array", side);
        },
    .not_text = "A content pattern is not text",
    .failed = [](const RegexError& e, bool searched, std::string_view, std::size_t) -> void {
      if (searched) throw RegexError(e.what());
      throw InvalidPatternError(e.what());
    },
};

// The per-request time limit in milliseconds, or nothing when it is not a positive number.
std::optional<long> time_limit_ms(const Value& response) {
  if (!response.is_number()) return std::nullopt;
  double secs = response.get<double>();
  if (!std::isfinite(secs) || !(secs > 0)) return std::nullopt;
  double ms = std::ceil(secs * 1000.0);
  if (ms > static_cast<double>(INT_MAX)) ms = static_cast<double>(INT_MAX);  // about 24 days
  return static_cast<long>(std::max(ms, 1.0));  // 0 would mean no limit to libcurl
}

std::optional<std::string> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace

namespace http {

bool truthy(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return false;
    case Value::value_t::boolean:
      return v.get<bool>();
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return v.get<double>() != 0.0;
    case Value::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Value::value_t::array:
    case Value::value_t::object:
      return !v.empty();
    case Value::value_t::binary:
      return !v.get_binary().empty();
    default:
      return false;
  }
}

}  // namespace http

HttpCheck::HttpCheck(HttpCheckOptions options)
    : clock_(options.clock ? std::move(options.clock) : system_clock()),
      phase_timings_(options.phase_timings),
      stop_requested_(std::move(options.stop_requested)) {
  if (!options.ca_file.empty()) {
    cainfo_ = options.ca_file;
    capath_ = std::string();  // that bundle alone
  } else {
    // libcurl's built-in paths ignore OpenSSL's variables; honour them as OpenSSL would.
    cainfo_ = env_path("SSL_CERT_FILE");
    capath_ = env_path("SSL_CERT_DIR");
  }
}

std::span<const RequestLimit> HttpCheck::limits() const {
  static constexpr RequestLimit LIMITS[] = {
      {"timeouts", "response", TIME_LIMIT_BOUND},
      {"redirect_handling", "max_redirects", MAX_REDIRECTS_BOUND},
  };
  return LIMITS;
}

Value HttpCheck::perform_single_check(const Value& request, const Value& profile) const {
  if (refusal(request, profile, TYPE, http::truthy) != Refusal::none) {
    throw InvalidArgument(STRUCTURE_REQUIRED);
  }
  Value req = overlay(profile, request);
  Value res = _url_load_times(req);
  return http::http_verdict(std::move(req), std::move(res));
}

Value HttpCheck::_url_load_times(const Value& req) const {
  ChainFacts facts{.want_certificate = http::wants_certificate_expiry(req),
                   .want_phases = phase_timings_};
  Value res = object_with_room(6 + (facts.want_certificate ? 1 : 0) + (facts.want_phases ? 4 : 0));
  res["url"] = need(req, "endpoint");
  const double start = epoch_seconds(clock_->wall());
  res["start"] = start;
  HttpOutcome outcome = _request_safe_follow(req, &facts);
  const double end = epoch_seconds(clock_->wall());
  res["end"] = end;
  if (const auto* internal = std::get_if<InternalResult>(&outcome)) {
    res["rc"] = internal->getcode();
  } else {
    res["rc"] = std::get<HttpResponse>(outcome).status;
  }
  res["content_check_results"] = nullptr;
  res["elapsed_time"] = end - start;
  if (facts.certificate_not_after) {
    res["certificate_expiry_days"] = (*facts.certificate_not_after - end) / 86400.0;
  }
  if (facts.want_phases) {
    const PhaseTimes p = facts.phases.value_or(PhaseTimes{});
    res["dns_time"] = p.dns;
    res["connect_time"] = p.connect;
    res["tls_time"] = p.tls;
    res["first_byte_time"] = p.first_byte;
  }

  const auto* response = std::get_if<HttpResponse>(&outcome);
  if (response == nullptr) return res;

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
  const Value& checks = need(req, "content_checks");
  bool run = http::truthy(need(checks, "positive"));
  if (!run && !response->body.empty()) {
    // Negative patterns alone run over a text that is not empty, and only then is their key
    // required; a body that is not empty can still convert to no text at all.
    auto negative = checks.find("negative");
    if (negative == checks.end() || http::truthy(*negative)) {
      take_text();
      run = (!text || !text->empty()) && http::truthy(need(checks, "negative"));
    }
  }
  if (!run) return res;
  take_text();
  if (!text) {
    res["rc"] = http::failure_code(
        http::CODE_BODY_TOO_LARGE,
        fmt::format("the decoded text is longer than {} bytes", http::MAX_BODY_BYTES));
    return res;
  }
  try {
    // The searches have what is left of the final request's time limit.
    const auto limit_ms = time_limit_ms(need(need(req, "timeouts"), "response")).value_or(0);
    SearchBudget budget(response->sent_at + std::chrono::milliseconds(limit_ms), *clock_);
    res["content_check_results"] = _page_content_perform_tests(req, *text, budget);
  } catch (const InvalidPatternError& e) {
    res["rc"] = http::failure_code("Invalid_pattern", e.what());
  } catch (const RegexError& e) {
    res["rc"] = http::failure_code("Pattern_search_failed", e.what());
  } catch (const InvalidArgument& e) {
    res["rc"] = http::failure_code("Invalid_argument", e.what());
  } catch (const std::exception& e) {
    res["rc"] = http::failure_code("Content_check_failed", e.what());
  }
  return res;
}

RecordProblems HttpCheck::problems(const Value& request, const Value& profile) const {
  RecordProblems out;
  if (const Refusal r = refusal(request, profile, TYPE, http::truthy); r != Refusal::none) {
    out.refused = refusal_text(r, TYPE, STRUCTURE_REQUIRED);
    return out;
  }
  const Value req = overlay(profile, request);
  RequestReview c(req);
  if (const Value& endpoint = req.at("endpoint"); !endpoint.is_string()) {
    c.note("endpoint must be text");
  } else {
    const std::string& url = endpoint.get_ref<const std::string&>();
    const std::string shown = quoted_url(url);
    switch (http::request_target(browser_url(url)).fault) {
      case http::RequestTarget::Fault::none:
        break;
      case http::RequestTarget::Fault::unparsable:
        c.note(fmt::format("endpoint {} cannot be parsed as a URL", shown));
        break;
      case http::RequestTarget::Fault::no_scheme:
      case http::RequestTarget::Fault::other_scheme:
        c.note(fmt::format("endpoint {} is not an absolute http or https URL", shown));
        break;
      case http::RequestTarget::Fault::no_host:
        c.note(fmt::format("endpoint {} names no host", shown));
        break;
    }
  }
  c.value(
      {"timeouts", "response"}, [](const Value& v) { return time_limit_ms(v).has_value(); },
      "a positive number of seconds");
  if (const Value* s = c.at({"return_codes", "successful"}); s && !s->is_array()) {
    c.note(http::SUCCESSFUL_NOT_ARRAY);
  }
  c.value(
      {"redirect_handling", "max_redirects"},
      [](const Value& v) { return v.is_number() && v.get<double>() >= 1; },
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
  c.value({"alert_thresholds", "response_time", "warning"}, is_number, "a number of seconds");
  c.value({"alert_thresholds", "response_time", "critical"}, is_number, "a number of seconds");
  if (http::wants_certificate_expiry(req)) {
    c.value({"alert_thresholds", "certificate_expiry", "warning"}, is_number, "a number of days");
    c.value({"alert_thresholds", "certificate_expiry", "critical"}, is_number, "a number of days");
  }
  // Not the check's own: the dispatchers read it from the check request of every result.
  c.text({"alert_hostname"});
  out.found = c.take();
  return out;
}

HttpOutcome HttpCheck::_request_safe_follow(const Value& req, ChainFacts* facts) const {
  const Value& endpoint = need(req, "endpoint");
  const Value& response_limit = need(need(req, "timeouts"), "response");
  const Value& successful = need(need(req, "return_codes"), "successful");
  const Value& redirect_handling = need(req, "redirect_handling");
  const Value& max_redirects_v = need(redirect_handling, "max_redirects");
  if (!max_redirects_v.is_number()) {
    throw InvalidArgument("redirect_handling/max_redirects is not a number");
  }
  if (!successful.is_array()) throw InvalidArgument(http::SUCCESSFUL_NOT_ARRAY);
  if (!endpoint.is_string()) throw InvalidArgument("The endpoint URL is not text");
  const double max_redirects = max_redirects_v.get<double>();

  // What is requested; the record's own text stays what every report carries.
  std::string url = browser_url(endpoint.get_ref<const std::string&>());
  // One parse gives the host that the redirect policy compares with and what the first request
  // needs to know.
  std::optional<http::RequestTarget> first = http::request_target(url);
  if (first->fault == http::RequestTarget::Fault::unparsable) {
    throw InvalidArgument("The endpoint URL cannot be parsed");
  }
  const std::string base_host = first->host;

  http::ClientState client(cainfo_, capath_);
  for (long long count = 0; static_cast<double>(count) < max_redirects; ++count) {
    // A stop must not wait for the rest of a long chain: the attempt ends before the next request.
    if (count > 0 && stop_requested_ && stop_requested_()) {
      return InternalResult{http::CODE_STOPPED};
    }
    if (!client.ok()) return InternalResult{http::CODE_CLIENT_UNAVAILABLE};
    auto limit = time_limit_ms(response_limit);
    if (!limit) return InternalResult{http::CODE_INVALID_TIME_LIMIT};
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
    const SteadyTime sent_at = clock_->steady();
    HttpOutcome outcome = client.get(url, *limit);
    if (certificate) {
      facts->certificate_not_after = client.leaf_not_after();
      client.gather_certificates(false);
    }
    if (facts && facts->want_phases) facts->phases = client.phase_times();
    auto* response = std::get_if<HttpResponse>(&outcome);
    if (response == nullptr) return outcome;
    response->sent_at = sent_at;
    auto step = http::decide_redirect(response->status, find_header(response->headers, "Location"),
                                      successful, redirect_handling, url, base_host);
    switch (step.kind) {
      case http::RedirectDecision::Kind::stop:
        return outcome;
      case http::RedirectDecision::Kind::fail:
        return InternalResult{std::move(step.value)};
      case http::RedirectDecision::Kind::follow:
        url = std::move(step.value);
        break;
    }
  }
  return InternalResult{http::CODE_TOO_MANY_REDIRECTS};
}

Value HttpCheck::_page_content_perform_tests(const Value& req, std::string_view content) const {
  SearchBudget budget;
  return _page_content_perform_tests(req, content, budget);
}

Value HttpCheck::_page_content_perform_tests(const Value& req, std::string_view content,
                                             SearchBudget& budget) const {
  if (content.empty() || !req.is_object()) throw InvalidArgument(CONTENT_MISSING);
  return run_pattern_lists(need(req, "content_checks"), content, budget, PATTERNS);
}

}  // namespace zelkor
