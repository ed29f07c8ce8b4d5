#pragma once
// The TCP check ("zelkor:tcp:1"): one IPv4 connection to the host and port of the endpoint URL,
// timed, then optionally the request's `send` text written once, a wait for the service banner
// (or the reply to what was sent), one read of at most 4096 bytes and byte patterns searched in
// it. Without `send` nothing is ever sent. Every wait is bounded: the connection by
// `timeouts`/`connect`; the write, the banner wait and the banner searches together by `banner`
// (else `connect`), counted from the connection. Blocks the calling worker for at most those
// limits plus name resolution (and a search at least SearchBudget::MIN_SECONDS); stateless, so
// one instance serves all workers.
// The unit holds the whole type: its typed request (tcp::Request, parsed once per check), the
// probe, its probe record (tcp::TcpProbe) and its verdict texts.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "checks/check_handler.h"
#include "checks/regex.h"
#include "checks/request_fields.h"
#include "checks/verdict.h"
#include "common/clock.h"

namespace zelkor {

namespace tcp {

// Where to connect, or why the URL names no connectable IPv4 service.
struct Target {
  enum class Fault {
    none,
    unparsable,  // refused by the URL grammar although it has an authority: raised
    no_host,
    not_ipv4,  // an IPv6 or future-format address literal: never reachable over IPv4
    no_port,
    bad_port,  // not a number from 0 to 65535
  };
  Fault fault = Fault::none;
  std::string host;
  std::uint16_t port = 0;

  bool usable() const { return fault == Fault::none; }
};

// The check request as the TCP check reads it. Views into the check request, which must outlive
// it.
struct Request {
  const Value* record = nullptr;
  // Read before connecting, and raised in this order.
  std::optional<RequestFault> endpoint_fault;
  Field<Seconds> connect_limit;  // timeouts/connect
  bool banner_wait = false;      // banner_check equals true
  Field<Seconds> banner_limit;   // timeouts/banner, else the connect limit
  // `send` other than absent, null or "": its escapes decoded once here, written once connected.
  bool sending = false;
  Field<std::string> send;

  Target target;
  const Value* banner_checks = nullptr;  // null when absent
  PatternLists patterns;
  Field<Thresholds> connect_time;  // read once connected

  // Raises what reading the request before connecting raises, in the check's order.
  void check_before_connecting() const;
};

// The check request read as the TCP check reads it; what is wrong noted in `reader`, in the
// order operators are shown it.
Request parse_request(RequestReader& reader);

// The bytes a `send` text stands for: \r, \n, \t, \\ and \xHH (two hex digits, either case)
// are escapes, every other byte stands for itself. A backslash before anything else, or at the
// end, makes the text unusable: nothing, with `problem` set to the operator's text of the first.
std::optional<std::string> decode_send(std::string_view text, std::string& problem);

// What one attempt measured: the probe record (endpoint, banner_check_results, start, rc, end,
// elapsed_time, sent_bytes when the request sends, and rc_text when the write or the banner wait
// failed).
struct TcpProbe final : ProbeRecord {
  std::optional<PatternMarkers> banner;  // the banner checks' markers, when they ran
  double start = 0.0;
  int rc = 0;  // 0 connected, 2 not
  double end = 0.0;
  double elapsed = 0.0;
  // The bytes of `send` written, when the request sends (0 when it never connected). Only the
  // count is kept: the text may hold a password, and the record goes to the state store.
  std::optional<std::size_t> sent;
  std::optional<std::string> rc_text;  // the probe's own text of a failed write or banner wait

  Value to_value(const std::string& endpoint) const override;
  std::int64_t result_code() const override { return rc; }
  double elapsed_time() const override { return elapsed; }
};

}  // namespace tcp

struct TcpCheckOptions {
  // Source of the wall-clock readings `start` and `end`; the system clock when not given.
  // Deadlines always run on the monotonic clock.
  std::shared_ptr<Clock> clock;
};

class TcpCheck final : public CheckHandler {
 public:
  static constexpr const char* TYPE = "zelkor:tcp:1";
  static constexpr std::size_t BANNER_READ_MAX = 4096;

  explicit TcpCheck(TcpCheckOptions opts = {});

  const std::string& _type() const override { return type_; }

  std::span<const char* const> known_keys() const override;
  std::span<const char* const> probe_url_keys() const override;

  // timeouts/connect and timeouts/banner.
  std::span<const RequestLimit> limits() const override;

  // Validates the records (InvalidArgument "A valid TCP check structure is required."), overlays
  // them into the check request, probes and returns the check result. A key the request lacks
  // raises MissingEntry; a malformed value raises InvalidArgument (a `send` the check cannot use
  // before connecting); a failed read of the banner other than a reset raises
  // std::system_error; a banner pattern that does not compile, exceeds the search limits or
  // outlasts the banner limit raises RegexError. A failed connection, a write that fails or
  // outlasts the banner limit, a banner timeout, a reset before the banner and an empty banner
  // under banner_checks are results with rc 2. The result's request shows a `send` text as
  // "***". Never cut short: its waits are bounded by its own limits.
  CheckOutcome perform_single_check(const Value& request, const Value& profile,
                                    const StopToken& stop = {}) const override;

  // The structure refused as perform_single_check refuses it; else what the request's parse
  // notes: the host and port of the endpoint URL as the probe reads them, the time limits, the
  // send text, thresholds, banner patterns and alert_hostname; a warning for a send whose reply
  // is never read (no banner_check).
  RecordProblems problems(const Value& request, const Value& profile) const override;

  // The probe on a parsed request. The socket is closed on every path.
  tcp::TcpProbe _tcp_service_check(const tcp::Request& req) const;

  // The banner checks' markers over `content`. Empty content: InvalidArgument "Required argument
  // missing". Every search is charged to `budget`; RegexError when it runs out.
  PatternMarkers _banner_perform_tests(const tcp::Request& req, std::string_view content,
                                       SearchBudget& budget) const;
  // The same under a budget without a deadline.
  PatternMarkers _banner_perform_tests(const tcp::Request& req, std::string_view content) const;

 private:
  std::string type_ = TYPE;
  std::shared_ptr<Clock> clock_;
};

}  // namespace zelkor
