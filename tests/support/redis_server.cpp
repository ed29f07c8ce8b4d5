#include "support/redis_server.h"

#include <signal.h>
#include <sys/time.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/handles.h"

namespace zelkor::test {

namespace {

using namespace std::chrono_literals;

RedisRawReply convert(const redisReply* r) {
  RedisRawReply out;
  out.type = r->type;
  out.integer = r->integer;
  if (r->str != nullptr) out.str.assign(r->str, r->len);
  for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
  return out;
}

RedisContextPtr connect(const std::string& host, int port) {
  timeval tv{1, 0};
  RedisContextPtr c(redisConnectWithTimeout(host.c_str(), port, tv));
  if (!c || c->err) return nullptr;
  timeval cmd{5, 0};
  redisSetTimeout(c.get(), cmd);
  return c;
}

std::optional<RedisRawReply> send(redisContext* c, const std::vector<std::string>& args) {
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
      if (attempt == 2) throw;
      port_ = free_port();
    }
  }
}

RedisServer::~RedisServer() { stop(); }

void RedisServer::stop() {
  if (!proc_) return;
  proc_->signal(SIGKILL);
  proc_->wait(10s);
  proc_.reset();
}

void RedisServer::start() {
  if (proc_) return;
  std::vector<std::string> argv = {"redis-server", "--port",       std::to_string(port_),
                                   "--bind",       host_,          "--save",
                                   "",             "--appendonly", "no",
                                   "--dir",        dir_.path(),    "--daemonize",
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
  if (!up || !proc_->running()) {
    stop();
    throw std::runtime_error("redis-server did not come up on port " + std::to_string(port_) +
                             ": " + read_file(log) + read_file(log + ".err"));
  }
}

void RedisServer::set_auth(std::string username, std::string password) {
  username_ = std::move(username);
  password_ = std::move(password);
}

RedisRawReply RedisServer::command(const std::vector<std::string>& args) const {
  auto c = connect(host_, port_);
  if (!c) throw std::runtime_error("cannot connect to redis-server on port " + std::to_string(port_));
  if (!password_.empty()) {
    std::vector<std::string> auth = {"AUTH"};
    if (!username_.empty()) auth.push_back(username_);
    auth.push_back(password_);
    auto r = send(c.get(), auth);
    if (!r || r->is_error()) throw std::runtime_error("AUTH failed on the test redis-server");
  }
  auto r = send(c.get(), args);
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
  if (r.is_nil()) return std::nullopt;
  return r.str;
}

void RedisServer::flushall() const {
  auto r = command({"FLUSHALL"});
  if (r.is_error()) throw std::runtime_error("FLUSHALL failed: " + r.str);
}

RedisCluster::RedisCluster() {
  // The bus port is chosen too: port + 10000 may be taken or out of range.
  std::vector<int> bus_ports;
  for (int i = 0; i < NODES; ++i) {
    bus_ports.push_back(free_port());
    nodes_.push_back(std::make_unique<RedisServer>(std::vector<std::string>{
        "--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf", "--cluster-port",
        std::to_string(bus_ports.back()), "--cluster-node-timeout", "5000"}));
  }
  static constexpr int RANGES[NODES][2] = {{0, 5460}, {5461, 10922}, {10923, 16383}};
  for (int i = 0; i < NODES; ++i) {
    auto& n = node(i);
    auto r = n.command({"CLUSTER", "ADDSLOTSRANGE", std::to_string(RANGES[i][0]),
                        std::to_string(RANGES[i][1])});
    if (r.is_error()) throw std::runtime_error("CLUSTER ADDSLOTSRANGE failed: " + r.str);
    // Distinct epochs spare the nodes the collision handling after the meeting.
    n.command({"CLUSTER", "SET-CONFIG-EPOCH", std::to_string(i + 1)});
  }
  for (int i = 1; i < NODES; ++i) {
    auto r = node(0).command(
        {"CLUSTER", "MEET", "127.0.0.1", std::to_string(port(i)), std::to_string(bus_ports[i])});
    if (r.is_error()) throw std::runtime_error("CLUSTER MEET failed: " + r.str);
  }
  bool ok = wait_until(
      [&] {
        for (int i = 0; i < NODES; ++i) {
          auto info = node(i).command({"CLUSTER", "INFO"});
          if (info.str.find("cluster_state:ok") == std::string::npos) return false;
          if (info.str.find("cluster_known_nodes:3") == std::string::npos) return false;
          if (info.str.find("cluster_slots_assigned:16384") == std::string::npos) return false;
        }
        // Every node must also know who owns each range, or it answers CLUSTERDOWN.
        for (int i = 0; i < NODES; ++i) {
          for (int j = 0; j < NODES; ++j) {
            auto r = node(i).command({"CLUSTER", "COUNTKEYSINSLOT", std::to_string(RANGES[j][0])});
            if (r.is_error()) return false;
          }
          auto slots = node(i).command({"CLUSTER", "SLOTS"});
          if (slots.elements.size() != NODES) return false;
        }
        return true;
      },
      20s);
  if (!ok) throw std::runtime_error("the test Redis Cluster did not reach cluster_state:ok");
}

RedisCluster::~RedisCluster() = default;

int RedisCluster::slot_of(std::string_view key) const {
  auto r = nodes_[0]->command({"CLUSTER", "KEYSLOT", std::string(key)});
  if (r.type != REDIS_REPLY_INTEGER) throw std::runtime_error("CLUSTER KEYSLOT failed: " + r.str);
  return static_cast<int>(r.integer);
}

int RedisCluster::node_of_key(std::string_view key) const {
  int slot = slot_of(key);
  return slot <= 5460 ? 0 : slot <= 10922 ? 1 : 2;
}

std::string RedisCluster::key_on_node(int i, std::string_view stem) const {
  for (int n = 0; n < 1000; ++n) {
    std::string key = std::string(stem) + std::to_string(n);
    if (node_of_key(key) == i) return key;
  }
  throw std::runtime_error("no key found for the node");
}

}  // namespace zelkor::test
