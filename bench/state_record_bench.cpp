// State records: encoding and decoding a record that holds a full HTTP check result (what every
// first sight and change of status writes), what an unchanged observation does to the stored
// bytes (read, touch, write), whole and with the data left in its bytes, and one tracker update
// over the in-memory store.
#include <benchmark/benchmark.h>

#include "store/serializer.h"
#include "store/statetracker.h"
#include "support/fake_clock.h"

namespace {

using namespace std::chrono_literals;
using zelkor::Value;

// In these brace lists, a list made up only of pairs that start with a string becomes an object,
// any other an array: {{"critical", 10}, {"warning", 5}} has two keys, {200, 302} two elements.
// Empty arrays are spelled Value::array() because empty braces would not give one.
Value check_result() {
  Value r = Value::object();
  r["log"] = Value::array();
  r["rc"] = 2;
  r["rc_text"] = "HTTP status 503 not in successful";
  r["req"] = {
      {"profile_name", "http-default"},
      {"_type", "zelkor:http:1"},
      {"alert_hostname", "prod-websites"},
      {"alert_thresholds", {{"response_time", {{"critical", 10}, {"warning", 5}}}}},
      {"timeouts", {{"response", 30}}},
      {"retries", 6},
      {"return_codes", {{"successful", {200, 302}}}},
      {"redirect_handling",
       {{"follow", true}, {"leave_domain", false}, {"leave_fqdn", true}, {"max_redirects", 30}}},
      {"content_checks",
       {{"negative",
         {"maintenance", "has moved", "temporarily unavailable", "503 Service Unavailable",
          "404 Not Found"}},
        {"positive", Value::array()}}},
      {"check_profile", "http-default"},
      {"endpoint", "https://www.example.org/health"}};
  // The parts agree with each other: 503 is not among the successful codes 200 and 302, and the
  // five negative letters match the five negative patterns, with the F at the place of "503
  // Service Unavailable".
  r["res"] = {{"url", "https://www.example.org/health"},
              {"start", 1700000000.123456},
              {"end", 1700000000.623456},
              {"rc", 503},
              {"content_check_results",
               {{"positive", Value::array()}, {"negative", {"P", "P", "P", "F", "P"}}}},
              {"elapsed_time", 0.5}};
  r["elapsed_time"] = 0.0;
  return r;
}

Value state_record() {
  Value rec = Value::object();
  rec["id"] = zelkor::bytes_value("endpoint:www.example.org");
  rec["track_start"] = 1700000000.25;
  rec["last_change"] = 1700000100.5;
  rec["last_touched"] = 1700000280.75;
  rec["state"] = 2;
  rec["data"] = check_result();
  return rec;
}

// The record is built once, outside the loop. Every pass encodes the same value, so the size of
// the last output stands for all of them in the byte rate.
void BM_StateRecordEncode(benchmark::State& state) {
  auto s = zelkor::default_serializer();
  const Value rec = state_record();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = s->encode(rec);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_StateRecordEncode);

// The rate is counted in encoded bytes, as in the encoding benchmark, so the two can be compared
// directly.
void BM_StateRecordDecode(benchmark::State& state) {
  auto s = zelkor::default_serializer();
  const std::string encoded = s->encode(state_record());
  for (auto _ : state) {
    Value v = s->decode(encoded);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encoded.size()));
}
BENCHMARK(BM_StateRecordDecode);

// An unchanged observation's work on the stored bytes: decoded, last_touched moved, encoded.
void BM_StateRecordTouchWhole(benchmark::State& state) {
  auto s = zelkor::default_serializer();
  const std::string encoded = s->encode(state_record());
  for (auto _ : state) {
    Value v = s->decode(encoded);
    v["last_touched"] = v["last_touched"].get<double>() + 180;
    std::string out = s->encode(v);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_StateRecordTouchWhole);

// The same with the data carried through in its stored bytes, as the state tracker does.
void BM_StateRecordTouchButData(benchmark::State& state) {
  auto s = zelkor::default_serializer();
  const std::string encoded = s->encode(state_record());
  for (auto _ : state) {
    zelkor::PartlyDecoded v = s->decode_but(encoded, "data");
    v.value["last_touched"] = v.value["last_touched"].get<double>() + 180;
    std::string out = s->encode_with(v, "data");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_StateRecordTouchButData);

// The key is added first and each update repeats status 2, so the loop measures the path without a
// change of status. The fake clock moves 180 s per pass without any waiting.
void BM_TrackerUpdateInMemory(benchmark::State& state) {
  auto clock = std::make_shared<zelkor::test::FakeClock>();
  zelkor::StateTracker t({.clock = clock});
  const Value data = check_result();
  t.add("endpoint:www.example.org", 2, data);
  for (auto _ : state) {
    clock->advance(180s);
    benchmark::DoNotOptimize(t.update("endpoint:www.example.org", 2, data));
  }
}
BENCHMARK(BM_TrackerUpdateInMemory);

}  // namespace

BENCHMARK_MAIN();
