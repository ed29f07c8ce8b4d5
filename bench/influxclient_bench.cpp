// Metrics lines: value text forms, tag escaping, one service_check line from a check result, and
// one batch of 400 lines written to a loopback HTTP server.
#include <benchmark/benchmark.h>

#include "daemon/metrics_thread.h"
#include "report/influxclient.h"
#include "support/fake_handler.h"
#include "support/influxd.h"

namespace {

using zelkor::MetricPairs;

// The endpoint value holds "=", "," and a space, which are separators in the line protocol, so
// every use of these tags makes the escaping do real work.
const MetricPairs kTags = {{"hostname", "monitor-1.example"},
                           {"endpoint", "https://svc.example/health?probe=1,full=yes x"},
                           {"check_profile", "zelkor:http:1"}};
// The explicit std::int64_t picks the integer alternative of the metric value, so a line built
// from these fields mixes integer and floating-point text.
const MetricPairs kFields = {{"alert_state", std::int64_t{0}},
                             {"result_code", std::int64_t{200}},
                             {"elapsed_time", 0.123456789}};

void BM_DoubleText(benchmark::State& state) {
  // Short, whole, very small, very large and 17-digit values take turns: iteration 0 formats
  // 0.123456789, iteration 5 formats 1234.5 and iteration 6 starts over. The reported time is thus
  // a mean over the mix, not the cost of one value.
  const double values[] = {0.123456789, 2.0, 0.00005, 1e16, 0.30000000000000004, 1234.5};
  std::size_t i = 0;
  for (auto _ : state) {
    std::string t = zelkor::influx_double_text(values[i++ % std::size(values)]);
    // Keeps the compiler from dropping a string that nothing else reads.
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_DoubleText);

void BM_IntegerText(benchmark::State& state) {
  const zelkor::MetricValue v = std::int64_t{200};
  for (auto _ : state) {
    std::string t = zelkor::influx_value_text(v);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_IntegerText);

void BM_TagText(benchmark::State& state) {
  zelkor::InfluxdbClient client({.dbname = "metrics"});
  for (auto _ : state) {
    std::string t = client._dict_to_influxdb_tags(kTags);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_TagText);

// One line queued per iteration; the client is replaced before its batch would be written.
void BM_SubmitMeasurement(benchmark::State& state) {
  // An optional lets emplace swap in a fresh client, with an empty queue, inside the loop.
  std::optional<zelkor::InfluxdbClient> client;
  client.emplace(zelkor::InfluxdbClientOptions{.dbname = "metrics"});
  for (auto _ : state) {
    // With a flush length of N the swap comes once N - 1 lines are queued, so the submit that
    // would make it N never happens.
    if (client->queued_metrics().size() + 1 >= zelkor::INFLUXDBCLIENT_FLUSH_LEN) {
      state.PauseTiming();
      client.emplace(zelkor::InfluxdbClientOptions{.dbname = "metrics"});
      state.ResumeTiming();
    }
    client->submit_measurement("service_check", kFields, kTags, 1'700'000'000'123'456);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SubmitMeasurement);

// The dispatcher's part: a check result turned into tags and fields.
void BM_BuildServiceCheckMetric(benchmark::State& state) {
  // Built once outside the loop, so the timing covers only the reading of the entry and the making
  // of the metric.
  zelkor::ResultEntry entry{std::make_shared<const zelkor::WorkItem>(zelkor::WorkItem{
                                "endpoint:svc", std::make_shared<const zelkor::Value>(zelkor::Value{
                                                    {"endpoint", "https://svc.example/health"}})}),
                            std::make_shared<const zelkor::CheckResult>(zelkor::test::result_of(
                                0, "",
                                {{"alert_hostname", "monitor-1.example"},
                                 {"_type", "zelkor:http:1"},
                                 {"endpoint", "https://svc.example/health"}},
                                {{"rc", 200}, {"elapsed_time", 0.123456789}}))};
  for (auto _ : state) {
    auto m = zelkor::build_service_check_metric(entry);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_BuildServiceCheckMetric);

// 400 lines in one POST to a loopback server answering 204.
void BM_FlushBatch(benchmark::State& state) {
  // Declared before the client, which needs its port and is destroyed first.
  zelkor::test::ScriptedHttpServer server(204);
  zelkor::InfluxdbClient client({.hostname = "127.0.0.1", .port = server.port(), .dbname = "m"});
  for (auto _ : state) {
    state.PauseTiming();
    // Stops one line short of the flush length, so the batch is still queued when timing resumes
    // and the POST falls in the timed part. Adding i gives each line of a batch its own timestamp.
    for (std::size_t i = 0; i + 1 < zelkor::INFLUXDBCLIENT_FLUSH_LEN; ++i) {
      client.submit_measurement("service_check", kFields, kTags, 1'700'000'000'000'000 + i);
    }
    state.ResumeTiming();
    client.flush_measurements();
  }
  // Counts the lines queued per iteration, so the rate reads as lines per second, not POSTs.
  state.SetItemsProcessed(state.iterations() * (zelkor::INFLUXDBCLIENT_FLUSH_LEN - 1));
}
BENCHMARK(BM_FlushBatch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
