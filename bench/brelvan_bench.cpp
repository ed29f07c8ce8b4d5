// Alert event packets: building an event (character cuts) and serializing it to 408 bytes.
#include <benchmark/benchmark.h>

#include "report/brelvan.h"
#include "support/fake_clock.h"

namespace {

// The text is 348 bytes but 347 characters: 120 + 2 + 26 + 200 bytes, with the two bytes of
// \xC3\xA9 forming one UTF-8 character. Byte and character counts therefore differ for any cut
// past the 120 leading x.
const std::string kData =
    std::string(120, 'x') + "\xC3\xA9 refused after 3 attempts " + std::string(200, 'y');

void BM_BrelvanEventCreate(benchmark::State& state) {
  // Made once outside the loop, so allocating the clock is not part of the time per event.
  auto clock = std::make_shared<zelkor::test::FakeClock>();
  for (auto _ : state) {
    zelkor::BrelvanEvent ev({.flags = 1,
                             .rc = 2,
                             .hostname = "monitor-1.example",
                             .object = "https://svc.example/health",
                             .data = kData,
                             .clock = clock});
    benchmark::DoNotOptimize(ev);
  }
}
BENCHMARK(BM_BrelvanEventCreate);

void BM_BrelvanEventSerialize(benchmark::State& state) {
  zelkor::BrelvanEvent ev({.flags = 1,
                           .rc = 2,
                           .hostname = "monitor-1.example",
                           .object = "https://svc.example/health",
                           .data = kData,
                           .clock = std::make_shared<zelkor::test::FakeClock>()});
  for (auto _ : state) {
    std::string packet = ev.serialize();
    benchmark::DoNotOptimize(packet);
  }
  // Set after the loop, when the iteration count is final; it turns the time into a rate of packet
  // bytes.
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(zelkor::BRELVAN_EVENT_PACKET_SIZE));
}
BENCHMARK(BM_BrelvanEventSerialize);

void BM_BrelvanPacketParse(benchmark::State& state) {
  // Serialized once before timing starts, so the loop measures parsing alone.
  const std::string packet =
      zelkor::BrelvanEvent({.rc = 1, .hostname = "h", .data = kData}).serialize();
  for (auto _ : state) {
    auto p = zelkor::parse_brelvan_packet(packet);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_BrelvanPacketParse);

}  // namespace

// Outside the namespace because the macro defines main, which must be global.
BENCHMARK_MAIN();
