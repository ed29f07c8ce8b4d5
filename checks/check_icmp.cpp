#include "checks/check_icmp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/filter.h>
#include <linux/icmp.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>
#include <string_view>
#include <system_error>

#include "checks/descriptors.h"
#include "checks/records.h"
#include "common/errors.h"
#include "common/handles.h"
#include "common/net.h"

namespace zelkor {

namespace {

constexpr const char* INVALID_STRUCTURE = "A valid ICMP check structure is required.";
constexpr const char* ENDPOINT_INVALID =
    "The endpoint must be icmp://HOST: an IPv4 address, an IPv6 address in brackets or a name";
constexpr const char* COUNT_INVALID = "The echo request count must be a whole number of at least 1";
constexpr const char* SPACING_INVALID = "The spacing must be a non-negative number of seconds";
constexpr const char* PACKET_SIZE_INVALID =
    "The packet size must be a whole number of bytes, at least 0";
constexpr const char* RESPONSE_INVALID =
    "The response time limit must be a number of seconds above 0";
constexpr const char* THRESHOLDS_NOT_OBJECT = "The alert thresholds must be an object";
constexpr const char* LOSS_INVALID = "The loss_percent thresholds must be numbers";
constexpr const char* ROUND_TRIP_INVALID = "The round_trip_time thresholds must be numbers";

const ThresholdRules LOSS = {
    .warning_error = LOSS_INVALID,
    .critical_error = LOSS_INVALID,
    .unit = "percent",
};
const ThresholdRules ROUND_TRIP = {
    .warning_error = ROUND_TRIP_INVALID,
    .critical_error = ROUND_TRIP_INVALID,
    .unit = "seconds",
};

constexpr std::size_t ICMP_HEADER = 8;
constexpr std::uint8_t ECHO_REQUEST_V4 = ICMP_ECHO;
constexpr std::uint8_t ECHO_REPLY_V4 = ICMP_ECHOREPLY;
constexpr std::uint8_t ECHO_REQUEST_V6 = ICMP6_ECHO_REQUEST;
constexpr std::uint8_t ECHO_REPLY_V6 = ICMP6_ECHO_REPLY;
// Reads per wake-up before the deadlines are looked at again, so that a flood of other ICMP
// traffic on a raw socket cannot keep the check from ending.
constexpr int READS_PER_WAKE = 256;

using icmp::Target;

// --- the endpoint ---

// ASCII letters, digits, '-', '.' and '_': a name as the resolver takes it, an IPv4 address.
bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// What icmp://HOST names, or the note on why it names nothing the check can ping.
struct ParsedEndpoint {
  std::optional<Target> target;
  std::string problem;  // "... " after `endpoint "URL"`
};

ParsedEndpoint parse_endpoint(std::string_view url) {
  constexpr std::string_view SCHEME = "icmp://";
  if (url.size() < SCHEME.size() ||
      !std::equal(SCHEME.begin(), SCHEME.end(), url.begin(), [](char a, char b) {
        return a == std::tolower(static_cast<unsigned char>(b));
      })) {
    return {std::nullopt, "is not an icmp:// URL (write it as icmp://HOST)"};
  }
  std::string_view rest = url.substr(SCHEME.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return {std::nullopt, "names no host (write it as icmp://HOST)"};
  constexpr const char* ALONE =
      "must name the host alone (icmp://HOST, without user, port, path or query)";
  Target t;
  if (rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) {
      return {std::nullopt, "has an IPv6 address without its closing bracket"};
    }
    if (close + 1 != rest.size()) return {std::nullopt, ALONE};
    t.kind = Target::Kind::ipv6;
    t.host = std::string(rest.substr(1, close - 1));
    in6_addr a{};
    if (::inet_pton(AF_INET6, t.host.c_str(), &a) != 1) {
      return {std::nullopt, "has an IPv6 address in brackets that cannot be read"};
    }
    return {t, {}};
  }
  if (!std::all_of(rest.begin(), rest.end(), host_char)) return {std::nullopt, ALONE};
  if (rest.size() > 253) return {std::nullopt, "names a host longer than 253 characters"};
  t.host = std::string(rest);
  std::transform(t.host.begin(), t.host.end(), t.host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  in_addr a{};
  t.kind = ::inet_pton(AF_INET, t.host.c_str(), &a) == 1 ? Target::Kind::ipv4 : Target::Kind::name;
  return {t, {}};
}

// --- numbers of the request ---

bool whole(double v) { return std::isfinite(v) && std::floor(v) == v; }

// An optional number under `key`: its default when absent, the fault and note when `ok` refuses
// it, else the value taken as at most `bound`.
template <typename T>
Field<T> optional_number(RequestReader& reader, const char* key, T fallback, double bound,
                         bool (*ok)(double), const char* fault, const char* note,
                         T (*make)(double)) {
  const Value* v = reader.optional({key});
  if (v == nullptr) return fallback;
  if (!v->is_number() || !ok(v->get<double>())) {
    reader.note(note);
    return RequestFault::invalid(fault);
  }
  return make(std::min(v->get<double>(), bound));
}

// --- formatting ---

// Milliseconds with three significant digits, no exponent, trailing zeros dropped: "0.412",
// "12.3", "250", "1234".
std::string millis(double seconds) {
  if (seconds < 0) return "-" + millis(-seconds);
  const double ms = seconds * 1000.0;
  if (!(ms > 0.0)) return "0";
  int decimals = 2 - static_cast<int>(std::floor(std::log10(ms)));
  decimals = std::clamp(decimals, 0, 4);
  std::string s = fmt::format("{:.{}f}", ms, decimals);
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

std::string error_text(int err) { return std::generic_category().message(err); }

// --- addresses ---

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
  std::string text;
};

std::string address_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  const void* raw =
      sa->sa_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  return ::inet_ntop(sa->sa_family, raw, buf, sizeof buf) ? std::string(buf) : std::string();
}

// The address to ping: a literal as written, a name by its first address. The reason when the
// name does not resolve.
std::variant<Address, std::string> resolve(const Target& t) {
  Address a;
  if (t.kind == Target::Kind::ipv4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    in->sin_family = AF_INET;
    ::inet_pton(AF_INET, t.host.c_str(), &in->sin_addr);
    a.length = sizeof(sockaddr_in);
  } else if (t.kind == Target::Kind::ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    in6->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, t.host.c_str(), &in6->sin6_addr);
    a.length = sizeof(sockaddr_in6);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;  // one entry per address
    addrinfo* raw = nullptr;
    const int rc = ::getaddrinfo(t.host.c_str(), nullptr, &hints, &raw);
    AddrinfoPtr list(raw);
    if (rc != 0) {
      const std::string why = rc == EAI_SYSTEM ? error_text(errno) : ::gai_strerror(rc);
      return fmt::format("The name {} could not be resolved: {}", t.host, why);
    }
    const addrinfo* first = list.get();
    while (first != nullptr && first->ai_family != AF_INET && first->ai_family != AF_INET6) {
      first = first->ai_next;
    }
    if (first == nullptr || first->ai_addrlen > sizeof a.storage) {
      return fmt::format("The name {} has no IPv4 or IPv6 address", t.host);
    }
    std::memcpy(&a.storage, first->ai_addr, first->ai_addrlen);
    a.length = first->ai_addrlen;
  }
  a.family = a.storage.ss_family;
  a.text = address_text(reinterpret_cast<const sockaddr*>(&a.storage));
  return a;
}

// --- sockets ---

enum class SocketKind : int { unknown = 0, datagram = 1, raw = 2 };

struct EchoSocket {
  UniqueFd fd;
  SocketKind kind = SocketKind::unknown;
};

struct Opened {
  EchoSocket socket;  // fd empty when neither kind opened
  int datagram_error = 0;
  int raw_error = 0;
};

int family_slot(int family) { return family == AF_INET ? 0 : 1; }

// An ICMP socket of `family`: the kind that opened last first, then the other. The kind that
// opens is remembered for the next check; when neither does, nothing is remembered, so that a
// capability or group range granted later is used from the next check on (two failed socket
// calls per check until then).
Opened open_echo_socket(int family, std::atomic<int>& remembered) {
  using enum SocketKind;
  const int protocol = family == AF_INET ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
  Opened out;
  const SocketKind first =
      remembered.load(std::memory_order_relaxed) == static_cast<int>(raw) ? raw : datagram;
  for (SocketKind kind : {first, first == raw ? datagram : raw}) {
    const int type = (kind == raw ? SOCK_RAW : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
    UniqueFd fd(::socket(family, type, protocol));
    if (!fd) {
      raise_if_descriptor_shortage(errno);
      (kind == raw ? out.raw_error : out.datagram_error) = errno;
      continue;
    }
    remembered.store(static_cast<int>(kind), std::memory_order_relaxed);
    out.socket = {std::move(fd), kind};
    return out;
  }
  return out;
}

// The group range as the kernel shows it to this thread's network namespace: "1 0".
std::string ping_group_range() {
  UniqueFd fd(::open("/proc/sys/net/ipv4/ping_group_range", O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  char buf[64];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string s(buf, static_cast<std::size_t>(n));
  std::replace(s.begin(), s.end(), '\t', ' ');
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// Why neither kind of socket opened, in operators' words.
std::string refusal_reason(const Opened& o) {
  if (o.datagram_error == EAFNOSUPPORT && o.raw_error == EAFNOSUPPORT) {
    return fmt::format("the kernel offers no IPv6 ({})", error_text(EAFNOSUPPORT));
  }
  std::string datagram;
  if (o.datagram_error == EACCES) {
    const std::string range = ping_group_range();
    datagram = fmt::format(
        "this process's groups are outside net.ipv4.ping_group_range{}, which ICMP datagram "
        "sockets need",
        range.empty() ? "" : " (" + range + ")");
  } else {
    datagram = fmt::format("ICMP datagram sockets fail ({})", error_text(o.datagram_error));
  }
  const std::string raw_part = o.raw_error == EPERM || o.raw_error == EACCES
                                   ? "it lacks CAP_NET_RAW, which raw sockets need"
                                   : fmt::format("raw sockets fail ({})", error_text(o.raw_error));
  return datagram + ", and " + raw_part;
}

const char* socket_name(int family) { return family == AF_INET ? "ICMP" : "ICMPv6"; }

// Identifiers of raw sockets' requests, different for every check of the process in turn; a
// datagram socket's identifier is the kernel's.
std::uint16_t next_identifier() {
  static std::atomic<std::uint16_t> next{static_cast<std::uint16_t>(std::random_device{}())};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// The first bytes of every payload, different for every check of the process: a reply carries
// them back, so a reply to another check (or another program) with the same identifier and
// sequence is still not taken.
std::uint64_t next_cookie() {
  static const std::uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }();
  static std::atomic<std::uint64_t> counter{0};
  return seed + counter.fetch_add(1, std::memory_order_relaxed) * 0x9e3779b97f4a7c15ULL;
}

std::uint16_t checksum(const std::uint8_t* data, std::size_t len) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < len; i += 2) sum += (data[i] << 8) | data[i + 1];
  if (len % 2 != 0) sum += data[len - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Lets through to a raw socket only the echo replies that carry `identifier` (host order).
// Such a socket reads an IPv4 packet from its IP header on, an ICMPv6 one from its ICMPv6
// header. Returns whether the kernel took the filter.
bool attach_identifier_filter(int fd, bool v4, std::uint16_t identifier) {
  const std::uint32_t reply = v4 ? ECHO_REPLY_V4 : ECHO_REPLY_V6;
  std::vector<sock_filter> code;
  if (v4) {
    code = {
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),  // X = the IP header's length
        BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),   // the ICMP type
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, reply, 0, 3),
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),  // the identifier
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, identifier, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xffffffffU),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
  } else {
    code = {
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, reply, 0, 3),
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 4),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, identifier, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xffffffffU),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
  }
  sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

// One check's exchange on its own socket: the requests as they go out and the replies that are
// its own.
class Exchange {
 public:
  Exchange(EchoSocket sock, const Address& to, int count, std::size_t payload_size)
      : sock_(std::move(sock)),
        to_(to),
        sent_at_(static_cast<std::size_t>(count)),
        deadline_(static_cast<std::size_t>(count)),
        state_(static_cast<std::size_t>(count), State::unsent),
        packet_(ICMP_HEADER + payload_size),
        buffer_(ICMP_HEADER + payload_size + 128) {
    const std::uint64_t cookie = next_cookie();
    for (std::size_t i = 0; i < payload_size; ++i) {
      packet_[ICMP_HEADER + i] =
          i < 8 ? static_cast<std::uint8_t>(cookie >> (8 * i)) : static_cast<std::uint8_t>(i);
    }
    sequence_base_ = static_cast<std::uint16_t>(cookie >> 48);
  }

  // Makes the socket ready: a datagram socket is bound so that its identifier (the kernel's) is
  // known; a raw one gets its own and a filter that passes echo replies only. The error number
  // of a failed bind, else 0.
  int prepare() {
    const bool v4 = to_.family == AF_INET;
    if (sock_.kind == SocketKind::datagram) {
      sockaddr_storage any{};
      any.ss_family = static_cast<sa_family_t>(to_.family);
      const socklen_t len = v4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      if (::bind(sock_.fd.get(), reinterpret_cast<sockaddr*>(&any), len) != 0) return errno;
      socklen_t got = sizeof any;
      if (::getsockname(sock_.fd.get(), reinterpret_cast<sockaddr*>(&any), &got) != 0) {
        return errno;
      }
      // The port is the identifier, in network order as the header carries it.
      identifier_ = v4 ? reinterpret_cast<sockaddr_in*>(&any)->sin_port
                       : reinterpret_cast<sockaddr_in6*>(&any)->sin6_port;
    } else {
      identifier_ = htons(next_identifier());
      // A raw socket is handed a copy of every ICMP packet the host receives. The filters keep
      // its buffer for this check's replies, so that many checks at once do not crowd out each
      // other's. Best effort: the replies are matched in full either way.
      if (v4) {
        icmp_filter filter{};
        filter.data = ~(1U << ICMP_ECHOREPLY);
        ::setsockopt(sock_.fd.get(), SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
      } else {
        icmp6_filter filter{};
        ICMP6_FILTER_SETBLOCKALL(&filter);
        ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
        ::setsockopt(sock_.fd.get(), IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
      }
      attach_identifier_filter(sock_.fd.get(), v4, ntohs(identifier_));
    }
    packet_[0] = v4 ? ECHO_REQUEST_V4 : ECHO_REQUEST_V6;
    packet_[1] = 0;
    std::memcpy(&packet_[4], &identifier_, 2);
    return 0;
  }

  int fd() const { return sock_.fd.get(); }

  // Sends request `i` now; it is answered only until `limit` from now. The error number when the
  // kernel refused it (the request is then lost), else 0.
  int send(std::size_t i, SteadyTime now, Seconds limit) {
    const std::uint16_t seq = htons(static_cast<std::uint16_t>(sequence_base_ + i));
    std::memcpy(&packet_[6], &seq, 2);
    packet_[2] = packet_[3] = 0;
    if (to_.family == AF_INET) {
      // The kernel sums ICMPv6 itself, and a datagram socket's ICMP as well.
      const std::uint16_t sum = htons(checksum(packet_.data(), packet_.size()));
      std::memcpy(&packet_[2], &sum, 2);
    }
    sent_at_[i] = now;
    deadline_[i] = steady_after(now, limit);
    for (;;) {
      const ssize_t n = ::sendto(sock_.fd.get(), packet_.data(), packet_.size(), 0,
                                 reinterpret_cast<const sockaddr*>(&to_.storage), to_.length);
      if (n >= 0) {
        state_[i] = State::waiting;
        return 0;
      }
      if (errno == EINTR) continue;
      return errno;  // the request stays unsent, so nothing can answer it
    }
  }

  // Reads what has come, taking the replies to this check's requests that came in time.
  void read_replies(const Clock& clock) {
    for (int reads = 0; reads < READS_PER_WAKE; ++reads) {
      const ssize_t n = ::recv(sock_.fd.get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      const SteadyTime now = clock.steady();
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        // An ICMP error reported on the socket (unreachable, say): read once, gone; the request
        // it concerns stays unanswered.
        continue;
      }
      take(static_cast<std::size_t>(n), now);
    }
  }

  // The latest deadline of a request sent and still unanswered, when one has not passed.
  std::optional<SteadyTime> waiting_until(std::size_t sent, SteadyTime now) const {
    std::optional<SteadyTime> last;
    for (std::size_t i = 0; i < sent; ++i) {
      if (state_[i] != State::waiting || deadline_[i] <= now) continue;
      if (!last || deadline_[i] > *last) last = deadline_[i];
    }
    return last;
  }

  const std::vector<double>& round_trips() const { return round_trips_; }

 private:
  void take(std::size_t n, SteadyTime now) {
    std::size_t off = 0;
    const bool v4 = to_.family == AF_INET;
    if (v4 && sock_.kind == SocketKind::raw) {
      // A raw IPv4 socket reads the IP header too.
      if (n < 20 || (buffer_[0] >> 4) != 4) return;
      off = static_cast<std::size_t>(buffer_[0] & 0x0f) * 4;
      if (off < 20) return;
    }
    if (n < off + ICMP_HEADER || n - off != packet_.size()) return;
    const std::uint8_t* icmp = buffer_.data() + off;
    if (icmp[0] != (v4 ? ECHO_REPLY_V4 : ECHO_REPLY_V6) || icmp[1] != 0) return;
    if (std::memcmp(icmp + 4, &identifier_, 2) != 0) return;
    std::uint16_t seq = 0;
    std::memcpy(&seq, icmp + 6, 2);
    const std::size_t i = static_cast<std::uint16_t>(ntohs(seq) - sequence_base_);
    if (i >= state_.size() || state_[i] != State::waiting || now > deadline_[i]) return;
    if (std::memcmp(icmp + ICMP_HEADER, packet_.data() + ICMP_HEADER,
                    packet_.size() - ICMP_HEADER) != 0) {
      return;
    }
    state_[i] = State::answered;
    round_trips_.push_back(std::chrono::duration<double>(now - sent_at_[i]).count());
  }

  EchoSocket sock_;
  Address to_;
  std::vector<SteadyTime> sent_at_;
  std::vector<SteadyTime> deadline_;
  enum class State : std::uint8_t { unsent, waiting, answered };
  std::vector<State> state_;
  std::vector<std::uint8_t> packet_;
  std::vector<std::uint8_t> buffer_;
  std::uint16_t identifier_ = 0;  // network order
  std::uint16_t sequence_base_ = 0;
  std::vector<double> round_trips_;
};

// --- the verdict ---

// 0 at most `warning`, 1 above it, 2 above `critical`.
int rate_value(double value, const Thresholds& t) {
  if (value > t.critical) return 2;
  if (value > t.warning) return 1;
  return 0;
}

Verdict icmp_verdict(const icmp::Request& req, const icmp::IcmpProbe& probe) {
  if (probe.failure) return {2, *probe.failure};
  const int lost = probe.sent - probe.received;
  std::string lost_text = fmt::format("{} of {} echo requests lost", lost, probe.sent);
  if (probe.send_error) lost_text += fmt::format(" (sending failed: {})", *probe.send_error);
  if (probe.received == 0) return {2, lost_text};

  int loss_rc = 0;
  if (req.loss) loss_rc = rate_value(*probe.loss_percent(), req.loss->get());
  int rtt_rc = 0;
  std::string rtt_text;
  if (req.round_trip) {
    const Thresholds& t = req.round_trip->get();
    rtt_rc = rate_value(*probe.rtt_avg, t);
    if (rtt_rc > 0) {
      rtt_text = fmt::format("Mean round trip time ({} ms) exceeded the {} threshold ({} ms)",
                             millis(*probe.rtt_avg), rtt_rc == 2 ? "critical" : "warning",
                             millis(rtt_rc == 2 ? t.critical : t.warning));
    }
  }
  // The worse stands; of two equally bad, the loss, which says more of the path.
  if (loss_rc > 0 && loss_rc >= rtt_rc) return {loss_rc, lost_text};
  if (rtt_rc > 0) return {rtt_rc, rtt_text};
  return {0, fmt::format("{} of {} echo requests answered, mean {} ms", probe.received, probe.sent,
                         millis(*probe.rtt_avg))};
}

bool nonempty_text(const Value& v) {
  return v.is_string() && !v.get_ref<const std::string&>().empty();
}

}  // namespace

namespace icmp {

void Request::check() const {
  (void)target.get();
  (void)count.get();
  (void)spacing.get();
  (void)packet_size.get();
  (void)response.get();
  if (thresholds_fault) thresholds_fault->raise();
  if (loss) (void)loss->get();
  if (round_trip) (void)round_trip->get();
}

Request parse_request(RequestReader& reader) {
  Request q;
  q.record = &reader.request();
  const Value& endpoint = q.record->at("endpoint");
  if (!endpoint.is_string()) {
    q.target = RequestFault::invalid(INVALID_STRUCTURE);
  } else {
    const std::string& url = endpoint.get_ref<const std::string&>();
    ParsedEndpoint parsed = parse_endpoint(url);
    if (parsed.target) {
      q.target = std::move(*parsed.target);
    } else {
      reader.note(fmt::format("endpoint {} {}", quoted_url(url), parsed.problem));
      q.target = RequestFault::invalid(ENDPOINT_INVALID);
    }
  }

  q.count = optional_number<int>(
      reader, "count", IcmpCheck::COUNT_DEFAULT, IcmpCheck::COUNT_BOUND,
      [](double v) { return whole(v) && v >= 1; }, COUNT_INVALID,
      "count must be a whole number of at least 1", [](double v) { return static_cast<int>(v); });
  q.spacing = optional_number<Seconds>(
      reader, "spacing", Seconds(IcmpCheck::SPACING_DEFAULT), IcmpCheck::SPACING_BOUND,
      [](double v) { return v >= 0; }, SPACING_INVALID,
      "spacing must be a non-negative number of seconds", [](double v) { return Seconds(v); });
  q.packet_size = optional_number<std::size_t>(
      reader, "packet_size", IcmpCheck::PACKET_SIZE_DEFAULT, IcmpCheck::PACKET_SIZE_BOUND,
      [](double v) { return whole(v) && v >= 0; }, PACKET_SIZE_INVALID,
      "packet_size must be a whole number of bytes, at least 0",
      [](double v) { return static_cast<std::size_t>(v); });

  const auto response = reader.need({"timeouts", "response"});
  if (!response.ok()) {
    q.response = *response.fault();
  } else if (const Value& v = *response.get(); !v.is_number() || !(v.get<double>() > 0)) {
    reader.note("timeouts/response must be a number of seconds above 0");
    q.response = RequestFault::invalid(RESPONSE_INVALID);
  } else {
    q.response = Seconds(std::min(v.get<double>(), TIME_LIMIT_BOUND));
  }

  // Each pair is rated only when given.
  if (const Value* thresholds = reader.optional({"alert_thresholds"})) {
    if (!thresholds->is_object()) {
      reader.note("alert_thresholds must be an object");
      q.thresholds_fault = RequestFault::invalid(THRESHOLDS_NOT_OBJECT);
    } else {
      if (reader.optional({"alert_thresholds", "loss_percent"}) != nullptr) {
        q.loss = read_thresholds(reader, "loss_percent", LOSS);
      }
      if (reader.optional({"alert_thresholds", "round_trip_time"}) != nullptr) {
        q.round_trip = read_thresholds(reader, "round_trip_time", ROUND_TRIP);
      }
    }
  }
  // Not the check's own: the dispatchers read it from the check request of every result.
  reader.text({"alert_hostname"});
  return q;
}

std::optional<double> IcmpProbe::loss_percent() const {
  if (sent == 0) return std::nullopt;
  return 100.0 * (sent - received) / sent;
}

Value IcmpProbe::to_value(const std::string& endpoint) const {
  auto or_null = [](const auto& v) { return v ? Value(*v) : Value(); };
  Value res = object_with_room(11);
  res["endpoint"] = endpoint;
  res["address"] = or_null(address);
  res["sent"] = sent;
  res["received"] = received;
  res["loss_percent"] = or_null(loss_percent());
  res["rtt_min"] = or_null(rtt_min);
  res["rtt_avg"] = or_null(rtt_avg);
  res["rtt_max"] = or_null(rtt_max);
  res["start"] = start;
  res["end"] = end;
  res["elapsed_time"] = elapsed;
  return res;
}

void IcmpProbe::measured_fields(std::vector<MeasuredField>& out) const {
  if (const auto loss = loss_percent()) out.push_back({"loss_percent", *loss});
  if (rtt_avg) {
    out.push_back({"rtt_min", *rtt_min});
    out.push_back({"rtt_avg", *rtt_avg});
    out.push_back({"rtt_max", *rtt_max});
  }
}

}  // namespace icmp

IcmpCheck::IcmpCheck(IcmpCheckOptions opts)
    : clock_(opts.clock ? std::move(opts.clock) : system_clock()) {}

std::span<const char* const> IcmpCheck::known_keys() const {
  static constexpr const char* KEYS[] = {"endpoint",    "count",    "spacing",
                                         "packet_size", "timeouts", "alert_thresholds"};
  return KEYS;
}

std::span<const char* const> IcmpCheck::probe_url_keys() const {
  static constexpr const char* KEYS[] = {"endpoint"};
  return KEYS;
}

std::span<const RequestLimit> IcmpCheck::limits() const {
  static constexpr RequestLimit LIMITS[] = {
      {"count", nullptr, COUNT_BOUND},
      {"spacing", nullptr, SPACING_BOUND},
      {"packet_size", nullptr, PACKET_SIZE_BOUND},
      {"timeouts", "response", TIME_LIMIT_BOUND},
  };
  return LIMITS;
}

std::vector<std::string> IcmpCheck::startup_warnings() const {
  std::array<std::string, 2> reasons;
  for (int family : {AF_INET, AF_INET6}) {
    const Opened o = open_echo_socket(family, socket_kind_[family_slot(family)]);
    if (!o.socket.fd) reasons[family_slot(family)] = refusal_reason(o);
  }
  constexpr const char* UNTIL = "until one can, each such check gives status 2 with this reason";
  if (!reasons[0].empty() && reasons[0] == reasons[1]) {
    return {fmt::format("no ICMP socket can be opened: {}; {}", reasons[0], UNTIL)};
  }
  std::vector<std::string> out;
  if (!reasons[0].empty()) {
    out.push_back(
        fmt::format("no ICMP socket for IPv4 addresses can be opened: {}; {}", reasons[0], UNTIL));
  }
  if (!reasons[1].empty()) {
    out.push_back(fmt::format("no ICMPv6 socket for IPv6 addresses can be opened: {}; {}",
                              reasons[1], UNTIL));
  }
  return out;
}

std::variant<icmp::IcmpProbe, CutShort> IcmpCheck::_echo(const icmp::Request& req,
                                                         const StopToken& stop) const {
  req.check();
  const int count = req.count.get();
  const Seconds spacing = req.spacing.get();
  const Seconds limit = req.response.get();
  const Clock& clock = *clock_;

  icmp::IcmpProbe probe;
  probe.start = epoch_seconds(clock.wall());
  auto finish = [&]() -> icmp::IcmpProbe {
    probe.end = epoch_seconds(clock.wall());
    probe.elapsed = probe.end - probe.start;
    return std::move(probe);
  };

  auto resolved = resolve(req.target.get());
  if (auto* why = std::get_if<std::string>(&resolved)) {
    probe.failure = std::move(*why);
    return finish();
  }
  const Address& to = std::get<Address>(resolved);
  probe.address = to.text;

  Opened opened = open_echo_socket(to.family, socket_kind_[family_slot(to.family)]);
  if (!opened.socket.fd) {
    probe.failure = fmt::format("No {} socket can be opened: {}", socket_name(to.family),
                                refusal_reason(opened));
    return finish();
  }
  Exchange exchange(std::move(opened.socket), to, count, req.packet_size.get());
  if (const int err = exchange.prepare(); err != 0) {
    probe.failure = fmt::format("The {} socket could not be prepared: {}", socket_name(to.family),
                                error_text(err));
    return finish();
  }

  const SteadyTime first = clock.steady();
  auto due = [&](int i) { return steady_after(first, spacing * i); };
  int next = 0;
  for (;;) {
    SteadyTime now = clock.steady();
    if (next < count && now >= due(next)) {
      if (stop.stop_requested()) return CutShort{};
      if (const int err = exchange.send(static_cast<std::size_t>(next), now, limit);
          err != 0 && !probe.send_error) {
        probe.send_error = error_text(err);
      }
      ++next;
      exchange.read_replies(clock);
      continue;
    }
    const auto waiting = exchange.waiting_until(static_cast<std::size_t>(next), now);
    if (next == count && !waiting) break;
    if (stop.stop_requested()) return CutShort{};
    SteadyTime wake = next < count ? due(next) : *waiting;
    wake = std::min(wake, now + std::chrono::duration_cast<SteadyTime::duration>(STOP_POLL));
    const int seen = wait_ready(exchange.fd(), POLLIN, wake, clock);
    if (seen < 0) {
      throw std::system_error(errno, std::generic_category(), "waiting for echo replies");
    }
    if (seen > 0) exchange.read_replies(clock);
  }

  probe.sent = count;
  const std::vector<double>& rtts = exchange.round_trips();
  probe.received = static_cast<int>(rtts.size());
  if (!rtts.empty()) {
    double sum = 0;
    for (double r : rtts) sum += r;
    probe.rtt_min = *std::min_element(rtts.begin(), rtts.end());
    probe.rtt_max = *std::max_element(rtts.begin(), rtts.end());
    probe.rtt_avg = sum / static_cast<double>(rtts.size());
  }
  return finish();
}

RecordProblems IcmpCheck::problems(const Value& request, const Value& profile) const {
  RecordProblems out;
  if (const Refusal r = refusal(request, profile, TYPE, nonempty_text); r != Refusal::none) {
    out.refused = refusal_text(r, TYPE, INVALID_STRUCTURE);
    return out;
  }
  const Value record = overlay(profile, request);
  RequestReader reader(record);
  (void)icmp::parse_request(reader);
  out.found = reader.take();
  return out;
}

CheckOutcome IcmpCheck::perform_single_check(const Value& request, const Value& profile,
                                             const StopToken& stop) const {
  if (refusal(request, profile, TYPE, nonempty_text) != Refusal::none) {
    throw InvalidArgument(INVALID_STRUCTURE);
  }
  Value record = overlay(profile, request);
  RequestReader reader(record);
  const icmp::Request req = icmp::parse_request(reader);
  auto probed = _echo(req, stop);
  if (std::holds_alternative<CutShort>(probed)) return CutShort{};
  auto probe = std::make_unique<icmp::IcmpProbe>(std::move(std::get<icmp::IcmpProbe>(probed)));
  Verdict verdict = icmp_verdict(req, *probe);
  return make_check_result(verdict.rc, std::move(verdict.text), std::move(record),
                           std::move(probe));
}

}  // namespace zelkor
