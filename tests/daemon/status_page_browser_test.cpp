// The status page in a real browser: the admin server in process over a view with a row of each
// status and a hostile name, and Debian's chromium, headless, driven by playwright-core
// (tests/browser/status_page.mjs). A small control server beside it changes one endpoint's status
// in the view when the script asks, so the test sees the page's refresh pick the change up.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "common/telemetry.h"
#include "daemon/admin_server.h"
#include "daemon/health.h"
#include "daemon/run_state.h"
#include "daemon/status_view.h"
#include "support/process.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

// Walks PATH entry by entry and returns the first candidate that passes the X_OK check, or an
// empty string. The min turns npos into the string's length, so the last entry needs no special
// case: for "/a:/b", end is 2 and then 5, and start becomes 3 and then 6, which passes the length
// and ends the loop.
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

// CHROMIUM takes precedence when it points at something executable; an unusable value is ignored
// and the PATH search decides.
std::string find_chromium() {
  if (const char* c = std::getenv("CHROMIUM"); c && ::access(c, X_OK) == 0) return c;
  for (const char* name : {"chromium", "chromium-browser"}) {
    if (auto p = find_program(name); !p.empty()) return p;
  }
  return "";
}

// Serves GET /flip on a free loopback port: the one way the script changes the daemon's view.
class ControlServer {
 public:
  explicit ControlServer(std::function<void()> flip) {
    // The handler keeps its own copy of flip because it runs long after the constructor's
    // parameter is gone, and on a server thread rather than the test's.
    server_.Get("/flip", [flip](const httplib::Request&, httplib::Response& res) {
      flip();
      res.set_content("flipped\n", "text/plain");
    });
    // Binding before the thread starts means port_ is settled when the constructor returns. The
    // wait below also keeps a request or stop() from coming before the server runs.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop() makes listen_after_bind return, so the join can finish. Destroying a thread that is
  // still joinable would terminate the process.
  ~ControlServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(StatusPageBrowser, RowsCountsColoursFilterRefreshAndHostileNames) {
  const std::string chromium = find_chromium();
  if (chromium.empty())
    GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  // Unlike a missing chromium, which skips the test, a missing node or playwright-core fails it.
  const std::string node = find_program("node");
  ASSERT_FALSE(node.empty()) << "node is not installed; scripts/install-deps installs it";
  const std::string browser_dir = std::string(ZELKOR_SOURCE_DIR) + "/tests/browser";
  ASSERT_EQ(::access((browser_dir + "/node_modules/playwright-core/package.json").c_str(), R_OK), 0)
      << "playwright-core is missing; scripts/install-deps runs npm ci in tests/browser";

  // If the page inserted this as HTML, the failed image load would set window.__pwned. The row's
  // URL and text carry similar payloads with the values 2 and 3, so the value tells which field
  // ran.
  const std::string hostile = "<img src=x onerror=\"window.__pwned=1\">";
  RunState state;
  Health health;
  StatusView view;
  Telemetry telemetry({});
  const double now = 1'700'000'000;
  view.record("endpoint:shop", "https://shop.example/", 0, "HTTP 200", {}, now);
  view.record("endpoint:api", "https://api.example/", 2, "Connection refused", {}, now);
  view.record("endpoint:mail", "tcp://mail.example:25", 1, "slow banner", {}, now);
  view.record(hostile, "http://x/\"><script>window.__pwned=2</script>", 2,
              "<b onmouseover=\"window.__pwned=3\">text</b>", {}, now);
  view.record("endpoint:odd", "https://odd.example/", 3, "strange answer", {}, now);
  view.record("endpoint:flip", "https://flip.example/", 0, "HTTP 200", {}, now);

  // Port 0 asks for a free port; the script gets the real one through server.address().
  AdminServer server({.listen = {"127.0.0.1", 0},
                      .queues =
                          [&] {
                            return QueueDepths{.work = state.work_queue.size(),
                                               .alert = state.alert_queue.size(),
                                               .metric = state.metric_queue.size()};
                          },
                      .health = &health,
                      .view = &view,
                      .telemetry = &telemetry});
  server.start();
  // Declared after view, so it is destroyed first and its thread is joined while the captured view
  // still exists.
  ControlServer control(
      [&] { view.record("endpoint:flip", "https://flip.example/", 2, "HTTP 503", {}, now + 60); });

  // Worst first (critical, unknown, warning, ok), then by name.
  Value rows = Value::array();
  auto row = [&](const std::string& name, const std::string& url, const char* status) {
    rows.push_back({{"name", name}, {"url", url}, {"status", status}});
  };
  // Both critical rows tie on status, and '<' sorts before 'e', so the hostile name leads.
  row(hostile, "http://x/\"><script>window.__pwned=2</script>", "critical");
  row("endpoint:api", "https://api.example/", "critical");
  row("endpoint:odd", "https://odd.example/", "unknown");
  row("endpoint:mail", "tcp://mail.example:25", "warning");
  row("endpoint:flip", "https://flip.example/", "ok");
  row("endpoint:shop", "https://shop.example/", "ok");
  // This describes the view before the flip, when endpoint:flip still counts as ok: 2 + 1 + 1 + 2
  // + 0 = 6.
  const Value expected = {
      {"rows", rows},
      {"counts",
       {{"total", 6}, {"critical", 2}, {"unknown", 1}, {"warning", 1}, {"ok", 2}, {"disabled", 0}}},
      {"hostile", hostile}};

  test::TempDir dir("zelkor-browser");
  const std::string out = dir.file("node.log");
  test::Subprocess script(
      {.argv = {node, browser_dir + "/status_page.mjs",
                "http://" + server.address() + "/?refresh=1",
                "http://127.0.0.1:" + std::to_string(control.port()), expected.dump()},
       .env = {{"CHROMIUM", chromium}},
       .cwd = browser_dir,
       .stdout_path = out,
       .stderr_path = out});
  auto status = script.wait(150s);
  // Read before the assertions so that a timeout, too, reports what the script printed.
  const std::string log = test::read_file(out);
  ASSERT_TRUE(status) << "the browser script did not end\n" << log;
  EXPECT_EQ(*status, 0) << log;
  // A zero exit code alone is not enough: a script that ended early without reaching its closing
  // message would pass otherwise.
  EXPECT_NE(log.find("all checks passed"), std::string::npos) << log;
}

}  // namespace
}  // namespace zelkor
