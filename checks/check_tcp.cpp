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

#include "checks/descriptors.h"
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
// Texts about escapes name no backslash sequence: the log and zelkorctl write a backslash doubled.
constexpr const char* SEND_INVALID =
    "The send value must be text whose every backslash starts an escape";

// The send text as results show it.
constexpr const char* SEND_MASKED = "***";

constexpr const char* TEXT_NORMAL = "The service is responding normally";
constexpr const char* TEXT_UNEXPECTED = "The service returned an unexpected result code";
constexpr const char* TEXT_BANNER_TIMEOUT =
    "Connection succeeded but a timeout occurred while waiting for the service banner";
constexpr const char* TEXT_CLOSED_BEFORE_BANNER =
    "The service closed the connection before sending a banner";
constexpr const char* TEXT_SEARCH_FAILED = "The banner pattern search failed: ";
constexpr const char* TEXT_SEND_TIMEOUT =
    "Connection succeeded but a timeout occurred while sending to the service";
constexpr const char* TEXT_SEND_RESET =
    "The service reset the connection while the check was sending";
constexpr const char* TEXT_SEND_FAILED = "Sending to the service failed: ";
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
  if (!fd) raise_if_descriptor_shortage(errno);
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

// What writing the send text brought.
struct Sent {
  enum class Outcome { written, timed_out, reset, failed };
  Outcome outcome = Outcome::written;
  std::size_t bytes = 0;  // written before the outcome
  int error = 0;          // failed: the error number
};

// Writes all of `bytes` before the deadline. Every failure is an outcome: on a connection the
// service accepted, a write that cannot go through says the service is not there to answer.
Sent write_all(int fd, std::string_view bytes, SteadyTime deadline, const Clock& clock) {
  Sent sent;
  while (sent.bytes < bytes.size()) {
    // MSG_NOSIGNAL: a service gone away is an outcome, never a SIGPIPE, in any process.
    const ssize_t n =
        ::send(fd, bytes.data() + sent.bytes, bytes.size() - sent.bytes, MSG_NOSIGNAL);
    if (n >= 0) {
      sent.bytes += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // An error or hang-up shows as ready: the next send names it.
      const int seen = wait_ready(fd, POLLOUT, deadline, clock);
      if (seen == 0) return {Sent::Outcome::timed_out, sent.bytes, 0};
      if (seen < 0) return {Sent::Outcome::failed, sent.bytes, errno};
      continue;
    }
    if (errno == ECONNRESET || errno == EPIPE) return {Sent::Outcome::reset, sent.bytes, 0};
    return {Sent::Outcome::failed, sent.bytes, errno};
  }
  return sent;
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
  if (banner_wait || sending) (void)banner_limit.get();
  if (sending) (void)send.get();
}

std::optional<std::string> decode_send(std::string_view text, std::string& problem) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (i + 1 == text.size()) {
      problem = "send ends in a backslash that starts no escape";
      return std::nullopt;
    }
    switch (text[i + 1]) {
      case 'r':
        out += '\r';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case '\\':
        out += '\\';
        break;
      case 'x': {
        const int high = i + 2 < text.size() ? hex(text[i + 2]) : -1;
        const int low = i + 3 < text.size() ? hex(text[i + 3]) : -1;
        if (high < 0 || low < 0) {
          problem = fmt::format(
              "send has a backslash and x at offset {} without two hex digits after them", i);
          return std::nullopt;
        }
        out += static_cast<char>(high * 16 + low);
        i += 2;
        break;
      }
      default:
        problem = fmt::format(
            "send has a backslash at offset {} that starts no escape (r, n, t, a second "
            "backslash, or x and two hex digits must follow it)",
            i);
        return std::nullopt;
    }
    ++i;
  }
  return out;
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
  if (const Value* send = reader.optional({"send"});
      send != nullptr && !send->is_null() &&
      !(send->is_string() && send->get_ref<const std::string&>().empty())) {
    q.sending = true;
    std::string problem;
    std::optional<std::string> bytes;
    if (!send->is_string()) {
      problem = "send must be text";
    } else {
      bytes = decode_send(send->get_ref<const std::string&>(), problem);
    }
    if (bytes) {
      q.send = std::move(*bytes);
    } else {
      q.send = RequestFault::invalid(SEND_INVALID);
      reader.note(std::move(problem));
    }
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
  Value res = object_with_room(6 + (sent ? 1 : 0) + (rc_text ? 1 : 0));
  res["endpoint"] = endpoint;
  res["banner_check_results"] = banner ? banner->to_value(true) : Value();
  res["start"] = start;
  res["rc"] = rc;
  res["end"] = end;
  res["elapsed_time"] = elapsed;
  if (sent) res["sent_bytes"] = *sent;
  if (rc_text) res["rc_text"] = *rc_text;
  return res;
}

}  // namespace tcp

TcpCheck::TcpCheck(TcpCheckOptions opts)
    : clock_(opts.clock ? std::move(opts.clock) : system_clock()) {}

std::span<const char* const> TcpCheck::known_keys() const {
  static constexpr const char* KEYS[] = {"endpoint",      "timeouts",         "banner_check",
                                         "banner_checks", "alert_thresholds", "send"};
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
  if (req.sending) probe.sent = 0;
  probe.start = epoch_seconds(clock_->wall());
  UniqueFd sock;
  if (target.usable()) {
    sock = connect_ipv4(target, steady_after(clock_->steady(), req.connect_limit.get()), *clock_);
  }
  probe.rc = sock ? 0 : 2;
  probe.end = epoch_seconds(clock_->wall());
  probe.elapsed = probe.end - probe.start;
  if (!sock) return probe;

  // The write, the banner wait and its searches share the banner limit, from the connection on.
  const SteadyTime banner_deadline = req.banner_wait || req.sending
                                         ? steady_after(clock_->steady(), req.banner_limit.get())
                                         : SteadyTime{};
  bool written = true;
  if (req.sending) {
    const Sent sent = write_all(sock.get(), req.send.get(), banner_deadline, *clock_);
    probe.sent = sent.bytes;
    written = sent.outcome == Sent::Outcome::written;
    if (!written) {
      probe.rc = 2;
      switch (sent.outcome) {
        case Sent::Outcome::timed_out:
          probe.rc_text = TEXT_SEND_TIMEOUT;
          break;
        case Sent::Outcome::reset:
          probe.rc_text = TEXT_SEND_RESET;
          break;
        default:
          probe.rc_text = TEXT_SEND_FAILED + std::generic_category().message(sent.error);
          break;
      }
    }
  }
  if (req.banner_wait && written) {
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
      // The searches have what is left of the banner limit.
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
  const tcp::Request req = tcp::parse_request(reader);
  out.found = reader.take();
  if (req.sending && !req.banner_wait) {
    out.warnings.push_back(
        "send is set but banner_check is not true: the text is sent and the reply never read");
  }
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
  // What was sent may hold a password (an AUTH before the query): the result keeps its length
  // (sent_bytes), and its request the text masked, as a URL's password is.
  auto result = [&](int rc, std::string text) {
    if (req.sending) record["send"] = SEND_MASKED;
    return make_check_result(rc, std::move(text), std::move(record), std::move(probe));
  };
  // The probe's own text (rc_text) comes only with its failure.
  if (probe->rc != 0) {
    const int rc = probe->rc;
    return result(rc, probe->rc_text ? *probe->rc_text : TEXT_UNEXPECTED);
  }
  const Thresholds thresholds = req.connect_time.get();
  const PatternMarkers* markers = probe->banner ? &*probe->banner : nullptr;
  Verdict verdict = rate(probe->elapsed, thresholds, markers, TEXTS);
  return result(verdict.rc, std::move(verdict.text));
}

}  // namespace zelkor
