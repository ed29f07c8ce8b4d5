/*
 * Runs a real influxd as a child process on loopback, and an in-process HTTP server whose replies
 * a test scripts. Influxd writes a config into its temp directory, spawns the daemon and polls
 * /ping until it answers; queries then go over HTTP with a new client per call, and select turns
 * the JSON reply into rows. The scripted server's handler threads and the test thread meet in
 * Impl, where one mutex guards the reply settings and the request log, and one condition variable
 * announces both new requests and the stop.
 */
#include "support/influxd.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <stdexcept>
#include <thread>

namespace zelkor::test {

namespace {

using namespace std::chrono_literals;

std::string config_text(const std::string& dir, int http_port, int rpc_port) {
  // Both reporting keys: upstream reads the first, the Debian build the second.
  return "reporting-disabled = true\n"
         "reporting-enabled = false\n"
         "bind-address = \"127.0.0.1:" +
         std::to_string(rpc_port) +
         "\"\n"
         "[meta]\n"
         "  dir = \"" +
         dir +
         "/meta\"\n"
         "  logging-enabled = false\n"
         "[data]\n"
         "  dir = \"" +
         dir +
         "/data\"\n"
         "  wal-dir = \"" +
         dir +
         "/wal\"\n"
         "  query-log-enabled = false\n"
         "  index-version = \"inmem\"\n"
         // A loaded test machine can take longer than the default 10 s to open a new shard; influxd
         // then answers 500 to a write it still applies, and the test sees a failure it did not
         // cause.
         "[coordinator]\n"
         "  write-timeout = \"60s\"\n"
         "[monitor]\n"
         "  store-enabled = false\n"
         "[retention]\n"
         "  enabled = false\n"
         "[shard-precreation]\n"
         "  enabled = false\n"
         "[subscriber]\n"
         "  enabled = false\n"
         "[continuous_queries]\n"
         "  enabled = false\n"
         "  log-enabled = false\n"
         "[http]\n"
         "  enabled = true\n"
         "  bind-address = \"127.0.0.1:" +
         std::to_string(http_port) +
         "\"\n"
         "  log-enabled = false\n"
         "  pprof-enabled = false\n"
         "  auth-enabled = false\n"
         "[logging]\n"
         "  level = \"error\"\n"
         "  suppress-logo = true\n";
}

// While nothing listens yet, the result holds no response, so it is tested before its status is
// read.
bool pings(const std::string& host, int port) {
  httplib::Client c(host, port);
  c.set_connection_timeout(1s);
  c.set_read_timeout(2s);
  auto r = c.Get("/ping");
  return r && r->status == 204;
}

}  // namespace

// Makes up to three attempts (0, 1 and 2); the third failure goes to the caller. A failed start()
// leaves no process behind, and the next attempt rewrites the config in the same directory with
// two new ports.
Influxd::Influxd() : dir_("zelkor-influxd") {
  // The free ports may be taken between the probe and the bind; try others then.
  for (int attempt = 0;; ++attempt) {
    port_ = free_port();
    rpc_port_ = free_port();
    try {
      start();
      return;
    } catch (const std::exception&) {
      if (attempt == 2) throw;
    }
  }
}

Influxd::~Influxd() {
  // The daemon has to end before dir_ is removed, because its data, WAL and log live there.
  if (proc_) proc_->stop(5s);
}

void Influxd::start() {
  const std::string conf = dir_.write("influxdb.conf", config_text(dir_.path(), port_, rpc_port_));
  const std::string log = dir_.file("influxd.log");
  proc_ = std::make_unique<Subprocess>(SpawnOptions{
      .argv = {"/usr/bin/influxd", "run", "-config", conf},
      .stdout_path = log,
      .stderr_path = log,
  });
  bool up = wait_until(
      [&] {
        // Returning true for a dead process ends the poll at once instead of using up the 30 s;
        // the second running() check below tells this case from a real start.
        if (!proc_->running()) return true;  // ended early: reported below
        return pings(host_, port_);
      },
      30s);
  if (!up || !proc_->running()) {
    // Stopping comes before read_file, so that the log in the message holds what the daemon wrote
    // while shutting down.
    proc_->stop(2s);
    proc_.reset();
    throw std::runtime_error("influxd did not come up on port " + std::to_string(port_) + ": " +
                             read_file(log));
  }
}

std::string Influxd::query(const std::string& q, const std::string& db) const {
  httplib::Client c(host_, port_);
  c.set_connection_timeout(2s);
  c.set_read_timeout(10s);
  httplib::Params params{{"q", q}};
  if (!db.empty()) params.emplace("db", db);
  auto r = c.Post("/query", params);
  // An empty result means that no HTTP reply arrived (refused, timed out); a reply with an error
  // status is handled separately below.
  if (!r) throw std::runtime_error("influxd query failed: " + httplib::to_string(r.error()));
  if (r->status != 200) {
    throw std::runtime_error("influxd query answered " + std::to_string(r->status) + ": " +
                             r->body);
  }
  return r->body;
}

void Influxd::create_database(const std::string& name) const {
  query("CREATE DATABASE \"" + name + "\"");
}

// Pairs each value with the column name at the same index: columns ["time","v"] with values
// [[0,5],[10,7]] give {"time":0,"v":5} and {"time":10,"v":7}. Series names and tags are not
// copied, so rows of several series follow one another unmarked. A reply without "series" gives no
// rows.
std::vector<Value> Influxd::select(const std::string& db, const std::string& q) const {
  const Value reply = Value::parse(query(q, db));
  std::vector<Value> rows;
  for (const auto& result : reply.value("results", Value::array())) {
    // InfluxDB reports a failed statement inside its result, with status 200, so query() lets it
    // through and it has to be caught here.
    if (result.contains("error")) {
      throw std::runtime_error("influxd select failed: " + result["error"].dump());
    }
    for (const auto& series : result.value("series", Value::array())) {
      const Value& columns = series["columns"];
      for (const auto& values : series["values"]) {
        Value row = Value::object();
        for (std::size_t i = 0; i < columns.size(); ++i) {
          row[columns[i].get<std::string>()] = values[i];
        }
        rows.push_back(std::move(row));
      }
    }
  }
  return rows;
}

// State shared by the handler threads and the test thread. Everything from default_status down is
// read and written under mu once the server runs.
struct ScriptedHttpServer::Impl {
  httplib::Server server;
  std::thread thread;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  int default_status = 204;
  std::deque<int> scripted;
  std::chrono::milliseconds delay{0};
  std::string reply_body;
  std::vector<ScriptedRequest> seen;
  bool stopping = false;

  // Copies the request before taking the lock, to keep the locked part short. The maps keep the
  // first value they are given for a repeated name.
  void handle(const httplib::Request& req, httplib::Response& res) {
    ScriptedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.target = req.target;
    rec.body = req.body;
    for (const auto& [k, v] : req.params) rec.params.emplace(k, v);
    for (const auto& [k, v] : req.headers) {
      std::string lower = k;
      // tolower is undefined for negative values, hence the unsigned char parameter.
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      rec.headers.emplace(lower, v);
    }
    std::unique_lock lock(mu);
    int status = default_status;
    // With 204 as default and {500, 503} pushed, three requests get 500, 503 and 204. The status
    // is taken under the same lock that appends to seen, so the log order matches the order in
    // which statuses were handed out.
    if (!scripted.empty()) {
      status = scripted.front();
      scripted.pop_front();
    }
    // Copied under the lock, so a setter called during the hold affects later requests and not
    // this one.
    const auto hold = delay;
    const std::string body = reply_body;
    seen.push_back(std::move(rec));
    // Announced before the hold, so wait_for_requests can return while the reply is still being
    // delayed.
    cv.notify_all();
    // The wait releases mu, so other handlers and the setters go on meanwhile. New requests notify
    // the same cv; the predicate keeps them from cutting the hold short, and only stopping does
    // that.
    if (hold.count() > 0) cv.wait_for(lock, hold, [&] { return stopping; });
    lock.unlock();
    res.status = status;
    if (!body.empty()) res.set_content(body, "application/json");
  }
};

ScriptedHttpServer::ScriptedHttpServer(int default_status) : impl_(std::make_unique<Impl>()) {
  impl_->default_status = default_status;
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->handle(req, res);
  };
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  port_ = impl_->server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the scripted HTTP server cannot bind");
  // listen_after_bind blocks until the server stops, so it needs its own thread. Binding first
  // makes the port known before that thread starts.
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // Once this holds, a test can connect right after construction, and an immediate destruction
  // finds a running server to stop.
  if (!wait_until([this] { return impl_->server.is_running(); }, 10s)) {
    impl_->server.stop();
    // The throw destroys Impl, and destroying a std::thread that is still joinable would terminate
    // the program.
    impl_->thread.join();
    throw std::runtime_error("the scripted HTTP server did not start");
  }
}

// The order matters: stopping is set under mu so that no handler misses it between testing its
// predicate and sleeping, the notify then releases held replies, and only after that is the server
// stopped and joined. Otherwise the join could last as long as the configured delay.
ScriptedHttpServer::~ScriptedHttpServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void ScriptedHttpServer::set_default_status(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->default_status = status;
}

void ScriptedHttpServer::push_statuses(const std::vector<int>& statuses) {
  std::lock_guard lock(impl_->mu);
  // Appends, so statuses still waiting from an earlier call are used first.
  impl_->scripted.insert(impl_->scripted.end(), statuses.begin(), statuses.end());
}

void ScriptedHttpServer::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->delay = delay;
}

void ScriptedHttpServer::set_reply_body(std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->reply_body = std::move(body);
}

std::vector<ScriptedRequest> ScriptedHttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::size_t ScriptedHttpServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen.size();
}

// n counts from construction, as seen is never cleared: after 3 requests, waiting for one more
// takes n = 4.
bool ScriptedHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->seen.size() >= n; });
}

}  // namespace zelkor::test
