// The daemon on a real Redis Cluster of three masters that holds both the check store and the
// state store, configured with the address of one node. As a process with every real peer: the
// first cycle with records spread over every master, and the connections it opens. In this
// process, over real clusters, the cycles around the faults a cluster brings: a master failover,
// slots moved during the pass, slots no master serves, and a master down during the listing.
// The daemon's period is fixed, so cycles after the first are driven here on a fake clock with
// the daemon's own scheduling cycle and check workers.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "daemon/scheduler.h"
#include "daemon/worker_thread.h"
#include "report/brelvan.h"
#include "store/redis_slots.h"
#include "store/serializer.h"
#include "store/store_redis.h"
#include "support/daemon_process.h"
#include "support/exit_guard.h"
#include "support/fake_clock.h"
#include "support/fake_handler.h"
#include "support/http_targets.h"
#include "support/influxd.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/tls_receiver.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;
using Names = std::set<std::string>;
using test::FakeClock;

constexpr int MASTERS = test::RedisCluster::NODES;

// The master of a key's slot as the cluster fixture hands the slots out.
int first_owner(std::string_view key) {
  const int slot = redis_key_slot(key);
  return slot <= 5460 ? 0 : slot <= 10922 ? 1 : 2;
}

// A name `stem` + n whose key under `prefix` lives on master i at the start.
std::string name_on_master(int i, const std::string& prefix, const std::string& stem) {
  for (int n = 0;; ++n) {
    std::string name = stem + std::to_string(n);
    if (first_owner(prefix + ":" + name) == i) return name;
  }
}

// A field of an INFO section ("total_connections_received", "errorstat_ASK" ...) as a number;
// 0 when the server does not show it. Error counts read "count=N".
long long info_number(const test::RedisServer& server, const std::string& section,
                      const std::string& field) {
  const auto info = server.command({"INFO", section}).str;
  auto at = info.find(field + ":");
  if (at == std::string::npos) return 0;
  at += field.size() + 1;
  if (info.compare(at, 6, "count=") == 0) at += 6;
  return std::stoll(info.substr(at, info.find_first_of(",\r\n", at) - at));
}

bool is_master(const test::RedisServer& server) {
  return server.running() &&
         server.command({"INFO", "replication"}).str.find("role:master") != std::string::npos;
}

// Every running master of the cluster, promoted replicas included.
std::vector<const test::RedisServer*> masters_now(test::RedisCluster& cluster, bool replicas) {
  std::vector<const test::RedisServer*> out;
  for (int i = 0; i < MASTERS; ++i) {
    if (is_master(cluster.node(i))) out.push_back(&cluster.node(i));
    if (replicas && is_master(cluster.replica(i))) out.push_back(&cluster.replica(i));
  }
  return out;
}

// How many masters hold each key matching the pattern.
std::map<std::string, int> stored_keys(const std::vector<const test::RedisServer*>& masters,
                                       const std::string& pattern) {
  std::map<std::string, int> out;
  for (const auto* m : masters) {
    for (const auto& k : m->command({"KEYS", pattern}).elements) ++out[k.str];
  }
  return out;
}

// The cluster agrees with itself: every running master reports cluster_state:ok and the same
// owner (by port) for the given slot.
bool cluster_settled(const std::vector<const test::RedisServer*>& servers, int slot,
                     int owner_port) {
  for (const auto* s : servers) {
    if (s->command({"CLUSTER", "INFO"}).str.find("cluster_state:ok") == std::string::npos) {
      return false;
    }
    bool found = false;
    for (const auto& entry : s->command({"CLUSTER", "SLOTS"}).elements) {
      if (entry.elements.size() < 3 || entry.elements[0].integer > slot ||
          entry.elements[1].integer < slot) {
        continue;
      }
      found = entry.elements[2].elements.size() >= 2 &&
              entry.elements[2].elements[1].integer == owner_port;
    }
    if (!found) return false;
  }
  return true;
}

std::size_t lines_containing(const std::vector<std::string>& messages, const std::string& part) {
  return static_cast<std::size_t>(
      std::count_if(messages.begin(), messages.end(),
                    [&](const std::string& m) { return m.find(part) != std::string::npos; }));
}

// ---------------------------------------------------------------------------------------------
// The daemon as a process.

constexpr const char* CHECK_PREFIX = "cl:checks";
constexpr const char* STATE_PREFIX = "cl:state";

Value site_profile(const std::string& name) {
  return {
      {"profile_name", name},
      {"_type", "zelkor:http:1"},
      {"alert_hostname", "cluster-sites"},
      {"alert_thresholds", {{"response_time", {{"critical", 10}, {"warning", 5}}}}},
      {"timeouts", {{"response", 5}}},
      {"retries", 0},
      {"return_codes", {{"successful", {200}}}},
      {"redirect_handling",
       {{"follow", false}, {"leave_domain", false}, {"leave_fqdn", false}, {"max_redirects", 1}}},
      {"content_checks", {{"negative", Value::array()}, {"positive", Value::array()}}}};
}

TEST(ClusterDaemonProcess, FirstCycleOverEveryMasterWithinTheConnectionBound) {
  constexpr int ENDPOINTS = 300;
  constexpr int WORKERS = 4;
  test::RedisCluster cluster;
  test::Influxd influxd;
  influxd.create_database("cl");
  test::TlsReceiver alerts;
  test::HttpTarget web;

  // A profile on each master, and endpoint records (a tenth of them failing) on all of them.
  const std::string pre = CHECK_PREFIX;
  std::vector<std::string> profiles;
  for (int i = 0; i < MASTERS; ++i) {
    profiles.push_back(name_on_master(i, pre, "profile:web-"));
    const auto profile_name = profiles.back().substr(8);
    cluster.node(i).raw_set(pre + ":" + profiles.back(), site_profile(profile_name).dump());
  }
  struct Site {
    std::string url;
    int rc;
  };
  std::map<std::string, Site> sites;
  std::vector<int> records_on(MASTERS, 0);
  for (int i = 0; i < ENDPOINTS; ++i) {
    const std::string name = "endpoint:site-" + std::to_string(i);
    const bool down = i % 10 == 0;
    Site site{web.url((down ? "/status/503?n=" : "/healthy?n=") + std::to_string(i)), down ? 2 : 0};
    const std::string key = pre + ":" + name;
    const Value record{
        {"endpoint", site.url},
        {"check_profile", profiles[static_cast<std::size_t>(i % MASTERS)].substr(8)}};
    cluster.node(first_owner(key)).raw_set(key, record.dump());
    ++records_on[static_cast<std::size_t>(first_owner(key))];
    sites.emplace(name, site);
  }
  for (int i = 0; i < MASTERS; ++i) ASSERT_GT(records_on[static_cast<std::size_t>(i)], 0) << i;

  // Configured with one node alone, and not the first: the daemon learns the others.
  Value config = test::daemon_config(cluster.port(1), CHECK_PREFIX, STATE_PREFIX, alerts.port(),
                                     influxd.port());
  config["metrics"]["dbname"] = "cl";
  config["tuning"] = {{"worker_threads", WORKERS}};
  config["alerting"]["outbox"] = 1000;  // its list is one more connection to count
  std::vector<long long> before;
  for (int i = 0; i < MASTERS; ++i) {
    before.push_back(info_number(cluster.node(i), "stats", "total_connections_received"));
  }

  test::DaemonProcess d(config);
  d.start();
  ASSERT_TRUE(test::wait_until(
      [&] { return lines_containing(d.messages(), " state changed(1st) rc=") >= ENDPOINTS; }, 60s))
      << d.stderr_text();
  ASSERT_TRUE(alerts.wait_for_packets(ENDPOINTS, 30s)) << alerts.packet_count() << " alerts";
  auto points = [&] { return influxd.select("cl", "SELECT * FROM service_check"); };
  ASSERT_TRUE(test::wait_until([&] { return points().size() >= ENDPOINTS; }, 30s))
      << points().size() << " points";

  // The whole cycle, start-up included, cost about one connection per master and thread: the
  // workers, the main thread, the outbox and the daemon's lease. Each reading of the counter is
  // one more connection.
  long long opened = 0;
  for (int i = 0; i < MASTERS; ++i) {
    const long long n =
        info_number(cluster.node(i), "stats", "total_connections_received") - before[i] - 1;
    EXPECT_LE(n, WORKERS + 3) << "master " << i;
    opened += n;
  }
  EXPECT_LE(opened, (WORKERS + 3) * MASTERS);
  EXPECT_GE(opened, MASTERS);

  EXPECT_EQ(d.interrupt(30s), std::optional<int>(0)) << d.stderr_text();
  const auto msgs = d.messages();
  EXPECT_EQ(lines_containing(msgs, "WARNING "), 0u) << d.stderr_text();
  EXPECT_EQ(lines_containing(msgs, "ERROR "), 0u) << d.stderr_text();

  // Every endpoint checked once, announced once.
  std::map<std::string, int> requested;
  for (const auto& r : web.requests()) ++requested[r.target];
  EXPECT_EQ(requested.size(), static_cast<std::size_t>(ENDPOINTS));
  for (const auto& [name, site] : sites) {
    SCOPED_TRACE(name);
    EXPECT_EQ(requested[site.url.substr(site.url.find('/', 8))], 1);
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(),
                         "INFO " + name + " state changed(1st) rc=" + std::to_string(site.rc)),
              1);
  }

  // One state record per endpoint, on the master of its slot, each master holding some.
  std::vector<const test::RedisServer*> masters;
  for (int i = 0; i < MASTERS; ++i) masters.push_back(&cluster.node(i));
  const auto stored = stored_keys(masters, std::string(STATE_PREFIX) + ":endpoint:*");
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(ENDPOINTS));
  for (int i = 0; i < MASTERS; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(cluster.node(i)
                  .command({"KEYS", std::string(STATE_PREFIX) + ":endpoint:*"})
                  .elements.size(),
              0u);
  }
  for (const auto& [name, site] : sites) {
    SCOPED_TRACE(name);
    const std::string key = std::string(STATE_PREFIX) + ":" + name;
    EXPECT_EQ(stored.count(key) ? stored.at(key) : 0, 1);
    auto raw = cluster.node(first_owner(key)).raw_get(key);
    ASSERT_TRUE(raw.has_value());
    const Value rec = default_serializer()->decode(*raw);
    EXPECT_EQ(bytes_of(rec["id"]), name);
    EXPECT_EQ(rec["state"], site.rc);
  }
  // Nothing failed to go out, so the outbox list was never written.
  EXPECT_EQ(stored_keys(masters, std::string(STATE_PREFIX) + ":outbox").size(), 0u);

  // The alerts and the measurements, one per endpoint.
  std::map<std::string, std::uint32_t> alerted;
  for (const auto& p : alerts.packets()) {
    const auto ev = parse_brelvan_packet(p);
    alerted.emplace(ev.objectname, ev.rc);
  }
  std::map<std::string, int> measured;
  for (const auto& p : points())
    measured.emplace(p["endpoint"].get<std::string>(), p["alert_state"].get<int>());
  EXPECT_EQ(alerted.size(), static_cast<std::size_t>(ENDPOINTS));
  EXPECT_EQ(measured.size(), static_cast<std::size_t>(ENDPOINTS));
  for (const auto& [name, site] : sites) {
    SCOPED_TRACE(name);
    EXPECT_EQ(alerted[site.url], static_cast<std::uint32_t>(site.rc));
    EXPECT_EQ(measured[site.url], site.rc);
  }
}

// ---------------------------------------------------------------------------------------------
// The scheduling cycle and the check workers in this process.

constexpr const char* CHECKS = "zk";
constexpr const char* STATES = "st";

// The check store as the scheduling pass sees it, with a hook before every batch read of
// endpoint records, so that a test can change the cluster at a chosen point of the pass.
class HookedStore final : public Store {
 public:
  explicit HookedStore(Store& inner) : inner_(inner) {}

  // The names of the batch about to be read, and the endpoint names listed for the pass.
  std::function<void(std::span<const std::string> batch, const std::vector<std::string>& listed)>
      before_endpoint_batch;

  bool set(std::string_view name, const Value& value) override { return inner_.set(name, value); }
  std::optional<Value> get(std::string_view name) override { return inner_.get(name); }
  std::int64_t exists(std::string_view name) override { return inner_.exists(name); }
  std::int64_t del(std::string_view name) override { return inner_.del(name); }
  std::vector<std::string> keys(std::string_view group) override {
    auto names = inner_.keys(group);
    if (group == "endpoint") listed_ = names;
    return names;
  }
  std::vector<StoreRead> get_many(std::span<const std::string> names) override {
    if (before_endpoint_batch && !names.empty() && names[0].starts_with("endpoint:")) {
      before_endpoint_batch(names, listed_);
    }
    return inner_.get_many(names);
  }

 private:
  Store& inner_;
  std::vector<std::string> listed_;
};

// The daemon's main-thread and worker side over one cluster: endpoint records e0, e1, ... of
// one profile under "zk", their state records under "st", a handler that finds every endpoint
// healthy, a fake clock that moves only between cycles, and the log kept for inspection.
struct ClusterRun {
  test::RedisCluster cluster;
  bool replicas;
  test::CapturedLogger log = test::capture_logger();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<test::ScriptedHandler> handler =
      std::make_shared<test::ScriptedHandler>("t:1", std::vector<int>{0});
  RunState state;
  StoreFactory state_store;
  RedisStore redis_checks;
  HookedStore checks{redis_checks};
  std::vector<std::string> names;
  std::vector<std::future<void>> workers;

  ClusterRun(test::RedisClusterOptions opts, int endpoints, int workers_n = 3)
      : cluster(opts),
        replicas(opts.replicas),
        state({.logger = log.logger, .clock = clock, .queue_wait = 50ms}),
        state_store(state_store_opener(StoreSettings{"127.0.0.1", cluster.port(0), STATES})),
        redis_checks({.port = cluster.port(0),
                      .prefix = CHECKS,
                      .serializer = json_serializer(),
                      .connect_timeout = 1s,
                      .command_timeout = 2s}) {
    state.checks.add_check_handler(handler);
    // On master 1: the slots tests take away or move are master 0's.
    const auto profile = name_on_master(1, CHECKS, "profile:web-");
    put(std::string(CHECKS) + ":" + profile,
        Value{{"profile_name", "web"}, {"_type", "t:1"}, {"retries", 0}}.dump());
    for (int i = 0; i < endpoints; ++i) {
      names.push_back("endpoint:e" + std::to_string(i));
      put(check_key(names.back()),
          Value{{"endpoint", "http://e" + std::to_string(i) + "/"}, {"check_profile", "web"}}
              .dump());
    }
    Scheduler(scheduler_of(state), checks).load_profiles();
    for (int i = 0; i < workers_n; ++i) {
      workers.push_back(
          std::async(std::launch::async, [this] { worker_thread(worker_of(state, state_store)); }));
    }
  }
  ~ClusterRun() { stop(); }

  static std::string check_key(const std::string& name) { return std::string(CHECKS) + ":" + name; }
  static std::string state_key(const std::string& name) { return std::string(STATES) + ":" + name; }
  void put(const std::string& key, const std::string& value) {
    cluster.node(first_owner(key)).raw_set(key, value);
  }
  Names all() const { return {names.begin(), names.end()}; }

  // The workers end within a bounded time once the flag is set: none of them died before.
  void stop() {
    if (workers.empty()) return;
    state.set_exit();
    for (auto& w : workers) {
      ASSERT_EQ(w.wait_for(20s), std::future_status::ready) << "a worker did not end";
      w.get();
    }
    workers.clear();
  }

  CycleOutcome cycle(std::size_t read_window = READ_WINDOW) {
    return Scheduler(scheduler_of(state), checks, {}, {}, read_window).run_cycle();
  }

  // Takes n entries from a queue, each within a bounded wait; the names in order of arrival.
  static std::vector<std::string> take(BlockingQueue<ResultEntry>& q, std::size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
      auto e = q.take(15s);
      if (!e) break;
      out.push_back(e->item->name);
    }
    return out;
  }
  // What is left in a queue, without waiting.
  static std::vector<std::string> rest(BlockingQueue<ResultEntry>& q) {
    std::vector<std::string> out;
    while (auto e = q.take(0ms)) out.push_back(e->item->name);
    return out;
  }

  std::vector<std::string> messages() { return log.sink->messages(); }
  std::size_t count_starting(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& m : messages()) n += m.starts_with(prefix);
    return n;
  }

  std::vector<const test::RedisServer*> masters() { return masters_now(cluster, replicas); }
  std::map<std::string, int> states_stored() {
    return stored_keys(masters(), std::string(STATES) + ":endpoint:*");
  }
  // The decoded state record of every endpoint that has one, from the master holding it.
  std::map<std::string, Value> state_records() {
    std::map<std::string, Value> out;
    for (const auto* m : masters()) {
      for (const auto& k : m->command({"KEYS", std::string(STATES) + ":endpoint:*"}).elements) {
        auto raw = m->raw_get(k.str);
        if (raw)
          out[k.str.substr(std::string(STATES).size() + 1)] = default_serializer()->decode(*raw);
      }
    }
    return out;
  }
  // Every endpoint has exactly one state record, last touched at `t`.
  bool all_touched_at(double t) {
    auto stored = states_stored();
    if (stored.size() != names.size()) return false;
    for (const auto& [key, copies] : stored) {
      if (copies != 1) return false;
    }
    auto records = state_records();
    return std::all_of(names.begin(), names.end(), [&](const std::string& n) {
      return records.count(n) && records[n]["last_touched"] == t;
    });
  }
};

Names as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

TEST(ClusterDaemon, AMasterFailoverLosesNoStateAndTheNextCycleChecksEverything) {
  constexpr int ENDPOINTS = 90;
  ClusterRun run({.replicas = true, .node_timeout_ms = 1000}, ENDPOINTS);
  test::ExitOnScopeEnd stop_workers{run.state.exit};
  const double t1 = epoch_seconds(run.clock->wall());

  // A first cycle: every endpoint seen for the first time, its state record written once.
  CycleOutcome first = run.cycle();
  ASSERT_EQ(first.queued, run.names.size());
  EXPECT_EQ(as_set(ClusterRun::take(run.state.metric_queue, ENDPOINTS)), run.all());
  EXPECT_EQ(as_set(ClusterRun::take(run.state.alert_queue, ENDPOINTS)), run.all());
  ASSERT_TRUE(test::wait_until([&] { return run.all_touched_at(t1); }, 20s));
  for (int n = 0; n < MASTERS; ++n) {
    EXPECT_GT(run.cluster.node(n).command({"KEYS", std::string(STATES) + ":*"}).elements.size(), 0u)
        << "master " << n << " holds no state record";
  }
  // Written through to the replicas before the master goes.
  ASSERT_TRUE(test::wait_until(
      [&] {
        for (int n = 0; n < MASTERS; ++n) {
          if (run.cluster.replica(n).command({"DBSIZE"}).integer !=
              run.cluster.node(n).command({"DBSIZE"}).integer) {
            return false;
          }
        }
        return true;
      },
      10s));

  // The master the daemon was configured with is killed. A cycle at once, while the cluster
  // votes: cut short or whole, it ends, and the loop goes on.
  run.cluster.node(0).stop();
  run.clock->advance(180s);
  CycleOutcome during = run.cycle();
  EXPECT_FALSE(during.interrupted);
  EXPECT_GE(during.sleep_time, 1s);
  EXPECT_EQ(ClusterRun::take(run.state.metric_queue, during.queued).size(), during.queued);

  // The replica takes over; the next cycle finds it with the connections the daemon holds.
  const int promoted = run.cluster.replica(0).port();
  ASSERT_TRUE(test::wait_until(
      [&] {
        return is_master(run.cluster.replica(0)) &&
               cluster_settled(
                   {&run.cluster.replica(0), &run.cluster.node(1), &run.cluster.node(2)}, 0,
                   promoted);
      },
      30s));
  run.clock->advance(180s);
  const double t3 = epoch_seconds(run.clock->wall());
  CycleOutcome after = run.cycle();
  EXPECT_EQ(after.queued, run.names.size());
  EXPECT_EQ(as_set(ClusterRun::take(run.state.metric_queue, ENDPOINTS)), run.all());
  ASSERT_TRUE(test::wait_until([&] { return run.all_touched_at(t3); }, 20s))
      << run.states_stored().size() << " state records";
  run.stop();

  // No record was lost or written again: nothing announced after the first cycle, and every
  // record kept its first sight.
  EXPECT_EQ(ClusterRun::rest(run.state.alert_queue), std::vector<std::string>{});
  const auto msgs = run.messages();
  for (const auto& name : run.names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "INFO " + name + " state changed(1st) rc=0"), 1);
    EXPECT_EQ(lines_containing(msgs, "INFO " + name + " state changed"), 1u);
  }
  auto records = run.state_records();
  ASSERT_EQ(records.size(), run.names.size());
  for (auto& [name, rec] : records) {
    SCOPED_TRACE(name);
    EXPECT_EQ(bytes_of(rec["id"]), name);
    EXPECT_EQ(rec["track_start"], t1);
    EXPECT_EQ(rec["last_change"], t1);
    EXPECT_EQ(rec["state"], 0);
  }
  EXPECT_GT(run.cluster.replica(0).command({"KEYS", std::string(STATES) + ":*"}).elements.size(),
            0u);
}

// Moves hash slots from one master to another by hand, in the two halves a live reshard goes
// through: begin() marks them importing at the target and migrating at the source and moves the
// keys of some of them, so that commands on those keys are answered ASK; finish() moves every
// key left and gives the slots to the target on every master, so that the next command for them
// at the source is answered MOVED.
struct SlotMove {
  test::RedisCluster& cluster;
  int from, to;
  std::set<int> slots;

  void begin(const std::set<int>& early) {
    const auto& src = cluster.node(from);
    const auto& dst = cluster.node(to);
    const auto src_id = test::RedisCluster::id_of(src);
    const auto dst_id = test::RedisCluster::id_of(dst);
    for (int slot : slots) {
      const auto s = std::to_string(slot);
      ASSERT_FALSE(dst.command({"CLUSTER", "SETSLOT", s, "IMPORTING", src_id}).is_error());
      ASSERT_FALSE(src.command({"CLUSTER", "SETSLOT", s, "MIGRATING", dst_id}).is_error());
    }
    for (int slot : early) move_keys(slot);
  }

  void finish() {
    for (int slot : slots) move_keys(slot);
    const auto dst_id = test::RedisCluster::id_of(cluster.node(to));
    // The target first, then the source, as a reshard does.
    std::vector<int> order = {to, from, 3 - to - from};
    for (int slot : slots) {
      for (int n : order) {
        auto r =
            cluster.node(n).command({"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", dst_id});
        ASSERT_FALSE(r.is_error()) << r.str;
      }
    }
  }

  void move_keys(int slot) {
    const auto& src = cluster.node(from);
    for (;;) {
      auto keys = src.command({"CLUSTER", "GETKEYSINSLOT", std::to_string(slot), "100"});
      if (keys.elements.empty()) return;
      std::vector<std::string> cmd = {
          "MIGRATE", "127.0.0.1", std::to_string(cluster.port(to)), "", "0", "5000", "KEYS"};
      for (const auto& k : keys.elements) cmd.push_back(k.str);
      auto r = src.command(cmd);
      ASSERT_EQ(r.str, "OK");
    }
  }
};

TEST(ClusterDaemon, SlotsMovedDuringThePassAreFollowedAndNothingIsSkipped) {
  constexpr int ENDPOINTS = 240;
  constexpr std::size_t WINDOW = 4;
  ClusterRun run({}, ENDPOINTS);
  test::ExitOnScopeEnd stop_workers{run.state.exit};

  // The slots of a third of the endpoints' check and state records that master 0 holds; they
  // move to master 1 during the first cycle and on to master 2 during the second.
  std::set<int> slots;
  std::set<std::string> moving_checks;
  for (int i = 0; i < ENDPOINTS; i += 3) {
    const auto& name = run.names[static_cast<std::size_t>(i)];
    for (const auto& key : {ClusterRun::check_key(name), ClusterRun::state_key(name)}) {
      if (first_owner(key) != 0) continue;
      slots.insert(redis_key_slot(key));
      if (key == ClusterRun::check_key(name)) moving_checks.insert(name);
    }
  }
  ASSERT_GE(moving_checks.size(), 8u);

  struct Step {
    const char* what;
    int from, to;
    bool first_sight;
  } steps[] = {{"records created while their slots move", 0, 1, true},
               {"records updated while their slots move on", 1, 2, false}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    SlotMove move{run.cluster, step.from, step.to, slots};
    // Half-way through the moving records of the listing, the slots change hands: the first
    // half is read while the keys of every other one of them are answered ASK, the rest after
    // the hand-over, where the first read is answered MOVED.
    bool begun = false, finished = false;
    run.checks.before_endpoint_batch = [&](std::span<const std::string> batch,
                                           const std::vector<std::string>& listed) {
      std::vector<std::string> order;
      for (const auto& n : listed) {
        if (moving_checks.contains(n)) order.push_back(n);
      }
      if (order.size() != moving_checks.size()) {
        ADD_FAILURE() << "the listing lacks moving records";
        return;
      }
      const std::string& half = order[order.size() / 2];
      if (!begun) {
        begun = true;
        std::set<int> early;
        for (std::size_t j = 0; j < order.size() / 2; j += 2) {
          early.insert(redis_key_slot(ClusterRun::check_key(order[j])));
        }
        move.begin(early);
      }
      if (!finished && std::find(batch.begin(), batch.end(), half) != batch.end()) {
        finished = true;
        move.finish();
      }
    };
    for (int n = 0; n < MASTERS; ++n) run.cluster.node(n).command({"CONFIG", "RESETSTAT"});
    run.clock->advance(180s);
    const double now = epoch_seconds(run.clock->wall());
    run.log.sink->clear();

    CycleOutcome out = run.cycle(WINDOW);
    EXPECT_TRUE(begun && finished);
    EXPECT_EQ(out.queued, run.names.size());
    // Every endpoint checked once in this cycle.
    auto checked = ClusterRun::take(run.state.metric_queue, ENDPOINTS);
    EXPECT_EQ(checked.size(), run.names.size());
    EXPECT_EQ(as_set(checked), run.all());
    if (step.first_sight) {
      EXPECT_EQ(as_set(ClusterRun::take(run.state.alert_queue, ENDPOINTS)), run.all());
    }
    ASSERT_TRUE(test::wait_until([&] { return run.all_touched_at(now); }, 20s))
        << run.states_stored().size() << " state records";
    const auto& src = run.cluster.node(step.from);
    EXPECT_GT(info_number(src, "errorstats", "errorstat_ASK"), 0);
    EXPECT_GT(info_number(src, "errorstats", "errorstat_MOVED"), 0);
    EXPECT_EQ(run.count_starting("WARNING "), 0u) << testing::PrintToString(run.messages());

    // The moved records live at the target alone; none was left behind or doubled.
    std::vector<const test::RedisServer*> masters;
    for (int n = 0; n < MASTERS; ++n) masters.push_back(&run.cluster.node(n));
    const auto checks = stored_keys(masters, std::string(CHECKS) + ":endpoint:*");
    EXPECT_EQ(checks.size(), run.names.size());
    for (const auto& [key, copies] : checks) EXPECT_EQ(copies, 1) << key;
    for (const auto& name : run.names) {
      for (const auto& key : {ClusterRun::check_key(name), ClusterRun::state_key(name)}) {
        if (!slots.contains(redis_key_slot(key))) continue;
        EXPECT_TRUE(run.cluster.node(step.to).raw_get(key).has_value()) << key;
      }
    }
  }
  run.stop();
  // Announced once each, in the first cycle; the second changed nothing.
  EXPECT_EQ(ClusterRun::rest(run.state.alert_queue), std::vector<std::string>{});
}

TEST(ClusterDaemon, UnservedSlotsFailTheirRecordsByNameAndTheRestIsChecked) {
  constexpr int ENDPOINTS = 120;
  constexpr int FIRST = 0, LAST = 2999;  // of master 0
  struct Case {
    const char* name;
    bool require_full_coverage;
  } cases[] = {{"coverage not required: the cluster serves the rest", false},
               {"coverage required: the cluster is down", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClusterRun run({.require_full_coverage = c.require_full_coverage}, ENDPOINTS);
    test::ExitOnScopeEnd stop_workers{run.state.exit};
    auto unserved = [&](const std::string& key) {
      const int slot = redis_key_slot(key);
      return slot >= FIRST && slot <= LAST;
    };
    auto slot_text = [](const std::string& key) {
      return "No cluster node serves hash slot " + std::to_string(redis_key_slot(key));
    };
    Names unread, unstored, fine;
    for (const auto& name : run.names) {
      if (unserved(ClusterRun::check_key(name))) {
        unread.insert(name);
      } else if (unserved(ClusterRun::state_key(name))) {
        unstored.insert(name);
      } else {
        fine.insert(name);
      }
    }
    ASSERT_FALSE(unread.empty());
    ASSERT_FALSE(unstored.empty());

    // The slots are taken from master 0 while the daemon runs (its map still names the owner);
    // the records stay in that master's key space, so the listing still names them.
    const auto range = std::vector<std::string>{"CLUSTER", "DELSLOTSRANGE", std::to_string(FIRST),
                                                std::to_string(LAST)};
    const std::string assigned =
        "cluster_slots_assigned:" + std::to_string(16384 - (LAST - FIRST + 1));
    const std::string state = c.require_full_coverage ? "cluster_state:fail" : "cluster_state:ok";
    ASSERT_TRUE(test::wait_until(
        [&] {
          bool done = true;
          for (int n = 0; n < MASTERS; ++n) {
            auto info = run.cluster.node(n).command({"CLUSTER", "INFO"}).str;
            if (info.find(assigned) == std::string::npos) {
              run.cluster.node(n).command(range);  // a late heartbeat may have handed them back
              done = false;
            } else if (info.find(state) == std::string::npos) {
              done = false;
            }
          }
          return done;
        },
        20s));

    run.clock->advance(180s);
    const double t1 = epoch_seconds(run.clock->wall());
    CycleOutcome broken = run.cycle();
    std::vector<std::string> want;  // every warning the cycle must log
    if (!c.require_full_coverage) {
      EXPECT_EQ(broken.queued, run.names.size() - unread.size());
      auto checked = as_set(ClusterRun::take(run.state.metric_queue, broken.queued));
      Names queued = fine;
      queued.insert(unstored.begin(), unstored.end());
      EXPECT_EQ(checked, queued);
      EXPECT_EQ(as_set(ClusterRun::take(run.state.alert_queue, fine.size())), fine);
      for (const auto& n : unstored) {
        want.push_back("WARNING Check of " + n + " failed: " + slot_text(ClusterRun::state_key(n)));
      }
      ASSERT_TRUE(test::wait_until(
          [&] { return run.count_starting("WARNING Check of ") >= unstored.size(); }, 20s));
    } else {
      // Every key command is refused while the cluster is down; the listing is not.
      EXPECT_EQ(broken.queued, 0u);
      want.push_back("WARNING Skipping profile record " +
                     name_on_master(1, CHECKS, "profile:web-") +
                     ": CLUSTERDOWN The cluster is down");
      for (const auto& n : run.names) {
        if (!unread.contains(n)) {
          want.push_back("WARNING Skipping endpoint record " + n +
                         ": CLUSTERDOWN The cluster is down");
        }
      }
    }
    for (const auto& n : unread) {
      want.push_back("WARNING Skipping endpoint record " + n + ": " +
                     slot_text(ClusterRun::check_key(n)));
    }
    std::vector<std::string> warned;
    for (const auto& m : run.messages()) {
      if (m.starts_with("WARNING ")) warned.push_back(m);
    }
    std::sort(want.begin(), want.end());
    std::sort(warned.begin(), warned.end());
    EXPECT_EQ(warned, want);

    if (c.require_full_coverage) {
      // A daemon started now could not read its profiles: the start is refused.
      Value config = test::daemon_config(run.cluster.port(2), CHECKS, STATES, test::free_port(),
                                         test::free_port());
      test::DaemonProcess d(config);
      d.start();
      EXPECT_EQ(d.process().wait(30s), std::optional<int>(1));
      EXPECT_NE(
          d.stderr_text().find(
              "Start-up failed: cannot load the check profiles: CLUSTERDOWN The cluster is down"),
          std::string::npos)
          << d.stderr_text();
    }

    // The slots served again, by the master that kept the records: the next cycle checks every
    // endpoint and announces those that have no state record yet.
    ASSERT_FALSE(
        run.cluster.node(0)
            .command({"CLUSTER", "ADDSLOTSRANGE", std::to_string(FIRST), std::to_string(LAST)})
            .is_error());
    std::vector<const test::RedisServer*> all = {&run.cluster.node(0), &run.cluster.node(1),
                                                 &run.cluster.node(2)};
    ASSERT_TRUE(
        test::wait_until([&] { return cluster_settled(all, FIRST, run.cluster.port(0)); }, 20s));
    run.log.sink->clear();
    run.clock->advance(180s);
    const double t2 = epoch_seconds(run.clock->wall());
    CycleOutcome repaired = run.cycle();
    EXPECT_EQ(repaired.queued, run.names.size());
    EXPECT_EQ(as_set(ClusterRun::take(run.state.metric_queue, ENDPOINTS)), run.all());
    Names announced = c.require_full_coverage ? run.all() : unread;
    if (!c.require_full_coverage) announced.insert(unstored.begin(), unstored.end());
    EXPECT_EQ(as_set(ClusterRun::take(run.state.alert_queue, announced.size())), announced);
    ASSERT_TRUE(test::wait_until([&] { return run.all_touched_at(t2); }, 20s));
    run.stop();
    EXPECT_EQ(ClusterRun::rest(run.state.alert_queue), std::vector<std::string>{});
    EXPECT_EQ(run.count_starting("WARNING "), 0u) << testing::PrintToString(run.messages());
    for (auto& [name, rec] : run.state_records()) {
      SCOPED_TRACE(name);
      const bool stored_before = !c.require_full_coverage && fine.contains(name);
      EXPECT_EQ(rec["track_start"], stored_before ? t1 : t2);
    }
  }
}

TEST(ClusterDaemon, AMasterDownDuringTheListingCutsTheCycleShortUntilItIsBack) {
  constexpr int ENDPOINTS = 60;
  // Kept on disk at every write, as a production master would, so the restarted one has them.
  ClusterRun run({.node_args = {"--appendonly", "yes", "--appendfsync", "always"}}, ENDPOINTS);
  test::ExitOnScopeEnd stop_workers{run.state.exit};
  const double t1 = epoch_seconds(run.clock->wall());
  ASSERT_EQ(run.cycle().queued, run.names.size());
  EXPECT_EQ(as_set(ClusterRun::take(run.state.metric_queue, ENDPOINTS)), run.all());
  EXPECT_EQ(as_set(ClusterRun::take(run.state.alert_queue, ENDPOINTS)), run.all());
  ASSERT_TRUE(test::wait_until([&] { return run.all_touched_at(t1); }, 20s));

  // No replica to take over: the listing cannot leave the master's names out, so the cycle is
  // cut short with one warning, and nothing is queued.
  auto& gone = run.cluster.node(2);
  gone.stop();
  run.clock->advance(180s);
  CycleOutcome down = run.cycle();
  EXPECT_EQ(down.queued, 0u);
  EXPECT_FALSE(down.interrupted);
  EXPECT_GE(down.sleep_time, 1s);
  EXPECT_EQ(run.count_starting("WARNING Check store read failed, cycle cut short: Redis connection "
                               "to 127.0.0.1:" +
                               std::to_string(gone.port()) + " failed: "),
            1u)
      << testing::PrintToString(run.messages());
  EXPECT_EQ(run.count_starting("WARNING "), 1u);

  // Back on its port with its data: the next cycle checks everything and changes nothing.
  gone.start();
  std::vector<const test::RedisServer*> all = {&run.cluster.node(0), &run.cluster.node(1), &gone};
  ASSERT_TRUE(test::wait_until([&] { return cluster_settled(all, 16383, gone.port()); }, 30s));
  run.clock->advance(180s);
  const double t3 = epoch_seconds(run.clock->wall());
  ASSERT_EQ(run.cycle().queued, run.names.size());
  EXPECT_EQ(as_set(ClusterRun::take(run.state.metric_queue, ENDPOINTS)), run.all());
  ASSERT_TRUE(test::wait_until([&] { return run.all_touched_at(t3); }, 20s));
  run.stop();
  EXPECT_EQ(ClusterRun::rest(run.state.alert_queue), std::vector<std::string>{});
  EXPECT_EQ(run.count_starting("WARNING "), 1u) << testing::PrintToString(run.messages());
  for (auto& [name, rec] : run.state_records()) EXPECT_EQ(rec["track_start"], t1) << name;
}

}  // namespace
}  // namespace zelkor
