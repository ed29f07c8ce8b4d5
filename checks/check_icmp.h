#pragma once
// The ICMP echo check ("zelkor:icmp:1"): `count` echo requests to the host of an icmp://HOST
// endpoint, `spacing` seconds apart, each answered or lost by its own deadline
// (`timeouts`/`response`), then rated on the share lost and on the mean round trip. Replies are
// matched to this check's own requests (identifier, sequence and payload), so any number of
// workers may ping at once. Blocks the calling worker for at most (count - 1) * spacing plus
// the response limit, plus name resolution; asks the stop token between its waits (at least
// every STOP_POLL). One instance serves all workers: the only state it keeps is which kind of
// socket worked last (an atomic), tried first by the next check.
// The unit holds the whole type: its typed request (icmp::Request, parsed once per check), the
// probe, its probe record (icmp::IcmpProbe) and its verdict texts.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "checks/check_handler.h"
#include "checks/request_fields.h"
#include "checks/verdict.h"
#include "common/clock.h"

namespace zelkor {

namespace icmp {

// The host of an icmp://HOST endpoint.
struct Target {
  enum class Kind { ipv4, ipv6, name };
  Kind kind = Kind::name;
  std::string host;  // the address without brackets, or the name
};

// The check request as the ICMP check reads it. Views into the check request, which must outlive
// it.
struct Request {
  const Value* record = nullptr;
  Field<Target> target;            // endpoint
  Field<int> count;                // count: at least 1, taken as at most COUNT_BOUND
  Field<Seconds> spacing;          // spacing: at least 0, taken as at most SPACING_BOUND
  Field<std::size_t> packet_size;  // packet_size: payload bytes, taken as at most the bound
  Field<Seconds> response;         // timeouts/response: above 0, taken as at most the bound
  std::optional<RequestFault> thresholds_fault;  // alert_thresholds present but no object
  std::optional<Field<Thresholds>> loss;         // alert_thresholds/loss_percent, when given
  std::optional<Field<Thresholds>> round_trip;   // alert_thresholds/round_trip_time, when given

  // Raises what the request holds that the check cannot use, in the order it was read. The
  // check raises it before sending anything.
  void check() const;
};

// The check request read as the ICMP check reads it; what is wrong noted in `reader`, in the
// order operators are shown it.
Request parse_request(RequestReader& reader);

// What one attempt measured: the probe record (endpoint, address, sent, received, loss_percent,
// rtt_min, rtt_avg, rtt_max, start, end, elapsed_time).
struct IcmpProbe final : ProbeRecord {
  std::optional<std::string> address;  // as resolved; none when the name did not resolve
  int sent = 0;                        // echo requests the check sent or tried to send
  int received = 0;                    // of them, answered within their own deadline
  std::optional<double> rtt_min;       // seconds, over the answered requests; none without
  std::optional<double> rtt_avg;
  std::optional<double> rtt_max;
  double start = 0.0;
  double end = 0.0;
  double elapsed = 0.0;
  // Why no request could be sent (no address, no socket): the check's text, status 2.
  std::optional<std::string> failure;
  // The first error the kernel gave on sending, when one did; those requests are lost.
  std::optional<std::string> send_error;

  // Percent of the sent requests not answered; none when nothing was sent.
  std::optional<double> loss_percent() const;

  Value to_value(const std::string& endpoint) const override;
  // The number of requests answered.
  std::int64_t result_code() const override { return received; }
  double elapsed_time() const override { return elapsed; }
  // loss_percent when something was sent; rtt_min, rtt_avg, rtt_max when a reply came.
  void measured_fields(std::vector<MeasuredField>& out) const override;
};

}  // namespace icmp

struct IcmpCheckOptions {
  // Source of the wall-clock readings `start` and `end` and of the steady time of the deadlines
  // and round trips; the system clock when not given.
  std::shared_ptr<Clock> clock;
};

class IcmpCheck final : public CheckHandler {
 public:
  static constexpr const char* TYPE = "zelkor:icmp:1";
  static constexpr double COUNT_BOUND = 100;
  // The largest payload both IPv4 (65,507) and IPv6 (65,527 without jumbograms) can carry in
  // one datagram, rounded down.
  static constexpr double PACKET_SIZE_BOUND = 65000;
  // So that the requests of one check span at most an hour (99 gaps of 36 s).
  static constexpr double SPACING_BOUND = 36;
  static constexpr int COUNT_DEFAULT = 3;
  static constexpr double SPACING_DEFAULT = 0.2;
  static constexpr std::size_t PACKET_SIZE_DEFAULT = 56;
  // The longest the check waits without asking the stop token.
  static constexpr std::chrono::milliseconds STOP_POLL{200};

  explicit IcmpCheck(IcmpCheckOptions opts = {});

  const std::string& _type() const override { return type_; }

  std::span<const char* const> known_keys() const override;
  std::span<const char* const> probe_url_keys() const override;

  // count, spacing, packet_size and timeouts/response.
  std::span<const RequestLimit> limits() const override;

  // Opens an ICMP socket of each family as a check would: the reason when one cannot be opened
  // (a process without CAP_NET_RAW whose groups are outside net.ipv4.ping_group_range, IPv6
  // switched off), once per reason.
  std::vector<std::string> startup_warnings() const override;

  // Validates the records (InvalidArgument "A valid ICMP check structure is required."),
  // overlays them into the check request, probes and returns the check result. A key the request
  // lacks raises MissingEntry, a malformed value InvalidArgument, both before anything is sent.
  // A name that does not resolve, no socket, no reply: results with status 2. CutShort when
  // `stop` asks while the check waits.
  CheckOutcome perform_single_check(const Value& request, const Value& profile,
                                    const StopToken& stop = {}) const override;

  // The structure refused as perform_single_check refuses it; else what the request's parse
  // notes.
  RecordProblems problems(const Value& request, const Value& profile) const override;

  // The probe on a parsed request whose check() passed. Every descriptor is closed on every path.
  std::variant<icmp::IcmpProbe, CutShort> _echo(const icmp::Request& req,
                                                const StopToken& stop) const;

 private:
  std::string type_ = TYPE;
  std::shared_ptr<Clock> clock_;
  // Per family (IPv4, IPv6): the kind of socket that opened last (0 none yet, 1 datagram,
  // 2 raw), tried first by the next check.
  mutable std::atomic<int> socket_kind_[2] = {0, 0};
};

}  // namespace zelkor
