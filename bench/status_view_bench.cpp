// The status page's data at 100,000 endpoints: a query of the view of the latest results (by
// text, by status, the whole first page) and the same as a whole HTTP request to the admin
// server, JSON answer included. The goal: a filtered request answers within 100 ms. A page of
// 100 (with each row's last 30 results) over 5,000 endpoints, and deep into 100,000, as whole
// requests: the goal is under 100 ms. The memory of a million endpoints' rings of 30 results
// (the goal is at most 500 MiB) and of the whole view of a million endpoints as the workers fill
// it. Also the cost a check worker pays to record one result.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

zelkor::StatusView* filled_view(int endpoints) {
  auto* out = new zelkor::StatusView();
  for (int n = 0; n < endpoints; ++n) {
    const std::string id = std::to_string(n);
    for (int k = 0; k < 30; ++k) {
      out->record("endpoint:site-" + id, "https://site-" + id + ".example.com/health", rc_of(n + k),
                  "HTTP 200 in 0.042 s", {}, 1'700'000'000.0 + n + k * 60, {}, 0.042 + k / 1000.0);
    }
  }
  return out;
}

// A page of 100 rows with their rings, as the status page asks for it, over `endpoints`.
void BM_PageOf100(benchmark::State& state, int endpoints, std::string query) {
  static std::map<int, zelkor::AdminServer*> servers;
  static zelkor::Health health;
  static zelkor::Telemetry telemetry({});
  auto& server = servers[endpoints];
  if (server == nullptr) {
    server =
        new zelkor::AdminServer({.listen = {"127.0.0.1", 0},
                                 .health = &health,
                                 .view = endpoints == ENDPOINTS ? &view() : filled_view(endpoints),
                                 .telemetry = &telemetry});
    server->start();
  }
  httplib::Client client("127.0.0.1", server->port());
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = client.Get("/api/endpoints?limit=100" + query);
    if (!r || r->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    bytes = r->body.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(BM_PageOf100, first_of_5000, 5000, std::string())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PageOf100, page_20_of_5000, 5000, std::string("&offset=2000"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PageOf100, critical_of_5000, 5000, std::string("&status=critical"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PageOf100, first_of_100000, ENDPOINTS, std::string())
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PageOf100, page_500_of_100000, ENDPOINTS, std::string("&offset=50000"))
    ->Unit(benchmark::kMillisecond);

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A million endpoints' rings, each full with 30 results, measured as the resident memory they
// add; the goal is at most 500 MiB.
void BM_RingsOfAMillion(benchmark::State& state) {
  constexpr std::size_t RINGS = 1'000'000;
  double mib = 0;
  for (auto _ : state) {
    const std::size_t before = resident_bytes();
    std::vector<zelkor::RecentRing> rings(RINGS);
    for (std::size_t i = 0; i < RINGS; ++i) {
      for (int k = 0; k < 32; ++k) {
        rings[i].push({.at = 1'700'000'000.0 + k, .seconds = 0.042F, .rc = k % 7 == 0 ? 2 : 0});
      }
    }
    mib = static_cast<double>(resident_bytes() - before) / (1024.0 * 1024.0);
    benchmark::DoNotOptimize(rings.data());
    if (mib > 500) state.SkipWithError("the rings take more than 500 MiB");
  }
  state.counters["MiB"] = mib;
  state.counters["bytes_per_result"] =
      static_cast<double>(sizeof(zelkor::RecentRing)) / zelkor::RecentRing::RING_SIZE;
  state.counters["bytes_per_ring"] = static_cast<double>(sizeof(zelkor::RecentRing));
}
BENCHMARK(BM_RingsOfAMillion)->Iterations(1)->Unit(benchmark::kMillisecond);

// The whole view of a million endpoints as a capacity run fills it (rows, texts, rings of 30,
// and what the endpoint's page shows of the request), measured as the resident memory it adds.
void BM_ViewOfAMillion(benchmark::State& state) {
  constexpr int N = 1'000'000;
  const auto profile = zelkor::Value::parse(R"({"profile_name":"http-bench",
    "_type":"zelkor:http:1","alert_hostname":"bench-http",
    "alert_thresholds":{"response_time":{"critical":10,"warning":5}},"timeouts":{"response":30},
    "retries":2,"return_codes":{"successful":[200,302]},"redirect_handling":{"follow":true,
    "leave_domain":false,"leave_fqdn":true,"max_redirects":30},
    "content_checks":{"negative":[],"positive":[]},"interval":180})");
  double mib = 0;
  for (auto _ : state) {
    const std::size_t before = resident_bytes();
    auto v = std::make_unique<zelkor::StatusView>();
    // As the daemon's workers record: many threads at once, each result's text its own.
    constexpr int THREADS = 16;
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t) {
      workers.emplace_back([&, t] {
        for (int round = 0; round < 30; ++round) {
          for (int n = t; n < N; n += THREADS) {
            const std::string id = std::to_string(n);
            const std::string name = "endpoint:h" + id;
            v->record(name, "http://127.0.0.1:" + std::to_string(18000 + n % 16) + "/h" + id, 0,
                      fmt::format("HTTP OK: HTTP/1.1 200 OK - 612 bytes in {:g} second response "
                                  "time",
                                  0.001 + (n + round) % 97 / 10000.0),
                      {}, 1'700'000'000.0 + round * 180 + n % 180,
                      zelkor::EndpointSchedule{.interval = 180, .next_due = 1'700'000'180.0},
                      0.001);
            if (round == 0) {
              zelkor::Value request = profile;
              request["endpoint"] = "http://127.0.0.1:18001/h" + id;
              request["check_profile"] = "http-bench";
              v->record_request(name, zelkor::Value::to_msgpack(request));
            }
          }
        }
      });
    }
    for (auto& w : workers) w.join();
    mib = static_cast<double>(resident_bytes() - before) / (1024.0 * 1024.0);
    benchmark::DoNotOptimize(v.get());
  }
  state.counters["MiB"] = mib;
}
BENCHMARK(BM_ViewOfAMillion)->Iterations(1)->Unit(benchmark::kMillisecond);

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
