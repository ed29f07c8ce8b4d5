// The daemon as a process over a real redis-server and local HTTP targets: endpoints with an
// interval of 10 s are checked every 10 s while the others keep the period of 30 s; with the
// spread, every check comes at the endpoint's own offset in its interval, counted from the epoch;
// and a period out of its bounds refuses the start.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>

#include "daemon/schedule.h"
#include "support/daemon_process.h"
#include "support/http_targets.h"
#include "support/process.h"
#include "support/redis_server.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

// An HTTP target that notes the time of day each request arrives.
class TimedTarget {
 public:
  TimedTarget()
      : raw_([this](int fd, const std::atomic<bool>& stop) {
          test::RawTarget::read_request_head(fd, stop);
          {
            std::lock_guard lock(mu_);
            arrivals_.push_back(epoch_seconds(system_clock()->wall()));
          }
          test::RawTarget::send_all(
              fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        }) {}
  std::string url() const { return raw_.url("/"); }
  std::vector<double> arrivals() const {
    std::lock_guard lock(mu_);
    return arrivals_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<double> arrivals_;
  test::RawTarget raw_;
};

Value web_profile() {
  return {
      {"profile_name", "web"},
      {"_type", "zelkor:http:1"},
      {"retries", 0},
      {"alert_hostname", "h"},
      {"alert_thresholds", {{"response_time", {{"warning", 5}, {"critical", 10}}}}},
      {"timeouts", {{"response", 2}}},
      {"return_codes", {{"successful", {200}}}},
      {"redirect_handling",
       {{"follow", false}, {"leave_domain", false}, {"leave_fqdn", false}, {"max_redirects", 1}}},
      {"content_checks", {{"positive", Value::array()}, {"negative", Value::array()}}}};
}

std::vector<double> gaps(const std::vector<double>& t) {
  std::vector<double> out;
  for (std::size_t i = 1; i < t.size(); ++i) out.push_back(t[i] - t[i - 1]);
  return out;
}

TEST(IntervalsProcess, TenSecondEndpointsEveryTenSecondsBesideAThirtySecondPeriod) {
  test::RedisServer redis;
  const int nobody = test::free_port();  // alerts and measurements go nowhere: no matter
  // One daemon without the spread, one with it, side by side on their own prefixes.
  struct Run {
    std::string prefix;
    bool spread;
    std::map<std::string, std::unique_ptr<TimedTarget>> targets;  // name -> its target
    std::unique_ptr<test::DaemonProcess> daemon;
  };
  std::vector<Run> runs(2);
  runs[0].prefix = "plain";
  runs[1].prefix = "spread";
  runs[1].spread = true;
  for (auto& r : runs) {
    Value every10 = web_profile();
    every10["profile_name"] = "every10";
    every10["interval"] = 10;
    redis.raw_set(r.prefix + ":checks:profile:web", web_profile().dump());
    redis.raw_set(r.prefix + ":checks:profile:every10", every10.dump());
    // Two every 10 s (by their own interval, and by their profile's), two at the period.
    for (const char* name :
         {"endpoint:fast-own", "endpoint:fast-profile", "endpoint:slow-a", "endpoint:slow-b"}) {
      r.targets[name] = std::make_unique<TimedTarget>();
      Value rec = {{"endpoint", r.targets[name]->url()}, {"check_profile", "web"}};
      if (std::string(name) == "endpoint:fast-own") rec["interval"] = 10;
      if (std::string(name) == "endpoint:fast-profile") rec["check_profile"] = "every10";
      redis.raw_set(r.prefix + ":checks:" + name, rec.dump());
    }
    Value config = test::daemon_config(redis.port(), r.prefix + ":checks", r.prefix + ":state",
                                       nobody, nobody);
    config["tuning"] = {{"period", 30}, {"spread", r.spread}};
    r.daemon = std::make_unique<test::DaemonProcess>(config);
  }
  for (auto& r : runs) r.daemon->start();
  const auto started = epoch_seconds(system_clock()->wall());

  // A minute of checks of each 10 s endpoint (the first within 10 s with the spread), and three
  // passes (two checks of each other endpoint with the spread: its first is up to 30 s late).
  auto enough = [&] {
    for (auto& r : runs) {
      for (auto& [name, target] : r.targets) {
        const auto t = target->arrivals();
        const double span = name.starts_with("endpoint:fast") ? 59.5 : r.spread ? 29.5 : 59.5;
        if (t.empty() || t.back() - t.front() < span) return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(test::wait_until(enough, 85s))
      << runs[0].daemon->stderr_text() << runs[1].daemon->stderr_text();
  for (auto& r : runs) {
    SCOPED_TRACE(r.prefix);
    EXPECT_EQ(r.daemon->interrupt(20s), std::optional<int>(0)) << r.daemon->stderr_text();
    for (auto& [name, target] : r.targets) {
      SCOPED_TRACE(name);
      const auto t = target->arrivals();
      const bool fast = name.starts_with("endpoint:fast");
      const double every = fast ? 10 : 30;
      // The first check within one interval of the start (at once without the spread).
      EXPECT_LT(t.front() - started, r.spread ? every + 1 : 2);
      EXPECT_GE(t.size(), fast ? 7u : r.spread ? 2u : 3u);
      for (double g : gaps(t)) EXPECT_NEAR(g, every, 1.0);
      if (r.spread) {
        // At the endpoint's offset in its interval, counted from the epoch: the same moments in
        // every daemon and across restarts.
        const auto every_ms = static_cast<std::int64_t>(every * 1000);
        const double offset = static_cast<double>(spread_offset_ms(name, every_ms)) / 1000.0;
        for (double at : t) {
          const double late = std::fmod(std::fmod(at - offset, every) + every, every);
          EXPECT_LT(late, 1.0) << std::fixed << at;
        }
      }
    }
    for (const auto& m : r.daemon->messages()) {
      EXPECT_FALSE(m.starts_with("WARNING Endpoint record")) << m;
      EXPECT_FALSE(m.starts_with("WARNING Check profile")) << m;
    }
  }
}

TEST(IntervalsProcess, APeriodOrSpreadThatIsNoneRefusesTheStartNamingTheKey) {
  struct Case {
    Value tuning;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"period", 5}}, "tuning/period must be a whole number from 10 to 3600"},
      {{{"period", "30"}}, "tuning/period must be a whole number from 10 to 3600"},
      {{{"spread", "yes"}}, "tuning/spread must be true or false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tuning.dump());
    Value config = test::daemon_config(test::free_port(), "c", "s", 1, 1);
    config["tuning"] = c.tuning;
    test::DaemonProcess d(config);
    d.start();
    EXPECT_EQ(d.process().wait(20s), std::optional<int>(1));
    EXPECT_NE(d.stderr_text().find(d.config_path() + ": " + c.message), std::string::npos)
        << d.stderr_text();
  }
}

}  // namespace
}  // namespace zelkor
