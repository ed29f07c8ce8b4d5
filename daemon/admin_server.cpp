#include "daemon/admin_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/handles.h"
#include "common/net.h"
#include "common/telemetry.h"
#include "common/text.h"
#include "common/value.h"
#include "daemon/endpoint_history.h"
#include "daemon/health.h"
#include "daemon/metrics_thread.h"
#include "daemon/run_state.h"
#include "daemon/status_badge.h"
#include "daemon/status_view.h"
#include "endpoint_page.h"
#include "status_page.h"

namespace zelkor {

namespace {

// Rows returned when the request names no limit; a larger request is cut to LIMIT_MAX rather than
// refused.
constexpr std::size_t LIMIT_DEFAULT = 1000;
constexpr std::size_t LIMIT_MAX = 100'000;
constexpr std::size_t QUERY_MAX = 256;

// The page runs its own inline script and style and talks to this server alone; nothing else
// loads, so a text that slipped into the markup could neither fetch nor send anything.
constexpr const char* PAGE_POLICY =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// An endpoint's page also shows its badges, from this server.
constexpr const char* ENDPOINT_PAGE_POLICY =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// A badge opened on its own runs nothing.
constexpr const char* BADGE_POLICY = "default-src 'none'; style-src 'unsafe-inline'";

constexpr std::size_t LIMIT_PAGE_MAX = 1000;

// The whole text must be digits: "12x" stops early and fails the end check, while "-1", "" and a
// number too large for size_t fail as well. `out` may already be changed after a failure such as
// "12x", so callers must not use it then.
bool parse_size(std::string_view text, std::size_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// An IP address in the form inet_ntop writes it (so "::1" and "0:0::1" compare equal); the text
// itself, lower-cased, for a name.
std::string address_form(std::string_view text) {
  const std::string s(text);
  unsigned char bytes[sizeof(in6_addr)];
  char out[INET6_ADDRSTRLEN] = {};
  if (::inet_pton(AF_INET6, s.c_str(), bytes) == 1) {
    in6_addr a;
    std::memcpy(&a, bytes, sizeof a);
    // An IPv4 client of a dual-stack listener comes in on a mapped address.
    const bool mapped = IN6_IS_ADDR_V4MAPPED(&a);
    if (mapped ? ::inet_ntop(AF_INET, bytes + 12, out, sizeof out) != nullptr
               : ::inet_ntop(AF_INET6, bytes, out, sizeof out) != nullptr) {
      return out;
    }
  }
  return ascii_lower(s);
}

bool is_loopback(std::string_view address) {
  const std::string s(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, s.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The host part of a Host header's value ("name", "name:port", "[v6]", "[v6]:port"); nothing
// when it is not of that form.
std::optional<std::string> host_part(std::string_view value) {
  auto digits = [](std::string_view t) {
    return !t.empty() && t.size() <= 5 &&
           std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (value.empty()) return std::nullopt;
  std::string_view host = value;
  if (value.front() == '[') {
    const auto close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = value.substr(1, close - 1);
    const std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !digits(rest.substr(1)))) return std::nullopt;
  } else if (const auto colon = value.find(':'); colon != std::string_view::npos) {
    host = value.substr(0, colon);
    if (!digits(value.substr(colon + 1))) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '/' || c == '@' || c == '\\') return std::nullopt;
  }
  return address_form(host);
}

// Whether a request naming `host` (the Host header's value) is for this server: the listen
// address, the address the connection came in on (a wildcard listen address stands for every
// one of the machine's), a name of `allowed` or, for a loopback address, the names a browser
// keeps for loopback (localhost and the names under it). The port is not compared: what a
// rebound name could reach is decided by the name alone.
bool host_allowed(std::string_view value, const std::string& listen_host,
                  const std::string& local_address, const std::vector<std::string>& allowed) {
  const auto host = host_part(value);
  if (!host) return false;
  if (*host == address_form(listen_host) || *host == address_form(local_address)) return true;
  for (const std::string& name : allowed) {
    if (*host == address_form(name)) return true;
  }
  const bool loopback = is_loopback(listen_host) || is_loopback(local_address);
  return loopback && (*host == "localhost" || (host->size() > 10 && host->ends_with(".localhost")));
}

// One connection's socket as cpp-httplib reads and writes it. The whole request head is read
// first, within a deadline counted from the accept and a bound on its size (the library's own
// time limits count per read, so a client sending a byte a second would never meet them); then
// its Host is checked, and its Range lines are dropped, so that every answer is the whole body
// (one request could otherwise ask for the same body thousands of times over). The library
// reads the head from here and sees the end of the stream after it: the server takes no body.
// Its answer is written within a deadline of its own.
class BoundedStream final : public httplib::Stream {
 public:
  enum class Head { complete, too_large, timed_out, closed };

  BoundedStream(int fd, const AdminServerOptions& opts, SteadyTime accepted)
      : fd_(fd),
        clock_(*system_clock()),
        read_deadline_(accepted + opts.request_timeout),
        answer_timeout_(opts.answer_timeout),
        head_max_(opts.head_max) {}

  // Reads until the empty line that ends the head.
  Head read_head() {
    char buf[4096];
    for (;;) {
      const auto end = head_.find("\n\r\n");
      if (end != std::string::npos || head_.find("\n\n") != std::string::npos) {
        if (end != std::string::npos) head_.resize(end + 3);
        return Head::complete;
      }
      if (head_.size() >= head_max_) return Head::too_large;
      if (!wait(POLLIN, read_deadline_)) return Head::timed_out;
      const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, head_max_ - head_.size()), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return Head::closed;
      head_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // The values of the head's Host lines.
  std::vector<std::string_view> hosts() const {
    std::vector<std::string_view> out;
    each_line([&](std::string_view name, std::string_view value) {
      if (iequals(name, "host")) out.push_back(value);
    });
    return out;
  }

  // Leaves out the head's Range lines.
  void drop_ranges() {
    std::string kept;
    std::size_t at = 0;
    while (at < head_.size()) {
      auto nl = head_.find('\n', at);
      nl = nl == std::string::npos ? head_.size() : nl + 1;
      const std::string_view line(head_.data() + at, nl - at);
      const auto colon = line.find(':');
      if (at == 0 || colon == std::string_view::npos || !iequals(line.substr(0, colon), "range")) {
        kept.append(line);
      }
      at = nl;
    }
    head_ = std::move(kept);
  }

  bool is_readable() const override { return pos_ < head_.size(); }
  bool is_writable() const override { return wait(POLLOUT, write_deadline()); }

  ssize_t read(char* ptr, std::size_t size) override {
    const std::size_t n = std::min(size, head_.size() - pos_);
    std::memcpy(ptr, head_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    if (!writing_) {
      writing_ = true;
      write_deadline_ = clock_.steady() + answer_timeout_;
    }
    // The socket does not block: a client that stops reading meets the deadline.
    for (;;) {
      if (!wait(POLLOUT, write_deadline_)) return -1;
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(::getsockname, ip, port);
  }
  int socket() const override { return fd_; }

  // An answer of the connection layer itself, in place of the library's.
  void refuse(std::string_view status_line, std::string_view text = {}) {
    const std::string reply = fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
        "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n{}",
        status_line, text.size(), text);
    if (wait(POLLOUT, clock_.steady() + std::chrono::seconds(1))) {
      (void)::send(fd_, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }

 private:
  template <typename Each>
  void each_line(Each each) const {
    std::size_t at = head_.find('\n');  // after the request line
    while (at != std::string::npos && at + 1 < head_.size()) {
      const std::size_t from = at + 1;
      at = head_.find('\n', from);
      std::string_view line(head_.data() + from,
                            (at == std::string::npos ? head_.size() : at) - from);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      each(line.substr(0, colon), value);
    }
  }

  SteadyTime write_deadline() const {
    // Before the first write there is no stored deadline yet, so one counted from now stands in.
    return writing_ ? write_deadline_ : clock_.steady() + answer_timeout_;
  }

  // Ready, or an error or hang-up that the next read or write reports.
  bool wait(short events, SteadyTime deadline) const {
    // A hang-up or error counts as ready too, so that the following recv or send can report it.
    // Both a timeout (0) and a failed poll (-1) give false.
    return wait_ready(fd_, events, deadline, clock_) > 0;
  }

  template <typename Get>
  void address(Get get, std::string& ip, int& port) const {
    // sockaddr_storage is large enough for either address family. If the lookup fails or the
    // family is neither IPv4 nor IPv6, the caller gets an empty address and port 0.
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
  std::string head_;
  std::size_t pos_ = 0;
};

constexpr std::string_view MISDIRECTED =
    "421 Misdirected Request: this server does not answer for that Host\n";
constexpr std::string_view BUSY = "503 Service Unavailable: too many connections\n";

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
  if (word == "disabled") return STATUS_DISABLED;
  return std::nullopt;
}

std::optional<StatusSort> sort_of(std::string_view word) {
  if (word.empty() || word == "status") return StatusSort::status;
  if (word == "name") return StatusSort::name;
  if (word == "response") return StatusSort::response;
  if (word == "since") return StatusSort::since;
  return std::nullopt;
}

const char* status_word(const EndpointStatus& r) {
  return r.disabled ? "disabled" : STATUS_LABELS[status_index(r.rc)];
}

Value seconds_or_null(std::optional<double> v) { return v ? Value(*v) : Value(nullptr); }

// [time, rc, response seconds or null], oldest first: compact, as a page of rows carries 30 each.
Value recent_json(const std::vector<RecentResult>& recent) {
  Value out = Value::array();
  for (const RecentResult& r : recent) {
    out.push_back(Value::array(
        {r.at, r.rc, r.seconds >= 0 ? Value(static_cast<double>(r.seconds)) : Value(nullptr)}));
  }
  return out;
}

void add_notes(Value& row, const EndpointNotes& notes) {
  if (notes.held) {
    Value held = Value::object();
    held["by"] = notes.held->by;
    held["reason"] = notes.held->reason;
    held["until"] = seconds_or_null(notes.held->until);
    row["held"] = std::move(held);
  }
  if (notes.pending) {
    row["pending"] = {{"rc", notes.pending->rc},
                      {"status", STATUS_LABELS[status_index(notes.pending->rc)]},
                      {"seen", notes.pending->seen},
                      {"of", notes.pending->of}};
  }
}

Value row_json(const EndpointStatus& r, const AdminServerOptions& opts) {
  Value row = Value::object();
  row["name"] = r.name;
  row["url"] = r.url;
  row["status"] = status_word(r);
  row["rc"] = r.rc;
  row["text"] = r.rc_text;
  row["since"] = r.since;
  row["last_checked"] = r.checked > 0 ? Value(r.checked) : Value(nullptr);
  row["response"] = seconds_or_null(r.response);
  if (r.schedule) {
    row["interval"] = r.schedule->interval;
    row["next_due"] = r.schedule->next_due;
  }
  if (r.disabled) row["disabled"] = true;
  if (opts.notes) add_notes(row, opts.notes(r.name));
  row["recent"] = recent_json(r.recent);
  return row;
}

Value endpoints_json(const StatusAnswer& a, const StatusQuery& q, const AdminServerOptions& opts) {
  Value out = Value::object();
  Value counts = Value::object();
  std::size_t total = 0;
  for (std::size_t i = 0; i < STATUS_LABELS.size(); ++i) {
    counts[STATUS_LABELS[i]] = a.counts[i];
    total += a.counts[i];
  }
  out["counts"] = std::move(counts);
  out["disabled"] = a.disabled;
  out["total"] = total;
  out["matched"] = a.matched;
  out["offset"] = q.offset;
  out["limit"] = q.limit;
  Value rows = Value::array();
  for (const auto& r : a.rows) rows.push_back(row_json(r, opts));
  out["endpoints"] = std::move(rows);
  return out;
}

bool names_a_password(std::string_view key) {
  return ascii_lower(key).find("password") != std::string::npos;
}

// The check request for the endpoint's page: its URL and secret headers are already without
// their secrets; any other key that names a password is shown as ***.
void redact_passwords(Value& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (names_a_password(it.key()) && !it->is_structured()) {
        *it = "***";
      } else {
        redact_passwords(*it);
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) redact_passwords(e);
  }
}

// The first parameter that is not one of `known`, or that is given twice, as the 400's text.
std::optional<std::string> parameter_problem(const httplib::Request& req,
                                             std::initializer_list<std::string_view> known) {
  for (auto it = req.params.begin(); it != req.params.end(); ++it) {
    if (std::find(known.begin(), known.end(), it->first) == known.end()) {
      return "unknown parameter " + it->first;
    }
    if (req.params.count(it->first) > 1)
      return "parameter " + it->first + " is given more than once";
  }
  return std::nullopt;
}

void json_answer(httplib::Response& res, int status, const Value& body) {
  res.status = status;
  res.set_content(json_text(body) + "\n", "application/json");
}

// NAME as the paths carry it: the record name, or the name without its "endpoint:" part.
std::optional<EndpointDetail> find_endpoint(const StatusView& view, const std::string& name) {
  if (auto d = view.find(name)) return d;
  constexpr std::string_view PREFIX = "endpoint:";
  if (name.rfind(PREFIX, 0) != 0) return view.find(std::string(PREFIX) + name);
  return std::nullopt;
}

std::string badge_label(const std::string& name) {
  constexpr std::string_view PREFIX = "endpoint:";
  return name.rfind(PREFIX, 0) == 0 ? name.substr(PREFIX.size()) : name;
}

// A badge may be cached for a while: it is pasted into pages many people open.
void badge_answer(httplib::Response& res, int status, const Badge& badge, int max_age) {
  res.status = status;
  res.headers.erase("Cache-Control");
  res.set_header("Cache-Control", fmt::format("max-age={}", max_age));
  res.set_header("Content-Security-Policy", BADGE_POLICY);
  res.set_content(badge_svg(badge), "image/svg+xml; charset=utf-8");
}

std::string percent(double share) {
  std::string t = fmt::format("{:.2f}", share * 100);
  // 100.00 % reads as a promise; anything short of all results up keeps a visible gap.
  if (share < 1 && t == "100.00") t = "99.99";
  return t + "%";
}

}  // namespace

// The connections of the admin server: accepted on the server's thread and held there, without
// a pool thread, until their first byte comes (or they are dropped once idle that long); then one
// pool thread reads and answers each. At most `max_connections` are held in all: any further one
// is answered 503 and closed at once, so clients can never take more descriptors than that.
class AdminServer::Server final : public httplib::Server {
 public:
  explicit Server(const AdminServerOptions& opts) : opts_(opts) {}
  ~Server() override {
    const int fd = svr_sock_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }

  // After the bind: the listener made non-blocking with a backlog deep enough for a burst to be
  // refused rather than left waiting, and the wake-up and spare descriptors.
  bool ready() {
    const int fd = svr_sock_.load();
    if (fd < 0) return false;
    ::listen(fd, 512);
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    return static_cast<bool>(wake_);
  }

  // The accept loop, until stop_serving(); then the answers in progress end (each is bounded).
  void serve() {
    httplib::ThreadPool pool(std::max<std::size_t>(opts_.threads, 1));
    const Clock& clock = *system_clock();
    std::optional<SteadyTime> paused_until;
    while (!stopping_.load()) {
      const SteadyTime now = clock.steady();
      if (paused_until && now >= *paused_until) paused_until.reset();
      std::vector<pollfd> fds;
      fds.push_back({wake_.get(), POLLIN, 0});
      fds.push_back({paused_until ? -1 : svr_sock_.load(), POLLIN, 0});
      SteadyTime next = paused_until.value_or(now + std::chrono::seconds(1));
      for (const Waiting& w : waiting_) {
        fds.push_back({w.fd.get(), POLLIN, 0});
        next = std::min(next, w.accepted + opts_.idle_timeout);
      }
      if (::poll(fds.data(), fds.size(), poll_timeout_ms(next, now)) < 0 && errno != EINTR) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        (void)::read(wake_.get(), &count, sizeof count);
        paused_until.reset();  // a connection ended: its descriptor is free again
      }
      // The connections that spoke (or hung up) go to the pool; those idle too long are dropped.
      const SteadyTime after = clock.steady();
      std::vector<Waiting> still;
      for (std::size_t i = 0; i < waiting_.size(); ++i) {
        Waiting& w = waiting_[i];
        if (fds[i + 2].revents != 0) {
          active_.fetch_add(1);
          pool.enqueue([this, fd = w.fd.release(), at = w.accepted] { answer(fd, at); });
        } else if (after < w.accepted + opts_.idle_timeout) {
          still.push_back(std::move(w));
        }
      }
      waiting_ = std::move(still);
      if (fds[1].revents != 0 && !_accept_all()) {
        paused_until = clock.steady() + std::chrono::seconds(1);
      }
    }
    waiting_.clear();
    pool.shutdown();
    // No new connection waits in a backlog nobody serves.
    const int fd = svr_sock_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }

  void stop_serving() {
    stopping_.store(true);
    _wake();
  }

 private:
  struct Waiting {
    UniqueFd fd;
    SteadyTime accepted;
  };

  // Accepts what the backlog holds. False when the process is out of descriptors even for a
  // refusal: accepting then waits until a connection ends or a second passes, so that the loop
  // does not spin on a listener it cannot serve.
  bool _accept_all() {
    const SteadyTime now = system_clock()->steady();
    for (int i = 0; i < 256; ++i) {
      UniqueFd fd(::accept4(svr_sock_.load(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return true;
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM) return false;
        // Out of descriptors: the spare one makes room to refuse the connection rather than
        // leave it in the backlog.
        if (!short_of_descriptors_ && opts_.logger) {
          opts_.logger->warn("Admin server cannot accept connections: {}", std::strerror(err));
        }
        short_of_descriptors_ = true;
        if (!spare_) return false;
        spare_.reset();
        const bool made_room = [&] {
          UniqueFd refused(::accept4(svr_sock_.load(), nullptr, nullptr, SOCK_CLOEXEC));
          if (refused) _refuse(refused.get());
          return static_cast<bool>(refused);
        }();
        spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!made_room) return false;
        continue;
      }
      if (!spare_) spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (waiting_.size() + active_.load() >= opts_.max_connections) {
        _refuse(fd.get());
        continue;
      }
      short_of_descriptors_ = false;
      waiting_.push_back({std::move(fd), now});
    }
    return true;
  }

  // 503 without waiting: the answer fits in the socket's buffer of a new connection.
  static void _refuse(int fd) {
    const std::string reply = fmt::format(
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: {}\r\nRetry-After: 1\r\nConnection: close\r\n\r\n{}",
        BUSY.size(), BUSY);
    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  void _wake() {
    const std::uint64_t one = 1;
    if (wake_) (void)::write(wake_.get(), &one, sizeof one);
  }

  // One request read and answered through the bounded stream, on a pool thread.
  void answer(int sock, SteadyTime accepted) {
    {
      BoundedStream stream(sock, opts_, accepted);
      switch (stream.read_head()) {
        case BoundedStream::Head::too_large:
          stream.refuse("431 Request Header Fields Too Large");
          break;
        case BoundedStream::Head::timed_out:
          stream.refuse("408 Request Timeout");
          break;
        case BoundedStream::Head::closed:
          break;
        case BoundedStream::Head::complete: {
          std::string local;
          int local_port = 0;
          stream.get_local_ip_and_port(local, local_port);
          const auto hosts = stream.hosts();
          if (hosts.size() != 1 ||
              !host_allowed(hosts.front(), opts_.listen.host, local, opts_.allowed_hosts)) {
            stream.refuse("421 Misdirected Request", MISDIRECTED);
            break;
          }
          stream.drop_ranges();
          bool closed = false;
          process_request(stream, /*close_connection=*/true, closed,
                          [](httplib::Request& req) { req.ranges.clear(); });
          break;
        }
      }
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    active_.fetch_sub(1);
    _wake();
  }

  const AdminServerOptions& opts_;
  UniqueFd wake_;
  UniqueFd spare_;  // closed to make room for refusing a connection when descriptors run out
  std::vector<Waiting> waiting_;        // the server's thread alone
  bool short_of_descriptors_ = false;   // the server's thread alone
  std::atomic<std::size_t> active_{0};  // connections handed to the pool and not yet closed
  std::atomic<bool> stopping_{false};
};

AdminServer::AdminServer(AdminServerOptions opts)
    : opts_(std::move(opts)), server_(std::make_unique<Server>(opts_)) {
  // SO_REUSEADDR alone: the library's default adds SO_REUSEPORT, which would let a second daemon
  // bind the same port and take half of its connections.
  server_->set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  });
  _routes();
  errno = 0;
  if (opts_.listen.port == 0) {
    port_ = server_->bind_to_any_port(opts_.listen.host);
    if (port_ <= 0) port_ = 0;
  } else {
    port_ = server_->bind_to_port(opts_.listen.host, opts_.listen.port) ? opts_.listen.port : 0;
  }
  if (port_ != 0 && !server_->ready()) port_ = 0;
  if (port_ == 0) {
    const int err = errno;
    throw AdminBindError(fmt::format("cannot listen on {}{}{}", address(), err != 0 ? ": " : "",
                                     err != 0 ? std::strerror(err) : ""));
  }
}

AdminServer::~AdminServer() { stop(); }

std::string AdminServer::address() const {
  // The bound port once there is one, else the configured port, as in the message of a failed
  // bind.
  const int port = port_ != 0 ? port_ : opts_.listen.port;
  // A colon in the host marks an IPv6 address, which needs brackets to keep the port apart: "::1"
  // with port 9000 gives "[::1]:9000".
  if (opts_.listen.host.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", opts_.listen.host, port);
  }
  return fmt::format("{}:{}", opts_.listen.host, port);
}

void AdminServer::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { server_->serve(); });
}

void AdminServer::stop() {
  if (!server_) return;
  server_->stop_serving();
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
    auto bad = [&](const std::string& what) { json_answer(res, 400, Value{{"error", what}}); };
    if (auto problem = parameter_problem(req, {"status", "q", "offset", "limit", "sort"})) {
      return bad(*problem);
    }
    if (req.has_param("status")) {
      const std::string word = req.get_param_value("status");
      if (!word.empty()) {
        query.status = status_label_index(word);
        if (!query.status)
          return bad("status must be one of ok, warning, critical, unknown, disabled");
      }
    }
    if (req.has_param("q")) {
      query.q = req.get_param_value("q");
      if (query.q.size() > QUERY_MAX) return bad("q is longer than 256 bytes");
    }
    if (req.has_param("offset") && !parse_size(req.get_param_value("offset"), query.offset)) {
      return bad("offset must be a whole number");
    }
    if (req.has_param("limit")) {
      if (!parse_size(req.get_param_value("limit"), query.limit)) {
        return bad("limit must be a whole number");
      }
      query.limit = std::min(query.limit, LIMIT_MAX);
    }
    if (req.has_param("sort")) {
      const auto sort = sort_of(req.get_param_value("sort"));
      if (!sort) return bad("sort must be one of status, name, response, since");
      query.sort = *sort;
    }
    // Thirty results a row are kept to the size of a page.
    query.recent = query.limit <= LIMIT_PAGE_MAX;
    const StatusAnswer answer = opts_.view->query(query);
    res.set_content(json_text(endpoints_json(answer, query, opts_)) + "\n", "application/json");
  });

  s.Get(R"(/api/endpoints/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    if (auto problem = parameter_problem(req, {})) {
      return json_answer(res, 400, Value{{"error", *problem}});
    }
    const auto found = find_endpoint(*opts_.view, req.matches[1]);
    if (!found) return json_answer(res, 404, Value{{"error", "no such endpoint"}});
    Value out = row_json(found->status, opts_);
    Value request = found->request;
    redact_passwords(request);
    out["record"] = std::move(request);
    out["history"] = static_cast<bool>(opts_.influx);
    json_answer(res, 200, out);
  });

  s.Get(R"(/api/history/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    if (auto problem = parameter_problem(req, {})) {
      return json_answer(res, 400, Value{{"error", *problem}});
    }
    const auto found = find_endpoint(*opts_.view, req.matches[1]);
    if (!found) return json_answer(res, 404, Value{{"error", "no such endpoint"}});
    if (!opts_.influx) {
      return json_answer(
          res, 200,
          Value{{"available", false}, {"note", "InfluxDB is not configured for this daemon"}});
    }
    try {
      const EndpointHistory h = read_endpoint_history(*opts_.influx, found->status.url);
      Value out = Value::object();
      out["available"] = true;
      out["uptime"] = {{"24h", seconds_or_null(h.uptime_24h)},
                       {"7d", seconds_or_null(h.uptime_7d)},
                       {"30d", seconds_or_null(h.uptime_30d)}};
      Value buckets = Value::array();
      for (const auto& b : h.buckets) buckets.push_back(Value::array({b.at, b.min, b.mean, b.max}));
      out["buckets"] = std::move(buckets);
      json_answer(res, 200, out);
    } catch (const HistoryUnavailable& e) {
      json_answer(res, 503, Value{{"available", false}, {"note", e.what()}});
    }
  });

  s.Get(R"(/endpoint/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    // The page shows a missing endpoint itself; the status says so to anything else.
    if (!find_endpoint(*opts_.view, req.matches[1])) res.status = 404;
    res.set_header("Content-Security-Policy", ENDPOINT_PAGE_POLICY);
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_content(ENDPOINT_PAGE, sizeof ENDPOINT_PAGE - 1, "text/html; charset=utf-8");
  });

  s.Get(R"(/badge/(.+)/uptime\.svg)", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string period = req.has_param("period") ? req.get_param_value("period") : "24h";
    const int max_age = period == "24h" ? 300 : 3600;
    const std::string label = "uptime " + period;
    if (parameter_problem(req, {"period"}) ||
        (period != "24h" && period != "7d" && period != "30d")) {
      return badge_answer(res, 400, {"uptime", "bad period", badge_colour("")}, 60);
    }
    const auto found = find_endpoint(*opts_.view, req.matches[1]);
    if (!found) return badge_answer(res, 404, {label, "unknown", badge_colour("")}, 60);
    if (!opts_.influx) return badge_answer(res, 503, {label, "no data", badge_colour("")}, 60);
    try {
      const EndpointHistory h = read_endpoint_history(*opts_.influx, found->status.url, false);
      const auto share = period == "24h"  ? h.uptime_24h
                         : period == "7d" ? h.uptime_7d
                                          : h.uptime_30d;
      if (!share) return badge_answer(res, 200, {label, "no data", badge_colour("")}, max_age);
      badge_answer(res, 200, {label, percent(*share), uptime_colour(*share)}, max_age);
    } catch (const HistoryUnavailable&) {
      badge_answer(res, 503, {label, "unavailable", badge_colour("")}, 60);
    }
  });

  s.Get(R"(/badge/(.+)\.svg)", [this](const httplib::Request& req, httplib::Response& res) {
    if (parameter_problem(req, {})) {
      return badge_answer(res, 400, {"status", "bad request", badge_colour("")}, 60);
    }
    const std::string name = req.matches[1];
    const auto found = find_endpoint(*opts_.view, name);
    if (!found) return badge_answer(res, 404, {badge_label(name), "unknown", badge_colour("")}, 60);
    const std::string word = status_word(found->status);
    // No longer than the endpoint's own interval, and a minute at most.
    int max_age = 60;
    if (found->status.schedule && found->status.schedule->interval >= 1) {
      max_age = std::min(60, static_cast<int>(found->status.schedule->interval));
    }
    badge_answer(res, 200, {badge_label(found->status.name), word, badge_colour(word)}, max_age);
  });
}

std::unique_ptr<AdminServer> open_admin_server(RunState& state, const AdminSettings& settings,
                                               std::vector<std::string> check_types,
                                               std::string version, std::string commit,
                                               const MetricsSettings* metrics) {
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
  std::optional<InfluxdbClientOptions> influx;
  if (metrics) influx = history_client_options(metrics_client_options(*metrics, {}));
  auto notes = [&state, held = holds_notes(state)](std::string_view name) {
    EndpointNotes out = held(name);
    out.pending = state.pending.pending_of(name);
    return out;
  };
  auto server =
      std::make_unique<AdminServer>(AdminServerOptions{.listen = settings.listen,
                                                       .queues = queues,
                                                       .health = state.health.get(),
                                                       .view = state.status_view.get(),
                                                       .telemetry = counting.get(),
                                                       .notes = notes,
                                                       .influx = std::move(influx),
                                                       .allowed_hosts = settings.allowed_hosts,
                                                       .logger = state.logger});
  install_telemetry(std::move(counting));
  return server;
}

}  // namespace zelkor
