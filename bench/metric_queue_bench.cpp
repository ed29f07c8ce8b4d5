// The hand-off of check results to the metrics dispatcher: 50 producer threads (the workers),
// each putting an entry every 6 ms (about 8,300 a second in all, the daemon's rate in a cycle)
// or every 100 ms, and one consumer doing the work of a measurement line per entry. Reports the CPU
// of the whole process (user + sys) per entry and the consumer's wake-ups per entry, for a consumer
// that takes one entry per take, all queued per take, or all queued per take with a pause after
// each batch, against the producers alone with nobody waiting on the queue.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/blocking_queue.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int PRODUCERS = 50;
constexpr auto RUN = 3s;  // the length of a run

// NOBODY_WAITING is the floor: the producers alone, the queue taken once at the end.
// PAUSE_WHEN_BUSY pauses only after a take that waited less than the pause.
enum Mode { ONE_PER_TAKE, ALL_PER_TAKE, ALL_PER_TAKE_THEN_PAUSE, PAUSE_WHEN_BUSY, NOBODY_WAITING };

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// About what turning one entry into a line costs.
std::size_t line_of(const std::shared_ptr<const std::string>& e) {
  std::string line = fmt::format(
      "service_check,hostname=mon1,endpoint={},check_profile=zelkor:http:1 "
      "alert_state={}i,result_code={}i,elapsed_time={} {}",
      *e, 0, 200, 0.123456, 1700000000123456);
  return line.size();
}

void BM_MetricHandOff(benchmark::State& state) {
  const auto mode = static_cast<Mode>(state.range(0));
  const auto pause = std::chrono::microseconds(state.range(1));
  const auto interval = std::chrono::microseconds(state.range(2));
  const int per_producer = static_cast<int>(RUN / interval);
  const int total = PRODUCERS * per_producer;
  double cpu = 0;
  long wakes = 0;
  std::size_t sink = 0;
  for (auto _ : state) {
    zelkor::BlockingQueue<std::shared_ptr<const std::string>> q;
    const double cpu_before = cpu_seconds();
    std::thread consumer([&] {
      int taken = 0;
      std::deque<std::shared_ptr<const std::string>> batch;
      while (taken < total) {
        if (mode == NOBODY_WAITING) {
          while (q.size() < static_cast<std::size_t>(total)) std::this_thread::sleep_for(100ms);
        }
        if (mode == ONE_PER_TAKE) {
          auto e = q.take(5s);
          if (!e) continue;
          ++wakes;
          sink += line_of(*e);
          ++taken;
          continue;
        }
        const auto before = Clock::now();
        q.take_all(batch, 5s);
        if (batch.empty()) continue;
        const bool busy = Clock::now() - before < pause;
        ++wakes;
        for (const auto& e : batch) sink += line_of(e);
        taken += static_cast<int>(batch.size());
        if (mode == ALL_PER_TAKE_THEN_PAUSE || (mode == PAUSE_WHEN_BUSY && busy)) {
          std::this_thread::sleep_for(pause);
        }
      }
    });
    const auto start = Clock::now();
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
      producers.emplace_back([&, p] {
        const auto offset = interval * p / PRODUCERS;
        auto name = std::make_shared<const std::string>("http://site-" + std::to_string(p) + "/");
        for (int i = 0; i < per_producer; ++i) {
          std::this_thread::sleep_until(start + offset + interval * i);
          q.put(name);
        }
      });
    }
    for (auto& t : producers) t.join();
    consumer.join();
    cpu += cpu_seconds() - cpu_before;
  }
  benchmark::DoNotOptimize(sink);
  const double entries = static_cast<double>(state.iterations()) * total;
  state.counters["cpu_us_per_entry"] = cpu * 1e6 / entries;
  state.counters["wakes_per_entry"] = static_cast<double>(wakes) / entries;
}
BENCHMARK(BM_MetricHandOff)
    ->ArgNames({"mode", "pause_us", "interval_us"})
    // 50 entries every 6 ms, the daemon's rate in a cycle
    ->Args({ONE_PER_TAKE, 0, 6000})
    ->Args({ALL_PER_TAKE, 0, 6000})
    ->Args({ALL_PER_TAKE_THEN_PAUSE, 1000, 6000})
    ->Args({ALL_PER_TAKE_THEN_PAUSE, 2000, 6000})
    ->Args({ALL_PER_TAKE_THEN_PAUSE, 5000, 6000})
    ->Args({PAUSE_WHEN_BUSY, 2000, 6000})
    ->Args({NOBODY_WAITING, 0, 6000})
    // 50 entries every 100 ms: a slower pace
    ->Args({ONE_PER_TAKE, 0, 100000})
    ->Args({ALL_PER_TAKE_THEN_PAUSE, 2000, 100000})
    ->Args({PAUSE_WHEN_BUSY, 2000, 100000})
    ->Args({NOBODY_WAITING, 0, 100000})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
