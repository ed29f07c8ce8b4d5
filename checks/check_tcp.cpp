#include "checks/check_tcp.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <system_error>

#include "checks/parsed_uri.h"
#include "checks/records.h"
#include "checks/regex.h"
#include "checks/url.h"
#include "common/errors.h"
#include "common/handles.h"
#include "common/net.h"

namespace zelkor {

namespace {

constexpr const char* INVALID_STRUCTURE = "A valid TCP check structure is required.";
constexpr const char* ARGUMENT_MISSING = "Required argument missing";
constexpr const char* URL_REFUSED = "The endpoint URL could not be parsed";
constexpr const char* CONNECT_LIMIT_INVALID =
    "The connect time limit must be a non-negative number";
constexpr const char* BANNER_LIMIT_INVALID = "The banner time limit must be a non-negative number";
constexpr const char* THRESHOLD_INVALID = "The connect_time thresholds must be numbers";
constexpr const char* PATTERNS_INVALID =
    "The banner checks must be an object of arrays of text patterns";

constexpr const char* TEXT_NORMAL = "The service is responding normally";
constexpr const char* TEXT_UNEXPECTED = "The service returned an unexpected result code";
constexpr const char* TEXT_BANNER_TIMEOUT =
    "Connection succeeded but a timeout occurred while waiting for the service banner";
constexpr const char* TEXT_CLOSED_BEFORE_BANNER =
    "The service closed the connection before sending a banner";
constexpr const char* TEXT_SEARCH_FAILED = "The banner pattern search failed: ";
constexpr const char* TEXT_WARNING = "Response time exceeded the warning threshold";
constexpr const char* TEXT_CRITICAL = "Response time exceeded the critical threshold";

using tcp::Target;

Target parse_target(const std::string& text) {
  Target t;
  // Read as the HTTP check reads its URLs, so a path a browser would take does not refuse it.
  const std::string url = browser_url(text);
  ParsedUri uri;
  if (!uri.parse(url)) {
    // Without "//" a text has no authority whatever else is wrong with it, so it simply names
    // no host ("127.0.0.1:25" is refused by the grammar, "localhost:25" parses as a scheme).
    t.fault =
        url.find("//") == std::string::npos ? Target::Fault::no_host : Target::Fault::unparsable;
    return t;
  }
  t.host = std::string(uri_part(uri->hostText));
  std::transform(t.host.begin(), t.host.end(), t.host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string_view port = uri_part(uri->portText);
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (t.host.empty()) {
    t.fault = Target::Fault::no_host;
  } else if (uri->hostData.ip6 != nullptr || uri->hostData.ipFuture.first != nullptr) {
    t.fault = Target::Fault::not_ipv4;
  } else if (port.empty()) {
    t.fault = Target::Fault::no_port;
  } else if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    t.fault = Target::Fault::bad_port;
  } else {
    t.port = static_cast<std::uint16_t>(value);
  }
  return t;
}

// A time limit: a non-negative number of seconds. A deadline far off is clamped (steady_after),
// so any such number will do.
std::optional<Seconds> time_limit(const Value& v) {
  if (!v.is_number()) return std::nullopt;
  double secs = v.get<double>();
  if (!(secs >= 0.0)) return std::nullopt;
  return Seconds(secs);
}

// The limit of a value that is there, or the fault with the check's text.
Field<Seconds> time_limit(const Value& v, const char* error) {
  const auto secs = time_limit(v);
  if (!secs) return RequestFault::invalid(error);
  return *secs;
}

bool nonempty_text(const Value& v) {
  return v.is_string() && !v.get_ref<const std::string&>().empty();
}

// A connected socket, or none on any failure: no IPv4 address for the name, refused, reset or
// not answered before the deadline.
UniqueFd connect_ipv4(const Target& t, SteadyTime deadline, const Clock& clock) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* raw = nullptr;
  if (t.host.find('\0') != std::string::npos) return {};
  if (::getaddrinfo(t.host.c_str(), nullptr, &hints, &raw) != 0 || raw == nullptr) return {};
  AddrinfoPtr list(raw);
  if (list->ai_family != AF_INET || list->ai_addrlen < sizeof(sockaddr_in)) return {};
  sockaddr_in addr{};
  std::memcpy(&addr, list->ai_addr, sizeof addr);
  addr.sin_port = htons(t.port);

  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  const int err = connect_before(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr,
                                 deadline, clock);
  // A reset can only follow an accepted connection: the service answered and dropped it before
  // we looked, which is the service's result to judge (as a reset while we read), not a failed
  // connect. Refused and unreachable connects give other errors.
  if (err != 0 && err != ECONNRESET) return {};
  return fd;
}

// What one banner wait brought.
struct Banner {
  enum class Outcome { read, timed_out, reset };
  Outcome outcome = Outcome::read;
  std::string bytes;  // read: what the single read returned, empty when the service closed first
};

// One read of what the service sent of its own accord. A reset by the service is an outcome of
// the probe; any other failure of the wait or the read is raised.
Banner read_banner(int fd, SteadyTime deadline, const Clock& clock) {
  char buf[TcpCheck::BANNER_READ_MAX];
  for (;;) {
    const int seen = wait_ready(fd, POLLIN, deadline, clock);
    if (seen < 0) {
      throw std::system_error(errno, std::generic_category(), "waiting on the service connection");
    }
    if (seen == 0) return {Banner::Outcome::timed_out, {}};
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n >= 0) return {Banner::Outcome::read, std::string(buf, static_cast<std::size_t>(n))};
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    if (errno == ECONNRESET) return {Banner::Outcome::reset, {}};
    throw std::system_error(errno, std::generic_category(), "reading the service banner");
  }
}

// A search that could not finish over what the service sent (its budget, or PCRE2's own limits):
// a result of the probe, unlike a pattern that does not compile, which is the profile's fault.
struct BannerSearchFailed : RegexError {
  using RegexError::RegexError;
};

const VerdictTexts TEXTS = {
    .normal = TEXT_NORMAL,
    .warning = [](double, double) { return std::string(TEXT_WARNING); },
    .critical = [](double, double) { return std::string(TEXT_CRITICAL); },
};

// Errors name the side and index of the pattern. A search that could not finish over what the
// service sent is a result of the probe (BannerSearchFailed); a pattern that does not compile is
// the profile's fault and raises.
const PatternRules PATTERNS = {
    .not_array = [](std::string_view) { return std::string(PATTERNS_INVALID); },
    .not_text = PATTERNS_INVALID,
    .failed = [](const RegexError& e, bool searched, std::string_view side,
                 std::size_t index) -> void {
      std::string what = fmt::format("{} banner pattern {}: {}", side, index, e.what());
      if (searched) throw BannerSearchFailed(what);
      throw RegexError(what);
    },
};

const ThresholdRules CONNECT_TIME = {
    .warning_error = THRESHOLD_INVALID,
    .critical_error = THRESHOLD_INVALID,
    .unit = "seconds",
};

}  // namespace

namespace tcp {

void Request::check_before_connecting() const {
  if (endpoint_fault) endpoint_fault->raise();
  (void)connect_limit.get();
  if (banner_wait) (void)banner_limit.get();
}

Request parse_request(RequestReader& reader) {
  Request q;
  q.record = &reader.request();
  const Value& endpoint = q.record->at("endpoint");
  if (!endpoint.is_string()) {
    q.endpoint_fault = RequestFault::invalid(INVALID_STRUCTURE);
  } else {
    const std::string& url = endpoint.get_ref<const std::string&>();
    q.target = parse_target(url);
    auto shown = [&] { return quoted_url(url); };
    switch (q.target.fault) {
      case Target::Fault::none:
        break;
      case Target::Fault::unparsable:
        q.endpoint_fault = RequestFault::invalid(URL_REFUSED);
        reader.note(fmt::format("endpoint {} cannot be parsed as a URL", shown()));
        break;
      case Target::Fault::no_host:
        reader.note(
            fmt::format("endpoint {} names no host (write it as tcp://HOST:PORT)", shown()));
        break;
      case Target::Fault::not_ipv4:
        reader.note(fmt::format("endpoint {} is not reachable over IPv4", shown()));
        break;
      case Target::Fault::no_port:
        reader.note(fmt::format("endpoint {} names no port", shown()));
        break;
      case Target::Fault::bad_port:
        reader.note(
            fmt::format("endpoint {} has a port that is not a number from 0 to 65535", shown()));
        break;
    }
  }

  const auto connect = reader.need({"timeouts", "connect"});
  if (!connect.ok()) {
    q.connect_limit = *connect.fault();
  } else {
    q.connect_limit = time_limit(*connect.get(), CONNECT_LIMIT_INVALID);
    if (!q.connect_limit.ok())
      reader.note("timeouts/connect must be a non-negative number of seconds");
  }
  const Value* banner_check = reader.optional({"banner_check"});
  q.banner_wait = banner_check != nullptr && equals_true(*banner_check);
  q.banner_limit = q.connect_limit;
  if (const Value* b = reader.optional({"timeouts", "banner"})) {
    const Field<Seconds> limit = time_limit(*b, BANNER_LIMIT_INVALID);
    if (!limit.ok()) reader.note("timeouts/banner must be a non-negative number of seconds");
    // A banner limit is read only once the connect limit has been.
    if (q.connect_limit.ok()) q.banner_limit = limit;
  }

  q.connect_time = read_thresholds(reader, "connect_time", CONNECT_TIME);
  q.banner_checks = reader.optional({"banner_checks"});
  if (q.banner_checks != nullptr) {
    if (!q.banner_checks->is_object()) {
      reader.note("banner_checks must be an object");
    } else {
      q.patterns = read_pattern_lists(*q.banner_checks, Regex::Mode::bytes);
      if (q.patterns.positive.present()) {
        note_patterns(reader, q.patterns.positive, "banner_checks/positive");
      }
      if (q.patterns.negative.present()) {
        note_patterns(reader, q.patterns.negative, "banner_checks/negative");
      }
    }
  }
  // Not the check's own: the dispatchers read it from the check request of every result.
  reader.text({"alert_hostname"});
  return q;
}

Value TcpProbe::to_value(const std::string& endpoint) const {
  Value res = object_with_room(rc_text ? 7 : 6);
  res["endpoint"] = endpoint;
  res["banner_check_results"] = banner ? banner->to_value(true) : Value();
  res["start"] = start;
  res["rc"] = rc;
  res["end"] = end;
  res["elapsed_time"] = elapsed;
  if (rc_text) res["rc_text"] = *rc_text;
  return res;
}

}  // namespace tcp

TcpCheck::TcpCheck(TcpCheckOptions opts)
    : clock_(opts.clock ? std::move(opts.clock) : system_clock()) {}

std::span<const char* const> TcpCheck::known_keys() const {
  static constexpr const char* KEYS[] = {"endpoint", "timeouts", "banner_check", "banner_checks",
                                         "alert_thresholds"};
  return KEYS;
}

std::span<const char* const> TcpCheck::probe_url_keys() const {
  static constexpr const char* KEYS[] = {"endpoint"};
  return KEYS;
}

std::span<const RequestLimit> TcpCheck::limits() const {
  static constexpr RequestLimit LIMITS[] = {
      {"timeouts", "connect", TIME_LIMIT_BOUND},
      {"timeouts", "banner", TIME_LIMIT_BOUND},
  };
  return LIMITS;
}

PatternMarkers TcpCheck::_banner_perform_tests(const tcp::Request& req,
                                               std::string_view content) const {
  SearchBudget budget;
  return _banner_perform_tests(req, content, budget);
}

PatternMarkers TcpCheck::_banner_perform_tests(const tcp::Request& req, std::string_view content,
                                               SearchBudget& budget) const {
  if (content.empty()) throw InvalidArgument(ARGUMENT_MISSING);
  if (req.banner_checks != nullptr && !req.banner_checks->is_object()) {
    throw InvalidArgument(PATTERNS_INVALID);
  }
  return run_pattern_lists(req.patterns, content, budget, PATTERNS);
}

tcp::TcpProbe TcpCheck::_tcp_service_check(const tcp::Request& req) const {
  req.check_before_connecting();
  const Target& target = req.target;

  tcp::TcpProbe probe;
  probe.start = epoch_seconds(clock_->wall());
  UniqueFd sock;
  if (target.usable()) {
    sock = connect_ipv4(target, steady_after(clock_->steady(), req.connect_limit.get()), *clock_);
  }
  probe.rc = sock ? 0 : 2;
  probe.end = epoch_seconds(clock_->wall());
  probe.elapsed = probe.end - probe.start;
  if (!sock) return probe;

  if (req.banner_wait) {
    const SteadyTime banner_deadline = steady_after(clock_->steady(), req.banner_limit.get());
    const Banner banner = read_banner(sock.get(), banner_deadline, *clock_);
    const bool tested = req.banner_checks != nullptr;
    if (banner.outcome == Banner::Outcome::timed_out) {
      probe.rc = 2;
      probe.rc_text = TEXT_BANNER_TIMEOUT;
    } else if (banner.outcome == Banner::Outcome::reset || (tested && banner.bytes.empty())) {
      // A service that drops the connection unasked is down, not unknown: a result, not an error.
      probe.rc = 2;
      probe.rc_text = TEXT_CLOSED_BEFORE_BANNER;
    } else if (tested) {
      // The searches have what is left of the banner wait's limit.
      SearchBudget budget(banner_deadline, *clock_);
      try {
        probe.banner = _banner_perform_tests(req, banner.bytes, budget);
      } catch (const BannerSearchFailed& e) {
        // Kept as the last status, a service sending what no search can finish would look up.
        probe.rc = 2;
        probe.rc_text = std::string(TEXT_SEARCH_FAILED) + e.what();
      }
    }
  }
  // Failures here change nothing: the probe is over and the descriptor is released either way.
  ::shutdown(sock.get(), SHUT_WR);
  sock.reset();
  return probe;
}

RecordProblems TcpCheck::problems(const Value& request, const Value& profile) const {
  RecordProblems out;
  if (const Refusal r = refusal(request, profile, TYPE, nonempty_text); r != Refusal::none) {
    out.refused = refusal_text(r, TYPE, INVALID_STRUCTURE);
    return out;
  }
  const Value record = overlay(profile, request);
  RequestReader reader(record);
  (void)tcp::parse_request(reader);
  out.found = reader.take();
  return out;
}

CheckOutcome TcpCheck::perform_single_check(const Value& request, const Value& profile,
                                            const StopToken&) const {
  // Beyond the absent, empty, null, false and 0 values, anything but text cannot be a URL.
  if (refusal(request, profile, TYPE, nonempty_text) != Refusal::none) {
    throw InvalidArgument(INVALID_STRUCTURE);
  }
  Value record = overlay(profile, request);
  RequestReader reader(record);
  const tcp::Request req = tcp::parse_request(reader);
  auto probe = std::make_unique<tcp::TcpProbe>(_tcp_service_check(req));
  // The probe's own text (rc_text) comes only with its failure.
  if (probe->rc != 0) {
    const int rc = probe->rc;
    std::string text = probe->rc_text ? *probe->rc_text : TEXT_UNEXPECTED;
    return make_check_result(rc, std::move(text), std::move(record), std::move(probe));
  }
  const Thresholds thresholds = req.connect_time.get();
  const PatternMarkers* markers = probe->banner ? &*probe->banner : nullptr;
  Verdict verdict = rate(probe->elapsed, thresholds, markers, TEXTS);
  return make_check_result(verdict.rc, std::move(verdict.text), std::move(record),
                           std::move(probe));
}

}  // namespace zelkor
