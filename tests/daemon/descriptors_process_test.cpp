// The daemon as a process under a flood of idle admin connections while its checks run: with the
// usual limit of 1,024 descriptors the flood takes at most a bounded share of them and nothing
// else notices; with a limit the held connections do exhaust, the checks that meet the shortage
// are not blamed on their targets (no state change, no alert), each gives an ERROR line, /metrics
// counts them and /healthz fails while it lasts. The limits are set by prlimit on the daemon.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <sstream>
#include <thread>

#include "common/handles.h"
#include "common/value.h"
#include "support/daemon_process.h"
#include "support/http_targets.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/tcp_targets.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

constexpr int ENDPOINTS = 20;

struct Answer {
  int status = 0;
  std::string body;
};

Answer get(int port, const std::string& path) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(2, 0);
  c.set_read_timeout(10, 0);
  auto r = c.Get(path);
  if (!r) return {};
  return {r->status, r->body};
}

UniqueFd idle_connection(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd) ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Enough descriptors in this test for the flood.
void raise_own_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// The daemon over a redis-server with ENDPOINTS TCP endpoints on one healthy target, checked
// every 10 s, the admin server on a free port.
struct Rig {
  Rig() {
    influx.script("/write", {.status = 204, .content_type = ""});
    redis.raw_set("t:checks:profile:tcp",
                  Value{{"profile_name", "tcp"},
                        {"_type", "zelkor:tcp:1"},
                        {"alert_hostname", "h"},
                        {"alert_thresholds", {{"connect_time", {{"critical", 5}, {"warning", 4}}}}},
                        {"timeouts", {{"connect", 2}}},
                        {"retries", 0}}
                      .dump());
    for (int i = 0; i < ENDPOINTS; ++i) {
      redis.raw_set("t:checks:endpoint:e" + std::to_string(i),
                    Value{{"endpoint", target.url("tcp")}, {"check_profile", "tcp"}}.dump());
    }
  }

  std::unique_ptr<test::DaemonProcess> daemon(int nofile, const std::string& state = "t:state",
                                              int soft = 0) {
    Value config = test::daemon_config(redis.port(), "t:checks", state, alert_port, metrics_port);
    config["tuning"] = {{"period", 10}};
    // A write that met the shortage itself pauses the measurements only briefly.
    config["metrics"]["retry_after"] = 5;
    config["admin"] = {{"listen", "127.0.0.1:" + std::to_string(admin_port)}};
    auto d = std::make_unique<test::DaemonProcess>(config);
    const std::string n = std::to_string(nofile);
    const std::string s = soft > 0 ? std::to_string(soft) : n;
    d->command_prefix = {"prlimit", "--nofile=" + s + ":" + n, "--"};
    d->start();
    return d;
  }

  test::RedisServer redis;
  test::TcpTarget target{{.mode = test::TcpTarget::Mode::close_at_once}};
  int alert_port = test::free_port();
  // Takes the measurements (204, scripted below), so that their writes never pause and fail
  // /healthz.
  test::HttpTarget influx;
  int metrics_port = influx.port();
  int admin_port = test::free_port();
};

bool first_cycle_done(const test::DaemonProcess& d) {
  return d.count("INFO endpoint:e", true) >= static_cast<std::size_t>(ENDPOINTS);
}

std::size_t state_changes(const test::DaemonProcess& d) {
  std::size_t n = 0;
  for (const auto& m : d.messages()) n += m.find(" state changed") != std::string::npos;
  return n;
}

// The checks the daemon has finished, from /metrics.
double checks_done(int port) {
  const std::string body = get(port, "/metrics").body;
  const std::string key = R"(zelkord_checks_total{check_type="zelkor:tcp:1",status="ok"} )";
  const auto at = body.find(key);
  return at == std::string::npos ? -1 : std::stod(body.substr(at + key.size()));
}

// "Max open files  SOFT  HARD  files" of /proc/PID/limits.
std::string open_files_limits(pid_t pid) {
  std::istringstream in(test::read_file("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream words(line.substr(14));
    std::string soft, hard;
    words >> soft >> hard;
    return soft + " " + hard;
  }
  return "";
}

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOneAtStart) {
  Rig rig;
  auto d = rig.daemon(4096, "t:state", 512);
  ASSERT_TRUE(d->wait_for("INFO Starting 2 worker threads", 30s)) << d->stderr_text();
  EXPECT_EQ(open_files_limits(d->process().pid()), "4096 4096");
  EXPECT_EQ(d->interrupt(30s), std::optional<int>(0));
}

TEST(IdleAdminFlood, AtTheUsualLimitLeavesTheChecksAlone) {
  raise_own_limit();
  Rig rig;
  auto d = rig.daemon(1024);
  ASSERT_TRUE(test::wait_until([&] { return first_cycle_done(*d); }, 30s)) << d->stderr_text();
  const double before = checks_done(rig.admin_port);
  ASSERT_GE(before, ENDPOINTS);

  std::vector<UniqueFd> idle;
  for (int i = 0; i < 1100; ++i) idle.push_back(idle_connection(rig.admin_port));
  // Two more passes run while the flood is held: every check is made, none fails.
  std::size_t most = 0;
  ASSERT_TRUE(test::wait_until(
      [&] {
        most = std::max(most, open_descriptors(d->process().pid()));
        return checks_done(rig.admin_port) >= before + 2 * ENDPOINTS;
      },
      60s))
      << d->stderr_text();
  EXPECT_LT(most, 200u);  // the 64 held connections and the daemon's own, far below 1,024
  EXPECT_EQ(state_changes(*d), static_cast<std::size_t>(ENDPOINTS)) << d->stderr_text();
  EXPECT_EQ(d->count("ERROR Check of", true), 0u);
  Answer health;
  ASSERT_TRUE(test::wait_until(
      [&] { return (health = get(rig.admin_port, "/healthz")).status == 200; }, 30s))
      << health.status << " " << health.body;
  EXPECT_EQ(d->interrupt(30s), std::optional<int>(0));
}

TEST(IdleAdminFlood, ChecksThatMeetTheShortageAreNotTheTargetsResult) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own checks in the daemon open descriptors, and end it when "
                  "none is left";
#endif
  raise_own_limit();
  Rig rig;
  std::size_t base = 0;
  {
    // What the daemon holds on its own, without any admin connection.
    auto d = rig.daemon(1024, "t:measured");
    ASSERT_TRUE(test::wait_until([&] { return first_cycle_done(*d); }, 30s)) << d->stderr_text();
    base = open_descriptors(d->process().pid());
    EXPECT_EQ(d->interrupt(30s), std::optional<int>(0));
  }
  // Room for a few connections beyond the daemon's own, far fewer than the 64 it would hold.
  const int limit = static_cast<int>(base + 12);
  auto d = rig.daemon(limit);
  ASSERT_TRUE(test::wait_until([&] { return first_cycle_done(*d); }, 30s)) << d->stderr_text();
  const std::size_t first = state_changes(*d);
  EXPECT_EQ(first, static_cast<std::size_t>(ENDPOINTS));

  // Idle connections, new ones each moment, until a check meets the shortage. The admin server
  // takes only what its bound allows, so that the checks may well find a descriptor all the same:
  // the soft limit is held at what the daemon has open, as a hard limit reached would be.
  std::deque<UniqueFd> idle;
  const std::string shortage = "ERROR Check of " + rig.target.url("tcp") +
                               " not made: the daemon is out of file descriptors (Too many open "
                               "files)";
  const pid_t pid = d->process().pid();
  auto hold_limit = [&](std::size_t soft) {
    const rlimit lim{.rlim_cur = soft, .rlim_max = static_cast<rlim_t>(limit)};
    ::prlimit(pid, RLIMIT_NOFILE, &lim, nullptr);
  };
  const auto flood_end = std::chrono::steady_clock::now() + 60s;
  while (d->count(shortage) == 0 && std::chrono::steady_clock::now() < flood_end) {
    for (int i = 0; i < 50; ++i) idle.push_back(idle_connection(rig.admin_port));
    while (idle.size() > 1100) idle.pop_front();
    hold_limit(open_descriptors(pid));
    std::this_thread::sleep_for(100ms);  // the flood's own pace
  }
  ASSERT_GT(d->count(shortage), 0u) << d->stderr_text();
  hold_limit(static_cast<std::size_t>(limit));
  idle.clear();

  // Once the held connections are dropped (until then a request may still be refused as one too
  // many), the server answers: failing, with the reason.
  Answer health;
  ASSERT_TRUE(test::wait_until(
      [&] {
        health = get(rig.admin_port, "/healthz");
        return health.status != 0 && health.body.starts_with("{");
      },
      30s))
      << health.status << " " << health.body;
  EXPECT_EQ(health.status, 503);
  EXPECT_NE(health.body.find("a check found the daemon out of file descriptors"), std::string::npos)
      << health.body;
  const std::string metrics = get(rig.admin_port, "/metrics").body;
  const std::string key = "\nzelkord_checks_out_of_descriptors_total ";
  ASSERT_NE(metrics.find(key), std::string::npos) << metrics;
  EXPECT_GE(std::stod(metrics.substr(metrics.find(key) + key.size())),
            static_cast<double>(d->count(shortage)));

  // The checks go on and find the target as it is; no state changed, so nothing was alerted.
  const double done = checks_done(rig.admin_port);
  ASSERT_TRUE(
      test::wait_until([&] { return checks_done(rig.admin_port) >= done + ENDPOINTS; }, 60s))
      << d->stderr_text();
  EXPECT_EQ(state_changes(*d), first) << d->stderr_text();
  EXPECT_EQ(d->count("INFO Sending alert:", true), first);
  ASSERT_TRUE(test::wait_until(
      [&] { return (health = get(rig.admin_port, "/healthz")).status == 200; }, 60s))
      << health.status << " " << health.body;
  EXPECT_EQ(d->interrupt(30s), std::optional<int>(0));
}

}  // namespace
}  // namespace zelkor
