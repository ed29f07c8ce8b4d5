// InfluxDB going away under the metrics dispatcher: a real influxd stopped and started again on
// the same port while metrics_thread runs on a fake clock, so the 300-second back-off passes at
// once; and a server that never comes back, to show that the kept batch stays bounded.

#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <set>

#include "daemon/metrics_thread.h"
#include "support/exit_guard.h"
#include "support/fake_clock.h"
#include "support/fake_handler.h"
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
    proc_->stop(10s);
    proc_.reset();
  }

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

}  // namespace
}  // namespace zelkor
