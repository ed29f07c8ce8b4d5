// A real Prometheus scrapes the daemon's admin server: the daemon checks HTTP and TCP endpoints
// of each outcome, Prometheus (its own configuration, its data in a temp dir, a 1 s scrape
// interval, all on loopback) scrapes /metrics, and its query API gives back the checks by type
// and status that the daemon logged.

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <map>

#include "support/daemon_process.h"
#include "support/http_targets.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/tcp_targets.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

// Runs a prometheus process that scrapes one target, with its configuration, data and log in a
// temp dir. dir_ and port_ are declared before proc_, so both are ready when the constructor body
// uses them, and on destruction proc_ goes first, while its directory still exists.
class Prometheus {
 public:
  explicit Prometheus(int target_port) {
    // The job name becomes the job label of what is scraped, and the up{job="zelkord"} query at
    // the end of the test selects by it. The 1 s interval lets new counts show up in queries
    // within seconds.
    const std::string config = dir_.write("prometheus.yml",
                                          "global:\n"
                                          "  scrape_interval: 1s\n"
                                          "  scrape_timeout: 1s\n"
                                          "scrape_configs:\n"
                                          "  - job_name: zelkord\n"
                                          "    static_configs:\n"
                                          "      - targets: ['127.0.0.1:" +
                                              std::to_string(target_port) + "']\n");
    proc_ = std::make_unique<test::Subprocess>(test::SpawnOptions{
        .argv = {"prometheus", "--config.file=" + config,
                 "--storage.tsdb.path=" + dir_.file("data"),
                 "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"},
        .cwd = dir_.path(),
        .stderr_path = dir_.file("prometheus.log")});
  }
  // Polls until the server answers. While nothing listens yet, Get gives a result that tests
  // false, which counts as not ready instead of failing the test.
  bool ready(std::chrono::milliseconds timeout) const {
    return test::wait_until(
        [&] {
          httplib::Client c("127.0.0.1", port_);
          auto r = c.Get("/-/ready");
          return r && r->status == 200;
        },
        timeout);
  }
  // The instant vector of a query as "labels" -> value, the labels as k=v joined with ",".
  std::map<std::string, double> query(const std::string& expr) const {
    httplib::Client c("127.0.0.1", port_);
    std::map<std::string, double> out;
    auto r = c.Get("/api/v1/query", httplib::Params{{"query", expr}}, httplib::Headers{});
    // A failed request gives an empty map, the same as a query that matches nothing, so a caller
    // can simply poll and compare.
    if (!r || r->status != 200) return out;
    const Value v = Value::parse(r->body);
    for (const auto& s : v["data"]["result"]) {
      std::string key;
      // Both labels go into the key even when a series lacks them, as empty text: a sum() gives
      // "check_type=,status=". Other labels are left out, so series that differ only in those
      // share a key and the last one read stays.
      for (const char* label : {"check_type", "status"}) {
        if (!key.empty()) key += ",";
        key += std::string(label) + "=" + s["metric"].value(label, "");
      }
      // The query API gives a sample as [timestamp, "value"] with the value as a string, hence
      // element 1 and the stod.
      out[key] = std::stod(s["value"][1].get<std::string>());
    }
    return out;
  }
  std::string log() const { return test::read_file(dir_.file("prometheus.log")); }

 private:
  test::TempDir dir_{"zelkor-prometheus"};
  int port_ = test::free_port();
  std::unique_ptr<test::Subprocess> proc_;
};

TEST(PrometheusScrape, ChecksByTypeAndStatusAsTheDaemonCheckedThem) {
  test::RedisServer redis;
  test::HttpTarget http;
  test::TcpTarget tcp_ok({.banner = "220 service ready\r\n"});
  // Nothing in the test listens on this port, so connecting to it is refused; web-refused and
  // tcp-refused both get their critical outcome from it.
  const int refused = test::free_port();
  const Value http_profile = Value::parse(R"({"profile_name": "web", "_type": "zelkor:http:1",
      "alert_hostname": "h", "retries": 0,
      "alert_thresholds": {"response_time": {"critical": 10, "warning": 5}},
      "timeouts": {"response": 5}, "return_codes": {"successful": [200]},
      "redirect_handling": {"follow": false, "leave_domain": true, "leave_fqdn": true,
                            "max_redirects": 3},
      "content_checks": {"positive": [], "negative": []}})");
  // The banner "220 service ready" holds the positive word and not the negative one, so the mail
  // endpoint comes out ok.
  const Value tcp_profile = Value::parse(R"({"profile_name": "tcp", "_type": "zelkor:tcp:1",
      "alert_hostname": "h", "retries": 0,
      "alert_thresholds": {"connect_time": {"critical": 10, "warning": 5}},
      "timeouts": {"connect": 5, "banner": 2}, "banner_check": true,
      "banner_checks": {"negative": ["error"], "positive": ["service"]}})");
  redis.raw_set("t:checks:profile:web", http_profile.dump());
  redis.raw_set("t:checks:profile:tcp", tcp_profile.dump());
  const std::map<std::string, std::pair<std::string, std::string>> endpoints = {
      {"web-1", {http.url("/healthy"), "web"}},
      {"web-2", {http.url("/healthy"), "web"}},
      {"web-503", {http.url("/status/503"), "web"}},
      {"web-refused", {"http://127.0.0.1:" + std::to_string(refused) + "/", "web"}},
      {"mail", {tcp_ok.url(), "tcp"}},
      {"tcp-refused", {"tcp://127.0.0.1:" + std::to_string(refused), "tcp"}},
  };
  for (const auto& [name, e] : endpoints) {
    redis.raw_set("t:checks:endpoint:" + name,
                  Value{{"endpoint", e.first}, {"check_profile", e.second}}.dump());
  }

  Value config = test::daemon_config(redis.port(), "t:checks", "t:state", test::free_port(),
                                     test::free_port());
  // Port 0 leaves the choice to the system, so the real port is known only from the log line read
  // below.
  config["admin"] = {{"listen", "127.0.0.1:0"}};
  test::DaemonProcess daemon(config);
  daemon.start();
  const std::string listening = "INFO Admin server listening on 127.0.0.1:";
  ASSERT_TRUE(daemon.wait_for(listening, 30s, /*prefix=*/true)) << daemon.stderr_text();
  int port = 0;
  for (const auto& m : daemon.messages()) {
    if (m.rfind(listening, 0) == 0) port = std::stoi(m.substr(listening.size()));
  }
  ASSERT_TRUE(test::wait_until(
      [&] { return daemon.count("INFO endpoint:", true) >= endpoints.size(); }, 60s))
      << daemon.stderr_text();

  // What the daemon logged, by type and status.
  std::map<std::string, double> logged;
  for (const auto& [name, e] : endpoints) {
    const std::string type = e.second == "web" ? "zelkor:http:1" : "zelkor:tcp:1";
    for (const auto& [rc, word] :
         std::vector<std::pair<int, std::string>>{{0, "ok"}, {1, "warning"}, {2, "critical"}}) {
      // An endpoint adds one per status however many lines match, so web-1 and web-2 with rc=0
      // bring http ok to 2.
      if (daemon.count("INFO endpoint:" + name + " state changed(1st) rc=" + std::to_string(rc))) {
        logged["check_type=" + type + ",status=" + word] += 1;
      }
    }
  }
  // Pinning the tally first keeps the later comparison with Prometheus from passing on two maps
  // that are equally empty or wrong.
  ASSERT_EQ(logged, (std::map<std::string, double>{{"check_type=zelkor:http:1,status=ok", 2},
                                                   {"check_type=zelkor:http:1,status=critical", 2},
                                                   {"check_type=zelkor:tcp:1,status=ok", 1},
                                                   {"check_type=zelkor:tcp:1,status=critical", 1}}))
      << daemon.stderr_text();

  Prometheus prometheus(port);
  ASSERT_TRUE(prometheus.ready(60s)) << prometheus.log();
  std::map<std::string, double> scraped;
  ASSERT_TRUE(test::wait_until(
      [&] {
        // The "> 0" drops series that stand at zero, for which logged has no entry. The match must
        // be exact, and scraped lives outside the lambda so that a failure prints the last answer.
        scraped = prometheus.query("zelkord_checks_total > 0");
        return scraped == logged;
      },
      60s))
      << "Prometheus has " << ::testing::PrintToString(scraped) << "\n"
      << prometheus.log();
  // The scrape itself is healthy, and the target is the daemon of this build.
  EXPECT_EQ(prometheus.query("up{job=\"zelkord\"}").begin()->second, 1);
  EXPECT_EQ(prometheus.query("zelkord_build_info").size(), 1u);
  EXPECT_EQ(prometheus.query("sum(zelkord_endpoints)").begin()->second, 6);
  // Prometheus is still running here; the daemon must nonetheless exit with status 0 within 20 s.
  EXPECT_EQ(daemon.interrupt(20s), std::optional<int>(0));
}

}  // namespace
}  // namespace zelkor
