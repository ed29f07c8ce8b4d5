// HTTP checks of a loopback target against a bare libcurl GET loop on the same target. Both make
// a fresh easy handle (and so a fresh connection) per request; the CPU time is the calling
// thread's, so the target's own work is not counted. The goal is a check that costs no more than
// 1.3 times the bare GET's CPU.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <string>

#include "checks/check_http.h"
#include "common/curl_handles.h"
#include "support/http_targets.h"

namespace {

zelkor::test::HttpTarget* target = nullptr;

std::size_t keep(char* data, std::size_t size, std::size_t nmemb, void* user) {
  static_cast<std::string*>(user)->append(data, size * nmemb);
  return size * nmemb;
}

void BM_BareCurlGet(benchmark::State& state) {
  const std::string url = target->url("/healthy");
  for (auto _ : state) {
    zelkor::CurlEasyPtr h(curl_easy_init());
    std::string body;
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &keep);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(h.get()) != CURLE_OK) state.SkipWithError("GET failed");
    long status = 0;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_BareCurlGet);

zelkor::Value bench_profile(const char* content_checks) {
  zelkor::Value p = zelkor::Value::parse(R"({
    "profile_name": "http-default", "_type": "zelkor:http:1", "alert_hostname": "prod-websites",
    "alert_thresholds": {"response_time": {"critical": 10, "warning": 5}},
    "timeouts": {"response": 30}, "retries": 6, "return_codes": {"successful": [200, 302]},
    "redirect_handling": {"follow": true, "leave_domain": false, "leave_fqdn": true,
                          "max_redirects": 30}})");
  p["content_checks"] = zelkor::Value::parse(content_checks);
  return p;
}

void run_checks(benchmark::State& state, const zelkor::Value& profile) {
  const zelkor::HttpCheck check;
  const zelkor::Value request = {{"endpoint", target->url("/healthy")},
                                 {"check_profile", "http-default"}};
  for (auto _ : state) {
    zelkor::CheckOutcome r = check.perform_single_check(request, profile);
    const auto* result = std::get_if<zelkor::CheckResult>(&r);
    if (!result || result->probe->result_code() != 200) state.SkipWithError("check failed");
    benchmark::DoNotOptimize(r);
  }
}

void BM_HttpCheckNoPatterns(benchmark::State& state) {
  run_checks(state, bench_profile(R"({"positive": [], "negative": []})"));
}
BENCHMARK(BM_HttpCheckNoPatterns);

// The example profile: five negative patterns searched in every body.
void BM_HttpCheckExampleProfile(benchmark::State& state) {
  run_checks(state, bench_profile(R"({"positive": [], "negative": ["maintenance", "has moved",
      "temporarily unavailable", "503 Service Unavailable", "404 Not Found"]})"));
}
BENCHMARK(BM_HttpCheckExampleProfile);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  {
    zelkor::test::HttpTarget server;
    target = &server;
    benchmark::RunSpecifiedBenchmarks();
    target = nullptr;
  }
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
