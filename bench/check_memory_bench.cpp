// The memory one HTTP check takes at its peak for a body just under the body cap, by what the
// content checks need of it: nothing without patterns, the text in place when the body is valid
// UTF-8, a bounded conversion otherwise. Every C++ allocation of the calling thread is counted
// (operator new is replaced in this program alone); the counter peak_MiB is the most a check held
// above what the thread held before it, the body included. libcurl's own buffers (malloc, a few
// KiB) are not counted.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "checks/check_http.h"
#include "support/http_records.h"
#include "support/http_targets.h"

namespace {

thread_local std::int64_t live_bytes = 0;
thread_local std::int64_t peak_bytes = 0;

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  live_bytes += static_cast<std::int64_t>(malloc_usable_size(p));
  peak_bytes = std::max(peak_bytes, live_bytes);
  return p;
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  live_bytes -= static_cast<std::int64_t>(malloc_usable_size(p));
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

zelkor::test::HttpTarget* target = nullptr;

void BM_CheckPeakMemory(benchmark::State& state, const char* path, const char* content_checks) {
  const zelkor::HttpCheck check;
  zelkor::Value profile = zelkor::test::http_profile(R"({"timeouts": {"response": 30}})");
  profile["content_checks"] = zelkor::Value::parse(content_checks);
  const zelkor::Value request = zelkor::test::http_endpoint_record(target->url(path));
  std::int64_t most = 0;
  for (auto _ : state) {
    const std::int64_t before = live_bytes;
    peak_bytes = live_bytes;
    zelkor::CheckOutcome r = check.perform_single_check(request, profile);
    if (!std::holds_alternative<zelkor::CheckResult>(r)) state.SkipWithError("no response");
    benchmark::DoNotOptimize(r);
    most = std::max(most, peak_bytes - before);
  }
  state.counters["peak_MiB"] = static_cast<double>(most) / (1 << 20);
}

constexpr const char* NONE = R"({"positive": [], "negative": []})";
constexpr const char* ONE = R"({"positive": [], "negative": ["temporarily unavailable"]})";

BENCHMARK_CAPTURE(BM_CheckPeakMemory, invalid_bytes_no_patterns, "/invalid", NONE)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_CheckPeakMemory, invalid_bytes_one_pattern, "/invalid", ONE)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_CheckPeakMemory, valid_text_no_patterns, "/ascii", NONE)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_CheckPeakMemory, valid_text_one_pattern, "/ascii", ONE)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_CheckPeakMemory, latin1_no_patterns, "/latin1", NONE)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_CheckPeakMemory, latin1_one_pattern, "/latin1", ONE)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  {
    zelkor::test::HttpTarget server;
    const std::size_t size = zelkor::http::MAX_BODY_BYTES - 1;
    server.script("/invalid", {.body = std::string(size, '\xff'), .content_type = "text/html"});
    server.script("/ascii", {.body = std::string(size, 'x'), .content_type = "text/html"});
    // Twice its size as text: above the cap once converted.
    server.script("/latin1", {.body = std::string(size, '\xe9'),
                              .content_type = "text/html; charset=ISO-8859-1"});
    target = &server;
    benchmark::RunSpecifiedBenchmarks();
    target = nullptr;
  }
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
