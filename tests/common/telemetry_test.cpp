// The telemetry registry: what each counting call shows in the text exposition, the bounded
// label sets, the histogram buckets, exact totals when many threads count at once, and the
// process-wide instance.

#include "common/telemetry.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace zelkor {
namespace {

// The exposition as "name{labels}" -> value, for every sample line.
std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Comment lines (# HELP and # TYPE) carry no value and would make std::stod throw, so they are
    // left out along with empty lines.
    if (line.empty() || line[0] == '#') continue;
    // The split is at the last blank, because a label value may itself contain blanks while the
    // number after it may not.
    const auto blank = line.rfind(' ');
    out[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return out;
}

// Two check types are registered here; the tests lean on this list to tell a known type from one
// that must fall under "other". The object is built straight into the caller's variable, so the
// call asks for neither a copy nor a move of Telemetry.
Telemetry make() {
  return Telemetry(
      {.check_types = {"zelkor:http:1", "zelkor:tcp:1"}, .version = "1.2.3", .commit = "abc"});
}

// Renders a registry on which nothing has been counted. Each listed series must already be there
// with 0, so a reader of the exposition sees a rise from 0 to 1 and not a series that appears out
// of nowhere at 1.
TEST(Telemetry, EveryFigureStartsAtZeroWithItsBoundedLabels) {
  auto t = make();
  auto s = samples(t.render({}));
  // A selection from each family, not the full set. It includes the "other" check type, which
  // make() never names, and statuses that no check has produced yet.
  const char* zero[] = {
      "zelkord_passes_total",
      "zelkord_pass_overruns_total",
      "zelkord_last_pass_duration_seconds",
      "zelkord_pass_duration_seconds_count",
      R"(zelkord_records_skipped_total{reason="disabled"})",
      R"(zelkord_records_skipped_total{reason="unknown_check_type"})",
      R"(zelkord_checks_total{check_type="zelkor:http:1",status="ok"})",
      R"(zelkord_checks_total{check_type="zelkor:tcp:1",status="unknown"})",
      R"(zelkord_checks_total{check_type="other",status="critical"})",
      R"(zelkord_check_duration_seconds_count{check_type="zelkor:http:1"})",
      R"(zelkord_state_changes_total{kind="first_sight"})",
      R"(zelkord_state_changes_total{kind="changed"})",
      "zelkord_alerts_sent_total",
      "zelkord_alerts_failed_total",
      "zelkord_metric_lines_written_total",
      R"(zelkord_metric_lines_dropped_total{reason="paused"})",
      R"(zelkord_metric_lines_dropped_total{reason="rejected"})",
      "zelkord_metric_writes_paused",
      R"(zelkord_store_errors_total{store="check"})",
      R"(zelkord_store_errors_total{store="state"})",
      R"(zelkord_queued_items{queue="work"})",
      R"(zelkord_queued_items{queue="metric"})",
      "zelkord_worker_threads_busy",
      R"(zelkord_endpoints{status="warning"})",
  };
  for (const char* name : zero) {
    SCOPED_TRACE(name);
    // The presence check has to come first and has to stop the test: operator[] on a map inserts a
    // missing key with 0, so a series that is absent would otherwise pass the comparison below.
    ASSERT_TRUE(s.contains(name));
    EXPECT_EQ(s[name], 0);
  }
  // Build details travel as labels on a sample whose value is fixed at 1. The labels come out in
  // alphabetical order, commit before version, although make() sets them the other way round.
  EXPECT_EQ((s[R"(zelkord_build_info{commit="abc",version="1.2.3"})"]), 1);
  // Searching backwards from position 0 can match only at the start, so this tests for the prefix
  // on every sample, including those not listed above.
  for (const auto& [name, value] : s) {
    SCOPED_TRACE(name);
    EXPECT_EQ(name.rfind("zelkord_", 0), 0u);
  }
}

// Makes a known series of calls on one registry and compares a single render with totals worked
// out by hand. The inputs differ from one another so that a count landing in the wrong series
// shows up as a wrong number.
TEST(Telemetry, EachCallCountsWhereItShould) {
  auto t = make();
  // 2.5 s and 200 s lie in different buckets. Buckets are cumulative: le="5" and le="180" hold
  // only the first pass, le="300" holds both, and the sum is 202.5. Only the second call passes
  // true, hence one overrun.
  t.pass_finished(Seconds(2.5), false);
  t.pass_finished(Seconds(200), true);
  t.record_skipped(SkipReason::disabled);
  t.record_skipped(SkipReason::disabled);
  t.record_skipped(SkipReason::not_object);
  // For the http type, 0.02 s is above le="0.01" and within le="0.025", while 3 s is first counted
  // in le="5". That gives bucket values 0, 1, 1, 2 for the bounds 0.01, 0.025, 2.5 and 5, and a
  // sum of 3.02.
  t.check_done("zelkor:http:1", 0, Seconds(0.02));
  t.check_done("zelkor:http:1", 2, Seconds(3));
  t.check_done("zelkor:tcp:1", 1, Seconds(0.004));
  // Code 7 has no status of its own and is expected under "unknown", so an odd return code cannot
  // create a new label value.
  t.check_done("zelkor:tcp:1", 7, Seconds(0.5));  // a code outside 0..2
  t.check_done("zelkor:ftp:1", 0, Seconds(0.1));  // a type not registered
  t.state_changed(StateChange::first_sight);
  t.state_changed(StateChange::changed);
  t.state_changed(StateChange::changed);
  t.alert_sent();
  t.alert_failed();
  // The argument is added to the total and not counted as one call: 400 + 17 gives the 417
  // expected below.
  t.metric_lines_written(400);
  t.metric_lines_written(17);
  t.metric_lines_dropped(MetricDrop::overflow, 5);
  t.metric_lines_dropped(MetricDrop::paused, 1);
  t.metric_writes_paused(true);
  t.store_error(StoreKind::state);
  // Queue lengths, busy workers and endpoint totals are handed in at render time and are not kept
  // by the registry. The four endpoint numbers are in the order ok, warning, critical, unknown.
  auto s = samples(t.render({.work_queue = 3,
                             .alert_queue = 2,
                             .metric_queue = 1,
                             .workers_busy = 4,
                             .endpoints = {5, 6, 7, 8}}));

  // Entries with 0 matter as much as the others: they show that a neighbouring reason, store or
  // bucket was left alone.
  const std::map<std::string, double> want = {
      {"zelkord_passes_total", 2},
      {"zelkord_pass_overruns_total", 1},
      {"zelkord_last_pass_duration_seconds", 200},
      {"zelkord_pass_duration_seconds_count", 2},
      {"zelkord_pass_duration_seconds_sum", 202.5},
      {R"(zelkord_pass_duration_seconds_bucket{le="5"})", 1},
      {R"(zelkord_pass_duration_seconds_bucket{le="180"})", 1},
      {R"(zelkord_pass_duration_seconds_bucket{le="300"})", 2},
      {R"(zelkord_records_skipped_total{reason="disabled"})", 2},
      {R"(zelkord_records_skipped_total{reason="not_object"})", 1},
      {R"(zelkord_records_skipped_total{reason="missing"})", 0},
      {R"(zelkord_checks_total{check_type="zelkor:http:1",status="ok"})", 1},
      {R"(zelkord_checks_total{check_type="zelkor:http:1",status="critical"})", 1},
      {R"(zelkord_checks_total{check_type="zelkor:tcp:1",status="warning"})", 1},
      {R"(zelkord_checks_total{check_type="zelkor:tcp:1",status="unknown"})", 1},
      {R"(zelkord_checks_total{check_type="other",status="ok"})", 1},
      {R"(zelkord_check_duration_seconds_count{check_type="zelkor:http:1"})", 2},
      {R"(zelkord_check_duration_seconds_sum{check_type="zelkor:http:1"})", 3.02},
      {R"(zelkord_check_duration_seconds_bucket{check_type="zelkor:http:1",le="0.01"})", 0},
      {R"(zelkord_check_duration_seconds_bucket{check_type="zelkor:http:1",le="0.025"})", 1},
      {R"(zelkord_check_duration_seconds_bucket{check_type="zelkor:http:1",le="2.5"})", 1},
      {R"(zelkord_check_duration_seconds_bucket{check_type="zelkor:http:1",le="5"})", 2},
      {R"(zelkord_check_duration_seconds_bucket{check_type="zelkor:http:1",le="+Inf"})", 2},
      {R"(zelkord_check_duration_seconds_bucket{check_type="zelkor:tcp:1",le="0.005"})", 1},
      {R"(zelkord_check_duration_seconds_count{check_type="other"})", 1},
      {R"(zelkord_state_changes_total{kind="first_sight"})", 1},
      {R"(zelkord_state_changes_total{kind="changed"})", 2},
      {"zelkord_alerts_sent_total", 1},
      {"zelkord_alerts_failed_total", 1},
      {"zelkord_metric_lines_written_total", 417},
      {R"(zelkord_metric_lines_dropped_total{reason="overflow"})", 5},
      {R"(zelkord_metric_lines_dropped_total{reason="paused"})", 1},
      {"zelkord_metric_writes_paused", 1},
      {R"(zelkord_store_errors_total{store="state"})", 1},
      {R"(zelkord_store_errors_total{store="check"})", 0},
      {R"(zelkord_queued_items{queue="work"})", 3},
      {R"(zelkord_queued_items{queue="alert"})", 2},
      {R"(zelkord_queued_items{queue="metric"})", 1},
      {"zelkord_worker_threads_busy", 4},
      {R"(zelkord_endpoints{status="ok"})", 5},
      {R"(zelkord_endpoints{status="warning"})", 6},
      {R"(zelkord_endpoints{status="critical"})", 7},
      {R"(zelkord_endpoints{status="unknown"})", 8},
  };
  for (const auto& [name, value] : want) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(s.contains(name));
    EXPECT_DOUBLE_EQ(s[name], value);
  }
  // No endpoint name or other unbounded text ever becomes a label: the type not registered
  // counted as "other", not under its own name.
  for (const auto& [name, value] : s) EXPECT_EQ(name.find("ftp"), std::string::npos) << name;

  // The pause is a gauge, so it must fall back to 0 when writes resume, unlike the counters, which
  // only grow.
  t.metric_writes_paused(false);
  EXPECT_EQ(samples(t.render({}))["zelkord_metric_writes_paused"], 0);
}

// The schedule's size after each pass, and how late the checks started after their due moments
// (a check that started early counts as not late).
TEST(Telemetry, TheScheduleSizeAndTheStartDelays) {
  auto t = make();
  // Both figures must be present at 0 before the first pass. The map is filled again after the
  // calls, since it is a snapshot of one render.
  auto s = samples(t.render({}));
  EXPECT_EQ(s["zelkord_schedule_endpoints"], 0);
  EXPECT_EQ(s["zelkord_check_start_delay_seconds_count"], 0);
  t.schedule_size(110'000);
  // The five delays are chosen around the bucket bounds. The early start, -0.5, counts as 0, so
  // le="0.01" holds two entries (0.004 and 0), le="0.5" three, le="1" four and le="60" all five.
  // The sum is 0.004 + 0.3 + 0.9 + 42 = 43.204; taking the negative value as it is would give
  // 42.704.
  t.check_started(Seconds(0.004));
  t.check_started(Seconds(0.3));
  t.check_started(Seconds(0.9));
  t.check_started(Seconds(42));
  t.check_started(Seconds(-0.5));
  s = samples(t.render({}));
  const std::map<std::string, double> want = {
      {"zelkord_schedule_endpoints", 110'000},
      {"zelkord_check_start_delay_seconds_count", 5},
      {"zelkord_check_start_delay_seconds_sum", 43.204},
      {R"(zelkord_check_start_delay_seconds_bucket{le="0.01"})", 2},
      {R"(zelkord_check_start_delay_seconds_bucket{le="0.25"})", 2},
      {R"(zelkord_check_start_delay_seconds_bucket{le="0.5"})", 3},
      {R"(zelkord_check_start_delay_seconds_bucket{le="1"})", 4},
      {R"(zelkord_check_start_delay_seconds_bucket{le="30"})", 4},
      {R"(zelkord_check_start_delay_seconds_bucket{le="60"})", 5},
      {R"(zelkord_check_start_delay_seconds_bucket{le="+Inf"})", 5},
  };
  for (const auto& [name, value] : want) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(s.contains(name));
    EXPECT_DOUBLE_EQ(s[name], value);
  }
  // samples() throws the comment lines away, so the declared types have to be looked up in the raw
  // text.
  const std::string text = t.render({});
  EXPECT_NE(text.find("# TYPE zelkord_check_start_delay_seconds histogram"), std::string::npos);
  EXPECT_NE(text.find("# TYPE zelkord_schedule_endpoints gauge"), std::string::npos);
  // A smaller number replaces the larger one, which shows that the size is set and not added up:
  // 7, not 110,007.
  t.schedule_size(7);
  EXPECT_EQ(samples(t.render({}))["zelkord_schedule_endpoints"], 7);
}

TEST(Telemetry, TypesAndHelpLinesFollowTheTextFormat) {
  auto t = make();
  const std::string text = t.render({});
  // The last entry ends in a blank and stops there, so the test requires a HELP line for the
  // histogram without tying itself to its wording.
  for (const char* line :
       {"# TYPE zelkord_checks_total counter", "# TYPE zelkord_check_duration_seconds histogram",
        "# TYPE zelkord_pass_duration_seconds histogram", "# TYPE zelkord_queued_items gauge",
        "# HELP zelkord_check_duration_seconds "}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

// Eight threads count into one registry while a ninth renders it. The final totals must be exact,
// so a lost update in a counter, a bucket or a sum makes the test fail.
TEST(Telemetry, ManyThreadsCountingLoseNothing) {
  auto t = make();
  constexpr int THREADS = 8;
  constexpr int EACH = 5000;
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    // The registry is shared by reference and outlives the threads, which are joined below; i is
    // copied because the loop goes on changing it.
    threads.emplace_back([&t, i] {
      for (int n = 0; n < EACH; ++n) {
        // Odd i goes to http and even i to tcp, four threads each, so threads compete for the same
        // series as well as for different ones. n % 3 spreads the counts over three statuses.
        t.check_done(i % 2 ? "zelkor:http:1" : "zelkor:tcp:1", n % 3, Seconds(0.25));
        t.state_changed(StateChange::changed);
      }
    });
  }
  // The rendered text is dropped: these calls are there to read the figures while they are being
  // changed.
  std::thread reader([&t] {
    for (int n = 0; n < 20; ++n) (void)t.render({});
  });
  for (auto& th : threads) th.join();
  reader.join();
  auto s = samples(t.render({}));
  // Adding up every type and status must give 8 * 5000 = 40,000, wherever the single counts
  // landed.
  double checks = 0;
  for (const auto& [name, value] : s) {
    if (name.rfind("zelkord_checks_total{", 0) == 0) checks += value;
  }
  EXPECT_EQ(checks, THREADS * EACH);
  EXPECT_EQ((s[R"(zelkord_state_changes_total{kind="changed"})"]), THREADS * EACH);
  EXPECT_EQ((s[R"(zelkord_check_duration_seconds_count{check_type="zelkor:http:1"})"]),
            THREADS / 2 * EACH);
  // 4 * 5000 * 0.25 = 5000. A quarter is exact in binary, so the sum has no rounding that could
  // depend on the order in which the threads add.
  EXPECT_DOUBLE_EQ((s[R"(zelkord_check_duration_seconds_sum{check_type="zelkor:http:1"})"]),
                   THREADS / 2 * EACH * 0.25);
}

// Relies on no earlier test in the same process leaving an instance installed, and clears its own
// at the end so that later tests find the same state.
TEST(Telemetry, TheProcessWideInstanceIsNullUntilInstalled) {
  EXPECT_EQ(telemetry(), nullptr);
  auto t = std::make_shared<Telemetry>(TelemetryOptions{});
  install_telemetry(t);
  EXPECT_EQ(telemetry(), t.get());
  install_telemetry(nullptr);
  EXPECT_EQ(telemetry(), nullptr);
}

}  // namespace
}  // namespace zelkor
