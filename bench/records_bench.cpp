// Per-check work that does not touch the network: the overlay of a profile with an endpoint
// record, and the content check of the HTTP check over a 1 MiB body (the example profile's five
// negative patterns, none of which occurs, so every pattern scans the whole body).
#include <benchmark/benchmark.h>

#include <string>

#include "checks/check_http.h"
#include "checks/http_text.h"
#include "checks/records.h"
#include "checks/regex.h"

namespace {

const char* const HTTP_PROFILE = R"({
  "profile_name": "http-default", "_type": "zelkor:http:1", "alert_hostname": "prod-websites",
  "alert_thresholds": {"response_time": {"critical": 10, "warning": 5}},
  "timeouts": {"response": 30}, "retries": 6, "return_codes": {"successful": [200, 302]},
  "redirect_handling": {"follow": true, "leave_domain": false, "leave_fqdn": true,
                        "max_redirects": 30},
  "content_checks": {"negative": ["maintenance", "has moved", "temporarily unavailable",
                                  "503 Service Unavailable", "404 Not Found"],
                     "positive": []}})";

void BM_OverlayHttpProfile(benchmark::State& state) {
  const zelkor::Value profile = zelkor::Value::parse(HTTP_PROFILE);
  const zelkor::Value endpoint = zelkor::Value::parse(
      R"({"endpoint": "http://127.0.0.1:8080/page?n=12345", "check_profile": "http-default",
          "enabled": true})");
  for (auto _ : state) {
    zelkor::Value req = zelkor::overlay(profile, endpoint);
    benchmark::DoNotOptimize(req);
  }
}
BENCHMARK(BM_OverlayHttpProfile);

// An endpoint record that overrides two objects of the profile.
void BM_OverlayWithOverrides(benchmark::State& state) {
  const zelkor::Value profile = zelkor::Value::parse(HTTP_PROFILE);
  const zelkor::Value endpoint = zelkor::Value::parse(
      R"({"endpoint": "https://www.example.com/", "check_profile": "http-default",
          "timeouts": {"response": 5},
          "content_checks": {"positive": ["Welcome"], "negative": ["error"]}})");
  for (auto _ : state) {
    zelkor::Value req = zelkor::overlay(profile, endpoint);
    benchmark::DoNotOptimize(req);
  }
}
BENCHMARK(BM_OverlayWithOverrides);

// 1 MiB of ASCII page text that none of the patterns matches.
std::string one_mib_body() {
  const std::string chunk =
      "<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor.</p>\n";
  std::string body;
  body.reserve(1u << 20);
  while (body.size() + chunk.size() <= (1u << 20)) body += chunk;
  body.append((1u << 20) - body.size(), ' ');
  return body;
}

void BM_RegexSearch1MiB(benchmark::State& state) {
  const std::string body = one_mib_body();
  const zelkor::Regex re =
      zelkor::Regex::compile("temporarily unavailable", zelkor::Regex::Mode::text);
  for (auto _ : state) {
    bool found = re.search(body);
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_RegexSearch1MiB);

// The HTTP check's content step as it runs on a response: decode the body, then every pattern.
void BM_ContentCheck1MiB(benchmark::State& state) {
  const std::string body = one_mib_body();
  const zelkor::HttpCheck check;
  const zelkor::Value record = zelkor::Value::parse(HTTP_PROFILE);
  zelkor::RequestReader reader(record);
  const zelkor::http::Request req = zelkor::http::parse_request(reader);
  for (auto _ : state) {
    std::string text = zelkor::http::decode_body(body, "text/html; charset=utf-8");
    zelkor::PatternMarkers results = check._page_content_perform_tests(req, text);
    benchmark::DoNotOptimize(results);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ContentCheck1MiB);

}  // namespace

BENCHMARK_MAIN();
