// A check store in a real redis-server holding 10,000 endpoint records of which a tenth are broken
// (not JSON, not objects, empty, wrong types, missing keys, 1 MiB strings, nesting 100,000 deep),
// plus broken profiles.
// Two cycles run through the scheduler and eight in-process workers with the real TCP check
// against a loopback service and their state in the same server: every good record is checked once
// per cycle, every broken one is reported once per cycle, and nothing ends a thread.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>

#include "checks/check_tcp.h"
#include "daemon/scheduler.h"
#include "daemon/worker_thread.h"
#include "store/store_redis.h"
#include "support/exit_guard.h"
#include "support/log_capture.h"
#include "support/redis_server.h"
#include "support/tcp_targets.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

constexpr int RECORDS = 10'000;
constexpr int WORKERS = 8;

enum class Fault {
  none,
  huge_extra_field,  // still a good record: a 1 MiB string it does not use
  not_json,
  deeply_nested,  // an unused field nested 100,000 deep
  json_array,
  json_number,
  json_text,
  json_null,
  empty_value,
  no_check_profile,
  unknown_profile,
  profile_name_not_text,
  huge_profile_name,
  no_endpoint,
  endpoint_not_text,
  endpoint_empty,
  endpoint_unparsable,
};

// Where each kind of broken record is reported, and how.
enum class Reporter { none, scheduler, dispatch, worker };

Reporter reporter_of(Fault f) {
  switch (f) {
    case Fault::none:
    case Fault::huge_extra_field:
      return Reporter::none;
    case Fault::not_json:
    case Fault::deeply_nested:
    case Fault::json_array:
    case Fault::json_number:
    case Fault::json_text:
    case Fault::json_null:
    case Fault::empty_value:
      return Reporter::scheduler;
    case Fault::no_check_profile:
    case Fault::unknown_profile:
    case Fault::profile_name_not_text:
    case Fault::huge_profile_name:
      return Reporter::dispatch;
    case Fault::no_endpoint:
    case Fault::endpoint_not_text:
    case Fault::endpoint_empty:
    case Fault::endpoint_unparsable:
      return Reporter::worker;
  }
  return Reporter::none;
}

constexpr Fault BROKEN[] = {
    Fault::not_json,           Fault::json_array,        Fault::json_number,
    Fault::json_text,          Fault::json_null,         Fault::empty_value,
    Fault::no_check_profile,   Fault::unknown_profile,   Fault::profile_name_not_text,
    Fault::no_endpoint,        Fault::endpoint_not_text, Fault::endpoint_empty,
    Fault::endpoint_unparsable};

// Every tenth record is broken, the kinds in turn; one in a thousand carries a 1 MiB string,
// broken (as its profile name) or not (in a key nobody reads), and one in a thousand a field
// nested 100,000 deep.
Fault fault_of(int i) {
  if (i % 1000 == 999) return Fault::huge_profile_name;
  if (i % 1000 == 500) return Fault::huge_extra_field;
  if (i % 1000 == 259) return Fault::deeply_nested;
  if (i % 10 == 9) return BROKEN[(i / 10) % std::size(BROKEN)];
  return Fault::none;
}

std::string record_text(Fault f, const std::string& url) {
  const Value good = {{"endpoint", url}, {"check_profile", "tcp"}};
  Value v = good;
  switch (f) {
    case Fault::none:
      break;
    case Fault::huge_extra_field:
      v["notes"] = std::string(1 << 20, 'n');
      break;
    case Fault::not_json:
      return "{\"endpoint\": \"" + url + "\", ";
    case Fault::deeply_nested: {
      std::string text = v.dump();
      text.pop_back();
      return text + ", \"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    }
    case Fault::json_array:
      return "[1, 2, 3]";
    case Fault::json_number:
      return "42";
    case Fault::json_text:
      return "\"tcp://127.0.0.1:1\"";
    case Fault::json_null:
      return "null";
    case Fault::empty_value:
      return "";
    case Fault::no_check_profile:
      v.erase("check_profile");
      break;
    case Fault::unknown_profile:
      v["check_profile"] = "nobody";
      break;
    case Fault::profile_name_not_text:
      v["check_profile"] = Value{{"name", "tcp"}};
      break;
    case Fault::huge_profile_name:
      v["check_profile"] = std::string(1 << 20, 'p');
      break;
    case Fault::no_endpoint:
      v.erase("endpoint");
      break;
    case Fault::endpoint_not_text:
      v["endpoint"] = 8080;
      break;
    case Fault::endpoint_empty:
      v["endpoint"] = "";
      break;
    case Fault::endpoint_unparsable:
      v["endpoint"] = "tcp://[127.0.0.1:" + std::string(4096, '9');
      break;
  }
  return v.dump();
}

std::string record_name(int i) { return "endpoint:r" + std::to_string(i); }

TEST(RecordFaults, TenThousandRecordsATenthBroken) {
  test::RedisServer redis;
  test::TcpTarget service({.mode = test::TcpTarget::Mode::close_at_once});
  auto log = test::capture_logger(spdlog::level::info);
  RunState state({.logger = log.logger, .queue_wait = 50ms});
  const StoreFactory state_store =
      state_store_opener(StoreSettings{"127.0.0.1", redis.port(), "st"});
  state.checks.add_check_handler(std::make_shared<TcpCheck>());

  // Profiles: one good, and broken ones that every refresh must skip with a warning.
  const std::map<std::string, std::string> profiles = {
      {"zk:profile:tcp", Value::parse(R"({"profile_name": "tcp", "_type": "zelkor:tcp:1",
          "alert_hostname": "mon", "retries": 0, "timeouts": {"connect": 5},
          "alert_thresholds": {"connect_time": {"warning": 5, "critical": 10}}})")
                             .dump()},
      {"zk:profile:broken-json", "{\"profile_name\": "},
      {"zk:profile:no-type", R"({"profile_name": "x"})"},
      {"zk:profile:unknown-type", R"({"profile_name": "y", "_type": "zelkor:ftp:1"})"},
      {"zk:profile:array", "[]"},
  };
  std::vector<std::string> mset = {"MSET"};
  for (const auto& [k, v] : profiles) {
    mset.push_back(k);
    mset.push_back(v);
  }
  std::map<Reporter, std::set<std::string>> broken;
  std::set<std::string> good;
  for (int i = 0; i < RECORDS; ++i) {
    const Fault f = fault_of(i);
    mset.push_back("zk:" + record_name(i));
    mset.push_back(record_text(f, service.url()));
    (reporter_of(f) == Reporter::none ? good : broken[reporter_of(f)]).insert(record_name(i));
  }
  ASSERT_FALSE(redis.command(mset).is_error());
  ASSERT_EQ(good.size(), 9000u);

  RedisStore check_store(
      {.host = "127.0.0.1", .port = redis.port(), .prefix = "zk", .serializer = json_serializer()});
  Scheduler scheduler(scheduler_of(state), check_store);
  // The initial load stops at an undecodable profile (start-up is refused then); the daemon would
  // not have started, so the cycle's lenient refresh is what registers the good one here.
  EXPECT_ANY_THROW(scheduler.load_profiles());

  std::vector<std::future<void>> workers;
  test::ExitOnScopeEnd stop_workers{state.exit};
  for (int w = 0; w < WORKERS; ++w) {
    workers.push_back(
        std::async(std::launch::async, [&] { worker_thread(worker_of(state, state_store)); }));
  }

  for (int cycle = 1; cycle <= 2; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    log.sink->clear();
    const CycleOutcome out = scheduler.run_cycle();
    EXPECT_EQ(out.queued,
              good.size() + broken[Reporter::dispatch].size() + broken[Reporter::worker].size());

    // Every good record gives exactly one result, and it is a normal one.
    std::multiset<std::string> checked;
    std::size_t normal = 0;
    while (checked.size() < good.size()) {
      auto e = state.metric_queue.take(30s);
      if (!e) break;
      checked.insert(e->item->name);
      normal += e->result->rc == 0;
    }
    EXPECT_EQ(std::set<std::string>(checked.begin(), checked.end()), good);
    EXPECT_EQ(checked.size(), good.size());
    EXPECT_EQ(normal, good.size());
    // Workers report the last broken items after the results; wait for the count to be complete.
    // And the pass's one line that sums up the records naming a missing profile.
    const std::size_t want_warnings = broken[Reporter::scheduler].size() +
                                      broken[Reporter::dispatch].size() +
                                      broken[Reporter::worker].size() + (profiles.size() - 1) + 1;
    ASSERT_TRUE(test::wait_until(
        [&] {
          std::size_t n = 0;
          for (const auto& m : log.sink->messages()) n += m.starts_with("WARNING ");
          return n >= want_warnings;
        },
        30s));

    // Each broken record is reported once: named by the scheduler or the worker, or counted
    // among the dispatch warnings, which do not name the record.
    std::map<std::string, int> named;
    std::size_t dispatch = 0, profile_warnings = 0, warnings = 0, unknown_profile = 0;
    std::vector<std::string> summaries;
    for (const auto& m : log.sink->messages()) {
      if (!m.starts_with("WARNING ")) continue;
      ++warnings;
      for (const char* prefix : {"WARNING Skipping endpoint record ", "WARNING Check of "}) {
        if (m.starts_with(prefix)) {
          const std::string rest = m.substr(std::string(prefix).size());
          named[rest.substr(0, rest.find_first_of(" :", rest.find(':') + 1))]++;
        }
      }
      dispatch += m == "WARNING Missing or invalid check request object, skipping" ||
                  m == "WARNING Check request references invalid profile, skipping";
      unknown_profile += m == "WARNING Check request references invalid profile, skipping";
      if (m.find(" a missing profile: ") != std::string::npos) summaries.push_back(m);
      profile_warnings += m.starts_with("WARNING Skipping profile record ") ||
                          m == "WARNING Missing or invalid check profile object, skipping" ||
                          m == "WARNING Check profile references invalid handler, skipping";
    }
    EXPECT_EQ(warnings, want_warnings);
    EXPECT_EQ(dispatch, broken[Reporter::dispatch].size());
    // The summary counts the very records the dispatcher skips for their profile.
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_TRUE(summaries[0].starts_with(
        fmt::format("WARNING {} endpoint records name a missing profile: ", unknown_profile)))
        << summaries[0].substr(0, 200);
    EXPECT_EQ(profile_warnings, profiles.size() - 1);
    for (Reporter r : {Reporter::scheduler, Reporter::worker}) {
      for (const auto& name : broken[r]) EXPECT_EQ(named[name], 1) << name;
    }
    EXPECT_EQ(named.size(), broken[Reporter::scheduler].size() + broken[Reporter::worker].size());
    // The first cycle alerts the first sight of each good record; the second alerts nothing.
    std::size_t alerts = 0;
    while (state.alert_queue.take(cycle == 1 ? 5s : 200ms)) {
      if (++alerts == good.size()) break;
    }
    EXPECT_EQ(alerts, cycle == 1 ? good.size() : 0u);
  }

  state.set_exit();
  for (auto& w : workers) {
    ASSERT_EQ(w.wait_for(30s), std::future_status::ready) << "a worker did not end";
    w.get();
  }
}

}  // namespace
}  // namespace zelkor
