#pragma once
// The TLS service check ("zelkor:tls:1"): one connection to the host and port of a
// tls://HOST:PORT endpoint, an optional plain-text STARTTLS dialogue (SMTP, IMAP, POP3), a TLS
// handshake with the certificate verified against the name the check asks for, then the
// handshake time and the certificate's expiry rated. Nothing but the dialogue and the handshake
// is ever sent. Every wait is bounded: the connection by `timeouts`/`connect`, the dialogue and
// the handshake together by `timeouts`/`response`; the stop is asked at least twice a second.
// Blocks the calling worker for at most those limits plus name resolution and the reading of a
// CA file; stateless, so one instance serves all workers. The unit holds the whole type: its
// typed request (tls::Request, parsed once per check), the probe, its probe record
// (tls::TlsProbe) and its verdict texts. OpenSSL stays inside the .cpp.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "checks/check_handler.h"
#include "checks/request_fields.h"
#include "checks/verdict.h"
#include "common/clock.h"

namespace zelkor {

namespace tls {

// Where to connect, or why the endpoint is not a tls://HOST:PORT URL.
struct Target {
  enum class Fault {
    none,
    unparsable,  // refused by the URL grammar
    not_tls,     // no "tls" scheme, or no authority
    extra,       // a user, path, query or fragment beside HOST:PORT
    no_host,
    ip_future,  // an address literal of a future format
    no_port,
    bad_port,  // not a number from 1 to 65535
  };
  Fault fault = Fault::none;
  std::string host;  // in lower case; an IPv6 address without its brackets
  std::uint16_t port = 0;
  bool ip_literal = false;  // an IPv4 or IPv6 address, not a name

  bool usable() const { return fault == Fault::none; }
  // "host:port", an IPv6 address in brackets.
  std::string shown() const;
};

// The plain-text protocol spoken before the handshake.
enum class StartTls { none, smtp, imap, pop3 };

// The lowest protocol version the handshake accepts.
enum class Protocol { tls1_2, tls1_3 };

// The check request as the TLS check reads it. Views into the check request, which must outlive
// it. Every fault is raised before the check connects, in the order of the fields.
struct Request {
  const Value* record = nullptr;
  std::optional<RequestFault> endpoint_fault;
  Target target;
  Field<StartTls> starttls = StartTls::none;  // starttls; absent or null: none
  Field<std::string> server_name;             // server_name; absent or null: the host
  // tls/ca_file: the authorities trusted instead of the system's; nothing: the system's.
  Field<std::optional<std::string>> ca_file;
  Field<Protocol> min_protocol = Protocol::tls1_2;
  Field<Seconds> connect_limit;   // timeouts/connect
  Field<Seconds> response_limit;  // timeouts/response
  // alert_thresholds/handshake_time and /certificate_expiry, rated only when given.
  std::optional<Field<Thresholds>> handshake_time;
  std::optional<Field<Thresholds>> certificate_expiry;

  // Raises the first fault of the request, in the order above.
  void check_before_connecting() const;
};

// The check request read as the TLS check reads it; what is wrong noted in `reader`, in the
// order operators are shown it. Pure: a CA file is not looked at here.
Request parse_request(RequestReader& reader);

// How far an attempt got: 0 when the handshake and the verification succeeded, else the kind of
// failure. The probe record's `rc` and the measurement's result_code.
enum class Outcome : int {
  ok = 0,
  name_not_resolved = 1,
  connect_failed = 2,  // refused, unreachable, reset
  connect_timed_out = 3,
  starttls_refused = 4,  // the server answered the dialogue with a refusal
  starttls_failed = 5,   // closed, silent, malformed or oversized dialogue
  handshake_failed = 6,
  handshake_timed_out = 7,
  verification_failed = 8,
  ca_file_unusable = 9,
};

// What one attempt saw: the probe record. Fields the attempt did not reach stay empty (null in
// the record form).
struct TlsProbe final : ProbeRecord {
  Outcome outcome = Outcome::ok;
  std::string failure;  // the failure's text, when outcome is not ok
  std::string server_name;
  std::optional<std::string> tls_version;  // "TLSv1.3"
  std::optional<std::string> cipher;       // the standard name of the suite
  std::optional<std::string> certificate_subject;
  std::optional<std::string> certificate_issuer;
  std::optional<std::int64_t> certificate_not_after;  // Unix time
  std::optional<double> certificate_expiry_days;      // from `end`
  std::optional<double> handshake_time;               // seconds
  double start = 0.0;
  double end = 0.0;
  double elapsed = 0.0;

  // endpoint, server_name, rc, tls_version, cipher, certificate_subject, certificate_issuer,
  // certificate_not_after, certificate_expiry_days, handshake_time, start, end, elapsed_time.
  Value to_value(const std::string& endpoint) const override;
  std::int64_t result_code() const override { return static_cast<std::int64_t>(outcome); }
  double elapsed_time() const override { return elapsed; }
  // handshake_time, certificate_expiry_days and tls_version (1.2 or 1.3), those measured.
  void measured_fields(std::vector<MeasuredField>& out) const override;
};

}  // namespace tls

struct TlsCheckOptions {
  // Source of the wall-clock readings (start, the handshake's start, end); the system clock when
  // not given. Deadlines always run on its monotonic clock.
  std::shared_ptr<Clock> clock;
};

class TlsCheck final : public CheckHandler {
 public:
  static constexpr const char* TYPE = "zelkor:tls:1";
  // The STARTTLS dialogue's reading caps: one line, and all the server sends before the
  // handshake.
  static constexpr std::size_t DIALOGUE_LINE_MAX = 4096;
  static constexpr std::size_t DIALOGUE_MAX = 65536;
  // The largest CA file read.
  static constexpr std::size_t CA_FILE_MAX = 16u << 20;

  explicit TlsCheck(TlsCheckOptions opts = {});

  const std::string& _type() const override { return type_; }

  std::span<const char* const> known_keys() const override;
  std::span<const char* const> probe_url_keys() const override;
  // timeouts/connect and timeouts/response.
  std::span<const RequestLimit> limits() const override;

  // Validates the records (InvalidArgument "A valid TLS check structure is required."),
  // overlays them into the check request, raises the request's first fault (MissingEntry for a
  // key it lacks, InvalidArgument for an unusable value) before connecting, probes and returns
  // the check result; CutShort when the stop came during the attempt. Every failure of the
  // probe is a result with rc 2.
  CheckOutcome perform_single_check(const Value& request, const Value& profile,
                                    const StopToken& stop = {}) const override;

  // The structure refused as perform_single_check refuses it; else what the request's parse
  // notes, and as a warning a CA file this process cannot read now.
  RecordProblems problems(const Value& request, const Value& profile) const override;

  // The probe on a parsed request (raises its faults first); nothing when the stop came. The
  // socket is closed on every path.
  std::optional<tls::TlsProbe> _tls_service_check(const tls::Request& req,
                                                  const StopToken& stop = {}) const;

 private:
  std::string type_ = TYPE;
  std::shared_ptr<Clock> clock_;
};

}  // namespace zelkor
