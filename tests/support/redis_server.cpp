/*
 * Runs real redis-server processes for tests, alone or as a cluster of three masters with optional
 * replicas, and talks to them through hiredis. Each command opens its own connection, logs in when
 * a password is set and turns the reply into a value that owns its data. The cluster is assembled
 * in a fixed order: start the servers, assign slots, set epochs, introduce the nodes, attach
 * replicas, then poll until all servers report the same map. The key helpers ask a running server
 * for a key's slot and compare it with the fixed slot ranges.
 */
#include "support/redis_server.h"

#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/hiredis_handles.h"

namespace zelkor::test {

namespace {

using namespace std::chrono_literals;

// Copies the whole tree, going down into nested arrays, so the result stays valid after the
// hiredis reply is freed.
RedisRawReply convert(const redisReply* r) {
  RedisRawReply out;
  out.type = r->type;
  out.integer = r->integer;
  // The explicit length keeps zero bytes inside a value. A nil reply leaves the string empty, so
  // it can be told from an empty value only by its type.
  if (r->str != nullptr) out.str.assign(r->str, r->len);
  for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
  return out;
}

// Connecting is limited to 1 s and each later command to 5 s, so a server that hangs or is paused
// cannot block a test for good. Null stands for any failure to connect.
RedisContextPtr connect(const std::string& host, int port) {
  timeval tv{1, 0};
  RedisContextPtr c(redisConnectWithTimeout(host.c_str(), port, tv));
  if (!c || c->err) return nullptr;
  timeval cmd{5, 0};
  redisSetTimeout(c.get(), cmd);
  return c;
}

// No value means that no reply came, as after a timeout or a lost connection. An error sent by the
// server is an ordinary reply, which the caller must check with is_error().
std::optional<RedisRawReply> send(redisContext* c, const std::vector<std::string>& args) {
  // The pointers borrow from args. Lengths go along with them, so arguments may hold spaces or
  // zero bytes.
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  RedisReplyPtr r(static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data())));
  if (!r) return std::nullopt;
  return convert(r.get());
}

// Up when the server answers PING at all; a NOAUTH error also means it is listening.
bool answers_ping(const std::string& host, int port) {
  auto c = connect(host, port);
  if (!c) return false;
  auto r = send(c.get(), {"PING"});
  if (!r) return false;
  // Other errors, such as LOADING while the server reads its data, count as not ready and keep the
  // caller polling.
  return !r->is_error() || r->str.starts_with("NOAUTH");
}

}  // namespace

bool RedisRawReply::is_nil() const { return type == REDIS_REPLY_NIL; }
bool RedisRawReply::is_error() const { return type == REDIS_REPLY_ERROR; }

RedisServer::RedisServer(std::vector<std::string> extra_args)
    : port_(free_port()), dir_("zelkor-redis"), extra_args_(std::move(extra_args)) {
  // The free port may be taken between the probe and the bind; try a few others then.
  for (int attempt = 0;; ++attempt) {
    try {
      start();
      return;
    } catch (const std::exception&) {
      // Attempts 0, 1 and 2 make three starts on up to three ports; the last failure reaches the
      // caller with the server's log in its text.
      if (attempt == 2) throw;
      port_ = free_port();
    }
  }
}

RedisServer::~RedisServer() { stop(); }

void RedisServer::signal(int sig) {
  if (!proc_) return;
  proc_->signal(sig);
  // Delivery is not immediate, and without this wait the server might still answer a command sent
  // right after the call.
  if (sig == SIGSTOP) wait_until_stopped(proc_->pid(), 10s);
}

void RedisServer::stop() {
  if (!proc_) return;
  // SIGKILL also ends a server paused by SIGSTOP, whereas SIGTERM would stay pending until it
  // continued.
  proc_->signal(SIGKILL);
  proc_->wait(10s);
  proc_.reset();
}

void RedisServer::start() {
  // Does nothing while proc_ is set, so a restart takes stop() first. Port and directory are kept,
  // and the restarted server is found at the same address.
  if (proc_) return;
  std::vector<std::string> argv = {"redis-server",
                                   "--port",
                                   std::to_string(port_),
                                   "--bind",
                                   host_,
                                   "--save",
                                   "",
                                   "--appendonly",
                                   "no",
                                   "--dir",
                                   dir_.path(),
                                   "--daemonize",
                                   "no"};
  argv.insert(argv.end(), extra_args_.begin(), extra_args_.end());
  const std::string log = dir_.file("redis.log");
  proc_ = std::make_unique<Subprocess>(
      SpawnOptions{.argv = argv, .stdout_path = log, .stderr_path = log + ".err"});
  bool up = wait_until(
      [&] {
        if (!proc_->running()) return true;  // ended early: reported below
        return answers_ping(host_, port_);
      },
      10s);
  // The wait also ends when the process has died, so running() is asked again to tell the two
  // cases apart. stop() must clear proc_ before the throw, or the constructor's next attempt would
  // return early as if the server were up. The log outlives the process because it lies in dir_.
  if (!up || !proc_->running()) {
    stop();
    throw std::runtime_error("redis-server did not come up on port " + std::to_string(port_) +
                             ": " + read_file(log) + read_file(log + ".err"));
  }
}

// Changes only what command() sends. The server's own password has to be set through its arguments
// or a command.
void RedisServer::set_auth(std::string username, std::string password) {
  username_ = std::move(username);
  password_ = std::move(password);
}

RedisRawReply RedisServer::command(const std::vector<std::string>& args) const {
  auto c = connect(host_, port_);
  if (!c)
    throw std::runtime_error("cannot connect to redis-server on port " + std::to_string(port_));
  // Each call has a fresh connection, so the login is repeated, and state such as SELECT or MULTI
  // does not carry over to the next call. Without a username the one-argument form of AUTH is
  // used, which means the default user.
  if (!password_.empty()) {
    std::vector<std::string> auth = {"AUTH"};
    if (!username_.empty()) auth.push_back(username_);
    auth.push_back(password_);
    auto r = send(c.get(), auth);
    if (!r || r->is_error()) throw std::runtime_error("AUTH failed on the test redis-server");
  }
  auto r = send(c.get(), args);
  // Only a missing reply throws here; error replies are returned, which is why the wrappers below
  // check is_error() themselves.
  if (!r) throw std::runtime_error(std::string("redis command failed: ") + c->errstr);
  return *r;
}

void RedisServer::raw_set(std::string_view key, std::string_view value) const {
  auto r = command({"SET", std::string(key), std::string(value)});
  if (r.is_error()) throw std::runtime_error("SET failed: " + r.str);
}

std::optional<std::string> RedisServer::raw_get(std::string_view key) const {
  auto r = command({"GET", std::string(key)});
  if (r.is_error()) throw std::runtime_error("GET failed: " + r.str);
  // A missing key gives no value, while a key holding an empty string gives "".
  if (r.is_nil()) return std::nullopt;
  return r.str;
}

void RedisServer::flushall() const {
  auto r = command({"FLUSHALL"});
  if (r.is_error()) throw std::runtime_error("FLUSHALL failed: " + r.str);
}

namespace {

// Both ends are inclusive: 5461 + 5462 + 5461 slots make the 16384 of a Redis Cluster.
constexpr int RANGES[RedisCluster::NODES][2] = {{0, 5460}, {5461, 10922}, {10923, 16383}};

bool is_unserved(const RedisClusterOptions& opts, int slot) {
  for (auto [first, last] : opts.unserved) {
    if (slot >= first && slot <= last) return true;
  }
  return false;
}

struct SlotRun {
  int first, last, master;
};

// The runs of served slots each master is given, in slot order.
std::vector<SlotRun> slot_runs(const RedisClusterOptions& opts) {
  std::vector<SlotRun> runs;
  for (int m = 0; m < RedisCluster::NODES; ++m) {
    for (int slot = RANGES[m][0]; slot <= RANGES[m][1]; ++slot) {
      if (is_unserved(opts, slot)) continue;
      // A run grows only while the slots are adjacent and the master is the same. With 100 to 200
      // unserved, master 0 gets 0-99 and 201-5460; 5461 follows directly but belongs to master 1
      // and starts a new run.
      if (!runs.empty() && runs.back().master == m && runs.back().last == slot - 1) {
        runs.back().last = slot;
      } else {
        runs.push_back({slot, slot, m});
      }
    }
  }
  return runs;
}

}  // namespace

RedisCluster::RedisCluster(RedisClusterOptions opts) : opts_(std::move(opts)) {
  std::vector<std::string> args = {
      "--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf", "--cluster-node-timeout",
      std::to_string(opts_.node_timeout_ms), "--cluster-require-full-coverage",
      opts_.require_full_coverage ? "yes" : "no",
      // A replica's first sync starts at once rather than after the default pause, and its
      // offset moves within a second: a replica whose offset is still 0 is left out of the
      // slot map the nodes give.
      "--repl-diskless-sync-delay", "0", "--repl-ping-replica-period", "1"};
  if (!opts_.password.empty()) {
    // Replicas log in to their masters with masterauth, so it has to match requirepass on every
    // node.
    args.insert(args.end(), {"--requirepass", opts_.password, "--masterauth", opts_.password});
  }
  args.insert(args.end(), opts_.node_args.begin(), opts_.node_args.end());
  // The bus port is chosen too: port + 10000 may be taken or out of range.
  std::vector<int> bus_ports;
  auto start_one = [&] {
    // The bus port may be taken between the probe and the bind too; another then.
    for (int attempt = 0;; ++attempt) {
      const int bus = free_port();
      auto with_bus = args;
      with_bus.insert(with_bus.end(), {"--cluster-port", std::to_string(bus)});
      // RedisServer tries up to three client ports itself, all with this bus port. With three bus
      // ports, a node gets at most 3 * 3 = 9 starts.
      try {
        auto server = std::make_unique<RedisServer>(with_bus);
        server->set_auth("", opts_.password);
        // Recorded only after a successful start, so bus_ports has the same order as the list of
        // all servers below: masters first, then replicas. The meeting loop uses one index for
        // both.
        bus_ports.push_back(bus);
        return server;
      } catch (const std::exception&) {
        if (attempt == 2) throw;
      }
    }
  };
  for (int i = 0; i < NODES; ++i) nodes_.push_back(start_one());
  if (opts_.replicas) {
    for (int i = 0; i < NODES; ++i) replicas_.push_back(start_one());
  }
  std::vector<RedisServer*> all;
  for (auto& n : nodes_) all.push_back(n.get());
  for (auto& r : replicas_) all.push_back(r.get());

  const auto runs = slot_runs(opts_);
  int served = 0;
  for (const auto& run : runs) {
    auto r = node(run.master)
                 .command({"CLUSTER", "ADDSLOTSRANGE", std::to_string(run.first),
                           std::to_string(run.last)});
    if (r.is_error()) throw std::runtime_error("CLUSTER ADDSLOTSRANGE failed: " + r.str);
    // Both ends count: a run from 0 to 99 adds 100.
    served += run.last - run.first + 1;
  }
  // This has to come before the meeting, since Redis accepts SET-CONFIG-EPOCH only on a node that
  // knows no other. The masters get 1, 2 and 3.
  for (int i = 0; i < NODES; ++i) {
    // Distinct epochs spare the nodes the collision handling after the meeting.
    node(i).command({"CLUSTER", "SET-CONFIG-EPOCH", std::to_string(i + 1)});
  }
  // Node 0 meets each of the others, and the cluster's gossip spreads the rest. The bus port is
  // passed because it is not the default of port + 10000.
  for (std::size_t i = 1; i < all.size(); ++i) {
    auto r = node(0).command({"CLUSTER", "MEET", "127.0.0.1", std::to_string(all[i]->port()),
                              std::to_string(bus_ports[i])});
    if (r.is_error()) throw std::runtime_error("CLUSTER MEET failed: " + r.str);
  }
  // A replica can follow its master only once it has heard of it.
  for (int i = 0; i < static_cast<int>(replicas_.size()); ++i) {
    // Replica i follows master i; the check of the slot map below relies on this pairing.
    const auto master_id = id_of(node(i));
    bool following = wait_until(
        [&] {
          return !replica(i).command({"CLUSTER", "REPLICATE", master_id}).is_error();
        },
        20s);
    if (!following) throw std::runtime_error("CLUSTER REPLICATE did not succeed");
  }

  // With unserved slots and full coverage required, the settled state is cluster_state:fail, so
  // the wait looks for that instead of ok.
  const bool state_ok = served == 16384 || !opts_.require_full_coverage;
  const std::string known = "cluster_known_nodes:" + std::to_string(all.size());
  const std::string assigned = "cluster_slots_assigned:" + std::to_string(served);
  bool ok = wait_until(
      [&] {
        for (auto* server : all) {
          auto info = server->command({"CLUSTER", "INFO"});
          if (info.str.find(state_ok ? "cluster_state:ok" : "cluster_state:fail") ==
                  std::string::npos ||
              info.str.find(known) == std::string::npos ||
              info.str.find(assigned) == std::string::npos) {
            return false;
          }
          // Every node must also know who owns each run (and who replicates it), or it answers
          // CLUSTERDOWN or redirects wrongly.
          auto slots = server->command({"CLUSTER", "SLOTS"});
          // Redis gives one entry for each unbroken range of a master, which is how slot_runs
          // builds its list, so the counts must agree.
          if (slots.elements.size() != runs.size()) return false;
          for (const auto& entry : slots.elements) {
            // An entry holds the first slot, the last slot and the master, plus one replica if
            // there are any. Element 1 of each server's part is its port.
            const std::size_t want = replicas_.empty() ? 3 : 4;
            if (entry.elements.size() != want) return false;
            auto run = std::find_if(runs.begin(), runs.end(), [&](const SlotRun& r) {
              return r.first == entry.elements[0].integer && r.last == entry.elements[1].integer;
            });
            if (run == runs.end() || entry.elements[2].elements.size() < 2 ||
                entry.elements[2].elements[1].integer != port(run->master)) {
              return false;
            }
            if (!replicas_.empty() &&
                (entry.elements[3].elements.size() < 2 ||
                 entry.elements[3].elements[1].integer != replica(run->master).port())) {
              return false;
            }
          }
        }
        for (auto& r : replicas_) {
          // The slot map can name a replica whose link to its master is not up yet, so the link is
          // checked separately.
          if (r->command({"INFO", "replication"}).str.find("master_link_status:up") ==
              std::string::npos) {
            return false;
          }
        }
        return true;
      },
      30s);
  if (!ok) throw std::runtime_error("the test Redis Cluster did not come together");
}

RedisCluster::~RedisCluster() = default;

std::string RedisCluster::id_of(const RedisServer& server) {
  auto r = server.command({"CLUSTER", "MYID"});
  if (r.is_error() || r.str.empty()) throw std::runtime_error("CLUSTER MYID failed: " + r.str);
  return r.str;
}

int RedisCluster::slot_of(std::string_view key) const {
  // Asked of any server still running: a test may have stopped some.
  const RedisServer* server = nullptr;
  // The slot is computed from the key alone, so a replica answers as well as a master. The first
  // running server found is used.
  for (const auto* group : {&nodes_, &replicas_}) {
    for (const auto& s : *group) {
      if (!server && s->running()) server = s.get();
    }
  }
  if (!server) throw std::runtime_error("no server of the cluster is running");
  auto r = server->command({"CLUSTER", "KEYSLOT", std::string(key)});
  if (r.type != REDIS_REPLY_INTEGER) throw std::runtime_error("CLUSTER KEYSLOT failed: " + r.str);
  return static_cast<int>(r.integer);
}

int RedisCluster::node_of_key(std::string_view key) const {
  int slot = slot_of(key);
  if (is_unserved(opts_, slot)) return -1;
  // Slot 6000 is above 5460 and not above 10922, so it belongs to node 1. Unserved slots have
  // already given -1.
  return slot <= RANGES[0][1] ? 0 : slot <= RANGES[1][1] ? 1 : 2;
}

// Tries stem0, stem1 and so on, each with a request to the server. Passing -1 finds a key in an
// unserved slot, and a node without a matching key among the 1000 ends in the exception.
std::string RedisCluster::key_on_node(int i, std::string_view stem) const {
  for (int n = 0; n < 1000; ++n) {
    std::string key = std::string(stem) + std::to_string(n);
    if (node_of_key(key) == i) return key;
  }
  throw std::runtime_error("no key found for the node");
}

// Both ends are inclusive. A single slot takes about 16384 tries on average, which is why the
// limit is far higher than in key_on_node.
std::string RedisCluster::key_in_slots(int first, int last, std::string_view stem) const {
  // A range of a hundred slots takes some 160 tries on average.
  for (int n = 0; n < 100000; ++n) {
    std::string key = std::string(stem) + std::to_string(n);
    int slot = slot_of(key);
    if (slot >= first && slot <= last) return key;
  }
  throw std::runtime_error("no key found for the slots");
}

}  // namespace zelkor::test
