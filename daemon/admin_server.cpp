#include "daemon/admin_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/net.h"
#include "common/telemetry.h"
#include "common/value.h"
#include "daemon/health.h"
#include "daemon/run_state.h"
#include "daemon/status_view.h"
#include "status_page.h"

namespace zelkor {

namespace {

constexpr std::size_t LIMIT_DEFAULT = 1000;
constexpr std::size_t LIMIT_MAX = 100'000;
constexpr std::size_t QUERY_MAX = 256;

// The page runs its own inline script and style and talks to this server alone; nothing else
// loads, so a text that slipped into the markup could neither fetch nor send anything.
constexpr const char* PAGE_POLICY =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

bool parse_size(std::string_view text, std::size_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// One connection's socket as cpp-httplib reads and writes it, with a deadline for the whole
// request head, a bound on its size, and a deadline for the whole answer: the library's own
// time limits count per read, so a client sending a byte a second would never meet them.
class BoundedStream final : public httplib::Stream {
 public:
  BoundedStream(int fd, const AdminServerOptions& opts)
      : fd_(fd),
        clock_(*system_clock()),
        read_deadline_(clock_.steady() + opts.request_timeout),
        answer_timeout_(opts.answer_timeout),
        head_max_(opts.head_max) {}

  bool is_readable() const override { return wait(POLLIN, read_deadline_); }
  bool is_writable() const override { return wait(POLLOUT, write_deadline()); }

  ssize_t read(char* ptr, std::size_t size) override {
    if (pos_ == len_) {
      if (taken_ >= head_max_) {
        too_large_ = true;
        return -1;
      }
      if (!wait(POLLIN, read_deadline_)) {
        timed_out_ = true;
        return -1;
      }
      const std::size_t room = std::min(sizeof buf_, head_max_ - taken_);
      ssize_t n = ::recv(fd_, buf_, room, 0);
      if (n <= 0) return n;
      taken_ += static_cast<std::size_t>(n);
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    // A head that could not be read whole gets its reason rather than the library's plain 400;
    // what the library writes after that is dropped.
    if (too_large_ || timed_out_) {
      if (!refused_) {
        refused_ = true;
        send_plain(too_large_ ? "431 Request Header Fields Too Large" : "408 Request Timeout");
      }
      return static_cast<ssize_t>(size);
    }
    if (!writing_) {
      writing_ = true;
      write_deadline_ = clock_.steady() + answer_timeout_;
    }
    if (!wait(POLLOUT, write_deadline_)) return -1;
    return ::send(fd_, ptr, size, MSG_NOSIGNAL);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(::getsockname, ip, port);
  }
  int socket() const override { return fd_; }

  // After a failed read, when the library wrote nothing itself.
  void refuse() {
    if ((too_large_ || timed_out_) && !refused_) write("", 0);
  }

 private:
  void send_plain(std::string_view status_line) {
    const std::string reply =
        fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status_line);
    if (wait(POLLOUT, clock_.steady() + std::chrono::seconds(1))) {
      (void)::send(fd_, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }

  SteadyTime write_deadline() const {
    return writing_ ? write_deadline_ : clock_.steady() + answer_timeout_;
  }

  // Ready, or an error or hang-up that the next read or write reports.
  bool wait(short events, SteadyTime deadline) const {
    return wait_ready(fd_, events, deadline, clock_) > 0;
  }

  template <typename Get>
  void address(Get get, std::string& ip, int& port) const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ip.clear();
    port = 0;
    if (get(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      port = ntohs(a->sin_port);
    } else if (ss.ss_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      port = ntohs(a->sin6_port);
    }
    ip = text;
  }

  int fd_;
  const Clock& clock_;  // the process-wide one: the time limits are real time
  SteadyTime read_deadline_;
  std::chrono::milliseconds answer_timeout_;
  SteadyTime write_deadline_{};
  bool writing_ = false;
  std::size_t head_max_;
  std::size_t taken_ = 0;
  char buf_[4096];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool too_large_ = false;
  bool timed_out_ = false;
  bool refused_ = false;
};

std::string json_text(const Value& v) {
  // Names and texts come from the check store and probed servers: bytes that are not UTF-8 are
  // replaced rather than refusing the whole answer.
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Value health_json(const HealthVerdict& v) {
  Value out = Value::object();
  out["status"] = v.healthy ? "ok" : "failing";
  out["reasons"] = Value::array();
  for (const auto& r : v.reasons) out["reasons"].push_back(r);
  out["passes"] = v.passes;
  out["last_pass_seconds_ago"] = v.last_pass_age ? Value(v.last_pass_age->count()) : Value(nullptr);
  out["threads"] = v.threads;
  out["busy_workers"] = v.busy_workers;
  out["other_daemons"] = v.other_daemons;
  out["metric_writes_paused_seconds"] =
      v.metric_writes_paused ? Value(v.metric_writes_paused->count()) : Value(nullptr);
  return out;
}

std::optional<std::size_t> status_label_index(std::string_view word) {
  for (std::size_t i = 0; i < STATUS_LABELS.size(); ++i) {
    if (word == STATUS_LABELS[i]) return i;
  }
  return std::nullopt;
}

Value endpoints_json(const StatusAnswer& a) {
  Value out = Value::object();
  Value counts = Value::object();
  std::size_t total = 0;
  for (std::size_t i = 0; i < STATUS_LABELS.size(); ++i) {
    counts[STATUS_LABELS[i]] = a.counts[i];
    total += a.counts[i];
  }
  out["counts"] = std::move(counts);
  out["total"] = total;
  out["matched"] = a.matched;
  Value rows = Value::array();
  for (const auto& r : a.rows) {
    Value row = object_with_room(r.schedule ? 9 : 7);
    row["name"] = r.name;
    row["url"] = r.url;
    row["status"] = STATUS_LABELS[status_index(r.rc)];
    row["rc"] = r.rc;
    row["text"] = r.rc_text;
    row["since"] = r.since;
    row["last_checked"] = r.checked;
    if (r.schedule) {
      row["interval"] = r.schedule->interval;
      row["next_due"] = r.schedule->next_due;
    }
    rows.push_back(std::move(row));
  }
  out["endpoints"] = std::move(rows);
  return out;
}

}  // namespace

class AdminServer::Server final : public httplib::Server {
 public:
  explicit Server(const AdminServerOptions& opts) : opts_(opts) {}

 private:
  // One request per connection, read and answered through the bounded stream.
  bool process_and_close_socket(int sock) override {
    bool ok = false;
    {
      BoundedStream stream(sock, opts_);
      bool closed = false;
      ok = process_request(stream, /*close_connection=*/true, closed, [](httplib::Request&) {});
      if (!ok) stream.refuse();
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  const AdminServerOptions& opts_;
};

AdminServer::AdminServer(AdminServerOptions opts)
    : opts_(std::move(opts)), server_(std::make_unique<Server>(opts_)) {
  const std::size_t threads = std::max<std::size_t>(opts_.threads, 1);
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // SO_REUSEADDR alone: the library's default adds SO_REUSEPORT, which would let a second daemon
  // bind the same port and take half of its connections.
  server_->set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  _routes();
  errno = 0;
  if (opts_.listen.port == 0) {
    port_ = server_->bind_to_any_port(opts_.listen.host);
    if (port_ <= 0) port_ = 0;
  } else {
    port_ = server_->bind_to_port(opts_.listen.host, opts_.listen.port) ? opts_.listen.port : 0;
  }
  if (port_ == 0) {
    const int err = errno;
    throw AdminBindError(fmt::format("cannot listen on {}{}{}", address(), err != 0 ? ": " : "",
                                     err != 0 ? std::strerror(err) : ""));
  }
}

AdminServer::~AdminServer() { stop(); }

std::string AdminServer::address() const {
  const int port = port_ != 0 ? port_ : opts_.listen.port;
  if (opts_.listen.host.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", opts_.listen.host, port);
  }
  return fmt::format("{}:{}", opts_.listen.host, port);
}

void AdminServer::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The library's stop() does nothing before its loop runs, so a stop right after the start
  // would leave the loop in accept() for ever: wait for the loop (bounded; it starts at once).
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void AdminServer::stop() {
  if (!server_) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void AdminServer::_routes() {
  auto& s = *server_;
  s.set_default_headers({{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}});
  s.set_payload_max_length(0);
  s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET" || req.method == "HEAD")
      return httplib::Server::HandlerResponse::Unhandled;
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
    res.set_content("Method Not Allowed\n", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  });
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    const char* word = res.status == 404   ? "Not Found"
                       : res.status == 400 ? "Bad Request"
                                           : "Error";
    res.set_content(fmt::format("{} {}\n", res.status, word), "text/plain; charset=utf-8");
  });
  // No exception text goes out: it may name a store or a file.
  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("500 Internal Server Error\n", "text/plain; charset=utf-8");
  });

  s.Get("/healthz", [this](const httplib::Request&, httplib::Response& res) {
    const HealthVerdict v = opts_.health->verdict();
    res.status = v.healthy ? 200 : 503;
    res.set_content(json_text(health_json(v)) + "\n", "application/json");
  });

  s.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    TelemetrySample sample;
    const QueueDepths depths = opts_.queues ? opts_.queues() : QueueDepths{};
    sample.work_queue = depths.work;
    sample.alert_queue = depths.alert;
    sample.metric_queue = depths.metric;
    sample.workers_busy = opts_.health->busy("worker");
    sample.endpoints = opts_.view->counts();
    res.set_content(opts_.telemetry->render(sample), "text/plain; version=0.0.4; charset=utf-8");
  });

  s.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Security-Policy", PAGE_POLICY);
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_content(STATUS_PAGE, sizeof STATUS_PAGE - 1, "text/html; charset=utf-8");
  });

  s.Get("/api/endpoints", [this](const httplib::Request& req, httplib::Response& res) {
    StatusQuery query;
    query.limit = LIMIT_DEFAULT;
    auto bad = [&](const char* what) {
      res.status = 400;
      res.set_content(json_text(Value{{"error", what}}) + "\n", "application/json");
    };
    if (req.has_param("status")) {
      const std::string word = req.get_param_value("status");
      if (!word.empty()) {
        query.status = status_label_index(word);
        if (!query.status) return bad("status must be one of ok, warning, critical, unknown");
      }
    }
    if (req.has_param("q")) {
      query.q = req.get_param_value("q");
      if (query.q.size() > QUERY_MAX) return bad("q is longer than 256 bytes");
    }
    if (req.has_param("limit")) {
      if (!parse_size(req.get_param_value("limit"), query.limit)) {
        return bad("limit must be a whole number");
      }
      query.limit = std::min(query.limit, LIMIT_MAX);
    }
    res.set_content(json_text(endpoints_json(opts_.view->query(query))) + "\n", "application/json");
  });
}

std::unique_ptr<AdminServer> open_admin_server(RunState& state, const AdminSettings& settings,
                                               std::vector<std::string> check_types,
                                               std::string version, std::string commit) {
  auto counting =
      std::make_shared<Telemetry>(TelemetryOptions{.check_types = std::move(check_types),
                                                   .version = std::move(version),
                                                   .commit = std::move(commit)});
  state.health = std::make_shared<Health>(HealthOptions{
      .period = settings.pass_period, .stuck_after = settings.stuck_after, .clock = state.clock});
  state.status_view = std::make_shared<StatusView>();
  auto queues = [&state] {
    return QueueDepths{.work = state.work_queue.size(),
                       .alert = state.alert_queue.size(),
                       .metric = state.metric_queue.size()};
  };
  auto server = std::make_unique<AdminServer>(AdminServerOptions{.listen = settings.listen,
                                                                 .queues = queues,
                                                                 .health = state.health.get(),
                                                                 .view = state.status_view.get(),
                                                                 .telemetry = counting.get()});
  install_telemetry(std::move(counting));
  return server;
}

}  // namespace zelkor
