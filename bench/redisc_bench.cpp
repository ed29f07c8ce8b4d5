// The Redis connection reading 3,000 records of 600 bytes: one GET per key against the batch
// read (pipelined windows), on a lone redis-server and on a 3-master cluster. The servers are
// started once per run, on 127.0.0.1 in temp dirs, and stopped at exit. "connections" is what
// the connection opened for the whole benchmark: on the cluster one per master, however many
// keys each master owns.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "store/redisc.h"
#include "support/redis_server.h"

namespace {

constexpr int KEYS = 3000;

std::vector<std::string> bench_keys() {
  std::vector<std::string> keys;
  for (int i = 0; i < KEYS; ++i) keys.push_back("bench:state:endpoint:host-" + std::to_string(i));
  return keys;
}

// The port of a seeded server of the kind asked for; started at the first call.
int seeded_port(bool cluster) {
  static std::unique_ptr<zelkor::test::RedisServer> lone;
  static std::unique_ptr<zelkor::test::RedisCluster> three;
  int port = 0;
  if (cluster) {
    if (!three) three = std::make_unique<zelkor::test::RedisCluster>();
    port = three->port(0);
  } else {
    if (!lone) lone = std::make_unique<zelkor::test::RedisServer>();
    port = lone->port();
  }
  static bool seeded[2] = {false, false};
  if (!seeded[cluster]) {
    zelkor::RedisClusterWrapper conn({.port = port});
    for (const auto& k : bench_keys()) conn.set(k, std::string(600, 'r'));
    seeded[cluster] = true;
  }
  return port;
}

void report(benchmark::State& state, const zelkor::RedisClusterWrapper& conn) {
  state.counters["connections"] = static_cast<double>(conn.connections_opened());
  state.SetItemsProcessed(state.iterations() * KEYS);
}

void BM_GetEachKey(benchmark::State& state) {
  const bool cluster = state.range(0) != 0;
  zelkor::RedisClusterWrapper conn({.port = seeded_port(cluster)});
  const auto keys = bench_keys();
  for (auto _ : state) {
    std::size_t found = 0;
    for (const auto& k : keys) found += conn.get(k).has_value();
    if (found != keys.size()) state.SkipWithError("a seeded key is missing");
  }
  report(state, conn);
}
BENCHMARK(BM_GetEachKey)
    ->ArgName("cluster")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_GetMany(benchmark::State& state) {
  const bool cluster = state.range(0) != 0;
  zelkor::RedisClusterWrapper conn({.port = seeded_port(cluster)});
  const auto keys = bench_keys();
  for (auto _ : state) {
    auto replies = conn.get_many(keys);
    if (!replies.back().value) state.SkipWithError("a seeded key is missing");
    benchmark::DoNotOptimize(replies);
  }
  report(state, conn);
}
BENCHMARK(BM_GetMany)
    ->ArgName("cluster")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
