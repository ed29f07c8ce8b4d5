// InfluxDB going away under the metrics dispatcher: a real influxd stopped and started again on
// the same port while metrics_thread runs on a fake clock, so the 300-second back-off passes at
// once; and a server that never comes back, to show that the kept batch stays bounded. A frozen
// influxd (SIGSTOP) with lines kept through the pause and without; the kept lines written in
// batches, the first pause shorter and doubling, the server's own reason in the log, and the
// pause as /healthz tells it.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <future>
#include <set>

#include "daemon/health.h"
#include "daemon/metrics_thread.h"
#include "support/exit_guard.h"
#include "support/fake_clock.h"
#include "support/fake_handler.h"
#include "support/influxd.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;

// An influxd that can be stopped and started on the same port, keeping its data directory.
class RestartableInfluxd {
 public:
  RestartableInfluxd() : http_port_(test::free_port()), rpc_port_(test::free_port()) { start(); }
  ~RestartableInfluxd() { stop(); }

  int port() const { return http_port_; }
  std::string log_text() const { return test::read_file(dir_.file("influxd.log")); }

  void start() {
    const std::string conf = dir_.write(
        "influxdb.conf",
        "reporting-disabled = true\n"
        "reporting-enabled = false\n"
        "bind-address = \"127.0.0.1:" +
            std::to_string(rpc_port_) +
            "\"\n"
            "[meta]\n  dir = \"" +
            dir_.path() +
            "/meta\"\n  logging-enabled = false\n"
            "[data]\n  dir = \"" +
            dir_.path() + "/data\"\n  wal-dir = \"" + dir_.path() +
            "/wal\"\n"
            "  query-log-enabled = false\n  index-version = \"inmem\"\n"
            "[coordinator]\n  write-timeout = \"60s\"\n"  // see tests/support/influxd.cpp
            "[monitor]\n  store-enabled = false\n"
            "[retention]\n  enabled = false\n"
            "[shard-precreation]\n  enabled = false\n"
            "[subscriber]\n  enabled = false\n"
            "[continuous_queries]\n  enabled = false\n  log-enabled = false\n"
            "[http]\n  enabled = true\n  bind-address = \"127.0.0.1:" +
            std::to_string(http_port_) +
            "\"\n  log-enabled = false\n  pprof-enabled = false\n  auth-enabled = false\n"
            "[logging]\n  level = \"error\"\n  suppress-logo = true\n");
    const std::string log = dir_.file("influxd.log");
    proc_ = std::make_unique<test::Subprocess>(
        test::SpawnOptions{.argv = {"/usr/bin/influxd", "run", "-config", conf},
                           .stdout_path = log,
                           .stderr_path = log});
    const bool up = test::wait_until(
        [&] {
          if (!proc_->running()) return true;
          httplib::Client c("127.0.0.1", http_port_);
          c.set_connection_timeout(1s);
          auto r = c.Get("/ping");
          return r && r->status == 204;
        },
        30s);
    if (!up || !proc_->running()) {
      throw std::runtime_error("influxd did not come up: " + test::read_file(log));
    }
  }

  void stop() {
    if (!proc_) return;
    proc_->signal(SIGCONT);
    proc_->stop(10s);
    proc_.reset();
  }
  // SIGSTOP: connections are still accepted by the kernel, and nothing answers.
  void freeze() {
    proc_->signal(SIGSTOP);
    test::wait_until_stopped(proc_->pid(), 10s);
  }
  void thaw() { proc_->signal(SIGCONT); }

  std::string query(const std::string& q) const {
    httplib::Client c("127.0.0.1", http_port_);
    c.set_connection_timeout(2s);
    c.set_read_timeout(10s);
    auto r = c.Post("/query", httplib::Params{{"q", q}, {"db", "zk"}});
    if (!r || r->status != 200) throw std::runtime_error("influxd query failed");
    return r->body;
  }

  // True once a write to the test database is taken: after a restart /ping answers before the
  // database is open, and a write then fails.
  bool writable() const {
    httplib::Client c("127.0.0.1", http_port_);
    c.set_connection_timeout(2s);
    c.set_read_timeout(10s);
    auto r = c.Post("/write?db=zk", "probe value=1", "text/plain");
    return r && r->status == 204;
  }

  // The endpoint tags of every stored point.
  std::multiset<std::string> endpoints() const {
    const Value reply = Value::parse(query("SELECT * FROM service_check"));
    std::multiset<std::string> out;
    for (const auto& result : reply.value("results", Value::array())) {
      for (const auto& series : result.value("series", Value::array())) {
        std::size_t col = 0;
        for (std::size_t i = 0; i < series["columns"].size(); ++i) {
          if (series["columns"][i] == "endpoint") col = i;
        }
        for (const auto& row : series["values"]) out.insert(row[col].get<std::string>());
      }
    }
    return out;
  }

 private:
  int http_port_;
  int rpc_port_;
  test::TempDir dir_{"zelkor-influxd-restart"};
  std::unique_ptr<test::Subprocess> proc_;
};

ResultEntry entry_for(const std::string& endpoint) {
  const Value req = {
      {"alert_hostname", "mon1"}, {"_type", "zelkor:http:1"}, {"endpoint", endpoint}};
  return {std::make_shared<const WorkItem>(WorkItem{
              "endpoint:" + endpoint, std::make_shared<const Value>(Value{
                                          {"endpoint", endpoint}, {"check_profile", "web"}})}),
          std::make_shared<const CheckResult>(
              test::result_of(0, "ok", req, {{"rc", 200}, {"elapsed_time", 0.01}}))};
}

TEST(MetricsFaults, InfluxdDownThenBackWritesResumeAfterTheBackOff) {
  RestartableInfluxd influxd;
  influxd.query("CREATE DATABASE zk");
  auto log = test::capture_logger();
  auto clock = std::make_shared<FakeClock>();
  RunState state({.logger = log.logger, .clock = clock, .queue_wait = 30ms});
  const MetricsThread m{
      .basics = state.basics(),
      .metric_queue = &state.metric_queue,
      .metrics = MetricsSettings{
          .host = "127.0.0.1", .port = influxd.port(), .dbname = "zk", .write_uri = "/write"}};
  auto done = std::async(std::launch::async, [&] { metrics_thread(m); });
  test::ExitOnScopeEnd stop_thread{state.exit};
  auto stored = [&](std::multiset<std::string> want) {
    return test::wait_until([&] { return influxd.endpoints() == want; }, 20s);
  };
  // What the dispatcher said and what InfluxDB holds, for a failed expectation.
  auto story = [&] {
    std::string out = "stored:";
    for (const auto& e : influxd.endpoints()) out += " " + e;
    for (const auto& m : log.sink->messages()) out += "\n  " + m;
    return out + "\ninfluxd:\n" + influxd.log_text();
  };

  state.metric_queue.put(entry_for("before-1"));
  state.metric_queue.put(entry_for("before-2"));
  ASSERT_TRUE(stored({"before-1", "before-2"})) << story();
  // A loaded influxd can answer 500 to a write it still applies. The outage below must be the
  // first failure the dispatcher meets, so let it through such a back-off until a flush is taken.
  const std::string disabled = "ERROR Metrics submission has been disabled for 300 seconds";
  auto settled = [&] {
    const auto base = log.sink->count("DEBUG Flushing Metrics");
    test::wait_until(
        [&] {
          return log.sink->count("DEBUG Flushing Metrics") >= base + 2 ||
                 log.sink->contains(disabled);
        },
        20s);
    return !log.sink->contains(disabled);
  };
  for (int tries = 0; tries < 5 && !settled(); ++tries) {
    log.sink->clear();
    clock->advance(METRIC_BACKOFF + 1s);
  }
  ASSERT_TRUE(settled()) << story();
  log.sink->clear();

  // Down: the idle flush of what came meanwhile fails and the dispatcher backs off.
  influxd.stop();
  // One entry only: an idle wait falling between two puts would flush the first alone, and the
  // back-off it starts would then drop the second.
  state.metric_queue.put(entry_for("kept-1"));
  ASSERT_TRUE(test::wait_until(
      [&] {
        return log.sink->contains("ERROR Metrics submission has been disabled for 300 seconds");
      },
      20s));
  EXPECT_EQ(log.sink->count("ERROR Metrics submission has been disabled for 300 seconds"), 1u);

  // Back, but within the back-off: entries are dropped, nothing is written.
  influxd.start();
  ASSERT_TRUE(test::wait_until([&] { return influxd.writable(); }, 30s));
  state.metric_queue.put(entry_for("dropped-1"));
  state.metric_queue.put(entry_for("dropped-2"));
  ASSERT_TRUE(test::wait_until([&] { return state.metric_queue.size() == 0; }, 10s));
  // The back-off has passed: the first idle wait re-enables, the next writes the kept batch.
  clock->advance(METRIC_BACKOFF + 1s);
  ASSERT_TRUE(stored({"before-1", "before-2", "kept-1"})) << story();
  state.metric_queue.put(entry_for("after"));
  ASSERT_TRUE(stored({"before-1", "before-2", "kept-1", "after"})) << story();
  EXPECT_EQ(log.sink->count("ERROR Metrics submission has been disabled for 300 seconds"), 1u);

  state.set_exit();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  done.get();
  EXPECT_EQ(influxd.endpoints().count("dropped-1"), 0u);
}

TEST(MetricsFaults, AServerThatNeverComesBackKeepsTheBatchBounded) {
  constexpr std::size_t CAP = 450;
  auto log = test::capture_logger(spdlog::level::info);
  auto clock = std::make_shared<FakeClock>();
  InfluxdbClientOptions opts = metrics_client_options(
      {.host = "127.0.0.1", .port = test::free_port(), .dbname = "zk", .write_uri = "/write"},
      log.logger);
  opts.queue_max = CAP;
  MetricsDispatcher d(opts, log.logger, clock);
  std::size_t most = 0;
  // Hours of a busy daemon against nothing: each re-enabling lets entries in until a write fails.
  for (int window = 0; window < 300; ++window) {
    for (int i = 0; i < 20; ++i) {
      d.on_entry(entry_for("e" + std::to_string(i)));
      most = std::max(most, d.client().queued_metrics().size());
    }
    d.on_idle();
    clock->advance(METRIC_BACKOFF + 1s);
    d.on_idle();  // enabled again
    ASSERT_TRUE(d.metrics_enabled());
  }
  EXPECT_LE(most, CAP);
  EXPECT_GE(most, INFLUXDBCLIENT_FLUSH_LEN);
  // Every failure was reported, and the dispatcher never stopped working.
  EXPECT_GE(log.sink->count("ERROR Metrics submission has been disabled for 300 seconds"), 300u);
}

InfluxdbClientOptions quick_options(int port, const Logger& logger, const char* db = "zk") {
  InfluxdbClientOptions o = metrics_client_options(
      {.host = "127.0.0.1", .port = port, .dbname = db, .write_uri = "/write"}, logger);
  // A frozen server accepts the connection and never answers: the write times out.
  o.connect_timeout = 1s;
  o.request_timeout = 1s;
  return o;
}

TEST(MetricsFaults, AFrozenInfluxdLosesNoLineWithABufferAndDropsThePausesEntriesWithout) {
  constexpr int DURING = 900;  // more than two batches
  struct Case {
    const char* label;
    MetricPauses pauses;
    bool keeps_pause_entries;
    const char* disabled;
  } cases[] = {
      {"without buffer_lines: today's pause that drops",
       {},
       false,
       "ERROR Metrics submission has been disabled for 300 seconds"},
      {"with buffer_lines",
       {.buffer_lines = 5'000, .retry_after = Seconds(30)},
       true,
       "ERROR Metrics submission has been disabled for 30 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RestartableInfluxd influxd;
    influxd.query("CREATE DATABASE zk");
    auto log = test::capture_logger(spdlog::level::info);
    auto clock = std::make_shared<FakeClock>();
    Health health({.period = Seconds(180), .clock = clock});
    MetricsDispatcher d(quick_options(influxd.port(), log.logger), log.logger, clock, c.pauses,
                        &health);
    std::multiset<std::string> want;
    for (int i = 0; i < 3; ++i) {
      d.on_entry(entry_for("before-" + std::to_string(i)));
      want.insert("before-" + std::to_string(i));
    }
    d.on_idle();
    ASSERT_TRUE(d.metrics_enabled()) << log.sink->messages().back();
    ASSERT_TRUE(test::wait_until([&] { return influxd.endpoints() == want; }, 20s));

    influxd.freeze();
    d.on_entry(entry_for("at-failure"));  // in the batch that fails: kept either way
    want.insert("at-failure");
    d.on_idle();
    ASSERT_FALSE(d.metrics_enabled());
    EXPECT_EQ(log.sink->count(c.disabled), 1u);
    ASSERT_TRUE(health.verdict().metric_writes_paused);
    EXPECT_TRUE(health.verdict().healthy);  // not yet a period
    for (int i = 0; i < DURING; ++i) {
      d.on_entry(entry_for("during-" + std::to_string(i)));
      if (c.keeps_pause_entries) want.insert("during-" + std::to_string(i));
      if (i % 100 == 0) d.on_idle();  // still paused: nothing is written
    }
    clock->advance(200s);
    const HealthVerdict paused = health.verdict();
    EXPECT_FALSE(paused.healthy);
    EXPECT_EQ(paused.reasons, std::vector<std::string>{"metric writes paused for 200 seconds"});

    influxd.thaw();
    clock->advance(METRIC_BACKOFF);
    d.on_idle();  // enabled again
    d.on_idle();  // the kept lines go out
    EXPECT_TRUE(d.metrics_enabled()) << log.sink->messages().back();
    ASSERT_TRUE(test::wait_until([&] { return influxd.endpoints() == want; }, 30s))
        << influxd.endpoints().size() << " stored of " << want.size();
    EXPECT_TRUE(health.verdict().healthy);
    EXPECT_FALSE(health.verdict().metric_writes_paused);
    EXPECT_TRUE(d.client().queued_metrics().empty());
  }
}

TEST(MetricsFaults, KeptLinesGoOutInBatchesAndTheOldestGoBeyondTheBuffer) {
  struct Case {
    const char* label;
    std::size_t buffer;
    std::vector<std::size_t> batches;  // lines of each write after the pause
    std::size_t full_warnings;
  } cases[] = {
      {"all kept", 5'000, {400, 400, 101}, 0},
      {"the oldest dropped beyond the buffer", 450, {400, 50}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::ScriptedHttpServer server;
    server.push_statuses({500});
    auto log = test::capture_logger(spdlog::level::info);
    auto clock = std::make_shared<FakeClock>();
    MetricsDispatcher d(quick_options(server.port(), log.logger), log.logger, clock,
                        {.buffer_lines = c.buffer, .retry_after = Seconds(5)});
    d.on_entry(entry_for("first"));
    d.on_idle();
    ASSERT_FALSE(d.metrics_enabled());
    for (int i = 0; i < 900; ++i) d.on_entry(entry_for("during-" + std::to_string(i)));
    clock->advance(6s);
    d.on_idle();
    d.on_idle();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1 + c.batches.size());
    for (std::size_t i = 0; i < c.batches.size(); ++i) {
      const std::string& body = requests[i + 1].body;
      EXPECT_EQ(static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')) + 1,
                c.batches[i])
          << "write " << i;
    }
    // The newest are kept: the last write ends with the last entry.
    EXPECT_NE(requests.back().body.find("during-899"), std::string::npos);
    std::size_t full = 0;
    for (const auto& m : log.sink->messages())
      full += m.starts_with("WARNING Metrics batch is full");
    EXPECT_EQ(full, c.full_warnings);
  }
}

TEST(MetricsFaults, TheFirstPauseIsShortAndDoublesUpToTheLongestUntilAWriteGoesThrough) {
  test::ScriptedHttpServer server;
  server.push_statuses({500, 500, 500, 500, 500, 500, 500, 500, 204, 500});
  auto log = test::capture_logger(spdlog::level::info);
  auto clock = std::make_shared<FakeClock>();
  MetricsDispatcher d(quick_options(server.port(), log.logger), log.logger, clock,
                      {.retry_after = Seconds(5)});
  std::vector<double> pauses;
  for (int round = 0; round < 10; ++round) {
    d.on_entry(entry_for("e" + std::to_string(round)));
    d.on_idle();
    if (d.metrics_enabled()) {
      pauses.push_back(0);
      continue;
    }
    pauses.push_back((d.metrics_retry() - clock->wall()).count());
    clock->advance(Seconds(pauses.back() + 1));
    d.on_idle();
    ASSERT_TRUE(d.metrics_enabled());
  }
  EXPECT_EQ(pauses, (std::vector<double>{5, 10, 20, 40, 80, 160, 300, 300, 0, 5}));
  EXPECT_EQ(log.sink->count("ERROR Metrics submission has been disabled for 5 seconds"), 2u);
  EXPECT_EQ(log.sink->count("ERROR Metrics submission has been disabled for 300 seconds"), 2u);
}

TEST(MetricsFaults, AFailedWriteIsFollowedByTheServersOwnReason) {
  test::Influxd influxd;  // no database "nodb"
  auto log = test::capture_logger(spdlog::level::info);
  MetricsDispatcher d(quick_options(influxd.port(), log.logger, "nodb"), log.logger,
                      std::make_shared<FakeClock>());
  d.on_entry(entry_for("e"));
  d.on_idle();
  EXPECT_EQ(
      log.sink->messages(),
      (std::vector<std::string>{"ERROR Failed to submit measurements! rc=404",
                                "ERROR InfluxDB's reason: database not found: \"nodb\"",
                                "ERROR Metrics submission has been disabled for 300 seconds"}));
}

}  // namespace
}  // namespace zelkor
