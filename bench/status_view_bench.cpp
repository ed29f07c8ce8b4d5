// The status page's data at 100,000 endpoints: a query of the view of the latest results (by
// text, by status, the whole first page) and the same as a whole HTTP request to the admin
// server, JSON answer included. The goal: a filtered request answers within 100 ms. Also the
// cost a check worker pays to record one result.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <memory>
#include <string>

#include "common/telemetry.h"
#include "daemon/admin_server.h"
#include "daemon/health.h"
#include "daemon/status_view.h"

namespace {

constexpr int ENDPOINTS = 100'000;

// One endpoint in 50 critical, one in 20 warning, a few unknown, the rest ok.
int rc_of(int n) { return n % 50 == 0 ? 2 : n % 20 == 0 ? 1 : n % 997 == 0 ? 3 : 0; }

zelkor::StatusView& view() {
  static zelkor::StatusView* v = [] {
    auto* out = new zelkor::StatusView();
    for (int n = 0; n < ENDPOINTS; ++n) {
      const std::string id = std::to_string(n);
      out->record("endpoint:site-" + id, "https://site-" + id + ".example.com/health", rc_of(n),
                  rc_of(n) == 0 ? "HTTP 200 in 0.042 s" : "HTTP 503 Service Unavailable", {},
                  1'700'000'000.0 + n);
    }
    return out;
  }();
  return *v;
}

void BM_ViewQuery(benchmark::State& state, zelkor::StatusQuery query) {
  auto& v = view();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto a = v.query(query);
    rows = a.rows.size();
    benchmark::DoNotOptimize(a);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK_CAPTURE(BM_ViewQuery, text_filter, zelkor::StatusQuery{.q = "site-12"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ViewQuery, critical_only, zelkor::StatusQuery{.status = 2})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ViewQuery, first_page_of_all, zelkor::StatusQuery{})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ViewQuery, no_match, zelkor::StatusQuery{.q = "nowhere-at-all"})
    ->Unit(benchmark::kMillisecond);

void BM_HttpRequest(benchmark::State& state, std::string target) {
  static zelkor::Health health;
  static zelkor::Telemetry telemetry({});
  static zelkor::AdminServer* server = [] {
    auto* s = new zelkor::AdminServer(
        {.listen = {"127.0.0.1", 0}, .health = &health, .view = &view(), .telemetry = &telemetry});
    s->start();
    return s;
  }();
  httplib::Client client("127.0.0.1", server->port());
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = client.Get(target);
    if (!r || r->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    bytes = r->body.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(BM_HttpRequest, text_filter, std::string("/api/endpoints?q=site-12"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HttpRequest, critical_page, std::string("/api/endpoints?status=critical"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HttpRequest, first_page, std::string("/api/endpoints"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HttpRequest, healthz, std::string("/healthz"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HttpRequest, metrics, std::string("/metrics"))->Unit(benchmark::kMillisecond);

// What a worker pays per result: one shard lock and an update in place.
void BM_RecordResult(benchmark::State& state) {
  auto& v = view();
  int n = 0;
  for (auto _ : state) {
    const int id = n++ % ENDPOINTS;
    v.record("endpoint:site-" + std::to_string(id), "https://site.example.com/health", rc_of(id),
             "HTTP 200 in 0.042 s", {}, 1'700'000'100.0);
  }
}
BENCHMARK(BM_RecordResult)->Threads(1)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
