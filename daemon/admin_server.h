#pragma once
// The admin server: a small read-only HTTP server (cpp-httplib) with the daemon's health
// (/healthz), its figures for Prometheus (/metrics), the status page (/), an endpoint's page
// (/endpoint/NAME), badges (/badge/NAME.svg, /badge/NAME/uptime.svg) and their data as JSON
// (/api/endpoints, /api/endpoints/NAME, /api/history/NAME). It reads only atomics, the telemetry
// registry and the status view, never a store, so no request waits on Redis; the history and
// the uptime badge ask InfluxDB, each within a few seconds. Requests run on the server's own small
// thread pool and every connection is bounded: at most a fixed number held at once (any further
// one is refused at once), an idle one dropped within seconds, one request per connection, its
// head read within a deadline and a size, its answer written within another; so a slow or hostile
// client holds at most one pool thread for a bounded time, never a check thread, and never more
// than a few descriptors. A request whose Host is not this server's gets 421; Range is ignored,
// so each answer is the whole body once. Methods other than GET and HEAD get 405.
// Constructed (and bound) on the main thread; start() and stop() from the main thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/logging.h"
#include "daemon/endpoint_notes.h"
#include "report/influxclient.h"
#include "settings/settings.h"

namespace zelkor {

class RunState;
class Health;
class StatusView;
class Telemetry;

// The listening address could not be used; the message says why, without the key.
class AdminBindError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How many entries wait in each queue now.
struct QueueDepths {
  std::size_t work = 0;
  std::size_t alert = 0;
  std::size_t metric = 0;
};

struct AdminServerOptions {
  ListenAddress listen;
  std::function<QueueDepths()> queues;
  const Health* health = nullptr;
  const StatusView* view = nullptr;
  const Telemetry* telemetry = nullptr;
  // Holds and pending changes of an endpoint by record name; none: nothing is held or pending.
  std::function<EndpointNotes(std::string_view name)> notes;
  // Where the measurements are, for an endpoint's uptime and response-time chart; none: the
  // endpoint page says the history is not available.
  std::optional<InfluxdbClientOptions> influx;
  // Names besides the listen address that a request's Host may give (admin/allowed_hosts).
  std::vector<std::string> allowed_hosts;
  Logger logger;  // null: no log lines
  std::size_t threads = 4;
  std::size_t max_connections = 64;                   // held at once; any further one gets 503
  std::chrono::milliseconds idle_timeout{5'000};      // from the accept to the first byte
  std::chrono::milliseconds request_timeout{10'000};  // from the accept to the end of the head
  std::chrono::milliseconds answer_timeout{30'000};   // to write one answer
  std::size_t head_max = 16 * 1024;                   // bytes of one request head
};

class AdminServer {
 public:
  // Binds and listens; AdminBindError when the address cannot be used. Requests are served only
  // once start() runs (until then connections wait in the backlog).
  explicit AdminServer(AdminServerOptions opts);
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  const std::string& host() const { return opts_.listen.host; }
  int port() const { return port_; }
  // "HOST:PORT" as bound ("[::1]:PORT" for an IPv6 host).
  std::string address() const;

  void start();
  // Stops accepting, lets the requests in progress end (each is bounded) and joins.
  void stop();

 private:
  class Server;
  void _routes();

  AdminServerOptions opts_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::thread thread_;
};

// The daemon's admin server: installs the process-wide telemetry (for the given check types and
// build), gives the run-time state its health and its view of the latest results, and binds.
// Main calls it before the first thread starts; AdminBindError when the address cannot be used.
// `metrics`, when given, is where the endpoint pages read the history.
std::unique_ptr<AdminServer> open_admin_server(RunState& state, const AdminSettings& settings,
                                               std::vector<std::string> check_types,
                                               std::string version, std::string commit,
                                               const MetricsSettings* metrics = nullptr);

}  // namespace zelkor
