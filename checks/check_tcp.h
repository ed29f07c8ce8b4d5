#pragma once
// The TCP check ("zelkor:tcp:1"): one IPv4 connection to the host and port of the endpoint URL,
// timed, then optionally a wait for the service banner, one read of at most 4096 bytes and byte
// patterns searched in it. Nothing is ever sent. Every wait is bounded: the connection by
// `timeouts`/`connect`, the banner wait and the banner searches by `banner` (else `connect`).
// Blocks the calling worker for at most those limits plus name resolution (and a search at least
// SearchBudget::MIN_SECONDS); stateless, so one instance serves all workers.

#include <memory>
#include <string>
#include <string_view>

#include "checks/check_handler.h"
#include "checks/regex.h"
#include "common/clock.h"

namespace zelkor {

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

  // timeouts/connect and timeouts/banner.
  std::span<const RequestLimit> limits() const override;

  // Validates the records (InvalidArgument "A valid TCP check structure is required."), overlays
  // them into the check request, probes and returns the check result. A key the request lacks
  // raises MissingEntry; a malformed value raises InvalidArgument; a failed read of the banner
  // other than a reset raises std::system_error; a banner pattern that does not compile, exceeds
  // the search limits or outlasts the banner limit raises RegexError. A failed connection, a
  // banner timeout, a reset before the banner and an empty banner under banner_checks are results
  // with rc 2.
  Value perform_single_check(const Value& request, const Value& profile) const override;

  // The structure refused as perform_single_check refuses it; else the host and port of the
  // endpoint URL as the probe reads them, the time limits, thresholds, banner patterns and
  // alert_hostname.
  RecordProblems problems(const Value& request, const Value& profile) const override;

  // The probe on a check request: the probe record (endpoint, banner_check_results, start, rc,
  // end, elapsed_time, and rc_text when the banner wait failed). The socket is closed on every
  // path.
  Value _tcp_service_check(const Value& req) const;

  // The banner checks: {positive: [...], negative: [...]} with one-byte byte strings "P"/"F" in
  // pattern order. Empty content or a null request: InvalidArgument "Required argument missing".
  // Every search is charged to `budget`; RegexError when it runs out.
  Value _banner_perform_tests(const Value& req, std::string_view content,
                              SearchBudget& budget) const;
  // The same under a budget without a deadline.
  Value _banner_perform_tests(const Value& req, std::string_view content) const;

 private:
  std::string type_ = TYPE;
  std::shared_ptr<Clock> clock_;
};

}  // namespace zelkor
