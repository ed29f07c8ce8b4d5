#pragma once
// The DNS check ("zelkor:dns:1"): one question (a name and a record type) to the name server of
// the endpoint URL, dns://SERVER[:PORT]/NAME, or to the system's name servers (dns:///NAME, from
// /etc/resolv.conf), over UDP with a fall back to TCP on a truncated answer, or over TCP. The
// answer's rcode, its answers of the record type and their presentation text are judged against
// the record. Blocks the calling worker for at most `timeouts`/`response` (the whole question,
// server name and fall back included; a search at least SearchBudget::MIN_SECONDS) plus the
// system's resolution of a server name; the stop token is asked between slices of every wait.
// Stateless, so one instance serves all workers. The messages are the DNS library's (built,
// read and presented by it); no type of that library appears here.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "checks/check_handler.h"
#include "checks/regex.h"
#include "checks/request_fields.h"
#include "checks/verdict.h"
#include "common/clock.h"

namespace zelkor {

namespace dns {

// Whom to ask and what, or why the URL is not of the form dns://SERVER[:PORT]/NAME.
struct Target {
  enum class Fault {
    none,
    not_dns,     // not a dns:// URL
    userinfo,    // a user name or password before the server
    no_server,   // a port without a server
    bad_server,  // neither an IPv4 address, an IPv6 address in brackets nor a host name
    bad_port,    // not a number from 1 to 65535
    no_name,     // nothing to ask for after the server
    bad_name,    // not a DNS name (letters, digits, '-', '_', '*' in labels of at most 63)
  };
  Fault fault = Fault::none;
  bool system = false;   // dns:///NAME: the name servers of the system's resolver configuration
  std::string server;    // as written; an IPv6 address without its brackets
  bool literal = false;  // server is an IP address, asked without resolving a name
  std::uint16_t port = 53;
  std::string name;  // the name asked, as written

  bool usable() const { return fault == Fault::none; }
};

// A record type the check asks for: its name as records write it and its number.
struct RecordType {
  std::string name;  // "MX"
  std::uint16_t code = 1;
};

// A response code: its name and number (0 NOERROR, 3 NXDOMAIN, ...).
struct Rcode {
  std::string name;
  int code = 0;
};

enum class Transport { udp, tcp };

// The check request as the DNS check reads it. Views into the check request, which must outlive
// it. Every fault is raised before the question is sent (check_before_asking), so a record the
// check cannot use sends nothing.
struct Request {
  const Value* record = nullptr;
  std::optional<RequestFault> endpoint_fault;
  Target target;
  Field<RecordType> record_type;     // record_type, default A
  Field<Transport> transport;        // transport, default udp
  Field<Rcode> expected_rcode;       // expected_rcode, default NOERROR
  Field<std::uint64_t> min_answers;  // min_answers, default 1 for NOERROR, else 0
  Field<Seconds> response_limit;     // timeouts/response, default DEFAULT_RESPONSE_LIMIT
  // alert_thresholds/response_time, only when given.
  std::optional<Field<Thresholds>> response_time;
  const Value* answer_checks = nullptr;  // null when absent
  PatternLists patterns;

  // Raises what reading the request raises, in the order of the keys above, then what the
  // answer checks raise (InvalidArgument for their form, RegexError for a pattern that does not
  // compile).
  void check_before_asking() const;
};

// Without timeouts/response.
inline constexpr double DEFAULT_RESPONSE_LIMIT = 5.0;  // seconds
// The record form keeps at most so many answers, each cut to so many bytes; the verdict, the
// patterns and answer_count see them all, whole.
inline constexpr std::size_t MAX_RECORDED_ANSWERS = 32;
inline constexpr std::size_t MAX_ANSWER_TEXT = 512;

// The check request read as the DNS check reads it; what is wrong noted in `reader`, in the
// order operators are shown it.
Request parse_request(RequestReader& reader);

// What one attempt saw: the probe record (endpoint, server, address, record_type, transport,
// rcode, answers, answer_check_results, start, end, elapsed_time).
struct DnsProbe final : ProbeRecord {
  std::string server;                  // the server asked: as written, or the system's address
  std::optional<std::string> address;  // the address the question went to, once there was one
  std::string record_type;
  Transport transport = Transport::udp;  // what carried the answer, or the last try
  std::optional<Rcode> rcode;            // the answer's, when one came
  std::vector<std::string> answers;      // presentation texts of the answers of the record type
  std::optional<PatternMarkers> answer_checks;  // when the answer checks ran
  // Per negative pattern, the first answer it matched (an index into `answers`).
  std::vector<std::optional<std::size_t>> negative_hits;
  double start = 0.0;
  double end = 0.0;
  double elapsed = 0.0;
  // Why no answer came, or why the answer checks could not finish: the result's text then.
  std::optional<std::string> failure;

  Value to_value(const std::string& endpoint) const override;
  std::int64_t result_code() const override { return rcode ? rcode->code : 0; }
  double elapsed_time() const override { return elapsed; }
  // response_time, then answer_count and rcode when an answer came.
  void measured_fields(std::vector<MeasuredField>& out) const override;
};

// The status and text of a probe under its request (which raises a threshold's fault).
Verdict dns_verdict(const Request& req, const DnsProbe& probe);

}  // namespace dns

struct DnsCheckOptions {
  // Source of the wall-clock readings `start` and `end`; the system clock when not given.
  // Deadlines always run on the monotonic clock.
  std::shared_ptr<Clock> clock;
  // The resolver configuration dns:///NAME reads its name servers from.
  std::string resolv_conf = "/etc/resolv.conf";
};

class DnsCheck final : public CheckHandler {
 public:
  static constexpr const char* TYPE = "zelkor:dns:1";

  explicit DnsCheck(DnsCheckOptions opts = {});

  const std::string& _type() const override { return type_; }

  std::span<const char* const> known_keys() const override;
  std::span<const char* const> probe_url_keys() const override;

  // timeouts/response.
  std::span<const RequestLimit> limits() const override;

  // Validates the records (InvalidArgument "A valid DNS check structure is required."),
  // overlays them into the check request, asks and returns the check result. A request the
  // check cannot use (an endpoint not of the form, an unknown record type, transport or rcode, a
  // bad limit, threshold or answer check) raises InvalidArgument, or RegexError for a pattern
  // that does not compile, before anything is sent. No answer, another rcode than expected, too
  // few answers and failed answer checks are results with rc 2. CutShort when `stop` asked
  // before the answer came.
  CheckOutcome perform_single_check(const Value& request, const Value& profile,
                                    const StopToken& stop = {}) const override;

  // The structure refused as perform_single_check refuses it; else what the request's parse
  // notes.
  RecordProblems problems(const Value& request, const Value& profile) const override;

  // The probe on a parsed request; nothing when `stop` asked first. Every socket is closed on
  // every path.
  std::optional<dns::DnsProbe> _dns_query(const dns::Request& req,
                                          const StopToken& stop = {}) const;

  // The answer checks' markers over `answers` (a positive pattern holds when some answer
  // matches, a negative one when none does) and, per negative pattern, the first answer it
  // matched. Every search is charged to `budget`; RegexError when it runs out.
  PatternMarkers _answer_perform_tests(
      const dns::Request& req, const std::vector<std::string>& answers, SearchBudget& budget,
      std::vector<std::optional<std::size_t>>* hits = nullptr) const;

 private:
  std::string type_ = TYPE;
  std::shared_ptr<Clock> clock_;
  std::string resolv_conf_;
};

}  // namespace zelkor
