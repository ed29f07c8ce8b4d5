#include "checks/check_tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <system_error>

#include "checks/descriptors.h"
#include "checks/http_verdict.h"
#include "checks/parsed_uri.h"
#include "checks/records.h"
#include "common/errors.h"
#include "common/handles.h"
#include "common/net.h"
#include "common/ssl_handles.h"
#include "common/text.h"

namespace zelkor {

namespace {

using tls::Outcome;
using tls::Protocol;
using tls::StartTls;
using tls::Target;
using tls::TlsProbe;

using X509StorePtr = std::unique_ptr<X509_STORE, FreeWith<X509_STORE_free>>;

// Raised by perform_single_check, shown by problems(), and also the fault of an endpoint that is
// not a string once the records are overlaid.
constexpr const char* INVALID_STRUCTURE = "A valid TLS check structure is required.";

// Raised for unusable values; the notes say the same with the value quoted.
constexpr const char* URL_UNPARSABLE = "The endpoint URL cannot be parsed";
// Shared by five faults of the URL (not_tls, extra, no_host, ip_future, no_port); the note made
// beside it tells them apart.
constexpr const char* URL_NOT_TLS = "The endpoint URL must be tls://HOST:PORT";
constexpr const char* URL_BAD_PORT = "The endpoint URL's port must be a number from 1 to 65535";
constexpr const char* STARTTLS_INVALID = "starttls must be \"smtp\", \"imap\" or \"pop3\"";
constexpr const char* SERVER_NAME_INVALID = "server_name must be a host name or an IP address";
constexpr const char* TLS_NOT_OBJECT = "tls must be an object";
constexpr const char* CA_FILE_INVALID = "tls/ca_file must be the path of a PEM file";
constexpr const char* CA_FILE_RELATIVE = "tls/ca_file must be an absolute path";
constexpr const char* MIN_PROTOCOL_INVALID = "min_protocol must be \"TLSv1.2\" or \"TLSv1.3\"";
constexpr const char* CONNECT_LIMIT_INVALID =
    "timeouts/connect must be a number of seconds above 0";
constexpr const char* RESPONSE_LIMIT_INVALID =
    "timeouts/response must be a number of seconds above 0";
constexpr const char* THRESHOLDS_NOT_OBJECT = "alert_thresholds must be an object";

const ThresholdRules HANDSHAKE_TIME = {
    .warning_error = "alert_thresholds/handshake_time/warning is not a number",
    .critical_error = "alert_thresholds/handshake_time/critical is not a number",
    .unit = "seconds",
};
const ThresholdRules CERTIFICATE_EXPIRY = {
    .warning_error = "alert_thresholds/certificate_expiry/warning is not a number",
    .critical_error = "alert_thresholds/certificate_expiry/critical is not a number",
    .unit = "days",
};

const VerdictTexts HANDSHAKE_TEXTS = {
    .normal = "",  // the check's own, with the time
    .warning =
        [](double elapsed, double warning) {
          return fmt::format("Handshake time ({:.6f}) exceeded the warning threshold ({:.6f})",
                             elapsed, warning);
        },
    .critical =
        [](double elapsed, double critical) {
          return fmt::format("Handshake time ({:.6f}) exceeded the critical threshold ({:.6f})",
                             elapsed, critical);
        },
};

// The stop is asked between waits at least this often.
constexpr auto STOP_SLICE = std::chrono::milliseconds(500);
// The most of a server's line a text quotes.
constexpr std::size_t QUOTED_LINE_MAX = 200;
// The most of a certificate name the record keeps.
constexpr std::size_t CERT_NAME_MAX = 1024;

std::string lower(std::string s) {
  // std::tolower is defined only for values of unsigned char and EOF, so a byte from 0x80 up must
  // not reach it as a negative char.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Handed to refusal() by both problems() and perform_single_check, so validation and the check
// itself refuse the same structures.
bool nonempty_text(const Value& v) {
  return v.is_string() && !v.get_ref<const std::string&>().empty();
}

// An explicit null counts as a key left out, so the readers of optional keys take the same default
// for both.
bool absent_or_null(const Value* v) { return v == nullptr || v->is_null(); }

// {:g} drops trailing zeros: 5 gives "5 s" and 2.5 gives "2.5 s".
std::string seconds_text(Seconds s) { return fmt::format("{:g} s", s.count()); }

// A server's line as a text quotes it: UTF-8, no control characters, at most 200 characters.
std::string quoted_line(std::string_view line) {
  // Filled by a pass without a cap, whose text is dropped. Comparing it with the cap afterwards
  // tells whether the quote was shortened and needs the dots.
  std::size_t all = 0;
  (void)replace_invalid_utf8(line, std::string_view::npos, &all);
  std::string s = replace_invalid_utf8(line, QUOTED_LINE_MAX);
  for (char& c : s) {
    const auto b = static_cast<unsigned char>(c);
    // Only single-byte characters are replaced. Bytes from 0x80 up belong to longer UTF-8
    // sequences and stay, so the text remains valid UTF-8.
    if (b < 0x20 || b == 0x7f) c = '?';
  }
  if (all > QUOTED_LINE_MAX) s += "...";
  return s;
}

std::string errno_text(int err) { return std::system_category().message(err); }

bool ip_address(const std::string& s) {
  // Large enough for either family: IPv4 fills 4 of its 16 bytes. The parsed address itself is not
  // used, only whether the text is one.
  in6_addr a{};
  return ::inet_pton(AF_INET, s.c_str(), &a) == 1 || ::inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// A name as certificates and SNI carry it: letters, digits, '-', '_' and dots.
bool host_name(std::string_view s) {
  // 253 characters is the longest a DNS name can be in text form. The test for empty is needed
  // because all_of accepts an empty range.
  if (s.empty() || s.size() > 253) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_';
  });
}

// Sorts the URL into a Target. The first fault found is the one kept, and the port is stored only
// in the branch that finds none; the host is a copy, so the Target does not depend on the parsed
// URI.
Target parse_target(const std::string& text) {
  Target t;
  ParsedUri uri;
  if (!uri.parse(text)) {
    t.fault = Target::Fault::unparsable;
    return t;
  }
  const std::string scheme = lower(std::string(uri_part(uri->scheme)));
  // A null range means the URL has no host part at all. A host part that is present but empty gets
  // past this test and becomes no_host below.
  if (scheme != "tls" || uri->hostText.first == nullptr) {
    t.fault = Target::Fault::not_tls;
    return t;
  }
  const UriPathSegmentA* path = uri->pathHead;
  // A single empty segment, as a lone slash after the port leaves, does not count as a path. Any
  // text in it, or a second segment, does.
  const bool has_path = path != nullptr && (path->next != nullptr || !uri_part(path->text).empty());
  if (uri->userInfo.first != nullptr || has_path || uri->query.first != nullptr ||
      uri->fragment.first != nullptr) {
    t.fault = Target::Fault::extra;
    return t;
  }
  // Lower case from here on, so the default server name and the texts that show the target do not
  // depend on how the URL was typed.
  t.host = lower(std::string(uri_part(uri->hostText)));
  t.ip_literal = uri->hostData.ip4 != nullptr || uri->hostData.ip6 != nullptr;
  const std::string_view port = uri_part(uri->portText);
  unsigned long value = 0;
  // Parsed before the tests below but judged last. A port of 70000 fails the range; one too long
  // for unsigned long sets `ec` and leaves `value` at 0; an empty one also sets `ec`, but is
  // reported as no_port first.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (t.host.empty()) {
    t.fault = Target::Fault::no_host;
  } else if (uri->hostData.ipFuture.first != nullptr) {
    t.fault = Target::Fault::ip_future;
  } else if (port.empty()) {
    t.fault = Target::Fault::no_port;
  } else if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
    t.fault = Target::Fault::bad_port;
  } else {
    t.port = static_cast<std::uint16_t>(value);
  }
  return t;
}

void read_endpoint(RequestReader& reader, tls::Request& q) {
  // at() throws for a missing key, so the structure must have been accepted first: both callers of
  // parse_request run refusal() before they overlay and parse.
  const Value& endpoint = q.record->at("endpoint");
  if (!endpoint.is_string()) {
    q.endpoint_fault = RequestFault::invalid(INVALID_STRUCTURE);
    return;
  }
  const std::string& url = endpoint.get_ref<const std::string&>();
  q.target = parse_target(url);
  const std::string shown = quoted_url(url);
  // Each fault gets two texts: the note quotes the URL for the operator, the stored fault is a
  // fixed sentence. A case that breaks ends at the shared URL_NOT_TLS below; unparsable and
  // bad_port return instead, so that their own fault is not overwritten.
  switch (q.target.fault) {
    case Target::Fault::none:
      return;
    case Target::Fault::unparsable:
      reader.note(fmt::format("endpoint {} cannot be parsed as a URL", shown));
      q.endpoint_fault = RequestFault::invalid(URL_UNPARSABLE);
      return;
    case Target::Fault::not_tls:
      reader.note(fmt::format("endpoint {} is not a tls://HOST:PORT URL", shown));
      break;
    case Target::Fault::extra:
      reader.note(fmt::format(
          "endpoint {} has more than tls://HOST:PORT (a user, path, query or fragment)", shown));
      break;
    case Target::Fault::no_host:
      reader.note(fmt::format("endpoint {} names no host (write it as tls://HOST:PORT)", shown));
      break;
    case Target::Fault::ip_future:
      reader.note(fmt::format("endpoint {} has an address of an unknown format", shown));
      break;
    case Target::Fault::no_port:
      reader.note(fmt::format("endpoint {} names no port (write it as tls://HOST:PORT)", shown));
      break;
    case Target::Fault::bad_port:
      reader.note(
          fmt::format("endpoint {} has a port that is not a number from 1 to 65535", shown));
      q.endpoint_fault = RequestFault::invalid(URL_BAD_PORT);
      return;
  }
  q.endpoint_fault = RequestFault::invalid(URL_NOT_TLS);
}

// Absent or null leaves the field at its default. The name is compared in lower case, so "SMTP"
// selects smtp; a value that is no string falls through to the same note as an unknown name.
void read_starttls(RequestReader& reader, tls::Request& q) {
  const Value* v = reader.optional({"starttls"});
  if (absent_or_null(v)) return;
  if (v->is_string()) {
    const std::string name = lower(v->get<std::string>());
    if (name == "smtp") {
      q.starttls = StartTls::smtp;
      return;
    }
    if (name == "imap") {
      q.starttls = StartTls::imap;
      return;
    }
    if (name == "pop3") {
      q.starttls = StartTls::pop3;
      return;
    }
  }
  reader.note(fmt::format("starttls {} must be \"smtp\", \"imap\" or \"pop3\"", quoted(*v)));
  q.starttls = RequestFault::invalid(STARTTLS_INVALID);
}

void read_server_name(RequestReader& reader, tls::Request& q) {
  const Value* v = reader.optional({"server_name"});
  if (absent_or_null(v)) {
    // Needs read_endpoint to have run. When the URL was faulty the host may be empty, which does
    // no harm: check_before_connecting raises the endpoint's fault before anything uses the name.
    q.server_name = q.target.host;
    return;
  }
  if (v->is_string()) {
    const std::string name = lower(v->get<std::string>());
    // Either kind is accepted because handshake() treats them differently: an address is matched
    // against the certificate's IP entries, a name is also sent as SNI.
    if (host_name(name) || ip_address(name)) {
      q.server_name = name;
      return;
    }
  }
  reader.note(fmt::format("server_name {} must be a host name or an IP address", quoted(*v)));
  q.server_name = RequestFault::invalid(SERVER_NAME_INVALID);
}

void read_ca_file(RequestReader& reader, tls::Request& q) {
  const Value* t = reader.optional({"tls"});
  if (absent_or_null(t)) return;
  if (!t->is_object()) {
    reader.note(TLS_NOT_OBJECT);
    q.ca_file = RequestFault::invalid(TLS_NOT_OBJECT);
    return;
  }
  const Value* v = reader.optional({"tls", "ca_file"});
  if (absent_or_null(v)) return;
  // The path is later handed to open() as a C string, which would end at an embedded NUL and name
  // a different file from the one in the record.
  if (!nonempty_text(*v) || v->get_ref<const std::string&>().find('\0') != std::string::npos) {
    reader.note(CA_FILE_INVALID);
    q.ca_file = RequestFault::invalid(CA_FILE_INVALID);
    return;
  }
  const std::string& path = v->get_ref<const std::string&>();
  // The daemon's working directory is nobody's business: a relative path would be a surprise.
  if (path.front() != '/') {
    reader.note(fmt::format("tls/ca_file {} must be an absolute path", quoted(*v)));
    q.ca_file = RequestFault::invalid(CA_FILE_RELATIVE);
    return;
  }
  // The field's value is itself an optional. Empty inside a field that is ok means that
  // client_context loads the system's authorities; a path means it loads that file instead.
  q.ca_file = std::optional<std::string>(path);
}

void read_min_protocol(RequestReader& reader, tls::Request& q) {
  const Value* v = reader.optional({"min_protocol"});
  if (absent_or_null(v)) return;
  if (v->is_string()) {
    const std::string& name = v->get_ref<const std::string&>();
    // Returns with the field untouched, exactly as an absent key does: both stand for the default.
    // client_context uses TLS 1.2 for whatever is not tls1_3.
    if (iequals(name, "TLSv1.2")) return;
    if (iequals(name, "TLSv1.3")) {
      q.min_protocol = Protocol::tls1_3;
      return;
    }
  }
  reader.note(fmt::format("min_protocol {} must be \"TLSv1.2\" or \"TLSv1.3\"", quoted(*v)));
  q.min_protocol = RequestFault::invalid(MIN_PROTOCOL_INVALID);
}

Field<Seconds> read_limit(RequestReader& reader, const char* key, const char* invalid) {
  // Both limits are required. A missing key comes back as the reader's own fault and is handed on
  // unchanged, to be raised in its turn by check_before_connecting.
  const auto v = reader.need({"timeouts", key});
  if (!v.ok()) return *v.fault();
  const Value& limit = *v.get();
  // Written as a negated comparison so that NaN is refused along with 0 and negative numbers; 0.5
  // is accepted.
  if (!limit.is_number() || !(limit.get<double>() > 0.0)) {
    reader.note(invalid);
    return RequestFault::invalid(invalid);
  }
  return Seconds(limit.get<double>());
}

void read_alert_thresholds(RequestReader& reader, tls::Request& q) {
  const Value* thresholds = reader.optional({"alert_thresholds"});
  if (absent_or_null(thresholds)) return;
  if (!thresholds->is_object()) {
    reader.note(THRESHOLDS_NOT_OBJECT);
    // Stored in handshake_time alone, which is enough: check_before_connecting looks there and
    // raises it, so no verdict is reached with half-read thresholds.
    q.handshake_time = Field<Thresholds>(RequestFault::invalid(THRESHOLDS_NOT_OBJECT));
    return;
  }
  // A missing or null entry leaves the optional unset, and perform_single_check then skips that
  // rating. One entry may be given without the other.
  if (!absent_or_null(reader.optional({"alert_thresholds", "handshake_time"}))) {
    q.handshake_time = read_thresholds(reader, "handshake_time", HANDSHAKE_TIME);
  }
  if (!absent_or_null(reader.optional({"alert_thresholds", "certificate_expiry"}))) {
    q.certificate_expiry = read_thresholds(reader, "certificate_expiry", CERTIFICATE_EXPIRY);
  }
}

// --- waiting on the socket ---

enum class Wait { ready, timed_out, stopped, failed };

// Waits for the events until the deadline, asking the stop between slices of the wait.
Wait wait_for(int fd, short events, SteadyTime deadline, const Clock& clock,
              const StopToken& stop) {
  // With 1.2 seconds left the waits last 0.5, 0.5 and 0.2 seconds, so a stop is noticed within
  // about half a second. The deadline is tested only after a wait, so a socket found ready in the
  // last slice still counts as ready.
  for (;;) {
    if (stop.stop_requested()) return Wait::stopped;
    const SteadyTime now = clock.steady();
    const SteadyTime slice = std::min(deadline, now + STOP_SLICE);
    const int seen = wait_ready(fd, events, slice, clock);
    // Callers read errno when they get Wait::failed, so nothing that could overwrite it may be
    // added between wait_ready and this return.
    if (seen < 0) return Wait::failed;
    if (seen > 0) return Wait::ready;
    if (clock.steady() >= deadline) return Wait::timed_out;
  }
}

// What a step of the attempt ended with: nothing when it got on, else its failure or the stop.
struct Step {
  Outcome outcome = Outcome::ok;
  std::string failure;
  bool stopped = false;

  // Both members count: a stop carries Outcome::ok, because it says nothing about the service.
  // Testing `outcome` alone would take a stopped step for a finished one.
  bool ok() const { return !stopped && outcome == Outcome::ok; }
  static Step fail(Outcome o, std::string text) { return {o, std::move(text), false}; }
  static Step stop() { return {Outcome::ok, {}, true}; }
};

// Resolves the host, then connects to its addresses in turn, all before the one deadline.
Step connect_target(const Target& t, Seconds limit, const Clock& clock, const StopToken& stop,
                    UniqueFd& out) {
  // Fills `out` only when it returns an ok step. The sockets of the addresses that failed are
  // closed by their UniqueFd at each turn of the loop.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // The port is already a number, and an address literal needs no lookup, so the flags keep the
  // resolver from consulting name services for either.
  hints.ai_flags = AI_NUMERICSERV | (t.ip_literal ? AI_NUMERICHOST : 0);
  addrinfo* raw = nullptr;
  const std::string port = std::to_string(t.port);
  const int gai = ::getaddrinfo(t.host.c_str(), port.c_str(), &hints, &raw);
  AddrinfoPtr list(raw);
  if (gai == EAI_SYSTEM) raise_if_descriptor_shortage(errno);
  if (gai != 0 || raw == nullptr) {
    // EAI_SYSTEM is the one code whose reason is in errno; the others have their own text from
    // gai_strerror.
    const std::string why = gai == EAI_SYSTEM ? errno_text(errno) : ::gai_strerror(gai);
    return Step::fail(Outcome::name_not_resolved,
                      fmt::format("The name {} could not be resolved: {}", t.host, why));
  }
  // The limit is the connection's; the resolver keeps its own.
  const SteadyTime deadline = steady_after(clock.steady(), limit);
  // Stays as it is when the list holds neither an IPv4 nor an IPv6 address, so that case has a
  // reason to report too.
  int last = EAFNOSUPPORT;
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    // Non-blocking, since connect() must return at once for wait_for to apply the deadline and the
    // stop. The dialogue and the OpenSSL callbacks rely on it as well: they expect EAGAIN instead
    // of a blocked call.
    UniqueFd fd(::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd) {
      raise_if_descriptor_shortage(errno);
      last = errno;
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) {
      out = std::move(fd);
      return {};
    }
    // An interrupted connect goes on in the background, as one in progress does.
    if (errno != EINPROGRESS && errno != EINTR) {
      last = errno;
      continue;
    }
    const Wait w = wait_for(fd.get(), POLLOUT, deadline, clock, stop);
    if (w == Wait::stopped) return Step::stop();
    if (w == Wait::timed_out) {
      last = ETIMEDOUT;
      break;  // the deadline is shared: nothing is left for further addresses
    }
    // A writable socket only says that the connection attempt has ended. SO_ERROR says how: 0 is
    // connected, while a value such as ECONNREFUSED sends the loop on to the next address.
    int err = 0;
    socklen_t len = sizeof err;
    if (w == Wait::failed) {
      err = errno;
    } else if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      err = errno;
    }
    if (err == 0) {
      out = std::move(fd);
      return {};
    }
    last = err;
  }
  // The error of the last address tried decides the outcome. If the first address refuses and the
  // second runs into the deadline, the result is connect_timed_out and the refusal is not
  // mentioned.
  if (last == ETIMEDOUT) {
    return Step::fail(Outcome::connect_timed_out,
                      fmt::format("The connection to {} was not made within the connect limit "
                                  "of {}",
                                  t.shown(), seconds_text(limit)));
  }
  if (last == ECONNREFUSED) {
    return Step::fail(Outcome::connect_failed,
                      fmt::format("The connection to {} was refused", t.shown()));
  }
  return Step::fail(Outcome::connect_failed,
                    fmt::format("The connection to {} failed: {}", t.shown(), errno_text(last)));
}

// --- the STARTTLS dialogue ---

const char* protocol_name(StartTls p) {
  // "TLS" is reached for StartTls::none, since starttls_dialogue builds a Dialogue before it looks
  // at the protocol. It then returns without using the name in a text.
  switch (p) {
    case StartTls::smtp:
      return "SMTP";
    case StartTls::imap:
      return "IMAP";
    case StartTls::pop3:
      return "POP3";
    case StartTls::none:
      break;
  }
  return "TLS";
}

// Lines of the server's side of the dialogue, each at most DIALOGUE_LINE_MAX bytes, all of them at
// most DIALOGUE_MAX, before the deadline.
class Dialogue {
 public:
  // Keeps references to the clock and the stop and borrows the descriptor, so it must not outlive
  // the call that made it.
  Dialogue(int fd, StartTls protocol, SteadyTime deadline, Seconds limit, const Clock& clock,
           const StopToken& stop)
      : fd_(fd),
        name_(protocol_name(protocol)),
        deadline_(deadline),
        limit_(limit),
        clock_(clock),
        stop_(stop) {}

  // The next line without its line end, or the step that ended the dialogue.
  Step line(std::string& out) {
    // Looks in the buffer before reading, so several lines that arrive together are handed out one
    // by one and a line split over several reads is put together. "220 a\r\n250 b" gives "220 a"
    // and leaves "250 b" for the next call.
    for (;;) {
      const std::size_t nl = buf_.find('\n');
      const std::size_t length = nl == std::string::npos ? buf_.size() : nl;
      // The CR of a line's CR LF does not count.
      if (length > TlsCheck::DIALOGUE_LINE_MAX + 1) {
        return failed(fmt::format("The server sent a line longer than {} bytes in the {} dialogue",
                                  TlsCheck::DIALOGUE_LINE_MAX, name_));
      }
      if (nl != std::string::npos) {
        out.assign(buf_, 0, nl);
        // One CR at most is removed, and a line ended by LF alone is accepted.
        if (!out.empty() && out.back() == '\r') out.pop_back();
        buf_.erase(0, nl + 1);
        return {};
      }
      if (Step s = fill(); !s.ok()) return s;
    }
  }

  // Sends one command line (CR LF added).
  Step send(const std::string& command) {
    const std::string data = command + "\r\n";
    std::size_t off = 0;
    while (off < data.size()) {
      // With MSG_NOSIGNAL a peer that has closed shows as EPIPE here; without it the process would
      // get SIGPIPE, which ends it by default. A short write is continued from `off`.
      const ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (Step s = wait(POLLOUT); !s.ok()) return s;
        continue;
      }
      // A send that returns 0 sets no errno, so it is given EPIPE and reads as a closed
      // connection.
      return broken(n < 0 ? errno : EPIPE);
    }
    return {};
  }

  // True when the server has sent nothing beyond the lines read.
  bool drained() const { return buf_.empty(); }

  // For a server that answered and said no. A reply that cannot be read, a timeout or a lost
  // connection goes through failed() and gets starttls_failed, so the record's rc tells the two
  // apart.
  Step refused(std::string what) { return Step::fail(Outcome::starttls_refused, std::move(what)); }
  Step malformed(std::string_view line) {
    return failed(fmt::format("The server's reply in the {} dialogue is malformed: {}", name_,
                              quoted_line(line)));
  }

 private:
  Step failed(std::string text) { return Step::fail(Outcome::starttls_failed, std::move(text)); }
  Step broken(int err) {
    // fill() passes EPIPE for an orderly end of the stream, so a close, a reset and a write to a
    // closed peer all get the same words.
    if (err == ECONNRESET || err == EPIPE) {
      return failed(fmt::format("The server closed the connection during the {} dialogue", name_));
    }
    return failed(fmt::format("The {} dialogue broke off: {}", name_, errno_text(err)));
  }

  // Every wait uses the one deadline given at construction. A server that sends a byte now and
  // then cannot extend the dialogue by doing so.
  Step wait(short events) {
    switch (wait_for(fd_, events, deadline_, clock_, stop_)) {
      case Wait::ready:
        return {};
      case Wait::stopped:
        return Step::stop();
      case Wait::timed_out:
        return failed(fmt::format("The {} dialogue did not finish within the response limit of {}",
                                  name_, seconds_text(limit_)));
      case Wait::failed:
        break;
    }
    return broken(errno);
  }

  Step fill() {
    // Reached only when line() needs more bytes than it has: a dialogue that ends exactly at the
    // limit still succeeds.
    if (total_ >= TlsCheck::DIALOGUE_MAX) {
      return failed(fmt::format("The server sent more than {} bytes in the {} dialogue",
                                TlsCheck::DIALOGUE_MAX, name_));
    }
    for (;;) {
      if (Step s = wait(POLLIN); !s.ok()) return s;
      char chunk[4096];
      // Never asks for more than the limit leaves, so total_ cannot pass DIALOGUE_MAX. It is at
      // least 1 after the test above, so a recv of 0 can only mean that the server closed.
      const std::size_t want = std::min(sizeof chunk, TlsCheck::DIALOGUE_MAX - total_);
      const ssize_t n = ::recv(fd_, chunk, want, 0);
      if (n > 0) {
        buf_.append(chunk, static_cast<std::size_t>(n));
        total_ += static_cast<std::size_t>(n);
        return {};
      }
      if (n == 0) return broken(EPIPE);
      // Readiness is a hint: if the data is not there after all, the loop waits again under the
      // same deadline.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return broken(errno);
    }
  }

  int fd_;
  const char* name_;
  SteadyTime deadline_;
  Seconds limit_;
  const Clock& clock_;
  const StopToken& stop_;
  // Received but not yet returned by line(). What is left here after the last reply makes
  // drained() false.
  std::string buf_;
  // Counts what was received over the whole dialogue. Unlike buf_ it does not shrink when a line
  // is taken.
  std::size_t total_ = 0;
};

// One SMTP reply: its lines up to the last ("NNN text" or "NNN"), which it returns.
Step smtp_reply(Dialogue& d, int& code, std::string& last) {
  // A '-' after the code announces another line, a space or nothing ends the reply. "250-SIZE"
  // then "250 STARTTLS" returns code 250 and the second line, which is also the one the refusal
  // texts quote. The loop is bounded by the Dialogue's own limits.
  for (;;) {
    if (Step s = d.line(last); !s.ok()) return s;
    const bool digits = last.size() >= 3 && std::all_of(last.begin(), last.begin() + 3, [](char c) {
                          return c >= '0' && c <= '9';
                        });
    // The size is tested again because a bare "250" is a valid last line and has no fourth
    // character to look at.
    if (!digits || (last.size() > 3 && last[3] != ' ' && last[3] != '-')) {
      return d.malformed(last);
    }
    if (last.size() > 3 && last[3] == '-') continue;
    code = (last[0] - '0') * 100 + (last[1] - '0') * 10 + (last[2] - '0');
    return {};
  }
}

// The client's own address as an EHLO argument: an address literal is always true of it.
std::string ehlo_name(int fd) {
  // Large enough for the address of either family; ss_family then says which type to read it as.
  // An IPv6 address gets the "IPv6:" tag inside the brackets that SMTP's address literals require.
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  char text[INET6_ADDRSTRLEN] = {};
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    if (addr.ss_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
      if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) return fmt::format("[{}]", text);
    } else if (addr.ss_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
      if (::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text)) {
        return fmt::format("[IPv6:{}]", text);
      }
    }
  }
  // Used when the local address cannot be read, so that EHLO still has an argument: a server may
  // refuse one without.
  return "[127.0.0.1]";
}

// The server speaks first, and each command waits for the reply to the one before, so replies
// cannot be matched to the wrong command. The extensions listed after EHLO are not searched:
// whether STARTTLS is offered shows in the answer to the command itself.
Step smtp_dialogue(Dialogue& d, int fd) {
  int code = 0;
  std::string line;
  if (Step s = smtp_reply(d, code, line); !s.ok()) return s;
  if (code != 220) return d.refused("The SMTP server did not greet with 220: " + quoted_line(line));
  if (Step s = d.send("EHLO " + ehlo_name(fd)); !s.ok()) return s;
  if (Step s = smtp_reply(d, code, line); !s.ok()) return s;
  if (code != 250) return d.refused("The SMTP server refused EHLO: " + quoted_line(line));
  if (Step s = d.send("STARTTLS"); !s.ok()) return s;
  if (Step s = smtp_reply(d, code, line); !s.ok()) return s;
  if (code != 220) return d.refused("The server refused STARTTLS: " + quoted_line(line));
  return {};
}

// The word must end at a space or at the end of the line: "OK" matches "ok begin" and "OK" but not
// "OKAY". The size is tested first, which keeps the later access in range.
bool starts_with_word(std::string_view line, std::string_view word) {
  return line.size() >= word.size() && iequals(line.substr(0, word.size()), word) &&
         (line.size() == word.size() || line[word.size()] == ' ');
}

Step imap_dialogue(Dialogue& d) {
  static constexpr std::string_view TAG = "a001";
  std::string line;
  if (Step s = d.line(line); !s.ok()) return s;
  // BYE is a well-formed greeting by which the server turns the client away, hence refused;
  // another unexpected line is malformed.
  if (starts_with_word(line, "* BYE")) {
    return d.refused("The IMAP server did not greet with OK: " + quoted_line(line));
  }
  // PREAUTH is accepted as a greeting too. Whether STARTTLS is still possible then is left to the
  // server's answer.
  if (!starts_with_word(line, "* OK") && !starts_with_word(line, "* PREAUTH")) {
    return d.malformed(line);
  }
  if (Step s = d.send(std::string(TAG) + " STARTTLS"); !s.ok()) return s;
  // Ends with the first line that is not untagged. A server that sends nothing but untagged lines
  // is stopped by the Dialogue's size limit or its deadline.
  for (;;) {
    if (Step s = d.line(line); !s.ok()) return s;
    if (line.starts_with("* ")) continue;  // untagged data before the answer
    if (!line.starts_with(std::string(TAG) + " ")) return d.malformed(line);
    // Skips the tag and its space: for "a001 OK begin" that is 5 characters, leaving "OK begin".
    // The view points into `line`, which is not read into again before the function returns.
    const std::string_view status = std::string_view(line).substr(TAG.size() + 1);
    if (starts_with_word(status, "OK")) return {};
    if (starts_with_word(status, "NO") || starts_with_word(status, "BAD")) {
      return d.refused("The server refused STARTTLS: " + quoted_line(line));
    }
    return d.malformed(line);
  }
}

// POP3's command is STLS and its answer is a single status line, so nothing is skipped here:
// whatever follows the command must be +OK or -ERR.
Step pop3_dialogue(Dialogue& d) {
  std::string line;
  if (Step s = d.line(line); !s.ok()) return s;
  if (starts_with_word(line, "-ERR")) {
    return d.refused("The POP3 server did not greet with +OK: " + quoted_line(line));
  }
  if (!starts_with_word(line, "+OK")) return d.malformed(line);
  if (Step s = d.send("STLS"); !s.ok()) return s;
  if (Step s = d.line(line); !s.ok()) return s;
  if (starts_with_word(line, "+OK")) return {};
  if (starts_with_word(line, "-ERR")) {
    return d.refused("The server refused STARTTLS: " + quoted_line(line));
  }
  return d.malformed(line);
}

Step starttls_dialogue(StartTls protocol, int fd, SteadyTime deadline, Seconds limit,
                       const Clock& clock, const StopToken& stop) {
  Dialogue d(fd, protocol, deadline, limit, clock, stop);
  Step s;
  switch (protocol) {
    case StartTls::smtp:
      s = smtp_dialogue(d, fd);
      break;
    case StartTls::imap:
      s = imap_dialogue(d);
      break;
    case StartTls::pop3:
      s = pop3_dialogue(d);
      break;
    case StartTls::none:
      // With no dialogue nothing has been read from the socket, so there is nothing to test for
      // below and the handshake starts at once.
      return {};
  }
  if (!s.ok()) return s;
  // Bytes read beyond the accepting line would be taken for part of the TLS stream by a client
  // that hands its buffer on; a server that sends them is broken or worse.
  if (!d.drained()) {
    return Step::fail(Outcome::starttls_failed, "The server sent data after accepting STARTTLS");
  }
  return {};
}

// --- the TLS connection ---

// The socket as OpenSSL reads and writes it: sends never raise SIGPIPE, whatever the process
// does with the signal, and the error of a failed call is kept for the failure's text.
struct SocketBio {
  // Borrowed: _tls_service_check owns the descriptor, and freeing the BIO does not close it.
  int fd = -1;
  // The errno of a send or recv that failed for good. It stays 0 when the call only had to be
  // retried, so handshake_failure can take any other value for the cause.
  int error = 0;
  bool eof = false;
};

int bio_write(BIO* b, const char* data, int len) {
  auto* s = static_cast<SocketBio*>(BIO_get_data(b));
  // A retry flag left from an earlier call would make a later, final error look like a socket that
  // is merely not ready.
  BIO_clear_retry_flags(b);
  for (;;) {
    const ssize_t n = ::send(s->fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // This flag is what makes SSL_get_error answer SSL_ERROR_WANT_WRITE, on which handshake()
      // waits for POLLOUT. bio_read does the same for POLLIN.
      BIO_set_retry_write(b);
    } else {
      s->error = errno;
    }
    return -1;
  }
}

int bio_read(BIO* b, char* data, int len) {
  auto* s = static_cast<SocketBio*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    const ssize_t n = ::recv(s->fd, data, static_cast<std::size_t>(len), 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      // Remembered because OpenSSL asks for it separately, through BIO_CTRL_EOF, to tell the end
      // of the stream from an error.
      s->eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_read(b);
    } else {
      s->error = errno;
    }
    return -1;
  }
}

long bio_ctrl(BIO* b, int cmd, long, void*) {
  // OpenSSL flushes its handshake messages and takes 0 for a failure. Writes are not buffered
  // here, so there is nothing to do but report success.
  if (cmd == BIO_CTRL_FLUSH) return 1;
  if (cmd == BIO_CTRL_EOF) return static_cast<SocketBio*>(BIO_get_data(b))->eof ? 1 : 0;
  return 0;
}

int bio_create(BIO* b) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised. The
  // SocketBio itself is attached afterwards, in handshake().
  BIO_set_init(b, 1);
  return 1;
}

// Made once for the process (never freed: every check uses it); null when OpenSSL could not.
const BIO_METHOD* socket_method() {
  // The initialisation of a local static runs once even when several workers arrive together. A
  // null from a failed attempt is kept as well, and handshake() reports it as a client that could
  // not be set up.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zelkor socket");
    if (m == nullptr || BIO_meth_set_write(m, bio_write) != 1 ||
        BIO_meth_set_read(m, bio_read) != 1 || BIO_meth_set_ctrl(m, bio_ctrl) != 1 ||
        BIO_meth_set_create(m, bio_create) != 1) {
      if (m != nullptr) BIO_meth_free(m);
      ERR_clear_error();
      return static_cast<BIO_METHOD*>(nullptr);
    }
    return m;
  }();
  return method;
}

// The reason of the latest OpenSSL error, clearing the queue.
std::string openssl_reason() {
  // Stays 0 when the queue is empty. Since the loop empties the queue, a caller that needs the
  // error code must peek at it before calling this.
  unsigned long err = 0;
  unsigned long last = 0;
  while ((err = ERR_get_error()) != 0) last = err;
  if (last == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(last);
  return reason ? reason : fmt::format("error {:#x}", last);
}

std::optional<std::int64_t> epoch_of(const ASN1_TIME* t) {
  std::tm tm{};
  // The test for null matters: ASN1_TIME_to_tm takes a null time to mean the current time, which
  // would pass for the certificate's date.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // timegm reads the fields as UTC, as certificate times are; mktime would shift them by the
  // machine's time zone.
  return static_cast<std::int64_t>(timegm(&tm));
}

std::string date_of(std::int64_t when) {
  const auto t = static_cast<std::time_t>(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so an epoch of 0 gives 70 and 0 and prints as
  // 1970-01-01.
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// A name as one RFC 2253 line, every byte outside printable ASCII escaped by OpenSSL.
std::string name_text(const X509_NAME* name) {
  // A missing name or one that cannot be printed gives an empty text, not a failure: it is a
  // detail of the record and does not decide the verdict.
  if (name == nullptr) return {};
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) {
    ERR_clear_error();
    return {};
  }
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied into the result before `bio` is
  // released.
  const long n = BIO_get_mem_data(bio.get(), &data);
  if (data == nullptr || n <= 0) return {};
  return replace_invalid_utf8(std::string_view(data, static_cast<std::size_t>(n)), CERT_NAME_MAX);
}

// Reads a PEM file of authorities into the store, bounded in size and never waiting on a pipe or
// a device; the reason when the file cannot be used.
std::optional<std::string> load_authorities(X509_STORE* store, const std::string& path) {
  // O_NONBLOCK keeps open() from waiting for the writer of a FIFO, and O_NOCTTY keeps a terminal
  // from becoming the process's own. The type is tested afterwards on the open descriptor, so the
  // file tested is the file read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return "it cannot be read: " + errno_text(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return "it cannot be read: " + errno_text(errno);
  if (!S_ISREG(st.st_mode)) return std::string("it is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > TlsCheck::CA_FILE_MAX) {
    return fmt::format("it is larger than {} bytes", TlsCheck::CA_FILE_MAX);
  }
  std::string data;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "it cannot be read: " + errno_text(errno);
    if (n == 0) break;
    data.append(chunk, static_cast<std::size_t>(n));
    // Tested again while reading because the file may grow after fstat reported its size.
    if (data.size() > TlsCheck::CA_FILE_MAX) {
      return fmt::format("it is larger than {} bytes", TlsCheck::CA_FILE_MAX);
    }
  }
  // The error left after the loop decides whether the file was read to its end, so nothing older
  // may be in the queue.
  ERR_clear_error();
  // The BIO reads `data` in place without copying it. `data` is declared earlier and so outlives
  // it.
  BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!bio) return "it cannot be read: " + openssl_reason();
  int count = 0;
  for (;;) {
    X509Ptr ca(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
    if (!ca) break;
    // The store takes its own reference, so `ca` releases only the one made by the read.
    if (X509_STORE_add_cert(store, ca.get()) != 1) ERR_clear_error();  // a duplicate is fine
    ++count;
  }
  const unsigned long err = ERR_peek_last_error();
  // PEM_R_NO_START_LINE is how the reader says that no further certificate follows. Two good
  // certificates and then the end give count 2 and at_end; two good ones and a damaged third leave
  // another error, and the file is refused as a whole.
  const bool at_end = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
  if (count > 0 && (err == 0 || at_end)) {
    ERR_clear_error();
    return std::nullopt;
  }
  if (count == 0) {
    ERR_clear_error();
    return std::string("it holds no PEM certificate");
  }
  // The store may already hold the certificates read before the damaged one. Both callers drop it:
  // client_context resets the context, and problems() uses a store of its own.
  return "a certificate in it is not valid PEM (" + openssl_reason() + ")";
}

// The first failure the verification met, with the certificate it met it at.
struct VerifyFailure {
  // Guards the other fields, so that later failures do not replace the first.
  bool seen = false;
  int error = X509_V_OK;
  int depth = 0;
  std::string subject;
  std::optional<std::int64_t> not_before;
  std::optional<std::int64_t> not_after;
};

// The handshake goes on whatever the verification finds (nothing but the handshake is sent), so
// the record has the certificate's facts beside the first failure, which the callback keeps.
int on_verify(int ok, X509_STORE_CTX* store) {
  if (ok == 1) return 1;
  // The callback gets no argument of its own, so the way to the record is from the store context
  // to the connection and from there to the pointer that handshake() set as its app data.
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* first = ssl != nullptr ? static_cast<VerifyFailure*>(SSL_get_app_data(ssl)) : nullptr;
  if (first != nullptr && !first->seen) {
    first->seen = true;
    first->error = X509_STORE_CTX_get_error(store);
    first->depth = X509_STORE_CTX_get_error_depth(store);
    if (X509* cert = X509_STORE_CTX_get_current_cert(store)) {
      // Copied as text and numbers, because the certificate belongs to the verification and is not
      // kept beyond it.
      first->subject = name_text(X509_get_subject_name(cert));
      first->not_before = epoch_of(X509_get0_notBefore(cert));
      first->not_after = epoch_of(X509_get0_notAfter(cert));
    }
  }
  return 0;  // the first failure is the one named
}

std::string verification_text(const VerifyFailure& f, const std::string& name) {
  // Depth 0 is the server's own certificate, higher numbers are its issuers. An expired one at
  // depth 1 is named by its subject, so the operator does not renew the wrong certificate.
  const bool leaf = f.depth == 0;
  switch (f.error) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return fmt::format("The certificate does not name {}", name);
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      return "The certificate is self-signed and not trusted";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return "The certificate chain does not lead to a trusted authority";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      if (f.not_after) {
        return leaf ? fmt::format("The certificate expired on {}", date_of(*f.not_after))
                    : fmt::format("The certificate of {} in the chain expired on {}", f.subject,
                                  date_of(*f.not_after));
      }
      // Without a readable date the text falls back to OpenSSL's own words at the end, and so does
      // the case below.
      break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      if (f.not_before) {
        return leaf ? fmt::format("The certificate is not valid before {}", date_of(*f.not_before))
                    : fmt::format("The certificate of {} in the chain is not valid before {}",
                                  f.subject, date_of(*f.not_before));
      }
      break;
    case X509_V_ERR_INVALID_PURPOSE:
      return "The certificate is not meant for TLS servers";
    case X509_V_ERR_EE_KEY_TOO_SMALL:
      return "The certificate's key is too small";
    case X509_V_ERR_CA_KEY_TOO_SMALL:
      return "An authority's key in the certificate chain is too small";
    case X509_V_ERR_CA_MD_TOO_WEAK:
      return "The certificate chain is signed with a digest that is too weak";
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return "A signature in the certificate chain does not verify";
    case X509_V_ERR_INVALID_CA:
      return "The certificate chain holds a certificate that is not an authority";
    default:
      break;
  }
  return fmt::format("The certificate could not be verified: {}",
                     X509_verify_cert_error_string(f.error));
}

const char* protocol_text(Protocol p) { return p == Protocol::tls1_3 ? "TLSv1.3" : "TLSv1.2"; }

// A failed handshake in words, from the error queue (cleared) and the socket's error.
Step handshake_failure(SSL* ssl, int r, const SocketBio& sock, Protocol min) {
  // The order matters: SSL_get_error looks at the error queue, and the code is peeked at before
  // openssl_reason() empties it.
  const int e = SSL_get_error(ssl, r);
  const unsigned long err = ERR_peek_last_error();
  const int reason = ERR_GET_REASON(err);
  const std::string why = openssl_reason();  // clears the queue
  const char* closed = "The server closed the connection during the TLS handshake";
  // A reset is how a server that closed at once answers the client's first bytes.
  if (sock.error == ECONNRESET || sock.error == EPIPE) {
    return Step::fail(Outcome::handshake_failed, closed);
  }
  // The socket's errno comes before OpenSSL's view, which would only say that a system call
  // failed.
  if (sock.error != 0) {
    return Step::fail(Outcome::handshake_failed,
                      "The TLS handshake broke off: " + errno_text(sock.error));
  }
  // No socket error was recorded at this point, so a failed system call can only be reported as
  // the stream having ended.
  if (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL) {
    return Step::fail(Outcome::handshake_failed, closed);
  }
  // Reason numbers are unique only within one OpenSSL library, so the library is tested before the
  // number is compared with the SSL_R_ names.
  if (e == SSL_ERROR_SSL && ERR_GET_LIB(err) == ERR_LIB_SSL) {
    switch (reason) {
      case SSL_R_UNEXPECTED_EOF_WHILE_READING:
        return Step::fail(Outcome::handshake_failed, closed);
      // Covers both directions: the server's alert that it will not speak our versions, and our
      // own refusal of the version it chose.
      case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
      case SSL_R_UNSUPPORTED_PROTOCOL:
      case SSL_R_NO_PROTOCOLS_AVAILABLE:
      case SSL_R_VERSION_TOO_LOW:
        return Step::fail(Outcome::handshake_failed,
                          fmt::format("The TLS handshake failed: the server offers no protocol "
                                      "version from {} on",
                                      protocol_text(min)));
      // Typical of a service that speaks plain text first, such as a mail port checked without
      // `starttls`: its greeting is read as the header of a TLS record.
      case SSL_R_WRONG_VERSION_NUMBER:
      case SSL_R_PACKET_LENGTH_TOO_LONG:
      case SSL_R_HTTP_REQUEST:
      case SSL_R_RECORD_LENGTH_MISMATCH:
        return Step::fail(Outcome::handshake_failed,
                          "The TLS handshake failed: the server did not answer in TLS");
      default:
        break;
    }
  }
  return Step::fail(Outcome::handshake_failed, "The TLS handshake failed: " + why);
}

struct Context {
  // Null when the setup failed; `failure` then says why. This is the member callers test.
  SslCtxPtr ctx;
  Step failure;
};

// Built anew for each attempt, CA file included, so a file that was replaced counts from the next
// attempt on.
Context client_context(const tls::Request& req) {
  ERR_clear_error();
  Context c;
  c.ctx.reset(SSL_CTX_new(TLS_client_method()));
  const int min = req.min_protocol.get() == Protocol::tls1_3 ? TLS1_3_VERSION : TLS1_2_VERSION;
  if (!c.ctx || SSL_CTX_set_min_proto_version(c.ctx.get(), min) != 1) {
    c.failure = Step::fail(Outcome::handshake_failed,
                           "The TLS client could not be set up: " + openssl_reason());
    c.ctx.reset();
    return c;
  }
  // Each attempt makes a whole handshake: what a resumed session would skip is what is checked.
  SSL_CTX_set_session_cache_mode(c.ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(c.ctx.get(), SSL_OP_NO_TICKET);
  // As a client, OpenSSL verifies the chain under SSL_VERIFY_NONE too, but does not abort on the
  // result. SSL_VERIFY_PEER would end the handshake at the first failure, and the certificate's
  // names and dates would be missing from the record. The judgement is made in handshake(), after
  // the handshake, and must stay there.
  SSL_CTX_set_verify(c.ctx.get(), SSL_VERIFY_NONE, on_verify);
  const std::optional<std::string>& ca_file = req.ca_file.get();
  // A given file replaces the system's authorities, it does not add to them: the default paths are
  // loaded only in the other branch.
  if (ca_file) {
    if (auto why = load_authorities(SSL_CTX_get_cert_store(c.ctx.get()), *ca_file)) {
      c.failure = Step::fail(
          Outcome::ca_file_unusable,
          fmt::format("The CA file {} cannot be used: {}", replace_invalid_utf8(*ca_file), *why));
      c.ctx.reset();
    }
  } else if (SSL_CTX_set_default_verify_paths(c.ctx.get()) != 1) {
    // OpenSSL's default paths, which honour SSL_CERT_FILE and SSL_CERT_DIR.
    c.failure =
        Step::fail(Outcome::ca_file_unusable,
                   "The system's trusted authorities cannot be loaded: " + openssl_reason());
    c.ctx.reset();
  }
  return c;
}

// One handshake on the connected socket, before the deadline, and what it shows.
Step handshake(SSL_CTX* ctx, int fd, const tls::Request& req, SteadyTime deadline,
               const Clock& clock, const StopToken& stop, TlsProbe& probe, VerifyFailure& first) {
  const BIO_METHOD* method = socket_method();
  // Declared before `ssl` and so destroyed after it: the BIO that the connection owns points here
  // for as long as it exists.
  SocketBio sock{.fd = fd};
  ERR_clear_error();
  SslPtr ssl(SSL_new(ctx));
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (!ssl || bio == nullptr) {
    // Not yet handed to the connection, so it has to be freed here.
    if (bio != nullptr) BIO_free(bio);
    return Step::fail(Outcome::handshake_failed,
                      "The TLS client could not be set up: " + openssl_reason());
  }
  BIO_set_data(bio, &sock);
  // Passing the same BIO for reading and writing hands over a single reference, so it is not freed
  // by this function afterwards.
  SSL_set_bio(ssl.get(), bio, bio);  // the connection owns it now
  SSL_set_app_data(ssl.get(), &first);

  const std::string& name = req.server_name.get();
  bool named = false;
  if (ip_address(name)) {
    // An address is checked against the certificate's IP entries; SNI carries no addresses.
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str()) == 1;
  } else {
    // A certificate for *.DOMAIN still matches, but one with a wildcard inside a label, such as
    // w*.DOMAIN, does not. The flag has to be set before the verification runs, as does the name.
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    named = SSL_set_tlsext_host_name(ssl.get(), name.c_str()) == 1 &&
            SSL_set1_host(ssl.get(), name.c_str()) == 1;
  }
  if (!named) {
    return Step::fail(Outcome::handshake_failed,
                      "The TLS client could not be set up: " + openssl_reason());
  }

  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so an old entry would turn a mere
    // WANT_READ into a failure.
    ERR_clear_error();
    const int r = SSL_connect(ssl.get());
    if (r == 1) break;
    const int e = SSL_get_error(ssl.get(), r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      return handshake_failure(ssl.get(), r, sock, req.min_protocol.get());
    }
    ERR_clear_error();
    // OpenSSL may want to read or to write at any point, whichever step it is in, so the event is
    // chosen anew each round. The deadline stays the same for all rounds.
    switch (wait_for(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, clock, stop)) {
      case Wait::ready:
        continue;
      case Wait::stopped:
        return Step::stop();
      case Wait::timed_out:
        return Step::fail(Outcome::handshake_timed_out,
                          fmt::format("The TLS handshake did not finish within the response "
                                      "limit of {}",
                                      seconds_text(req.response_limit.get())));
      case Wait::failed:
        return Step::fail(Outcome::handshake_failed,
                          "The TLS handshake broke off: " + errno_text(errno));
    }
  }

  // Set only once the handshake has completed: _tls_service_check takes its presence as the sign
  // of that and only then records a handshake time.
  probe.tls_version = SSL_get_version(ssl.get());
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl.get())) {
    const char* standard = SSL_CIPHER_standard_name(cipher);
    probe.cipher = standard != nullptr ? standard : SSL_CIPHER_get_name(cipher);
  }
  // A reference of our own, which `leaf` releases; null when the server sent no certificate.
  X509Ptr leaf(SSL_get1_peer_certificate(ssl.get()));
  const long verified = SSL_get_verify_result(ssl.get());
  if (leaf) {
    // Filled before the verification is judged, so the record shows whose certificate it was and
    // when it ends even when the attempt fails.
    probe.certificate_subject = name_text(X509_get_subject_name(leaf.get()));
    probe.certificate_issuer = name_text(X509_get_issuer_name(leaf.get()));
    probe.certificate_not_after = epoch_of(X509_get0_notAfter(leaf.get()));
  }
  // A close_notify, sent once without waiting for the server's: the probe is over either way.
  ERR_clear_error();
  (void)SSL_shutdown(ssl.get());
  ERR_clear_error();

  if (!leaf) return Step::fail(Outcome::verification_failed, "The server sent no certificate");
  // The callback's record has the failing certificate's details. Should only the overall result be
  // bad, the text is made from that number and the dates of the server's own certificate, with the
  // depth left at 0.
  if (verified != X509_V_OK || first.seen) {
    VerifyFailure f = first;
    if (!f.seen) {
      f.error = static_cast<int>(verified);
      f.not_before = epoch_of(X509_get0_notBefore(leaf.get()));
      f.not_after = probe.certificate_not_after;
    }
    return Step::fail(Outcome::verification_failed, verification_text(f, name));
  }
  return {};
}

}  // namespace

namespace tls {

std::string Target::shown() const {
  // A colon in the host means an IPv6 address. It gets brackets, as without them the port could
  // not be told from its last group.
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                             : fmt::format("{}:{}", host, port);
}

// get() is called for its effect: a field that holds a fault raises it. The order decides which is
// raised when there are several. Once this has passed, the later get() calls on these fields find
// a value.
void Request::check_before_connecting() const {
  if (endpoint_fault) endpoint_fault->raise();
  (void)starttls.get();
  (void)server_name.get();
  (void)ca_file.get();
  (void)min_protocol.get();
  (void)connect_limit.get();
  (void)response_limit.get();
  if (handshake_time) (void)handshake_time->get();
  if (certificate_expiry) (void)certificate_expiry->get();
}

Request parse_request(RequestReader& reader) {
  Request q;
  q.record = &reader.request();
  // Must come before read_server_name, which takes the URL's host as its default. Otherwise the
  // order is that in which the notes reach the operator.
  read_endpoint(reader, q);
  read_starttls(reader, q);
  read_server_name(reader, q);
  read_ca_file(reader, q);
  read_min_protocol(reader, q);
  q.connect_limit = read_limit(reader, "connect", CONNECT_LIMIT_INVALID);
  q.response_limit = read_limit(reader, "response", RESPONSE_LIMIT_INVALID);
  read_alert_thresholds(reader, q);
  // Not the check's own: the dispatchers read it from the check request of every result.
  reader.text({"alert_hostname"});
  return q;
}

Value TlsProbe::to_value(const std::string& endpoint) const {
  auto or_null = [](const auto& v) { return v ? Value(*v) : Value(); };
  // Room for the 13 keys below. All are always present, with null for what the attempt did not get
  // to, so the record keeps one shape.
  Value res = object_with_room(13);
  res["endpoint"] = endpoint;
  res["server_name"] = server_name;
  res["rc"] = static_cast<int>(outcome);
  res["tls_version"] = or_null(tls_version);
  res["cipher"] = or_null(cipher);
  res["certificate_subject"] = or_null(certificate_subject);
  res["certificate_issuer"] = or_null(certificate_issuer);
  res["certificate_not_after"] = or_null(certificate_not_after);
  res["certificate_expiry_days"] = or_null(certificate_expiry_days);
  res["handshake_time"] = or_null(handshake_time);
  res["start"] = start;
  res["end"] = end;
  res["elapsed_time"] = elapsed;
  return res;
}

void TlsProbe::measured_fields(std::vector<MeasuredField>& out) const {
  if (handshake_time) out.push_back({"handshake_time", *handshake_time});
  if (certificate_expiry_days) out.push_back({"certificate_expiry_days", *certificate_expiry_days});
  // Given as a number so that it can be measured like the others. The client accepts nothing below
  // TLS 1.2, so what is not 1.3 is 1.2.
  if (tls_version) out.push_back({"tls_version", *tls_version == "TLSv1.3" ? 1.3 : 1.2});
}

}  // namespace tls

TlsCheck::TlsCheck(TlsCheckOptions opts)
    : clock_(opts.clock ? std::move(opts.clock) : system_clock()) {}

std::span<const char* const> TlsCheck::known_keys() const {
  static constexpr const char* KEYS[] = {"endpoint", "starttls",         "server_name", "tls",
                                         "timeouts", "alert_thresholds", "min_protocol"};
  return KEYS;
}

std::span<const char* const> TlsCheck::probe_url_keys() const {
  static constexpr const char* KEYS[] = {"endpoint"};
  return KEYS;
}

std::span<const RequestLimit> TlsCheck::limits() const {
  // worst_case_check adds these up: limits of 5 and 10 count as 15 seconds per attempt. The
  // dialogue needs no entry of its own because it runs under the response limit.
  static constexpr RequestLimit LIMITS[] = {
      {"timeouts", "connect", TIME_LIMIT_BOUND},
      {"timeouts", "response", TIME_LIMIT_BOUND},
  };
  return LIMITS;
}

std::optional<tls::TlsProbe> TlsCheck::_tls_service_check(const tls::Request& req,
                                                          const StopToken& stop) const {
  // Raises before the clock is read or a socket is opened: a malformed request is an exception,
  // not a probe with a failed outcome.
  req.check_before_connecting();
  TlsProbe probe;
  probe.server_name = req.server_name.get();
  // The wall clock is for the record's times only. Deadlines use the steady clock, so setting the
  // system's time does not lengthen or cut a wait.
  probe.start = epoch_seconds(clock_->wall());
  // The one way to finish a probe: it stamps the end and derives what depends on it, whatever step
  // the attempt got to. A stop gives nothing, since there is no result to report.
  auto ended = [&](const Step& s) -> std::optional<TlsProbe> {
    if (s.stopped) return std::nullopt;
    probe.outcome = s.outcome;
    probe.failure = s.failure;
    probe.end = epoch_seconds(clock_->wall());
    probe.elapsed = probe.end - probe.start;
    if (probe.certificate_not_after) {
      // Counted from the probe's end in days of 86400 seconds: 864000 seconds left are 10.0 days.
      probe.certificate_expiry_days =
          (static_cast<double>(*probe.certificate_not_after) - probe.end) / 86400.0;
    }
    return probe;
  };

  // The trust comes first: an unusable CA file fails every attempt, so none connects.
  Context context = client_context(req);
  if (!context.ctx) return ended(context.failure);

  UniqueFd sock;
  Step s = connect_target(req.target, req.connect_limit.get(), *clock_, stop, sock);
  if (!s.ok()) return ended(s);

  // The dialogue and the handshake share the response limit.
  const Seconds response_limit = req.response_limit.get();
  const SteadyTime deadline = steady_after(clock_->steady(), response_limit);
  s = starttls_dialogue(req.starttls.get(), sock.get(), deadline, response_limit, *clock_, stop);
  if (!s.ok()) return ended(s);

  // Taken after the connection and the dialogue, so the handshake time covers neither.
  const double handshake_start = epoch_seconds(clock_->wall());
  VerifyFailure first;
  s = handshake(context.ctx.get(), sock.get(), req, deadline, *clock_, stop, probe, first);
  if (s.stopped) return std::nullopt;
  // Asked separately from the step's success: a certificate that fails verification ends in a
  // failed step although the handshake completed, and its duration is still recorded.
  const bool completed = probe.tls_version.has_value();
  std::optional<TlsProbe> out = ended(s);
  // `out` has a value here: ended() returns nothing only for a stop, and that case has already
  // left above.
  if (completed) out->handshake_time = out->end - handshake_start;
  // Failures here change nothing: the probe is over and the descriptor is released either way.
  ::shutdown(sock.get(), SHUT_RDWR);
  return out;
}

RecordProblems TlsCheck::problems(const Value& request, const Value& profile) const {
  RecordProblems out;
  if (const Refusal r = refusal(request, profile, TYPE, nonempty_text); r != Refusal::none) {
    out.refused = refusal_text(r, TYPE, INVALID_STRUCTURE);
    // A refused structure is not parsed, because read_endpoint depends on what refusal() checks.
    return out;
  }
  const Value record = overlay(profile, request);
  RequestReader reader(record);
  const tls::Request req = tls::parse_request(reader);
  out.found = reader.take();
  // Whether the file serves depends on the machine and the user that read it, and zelkorctl
  // may run on another or as another: a warning, while the daemon's check says what it finds.
  if (req.ca_file.ok() && req.ca_file.get()) {
    const std::string& path = *req.ca_file.get();
    // A store just for this trial: it shows what client_context would meet with the file, and is
    // dropped afterwards.
    const X509StorePtr store(X509_STORE_new());
    if (store) {
      if (auto why = load_authorities(store.get(), path)) {
        out.warnings.push_back(
            fmt::format("tls/ca_file {} cannot be used here: {}", quoted(Value(path)), *why));
      }
    }
    ERR_clear_error();
  }
  return out;
}

CheckOutcome TlsCheck::perform_single_check(const Value& request, const Value& profile,
                                            const StopToken& stop) const {
  if (refusal(request, profile, TYPE, nonempty_text) != Refusal::none) {
    throw InvalidArgument(INVALID_STRUCTURE);
  }
  Value record = overlay(profile, request);
  RequestReader reader(record);
  const tls::Request req = tls::parse_request(reader);
  std::optional<TlsProbe> probed = _tls_service_check(req, stop);
  // The attempt was stopped halfway, so neither a good nor a bad verdict would be true of the
  // service.
  if (!probed) return CutShort{};
  auto probe = std::make_unique<TlsProbe>(std::move(*probed));
  // Every failed outcome is critical, and the thresholds are not consulted. The text is copied out
  // first because the probe itself is moved into the result.
  if (probe->outcome != Outcome::ok) {
    std::string text = probe->failure;
    return make_check_result(2, std::move(text), std::move(record), std::move(probe));
  }
  const double took = probe->handshake_time.value_or(0.0);
  // Stands as it is when no handshake thresholds are given.
  Verdict verdict{0, ""};
  if (req.handshake_time) verdict = rate(took, req.handshake_time->get(), nullptr, HANDSHAKE_TEXTS);
  // rate() has only an empty text for a normal result, so the text is filled in here for both ways
  // of getting 0.
  if (verdict.rc == 0) {
    verdict.text =
        fmt::format("The service's certificate is valid and the handshake took {:.3f} s", took);
  }
  // The last two are missing when the certificate's date could not be read. The rating is then
  // skipped, as there is nothing to compare.
  if (req.certificate_expiry && probe->certificate_expiry_days && probe->certificate_not_after) {
    const double days = *probe->certificate_expiry_days;
    const Thresholds limits = req.certificate_expiry->get();
    const int expiry = http::certificate_status(days, limits.warning, limits.critical);
    // The worse of the two stands; of two alike, the handshake's, as the HTTP check has it.
    if (expiry > verdict.rc) {
      // Whole days, rounded down: 9.7 days left are shown as 9, so the text never promises more
      // time than there is.
      verdict = {expiry, fmt::format("The service's certificate expires in {} days ({})",
                                     static_cast<long long>(std::floor(days)),
                                     date_of(*probe->certificate_not_after))};
    }
  }
  // `record` is given away only now, since `req` was parsed from it and keeps a pointer into it.
  return make_check_result(verdict.rc, std::move(verdict.text), std::move(record),
                           std::move(probe));
}

}  // namespace zelkor
