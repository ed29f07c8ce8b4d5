// The scheduling pass over a large check store on a real redis-server, against two bare loops on
// one hiredis connection: one KEYS, then one GET per key (a round trip each), and one KEYS, then
// the GETs pipelined in windows of the pass's size. The cycle also reads the profiles, decodes
// every endpoint record, tests `enabled` and queues a work item; the queue is drained outside
// the timed region. The goal is a pass over 100,000 records within 1.0 s.
// One pass per iteration: run with --benchmark_repetitions (interleaved) for a spread.
//
// ZELKOR_SCHEDULE_RECORDS sets the number of endpoint records (default 100000).
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "daemon/run_state.h"
#include "daemon/scheduler.h"
#include "store/serializer.h"
#include "store/store_redis.h"
#include "support/fake_handler.h"
#include "support/redis_server.h"

namespace {

// Points at the server on main's stack and is set only while that server lives. seed() and the
// benchmarks dereference it unchecked, so they must run inside that block.
zelkor::test::RedisServer* redis = nullptr;
// Fixed before seeding. Each benchmark compares its own count with this, so changing it after
// seed() makes them report an error.
std::size_t records = 100000;
const std::string PREFIX = "bench:checks";

// Fills the store over one connection. redisAppendCommand only adds to the client's output buffer;
// the first redisGetReply sends what has gathered, so seeding doesn't cost a round trip per
// record.
void seed() {
  redisContext* c = redisConnect("127.0.0.1", redis->port());
  if (c == nullptr || c->err) throw std::runtime_error("cannot connect to redis");
  const std::string http_profile =
      R"({"profile_name":"http-bench","_type":"zelkor:http:1","alert_hostname":"bench",)"
      R"("timeouts":{"response":30},"retries":0,"return_codes":{"successful":[200]},)"
      R"("redirect_handling":{"follow":false,"leave_domain":false,"leave_fqdn":true,)"
      R"("max_redirects":30},"content_checks":{"negative":[],"positive":[]}})";
  const std::string tcp_profile =
      R"({"profile_name":"tcp-bench","_type":"zelkor:tcp:1","alert_hostname":"bench",)"
      R"("timeouts":{"connect":30,"banner":5},"retries":0,"banner_check":false})";
  // hiredis splits arguments at the spaces of the format, not at those inside the values, so the
  // JSON arrives as one argument.
  redisAppendCommand(c, "SET %s %s", (PREFIX + ":profile:http-bench").c_str(),
                     http_profile.c_str());
  redisAppendCommand(c, "SET %s %s", (PREFIX + ":profile:tcp-bench").c_str(), tcp_profile.c_str());
  // Record 0 is HTTP on port 20000. Record 10 is the first TCP one, on port 20002 (10 % 8 = 2),
  // and the next is record 21. The ports stay within 20000 to 20007.
  for (std::size_t i = 0; i < records; ++i) {
    // The end-to-end mix: one TCP endpoint for every ten HTTP ones.
    std::string value =
        i % 11 == 10 ? R"({"endpoint":"tcp://127.0.0.1:)" + std::to_string(20000 + i % 8) +
                           R"(","check_profile":"tcp-bench","alert_hostname":"tcp-)" +
                           std::to_string(i) + "\"}"
                     : R"({"endpoint":"http://127.0.0.1:)" + std::to_string(20000 + i % 8) +
                           "/page?n=" + std::to_string(i) + R"(","check_profile":"http-bench"})";
    const std::string key = PREFIX + ":endpoint:ep" + std::to_string(i);
    redisAppendCommand(c, "SET %b %b", key.data(), key.size(), value.data(), value.size());
  }
  // One reply for each queued SET, the two profiles included. Asking for more would block on a
  // reply that never comes.
  for (std::size_t i = 0; i < records + 2; ++i) {
    void* r = nullptr;
    if (redisGetReply(c, &r) != REDIS_OK) throw std::runtime_error("seeding failed");
    freeReplyObject(r);
  }
  redisFree(c);
}

void BM_BareKeysGet(benchmark::State& state) {
  // Connected before the loop, so that the cost of connecting isn't timed.
  redisContext* c = redisConnect("127.0.0.1", redis->port());
  // Matches the endpoint records but not the two profile keys, so the number of keys must equal
  // `records`.
  const std::string pattern = PREFIX + ":endpoint:*";
  for (auto _ : state) {
    auto* keys = static_cast<redisReply*>(redisCommand(c, "KEYS %s", pattern.c_str()));
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < keys->elements; ++i) {
      const redisReply* k = keys->element[i];
      auto* v = static_cast<redisReply*>(redisCommand(c, "GET %b", k->str, k->len));
      // The sum gives DoNotOptimize below a result that depends on each value read.
      bytes += v->len;
      freeReplyObject(v);
    }
    // A pass over a different number of keys would not compare with the other benchmarks, so it is
    // reported as an error instead of a time.
    if (keys->elements != records) state.SkipWithError("wrong key count");
    freeReplyObject(keys);
    benchmark::DoNotOptimize(bytes);
  }
  redisFree(c);
  state.counters["records"] = static_cast<double>(records);
}
// Wall time is what counts: the process spends much of a pass waiting for the server, which its
// own CPU time would not show.
BENCHMARK(BM_BareKeysGet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_BarePipelinedGets(benchmark::State& state) {
  redisContext* c = redisConnect("127.0.0.1", redis->port());
  const std::string pattern = PREFIX + ":endpoint:*";
  for (auto _ : state) {
    auto* keys = static_cast<redisReply*>(redisCommand(c, "KEYS %s", pattern.c_str()));
    std::size_t bytes = 0;
    // With 10 keys and a window of 4, the passes cover keys 0 to 3, 4 to 7 and 8 to 9; the min
    // below cuts the last one short.
    for (std::size_t first = 0; first < keys->elements; first += zelkor::READ_WINDOW) {
      const std::size_t end = std::min<std::size_t>(keys->elements, first + zelkor::READ_WINDOW);
      for (std::size_t i = first; i < end; ++i) {
        const redisReply* k = keys->element[i];
        redisAppendCommand(c, "GET %b", k->str, k->len);
      }
      // The first redisGetReply sends the whole window. Replies come back in the order of the
      // commands, and all of them are read before the next window is queued.
      for (std::size_t i = first; i < end; ++i) {
        void* v = nullptr;
        if (redisGetReply(c, &v) != REDIS_OK) {
          state.SkipWithError("pipelined GET failed");
          break;
        }
        bytes += static_cast<redisReply*>(v)->len;
        freeReplyObject(v);
      }
    }
    if (keys->elements != records) state.SkipWithError("wrong key count");
    freeReplyObject(keys);
    benchmark::DoNotOptimize(bytes);
  }
  redisFree(c);
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_BarePipelinedGets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_SchedulerCycle(benchmark::State& state) {
  // `run` and `store` are declared before the scheduler built on them, so they are destroyed after
  // it.
  zelkor::RunState run;
  // The two handler names are the `_type` texts of the profiles that seed() writes.
  run.checks.add_check_handler(
      std::make_shared<zelkor::test::ScriptedHandler>("zelkor:http:1", std::vector<int>{0}));
  run.checks.add_check_handler(
      std::make_shared<zelkor::test::ScriptedHandler>("zelkor:tcp:1", std::vector<int>{0}));
  // The prefix and the serializer must agree with seed(), which writes plain JSON under PREFIX.
  zelkor::RedisStore store({.host = "127.0.0.1",
                            .port = redis->port(),
                            .prefix = PREFIX,
                            .serializer = zelkor::json_serializer()});
  zelkor::Scheduler scheduler(zelkor::scheduler_of(run), store);
  // This load comes before the loop and is not timed.
  scheduler.load_profiles();
  for (auto _ : state) {
    zelkor::CycleOutcome out = scheduler.run_cycle();
    // A cycle that passed over some records would look fast, so a short count is an error.
    if (out.queued != records) state.SkipWithError("wrong queued count");
    state.PauseTiming();
    // With no wait, the loop ends at the first take that yields nothing, and the next cycle starts
    // from an empty queue.
    while (run.work_queue.take(std::chrono::milliseconds(0))) {
    }
    state.ResumeTiming();
  }
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_SchedulerCycle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // Must come before seed(), which writes this many records. Text that doesn't start with a number
  // gives 0.
  if (const char* n = std::getenv("ZELKOR_SCHEDULE_RECORDS"))
    records = std::strtoul(n, nullptr, 10);
  benchmark::Initialize(&argc, argv);
  {
    // The inner block ends the server's life before Shutdown. Seeding comes before the run because
    // the benchmarks expect the full store.
    zelkor::test::RedisServer server;
    redis = &server;
    seed();
    benchmark::RunSpecifiedBenchmarks();
    redis = nullptr;
  }
  benchmark::Shutdown();
  return 0;
}
