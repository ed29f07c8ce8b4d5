#pragma once
// Test support: a real redis-server on 127.0.0.1 (free port, temp dir, no persistence) that a
// test may stop and start again on the same port, and a real Redis Cluster of 3 masters built by
// hand (slots split in three, nodes introduced with CLUSTER MEET), optionally with a replica per
// master, slots left unserved or a password. Every start-up wait is bounded and every server is
// stopped at destruction. Used from the test thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/process.h"

namespace zelkor::test {

// A reply of the raw command helper; byte-safe. `type` is hiredis' REDIS_REPLY_* code.
struct RedisRawReply {
  int type = 0;
  std::string str;  // bulk string, status or error text
  long long integer = 0;
  std::vector<RedisRawReply> elements;

  bool is_nil() const;
  bool is_error() const;
};

class RedisServer {
 public:
  // Extra command-line arguments are appended to the defaults ("--requirepass", "secret", ...).
  explicit RedisServer(std::vector<std::string> extra_args = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& dir() const { return dir_.path(); }
  bool running() const { return proc_ != nullptr; }

  // Kills the server (SIGKILL: nothing is kept anyway) and waits for its end.
  void stop();
  // Starts it again on the same port; returns once PING answers (throws after 10 s).
  void start();
  // Sends the signal to the server (SIGSTOP: connections are still accepted, nothing answers;
  // SIGCONT after it).
  void signal(int sig);

  // Sends one command on a fresh connection (AUTH first when a password is set here);
  // throws std::runtime_error when the server cannot be reached.
  RedisRawReply command(const std::vector<std::string>& args) const;
  // Password (and user) that command() sends with AUTH; empty: none.
  void set_auth(std::string username, std::string password);

  // Raw helpers for seeding and reading keys.
  void raw_set(std::string_view key, std::string_view value) const;
  std::optional<std::string> raw_get(std::string_view key) const;
  void flushall() const;

 private:
  std::string host_ = "127.0.0.1";
  int port_;
  TempDir dir_;
  std::vector<std::string> extra_args_;
  std::unique_ptr<Subprocess> proc_;
  std::string username_;
  std::string password_;
};

struct RedisClusterOptions {
  bool replicas = false;  // one replica per master, synchronised before the cluster is handed out
  int node_timeout_ms = 5000;  // how long a silent node takes to count as failed
  // Slots [first, last] that no master is given.
  std::vector<std::pair<int, int>> unserved;
  // With it (the server's default) any unserved slot puts the whole cluster down.
  bool require_full_coverage = true;
  std::string password;  // every node requires it (and replicas use it towards their master)
  // Appended to every node's command line ("--appendonly", "yes", ... to keep data over a kill).
  std::vector<std::string> node_args;
};

// Three masters owning the slots 0-5460, 5461-10922 and 10923-16383 (less any unserved ones).
// Node i is master i at the start; replica(i) is its replica. The cluster is handed out once
// every node agrees on the slots and, when every slot is served or coverage is not required,
// reports cluster_state:ok.
class RedisCluster {
 public:
  explicit RedisCluster(RedisClusterOptions opts = {});
  ~RedisCluster();
  RedisCluster(const RedisCluster&) = delete;
  RedisCluster& operator=(const RedisCluster&) = delete;

  static constexpr int NODES = 3;
  RedisServer& node(int i) { return *nodes_.at(static_cast<std::size_t>(i)); }
  int port(int i) const { return nodes_.at(static_cast<std::size_t>(i))->port(); }
  RedisServer& replica(int i) { return *replicas_.at(static_cast<std::size_t>(i)); }
  // CLUSTER MYID of a server of the cluster.
  static std::string id_of(const RedisServer& server);

  // The hash slot of a key (CLUSTER KEYSLOT) and the index of the node that owns it at the start.
  int slot_of(std::string_view key) const;
  int node_of_key(std::string_view key) const;
  // A key beginning with `stem` whose slot lives on node i.
  std::string key_on_node(int i, std::string_view stem) const;
  // A key beginning with `stem` whose slot is in [first, last].
  std::string key_in_slots(int first, int last, std::string_view stem) const;

 private:
  RedisClusterOptions opts_;
  std::vector<std::unique_ptr<RedisServer>> nodes_;
  std::vector<std::unique_ptr<RedisServer>> replicas_;
};

}  // namespace zelkor::test
