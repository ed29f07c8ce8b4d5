// The list, an endpoint's page and the badges in a real browser at a desktop and a phone's
// window: the admin server in process over a view of 5,000 endpoints and a few special ones (a
// hostile name, a held and a pending one, rings of 12 and of more than 30 results), a real
// influxd with an endpoint's measurements, and a second admin server over the same view whose
// InfluxDB is away. Debian's chromium, headless, driven by playwright-core
// (tests/browser/status_views.mjs). The screenshots and the script's output are kept in
// build/tests/status_views_browser/ for a person to look at.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "common/telemetry.h"
#include "daemon/admin_server.h"
#include "daemon/endpoint_history.h"
#include "daemon/health.h"
#include "daemon/status_view.h"
#include "support/influxd.h"
#include "support/process.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const auto end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

std::string find_chromium() {
  if (const char* c = std::getenv("CHROMIUM"); c && ::access(c, X_OK) == 0) return c;
  for (const char* name : {"chromium", "chromium-browser"}) {
    if (auto p = find_program(name); !p.empty()) return p;
  }
  return "";
}

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(StatusViewsBrowser, TableAndCardsPagingAddressEndpointPageBadgesAndHostileTexts) {
  const std::string chromium = find_chromium();
  if (chromium.empty())
    GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  const std::string node = find_program("node");
  ASSERT_FALSE(node.empty()) << "node is not installed; scripts/install-deps installs it";
  const std::string browser_dir = std::string(ZELKOR_SOURCE_DIR) + "/tests/browser";
  ASSERT_EQ(::access((browser_dir + "/node_modules/playwright-core/package.json").c_str(), R_OK), 0)
      << "playwright-core is missing; scripts/install-deps runs npm ci in tests/browser";

  test::Influxd influxd;
  influxd.create_database("mon");
  const std::string shop_url = "https://shop.example/health";
  {
    InfluxdbClient writer({.hostname = influxd.host(), .port = influxd.port(), .dbname = "mon"});
    const auto now_us = static_cast<std::int64_t>(wall_now() * 1e6);
    // Every 10 minutes over the last 24 hours, one in 16 critical.
    for (int i = 0; i < 144; ++i) {
      writer.submit_measurement(
          "service_check",
          {{"alert_state", std::int64_t{i % 16 == 5 ? 2 : 0}},
           {"result_code", std::int64_t{200}},
           {"elapsed_time", 0.05 + 0.02 * (i % 7) + (i % 16 == 5 ? 1.5 : 0)}},
          {{"hostname", "h"}, {"endpoint", shop_url}, {"check_profile", "web"}},
          now_us - static_cast<std::int64_t>(i) * 600'000'000 - 30'000'000);
    }
    writer.flush_measurements();
  }

  StatusView view;
  const double now = wall_now();
  const int total_sites = 5000;
  for (int n = 0; n < total_sites; ++n) {
    const std::string id = std::to_string(n);
    const int rc = n % 50 == 0 ? 2 : n % 20 == 0 ? 1 : n % 997 == 0 ? 3 : 0;
    view.record("endpoint:site-" + id, "https://site-" + id + ".example.com/health", rc,
                rc == 0 ? "HTTP 200 in 0.042 s" : "HTTP 503 Service Unavailable", {},
                now - 60 - n % 300, {}, 0.01 + (n % 40) / 100.0);
  }
  const std::string hostile = "endpoint:<img src=x onerror=\"window.__pwned=1\">";
  view.record(hostile,
              "http://x/\"><script>window.__pwned=2</script>/a-very-long-path-without-any-break-"
              "at-all-that-goes-on-and-on-and-on-and-on-and-on",
              2, "<b onmouseover=\"window.__pwned=3\">text</b> " + std::string(120, 'W'), {}, now);
  view.record_request(hostile,
                      Value::to_msgpack(Value{{"endpoint", "http://x/"},
                                              {"note", "<script>window.__pwned=4</script>"}}));
  for (int i = 0; i < 12; ++i) {
    view.record("endpoint:spark", "https://spark/", i % 4 == 0 ? 2 : 0, "t", {}, now - 600 + i * 30,
                {}, 0.1 * (i + 1));
  }
  for (int i = 0; i < 35; ++i) {
    view.record("endpoint:full", "https://full/", i % 9 == 0 ? 1 : 0, "t", {}, now - 900 + i * 20,
                {}, 0.05 * (i % 5 + 1));
  }
  for (int i = 0; i < 20; ++i) {
    view.record("endpoint:shop", shop_url, 0, "HTTP 200", {}, now - 600 + i * 30,
                EndpointSchedule{.interval = 30, .next_due = now + 30}, 0.08 + 0.01 * i);
  }
  view.record_request("endpoint:shop", Value::to_msgpack(Value{{"endpoint", shop_url},
                                                               {"check_profile", "web"},
                                                               {"smtp_password", "hunter2"}}));
  view.record("endpoint:quiet", "https://quiet/", 2, "down for the deploy", {}, now);
  view.record("endpoint:flaky", "https://flaky/", 0, "HTTP 200", {}, now);

  std::map<std::string, EndpointNotes, std::less<>> notes;
  notes["endpoint:quiet"].held =
      AlertHold{.by = "silence", .reason = "s-7: the deploy", .until = now + 3600};
  notes["endpoint:flaky"].pending = PendingChange{.rc = 2, .seen = 1, .of = 3};
  auto notes_of = [&](std::string_view name) {
    auto it = notes.find(name);
    return it == notes.end() ? EndpointNotes{} : it->second;
  };

  Health health;
  Telemetry telemetry({});
  const InfluxdbClientOptions influx =
      history_client_options({.hostname = influxd.host(), .port = influxd.port(), .dbname = "mon"});
  AdminServer server({.listen = {"127.0.0.1", 0},
                      .health = &health,
                      .view = &view,
                      .telemetry = &telemetry,
                      .notes = notes_of,
                      .influx = influx});
  server.start();
  AdminServer away({.listen = {"127.0.0.1", 0},
                    .health = &health,
                    .view = &view,
                    .telemetry = &telemetry,
                    .notes = notes_of,
                    .influx = history_client_options(
                        {.hostname = "127.0.0.1", .port = test::free_port(), .dbname = "mon"})});
  away.start();

  const EndpointHistory history = read_endpoint_history(influx, shop_url);
  ASSERT_TRUE(history.uptime_24h);
  const Value expected = {{"total", view.size()},
                          {"hostile", hostile},
                          {"hostile_label", hostile.substr(std::string("endpoint:").size())},
                          {"spark", {{"endpoint:spark", 12}, {"endpoint:full", 30}}},
                          {"held", "endpoint:quiet"},
                          {"pending", "endpoint:flaky"},
                          {"history",
                           {{"name", "endpoint:shop"},
                            {"status", "ok"},
                            {"uptime24h", fmt::format("{:.2f} %", *history.uptime_24h * 100)},
                            {"buckets", history.buckets.size()},
                            {"recent", 20}}}};

  const std::filesystem::path out_dir =
      std::filesystem::path(ZELKOR_BINARY_DIR) / "tests" / "status_views_browser";
  std::filesystem::remove_all(out_dir);
  std::filesystem::create_directories(out_dir);
  const std::string out = (out_dir / "node.log").string();
  test::Subprocess script(
      {.argv = {node, browser_dir + "/status_views.mjs", "http://" + server.address() + "/",
                "http://" + away.address() + "/", out_dir.string(), expected.dump()},
       .env = {{"CHROMIUM", chromium}},
       .cwd = browser_dir,
       .stdout_path = out,
       .stderr_path = out});
  auto status = script.wait(240s);
  const std::string log = test::read_file(out);
  ASSERT_TRUE(status) << "the browser script did not end\n" << log;
  EXPECT_EQ(*status, 0) << log;
  EXPECT_NE(log.find("all checks passed"), std::string::npos) << log;
  EXPECT_TRUE(std::filesystem::exists(out_dir / "list-390.png"));
}

}  // namespace
}  // namespace zelkor
