#pragma once
// Test support for the metrics path: a real influxd on 127.0.0.1 (free HTTP and RPC ports,
// meta/data/wal in a temp dir, usage reporting off, other services off, quiet logs), ready once
// GET /ping answers 204 within a bounded wait and stopped at destruction; and a scripted HTTP
// server on a free loopback port that answers writes with the statuses a test asks for and
// records every request, for the failure replies a real server cannot easily give.
// Both are used from the test thread; the scripted server's handlers run on its own threads.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/value.h"
#include "support/process.h"

namespace zelkor::test {

class Influxd {
 public:
  Influxd();  // throws std::runtime_error when the server does not come up in time
  ~Influxd();
  Influxd(const Influxd&) = delete;
  Influxd& operator=(const Influxd&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& dir() const { return dir_.path(); }

  // POST /query with the statement (and the database when given); the body on status 200,
  // else std::runtime_error with status and body.
  std::string query(const std::string& q, const std::string& db = "") const;
  void create_database(const std::string& name) const;
  // The rows of a SELECT as records of column name to value, over every series of the reply.
  std::vector<Value> select(const std::string& db, const std::string& q) const;

 private:
  void start();
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  int rpc_port_ = 0;
  TempDir dir_;
  std::unique_ptr<Subprocess> proc_;
};

// One request as the scripted server saw it.
struct ScriptedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> params;   // the decoded query parameters
  std::map<std::string, std::string> headers;  // names in lower case
  std::string target;                          // path and query as sent
  std::string body;
};

class ScriptedHttpServer {
 public:
  // Answers every request with `default_status` unless a scripted status is waiting.
  explicit ScriptedHttpServer(int default_status = 204);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  int port() const { return port_; }
  void set_default_status(int status);
  // Statuses for the next requests, in order; the default status follows.
  void push_statuses(const std::vector<int>& statuses);
  // Holds every reply this long (bounded by the server's stop), for time-limit tests.
  void set_delay(std::chrono::milliseconds delay);
  // The body sent with every reply.
  void set_reply_body(std::string body);

  std::vector<ScriptedRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least n requests were seen; false when the time passed.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace zelkor::test
