#include "checks/check_dns.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ldns/ldns.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>
#include <variant>

#include "checks/descriptors.h"
#include "checks/pattern_cache.h"
#include "checks/records.h"
#include "common/errors.h"
#include "common/handles.h"
#include "common/net.h"

namespace zelkor {

namespace {

constexpr const char* INVALID_STRUCTURE = "A valid DNS check structure is required.";
constexpr const char* URL_NOT_OF_THE_FORM =
    "The endpoint URL is not of the form dns://SERVER[:PORT]/NAME";
constexpr const char* RECORD_TYPE_INVALID = "The record type is not one the DNS check asks for";
constexpr const char* TRANSPORT_INVALID = "The transport must be \"udp\" or \"tcp\"";
constexpr const char* RCODE_INVALID = "The expected rcode is not the name of a response code";
constexpr const char* MIN_ANSWERS_INVALID =
    "The least number of answers must be a whole number of at least 0";
constexpr const char* RESPONSE_LIMIT_INVALID = "The response time limit must be a positive number";
constexpr const char* THRESHOLD_INVALID = "The response_time thresholds must be numbers";
constexpr const char* PATTERNS_INVALID =
    "The answer checks must be an object of arrays of text patterns";

constexpr const char* TEXT_NORMAL = "The name server answered normally";
constexpr const char* TEXT_SEARCH_FAILED = "The answer pattern search failed: ";

// How long a wait goes on before it looks at the stop token again.
constexpr auto STOP_SLICE = std::chrono::milliseconds(200);

// The largest DNS message, over either transport.
constexpr std::size_t MAX_MESSAGE = 65535;

using LdnsPktPtr = std::unique_ptr<ldns_pkt, FreeWith<ldns_pkt_free>>;
using LdnsRdfPtr = std::unique_ptr<ldns_rdf, FreeWith<ldns_rdf_deep_free>>;
using LdnsResolverPtr = std::unique_ptr<ldns_resolver, FreeWith<ldns_resolver_deep_free>>;
// What the library hands out with malloc: texts, wire forms, socket addresses.
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeWith<std::free>>;

using dns::Rcode;
using dns::RecordType;
using dns::Target;
using dns::Transport;

// The record types asked for, with the article their spoken name takes ("An MX answer").
struct TypeName {
  const char* name;
  const char* article;
};
// The names here are the spelling that results and messages show, whatever case the profile used,
// and parse_request hands them to the library to get the type's number. A type added here needs
// its place in TYPES_LISTED too, which the note on a bad record_type quotes.
constexpr TypeName TYPES[] = {{"A", "An"},  {"AAAA", "An"}, {"CNAME", "A"}, {"MX", "An"},
                              {"NS", "An"}, {"TXT", "A"},   {"SOA", "An"},  {"SRV", "An"},
                              {"PTR", "A"}, {"CAA", "A"}};
constexpr const char* TYPES_LISTED = "A, AAAA, CNAME, MX, NS, TXT, SOA, SRV, PTR, CAA";

// The sizes are compared first because std::equal takes b's length on trust. The casts keep a byte
// above 127 from reaching tolower as a negative number, which is undefined.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The pointer leads into the constant table, so it stays valid for the life of the program; null
// means the type is not one the check asks for.
const TypeName* type_named(std::string_view name) {
  for (const TypeName& t : TYPES) {
    if (iequals(t.name, name)) return &t;
  }
  return nullptr;
}

const char* article_of(std::string_view type) {
  const TypeName* t = type_named(type);
  return t != nullptr ? t->article : "A";
}

// A code the library has no name for still gets a text, "RCODE" and its number, so an unusual
// answer can be shown and compared by number in the verdict.
std::string rcode_name(int code) {
  if (const ldns_lookup_table* t = ldns_lookup_by_id(ldns_rcodes, code)) return t->name;
  return fmt::format("RCODE{}", code);
}

// Gives back the library's own spelling with the number, so the result and the verdict use one
// form of the name however the profile wrote it.
std::optional<Rcode> rcode_named(const std::string& name) {
  // The library spells code 4 NOTIMPL; operators mostly write NOTIMP.
  if (iequals(name, "NOTIMP")) return Rcode{rcode_name(LDNS_RCODE_NOTIMPL), LDNS_RCODE_NOTIMPL};
  // The lookup below takes a C string and would stop at a NUL, so "NOERROR" followed by a NUL and
  // more text would pass as NOERROR.
  if (name.find('\0') != std::string::npos) return std::nullopt;
  if (const ldns_lookup_table* t = ldns_lookup_by_name(ldns_rcodes, name.c_str())) {
    return Rcode{t->name, t->id};
  }
  return std::nullopt;
}

// Labels of letters, digits, '-' and '_' (and '*' in a name asked for) of 1 to 63 characters,
// at most 253 in all without the final dot; "." alone is the root, for a name asked for.
bool dotted_name(std::string_view text, bool asked) {
  // The root has to be let through before the final dot is taken off, since what would be left is
  // empty and refused below.
  if (asked && text == ".") return true;
  // One final dot is dropped and not counted in the 253. With "a.." one dot remains, the last
  // label is then empty, and the name is refused at the end.
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return false;
  std::size_t label = 0;
  for (char c : text) {
    if (c == '.') {
      // A dot with no characters since the last one, or at the very start, means an empty label.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok =
        std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || (asked && c == '*');
    // The count goes up before it is compared, so the 63rd character of a label passes and the
    // 64th fails.
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

bool ipv4_literal(const std::string& text) {
  in_addr a{};
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool ipv6_literal(const std::string& text) {
  in6_addr a{};
  return ::inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

// Reads the text from left to right and stops at the first fault, leaving the fields found so far
// filled in. After the scheme, "ns:5353/www" gives server "ns", port 5353 and name "www". When no
// port is written, the port keeps the value Target starts with.
Target parse_target(std::string_view text) {
  Target t;
  constexpr std::string_view SCHEME = "dns://";
  if (text.size() < SCHEME.size() || !iequals(text.substr(0, SCHEME.size()), SCHEME)) {
    t.fault = Target::Fault::not_dns;
    return t;
  }
  // The first slash ends the server part. A further slash stays in the name, where dotted_name
  // refuses it.
  const std::string_view rest = text.substr(SCHEME.size());
  const std::size_t slash = rest.find('/');
  // Without a slash, find gives npos and the whole rest counts as the server part. The server is
  // then still checked, and the missing name is reported only after it.
  const std::string_view authority = rest.substr(0, slash);
  if (authority.find('@') != std::string_view::npos) {
    t.fault = Target::Fault::userinfo;
    return t;
  }
  // Nothing between the scheme and the slash asks for the system's own name servers; _dns_query
  // then reads them from the resolver configuration.
  if (authority.empty()) {
    t.system = true;
  } else {
    std::string_view port;
    bool has_port = false;
    if (authority.front() == '[') {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) {
        t.fault = Target::Fault::bad_server;
        return t;
      }
      // The server is kept without its brackets, the form inet_pton and getaddrinfo take. The
      // opening bracket is at 0 and the closing one at close, so close - 1 characters lie between
      // them.
      t.server = std::string(authority.substr(1, close - 1));
      const std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        // After the closing bracket there may be a port or nothing; other text is a fault of the
        // server part.
        if (after.front() != ':') {
          t.fault = Target::Fault::bad_server;
          return t;
        }
        port = after.substr(1);
        has_port = true;
      }
      if (!ipv6_literal(t.server)) {
        t.fault = Target::Fault::bad_server;
        return t;
      }
      t.literal = true;
    } else {
      const std::size_t colon = authority.find(':');
      t.server = std::string(authority.substr(0, colon));
      if (colon != std::string_view::npos) {
        port = authority.substr(colon + 1);
        has_port = true;
      }
      // The server part is not empty here, so an empty server means that it began with the colon,
      // as in ":53".
      if (t.server.empty()) {
        t.fault = Target::Fault::no_server;
        return t;
      }
      // A second colon is an IPv6 address written without its brackets.
      const bool digits_and_dots = t.server.find_first_not_of("0123456789.") == std::string::npos;
      if (port.find(':') != std::string_view::npos) {
        t.fault = Target::Fault::bad_server;
        return t;
      }
      if (ipv4_literal(t.server)) {
        t.literal = true;
      } else if (digits_and_dots || !dotted_name(t.server, false)) {
        t.fault = Target::Fault::bad_server;
        return t;
      }
    }
    // has_port tells "server:" with nothing behind the colon, which is a bad port, from a server
    // with no colon at all, which keeps the default.
    if (has_port) {
      unsigned value = 0;
      // Five digits at most bound the sum below at 99999, so it cannot overflow before the range
      // test. Leading zeros count as digits: "00053" is port 53.
      const bool digits = !port.empty() && port.size() <= 5 &&
                          port.find_first_not_of("0123456789") == std::string_view::npos;
      if (digits) {
        for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
      }
      if (!digits || value == 0 || value > 65535) {
        t.fault = Target::Fault::bad_port;
        return t;
      }
      t.port = static_cast<std::uint16_t>(value);
    }
  }
  // Checked after the server and port, so an endpoint with faults in both parts is reported for
  // its server first. The second condition is a slash with nothing after it.
  if (slash == std::string_view::npos || slash + 1 == rest.size()) {
    t.fault = Target::Fault::no_name;
    return t;
  }
  // The name is kept as written, a final dot included.
  t.name = std::string(rest.substr(slash + 1));
  // The library also bounds the name's length on the wire.
  if (!dotted_name(t.name, true) || !LdnsRdfPtr(ldns_dname_new_frm_str(t.name.c_str()))) {
    t.fault = Target::Fault::bad_name;
  }
  return t;
}

// The raised fault has one general text for a bad URL; these texts go to the reader's notes and
// say which part is wrong. The caller has already quoted the URL. An endpoint without a fault
// gives an empty text.
std::string target_note(Target::Fault fault, const std::string& shown) {
  switch (fault) {
    case Target::Fault::none:
      break;
    case Target::Fault::not_dns:
      return fmt::format("endpoint {} is not a dns:// URL (write it as dns://SERVER[:PORT]/NAME)",
                         shown);
    case Target::Fault::userinfo:
      return fmt::format(
          "endpoint {} has a user name before the server, which a DNS question "
          "cannot carry",
          shown);
    case Target::Fault::no_server:
      return fmt::format("endpoint {} names a port but no server", shown);
    case Target::Fault::bad_server:
      return fmt::format(
          "endpoint {} names a server that is neither an IPv4 address, an IPv6 address in "
          "brackets nor a host name",
          shown);
    case Target::Fault::bad_port:
      return fmt::format("endpoint {} has a port that is not a number from 1 to 65535", shown);
    case Target::Fault::no_name:
      return fmt::format(
          "endpoint {} names no name to ask for (write it as dns://SERVER[:PORT]/NAME)", shown);
    case Target::Fault::bad_name:
      return fmt::format("endpoint {} asks for a name that is not a DNS name", shown);
  }
  return {};
}

// A search that could not finish over what the server sent (its budget, or PCRE2's own limits):
// a result of the probe, unlike a pattern that does not compile, which is the profile's fault.
struct AnswerSearchFailed : RegexError {
  using RegexError::RegexError;
};

// The failed handler throws in both cases and does not return, which check_side relies on to stop
// at the first bad pattern. The type of the exception decides what follows: AnswerSearchFailed is
// caught in _dns_query and becomes the probe's failure, while InvalidPatternError is not caught
// there and leaves the check.
const PatternRules PATTERNS = {
    .not_array = [](std::string_view) { return std::string(PATTERNS_INVALID); },
    .not_text = PATTERNS_INVALID,
    .failed = [](const RegexError& e, bool searched, std::string_view side,
                 std::size_t index) -> void {
      std::string what = fmt::format("{} answer pattern {}: {}", side, index, e.what());
      if (searched) throw AnswerSearchFailed(what);
      throw InvalidPatternError(what);
    },
};

const ThresholdRules RESPONSE_TIME = {
    .warning_error = THRESHOLD_INVALID,
    .critical_error = THRESHOLD_INVALID,
    .unit = "seconds",
};

// An optional key that must be an object when given.
const Value* optional_object(RequestReader& reader, const char* key) {
  const Value* v = reader.optional({key});
  // A value of the wrong kind is noted and still returned. Callers therefore have to test
  // is_object again before they look inside, and check_before_asking can refuse a bad
  // answer_checks because it sees the value itself.
  if (v != nullptr && !v->is_object()) reader.note(fmt::format("{} must be an object", key));
  return v;
}

void check_side(const PatternSide& side, std::string_view name) {
  // A side that was left out is fine; one that was given must be an array of texts that compile.
  // These tests run before any packet goes out, so a faulty profile costs the name server nothing.
  if (!side.present()) return;
  if (!side.is_array()) throw InvalidArgument(PATTERNS_INVALID);
  for (std::size_t i = 0; i < side.entries.size(); ++i) {
    const PatternEntry& p = side.entries[i];
    if (p.text == nullptr) throw InvalidArgument(PATTERNS_INVALID);
    // The compile error was kept when the lists were read; with searched false the handler turns
    // it into InvalidPatternError, naming the side and the index.
    if (!p.compiled) PATTERNS.failed(InvalidPatternError(p.compile_error), false, name, i);
  }
}

// "0.3 seconds", "1 second", "1.667 seconds".
std::string seconds_text(double secs) {
  // Three decimals, then the trailing zeros go, then a bare point. "0.300" becomes "0.3"; "10.000"
  // becomes "10." and then "10", because the point stops the erasing before it reaches the zero of
  // the ten. The singular is chosen on the finished text, so 1.0004 also reads "1 second".
  std::string s = fmt::format("{:.3f}", secs);
  s.erase(s.find_last_not_of('0') + 1);
  if (s.back() == '.') s.pop_back();
  return s + (s == "1" ? " second" : " seconds");
}

// --- asking ---

// The system's text of an error number; safe from any thread, unlike strerror.
std::string error_text(int err) { return std::system_category().message(err); }

// One name server to ask: its address and how texts name it.
struct Peer {
  // Wide enough for either address family; len is the part in use and is what connect has to be
  // given.
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string address;  // the address as text
  std::string shown;    // "127.0.0.1 port 53", "ns.example.com (192.0.2.1) port 53"
};

std::string address_text(const sockaddr_storage& addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  const void* where =
      addr.ss_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr);
  // A family inet_ntop does not know fails here and shows as "?", so an odd address spoils the
  // text but not the check.
  if (::inet_ntop(addr.ss_family, where, buf, sizeof buf) == nullptr) return "?";
  return buf;
}

// The server of the endpoint URL, resolved once: its first address in the system's order.
std::variant<Peer, std::string> resolve_server(const Target& t) {
  // Either family will do. The datagram type keeps the list from repeating each address once per
  // socket type; the address and port found serve TCP just as well. For a literal, AI_NUMERICHOST
  // keeps the system from looking anything up.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV | (t.literal ? AI_NUMERICHOST : 0);
  addrinfo* raw = nullptr;
  const std::string port = std::to_string(t.port);
  const int err = ::getaddrinfo(t.server.c_str(), port.c_str(), &hints, &raw);
  // Owned at once, so the list is freed on each way out, also when the next line throws.
  AddrinfoPtr list(raw);
  // errno says something about the failure only with EAI_SYSTEM; the other codes have their own
  // texts through gai_strerror. A lack of descriptors is the daemon's own trouble and must not be
  // put down to the name server.
  if (err == EAI_SYSTEM) raise_if_descriptor_shortage(errno);
  // The length is tested because the copy below writes that many bytes into a sockaddr_storage.
  if (err != 0 || raw == nullptr || raw->ai_addrlen > sizeof(sockaddr_storage)) {
    const std::string why = err == EAI_SYSTEM ? error_text(errno)
                            : err != 0        ? ::gai_strerror(err)
                                              : "no address";
    return fmt::format("The name server's name {} could not be resolved: {}", t.server, why);
  }
  Peer p;
  std::memcpy(&p.addr, raw->ai_addr, raw->ai_addrlen);
  p.len = raw->ai_addrlen;
  p.address = address_text(p.addr);
  // A server given by name is shown with both the name and the address, so a failure text tells
  // which address was tried.
  p.shown = t.literal ? fmt::format("{} port {}", p.address, t.port)
                      : fmt::format("{} ({}) port {}", t.server, p.address, t.port);
  return p;
}

// The name servers of the system's resolver configuration, in its order, on port 53.
std::variant<std::vector<Peer>, std::string> system_servers(const std::string& path) {
  ldns_resolver* raw = nullptr;
  const ldns_status s = ldns_resolver_new_frm_file(&raw, path.c_str());
  // The pointer is taken over only when the library reports success; otherwise the result is null
  // and the status explains why.
  LdnsResolverPtr res(s == LDNS_STATUS_OK ? raw : nullptr);
  if (!res) {
    return fmt::format("The system's resolver configuration {} could not be read: {}", path,
                       ldns_get_errorstr_by_id(s));
  }
  std::vector<Peer> peers;
  // The list belongs to the resolver and goes when this function returns, so each address is
  // copied into its Peer.
  ldns_rdf** list = ldns_resolver_nameservers(res.get());
  for (std::size_t i = 0; i < ldns_resolver_nameserver_count(res.get()); ++i) {
    std::size_t size = 0;
    MallocPtr<sockaddr_storage> addr(ldns_rdf2native_sockaddr_storage(list[i], 53, &size));
    // An entry that cannot be turned into a socket address is passed over. If none is left, the
    // configuration is reported as naming no server.
    if (!addr || size > sizeof(sockaddr_storage)) continue;
    Peer p;
    std::memcpy(&p.addr, addr.get(), size);
    p.len = static_cast<socklen_t>(size);
    p.address = address_text(p.addr);
    p.shown = fmt::format("{} port 53", p.address);
    peers.push_back(std::move(p));
  }
  if (peers.empty()) {
    return fmt::format("The system's resolver configuration {} names no name server", path);
  }
  return peers;
}

// What one exchange with one server over one transport brought.
struct Exchange {
  // An answer packet comes with answered alone. The value stopped ends the whole check without a
  // result; the other kinds each become a sentence in the probe's failure.
  enum class Kind { answered, timed_out, unreachable, unreadable, closed, reset, stopped };
  Kind kind = Kind::timed_out;
  LdnsPktPtr answer;
  std::string detail;  // unreachable, unreadable: why

  static Exchange failed(Kind kind, std::string detail) { return {kind, nullptr, detail}; }
  static Exchange error(int err) { return failed(Kind::unreachable, error_text(err)); }
};

enum class Waited { ready, timed_out, stopped, failed };

// Waits for `events` on fd until the deadline, asking the stop token between slices.
Waited wait_for(int fd, short events, SteadyTime deadline, const StopToken& stop,
                const Clock& clock) {
  // With 450 ms to go, the waits are 200, 200 and 50 ms. The token is asked before each slice, so
  // a stop is seen about 200 ms late at most, and wins even when the socket is ready. A slice that
  // runs out before the deadline just starts the next.
  for (;;) {
    if (stop.stop_requested()) return Waited::stopped;
    const SteadyTime now = clock.steady();
    const SteadyTime slice = std::min(deadline, now + STOP_SLICE);
    const int seen = wait_ready(fd, events, slice, clock);
    if (seen < 0) return Waited::failed;
    if (seen > 0) return Waited::ready;
    if (slice >= deadline) return Waited::timed_out;
  }
}

// Turns a wait that did not end in ready into the exchange's outcome. It reads errno for a failed
// wait, so it has to be called before anything else can change errno.
Exchange waited(Waited w) {
  switch (w) {
    case Waited::stopped:
      return Exchange::failed(Exchange::Kind::stopped, {});
    case Waited::failed:
      return Exchange::error(errno);
    case Waited::timed_out:
    case Waited::ready:
      break;
  }
  return Exchange::failed(Exchange::Kind::timed_out, {});
}

// An answer to the question asked: its id, the response flag and the question, if it repeats
// it (some servers leave it out of an error).
bool answers_query(const ldns_pkt* query, const ldns_pkt* answer) {
  // A message with another id, or one that is itself a question, is not the reply to this query,
  // whatever else it holds.
  if (ldns_pkt_id(answer) != ldns_pkt_id(query) || !ldns_pkt_qr(answer)) return false;
  const ldns_rr_list* asked = ldns_pkt_question(query);
  const ldns_rr_list* got = ldns_pkt_question(answer);
  // An answer without a question section is accepted on its id and flag alone. One that has the
  // section must repeat exactly one question, with the same type and name; the library compares
  // names without regard to case.
  if (got == nullptr || ldns_rr_list_rr_count(got) == 0) return true;
  if (ldns_rr_list_rr_count(got) != 1) return false;
  const ldns_rr* q = ldns_rr_list_rr(asked, 0);
  const ldns_rr* a = ldns_rr_list_rr(got, 0);
  return ldns_rr_get_type(q) == ldns_rr_get_type(a) &&
         ldns_dname_compare(ldns_rr_owner(q), ldns_rr_owner(a)) == 0;
}

// Parses one message and checks that it belongs to the query. A message that parses but answers
// something else sets stray when the caller gives a pointer: UDP uses that to wait for the next
// datagram, and TCP passes null, so there it ends the exchange. Bytes that do not parse end the
// exchange over either transport.
Exchange read_answer(const std::uint8_t* wire, std::size_t size, const ldns_pkt* query,
                     bool* stray) {
  ldns_pkt* raw = nullptr;
  const ldns_status s = ldns_wire2pkt(&raw, wire, size);
  LdnsPktPtr answer(s == LDNS_STATUS_OK ? raw : nullptr);
  if (!answer) return Exchange::failed(Exchange::Kind::unreadable, ldns_get_errorstr_by_id(s));
  if (!answers_query(query, answer.get())) {
    if (stray != nullptr) *stray = true;
    return Exchange::failed(Exchange::Kind::unreadable, "it does not answer the question asked");
  }
  return {Exchange::Kind::answered, std::move(answer), {}};
}

// One datagram out and the first datagram back from the server that answers the question; a
// datagram from the server that answers another question is passed over.
Exchange udp_exchange(const Peer& peer, const std::vector<std::uint8_t>& query,
                      const ldns_pkt* query_pkt, SteadyTime deadline, const StopToken& stop,
                      const Clock& clock) {
  // The socket does not block, so the waiting happens in wait_for, where the deadline and the stop
  // token are watched.
  UniqueFd fd(::socket(peer.addr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) raise_if_descriptor_shortage(errno);
  if (!fd) return Exchange::error(errno);
  // Connected, so only the server's datagrams come in and its port's refusal is reported.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&peer.addr), peer.len) != 0 ||
      ::send(fd.get(), query.data(), query.size(), MSG_NOSIGNAL) < 0) {
    return Exchange::error(errno);
  }
  // Room for the largest message, since recv silently cuts off what a datagram has beyond the
  // buffer.
  std::vector<std::uint8_t> buf(MAX_MESSAGE);
  for (;;) {
    const Waited w = wait_for(fd.get(), POLLIN, deadline, stop, clock);
    if (w != Waited::ready) return waited(w);
    const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      // A socket reported as readable may still have nothing to give, for instance when the kernel
      // drops a datagram with a bad checksum. That is no failure, so the wait starts again against
      // the same deadline.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Exchange::error(errno);
    }
    bool stray = false;
    Exchange e = read_answer(buf.data(), static_cast<std::size_t>(n), query_pkt, &stray);
    // A stray datagram goes back to waiting with the deadline unchanged, so a run of them cannot
    // lengthen the exchange.
    if (!stray) return e;
  }
}

// Connects, sends the question and reads one answer, all before the deadline.
Exchange tcp_exchange(const Peer& peer, const std::vector<std::uint8_t>& query,
                      const ldns_pkt* query_pkt, SteadyTime deadline, const StopToken& stop,
                      const Clock& clock) {
  UniqueFd fd(::socket(peer.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) raise_if_descriptor_shortage(errno);
  if (!fd) return Exchange::error(errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&peer.addr), peer.len) != 0) {
    // A connect that does not block usually reports EINPROGRESS, and an interrupted one goes on in
    // the background. Both are finished by waiting until the socket can be written.
    if (errno != EINPROGRESS && errno != EINTR) return Exchange::error(errno);
    const Waited w = wait_for(fd.get(), POLLOUT, deadline, stop, clock);
    if (w != Waited::ready) return waited(w);
    // Writable says only that the attempt has ended, not how; SO_ERROR holds the outcome, 0 when
    // the connection stands.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Exchange::error(err);
  }
  // Over TCP each message goes behind its length, two bytes in network order.
  std::vector<std::uint8_t> out;
  out.reserve(query.size() + 2);
  // A query of 300 bytes gets the prefix 1, 44, as 1 * 256 + 44 = 300. Prefix and query share one
  // buffer so they can go out together.
  out.push_back(static_cast<std::uint8_t>(query.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(query.size() & 0xff));
  out.insert(out.end(), query.begin(), query.end());
  // send may take part of the buffer, so sent marks where to go on. A full socket buffer means
  // another wait for POLLOUT under the same deadline.
  for (std::size_t sent = 0; sent < out.size();) {
    const ssize_t n = ::send(fd.get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == ECONNRESET || errno == EPIPE) return Exchange::failed(Exchange::Kind::reset, {});
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Exchange::error(errno);
    const Waited w = wait_for(fd.get(), POLLOUT, deadline, stop, clock);
    if (w != Waited::ready) return waited(w);
  }
  // Every read of the answer waits against the one deadline, however the server spaces its
  // bytes.
  std::vector<std::uint8_t> in(2);
  std::size_t have = 0;
  bool length_read = false;
  for (;;) {
    if (have == in.size()) {
      if (length_read) break;
      const std::size_t size = (std::size_t{in[0]} << 8) | in[1];
      // Without this test an empty buffer would count as complete at once and go to the parser as
      // a message of no bytes.
      if (size == 0) {
        return Exchange::failed(Exchange::Kind::unreadable, "it announced an empty message");
      }
      in.assign(size, 0);
      have = 0;
      length_read = true;
      continue;
    }
    const ssize_t n = ::recv(fd.get(), in.data() + have, in.size() - have, 0);
    if (n > 0) {
      have += static_cast<std::size_t>(n);
      continue;
    }
    // The loop leaves as soon as the message is complete, so at least one byte was still wanted
    // here, and 0 means that the server closed the connection too early.
    if (n == 0) return Exchange::failed(Exchange::Kind::closed, {});
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) return Exchange::failed(Exchange::Kind::reset, {});
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Exchange::failed(Exchange::Kind::unreadable, error_text(errno));
    }
    const Waited w = wait_for(fd.get(), POLLIN, deadline, stop, clock);
    if (w != Waited::ready) return waited(w);
  }
  // With no stray pointer, a message for another question is an unreadable answer; the connection
  // is not read any further.
  return read_answer(in.data(), in.size(), query_pkt, nullptr);
}

// The presentation text of an answer's data: its fields as a zone file writes them, one blank
// between them ("10 mx1.example.com.").
std::string presentation(const ldns_rr* rr) {
  // A field that the library cannot print is left out, and the blank is added only before a field
  // that follows another, so no double blank appears.
  std::string text;
  for (std::size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
    MallocPtr<char> field(ldns_rdf2str(ldns_rr_rdf(rr, i)));
    if (!field) continue;
    if (!text.empty()) text += ' ';
    text += field.get();
  }
  return text;
}

// The limit counts bytes, and the three dots come on top of it. The cut is for showing: patterns
// are searched in the full text, and this form goes into the result and the verdict.
std::string cut(const std::string& text) {
  if (text.size() <= dns::MAX_ANSWER_TEXT) return text;
  return text.substr(0, dns::MAX_ANSWER_TEXT) + "...";
}

std::uint16_t random_id() {
  std::uint16_t id = 0;
  // GRND_NONBLOCK makes the call fail rather than wait while the kernel's random source is not
  // ready yet. The generator used then belongs to the thread, so checks that run side by side need
  // no lock for it.
  if (::getrandom(&id, sizeof id, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof id)) return id;
  thread_local std::mt19937 fallback{std::random_device{}()};
  return static_cast<std::uint16_t>(fallback());
}

const char* transport_name(Transport t) { return t == Transport::tcp ? "tcp" : "udp"; }

bool nonempty_text(const Value& v) {
  return v.is_string() && !v.get_ref<const std::string&>().empty();
}

}  // namespace

namespace dns {

// Raises the first fault that parsing kept, in the order written here. The get calls are made for
// what they throw and their values are dropped; once this has returned, the same fields can be
// read later in the query and in the verdict without a new fault.
void Request::check_before_asking() const {
  if (endpoint_fault) endpoint_fault->raise();
  (void)record_type.get();
  (void)transport.get();
  (void)expected_rcode.get();
  (void)min_answers.get();
  (void)response_limit.get();
  if (response_time) (void)response_time->get();
  if (answer_checks != nullptr) {
    // A side with nothing in it would otherwise look the same as an answer_checks of the wrong
    // kind, and the check would go on without its patterns.
    if (!answer_checks->is_object()) throw InvalidArgument(PATTERNS_INVALID);
    check_side(patterns.positive, "positive");
    check_side(patterns.negative, "negative");
  }
}

// Goes through the keys one by one, starting each optional one from its default. A bad value
// replaces the default with a fault and adds a note, and the reading goes on, so one pass finds
// the faults of several keys. The request keeps pointers into the reader's record and must not
// outlive it.
Request parse_request(RequestReader& reader) {
  Request q;
  q.record = &reader.request();
  const Value& endpoint = q.record->at("endpoint");
  if (!endpoint.is_string()) {
    q.endpoint_fault = RequestFault::invalid(INVALID_STRUCTURE);
  } else {
    // The fault that a check raises has the general text; the note names the part of the URL that
    // is wrong.
    const std::string& url = endpoint.get_ref<const std::string&>();
    q.target = parse_target(url);
    if (!q.target.usable()) {
      q.endpoint_fault = RequestFault::invalid(URL_NOT_OF_THE_FORM);
      reader.note(target_note(q.target.fault, quoted_url(url)));
    }
  }

  q.record_type = RecordType{"A", LDNS_RR_TYPE_A};
  if (const Value* v = reader.optional({"record_type"})) {
    // A value that is not text is treated like an unknown name, so both end in the same fault and
    // note.
    const TypeName* t = v->is_string() ? type_named(v->get_ref<const std::string&>()) : nullptr;
    if (t == nullptr) {
      q.record_type = RequestFault::invalid(RECORD_TYPE_INVALID);
      reader.note(fmt::format("record_type {} is not one of {}", quoted(*v), TYPES_LISTED));
    } else {
      q.record_type =
          RecordType{t->name, static_cast<std::uint16_t>(ldns_get_rr_type_by_name(t->name))};
    }
  }

  q.transport = Transport::udp;
  if (const Value* v = reader.optional({"transport"})) {
    const std::string* s = v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
    if (s != nullptr && iequals(*s, "udp")) {
      q.transport = Transport::udp;
    } else if (s != nullptr && iequals(*s, "tcp")) {
      q.transport = Transport::tcp;
    } else {
      q.transport = RequestFault::invalid(TRANSPORT_INVALID);
      reader.note(fmt::format("transport {} is not \"udp\" or \"tcp\"", quoted(*v)));
    }
  }

  // Set before min_answers because that default depends on it: 1 when NOERROR is expected, 0 for
  // another code. A faulty rcode also gives 0, as ok() is asked first and get() is then not
  // reached.
  q.expected_rcode = Rcode{rcode_name(LDNS_RCODE_NOERROR), LDNS_RCODE_NOERROR};
  if (const Value* v = reader.optional({"expected_rcode"})) {
    std::optional<Rcode> r;
    if (v->is_string()) r = rcode_named(v->get_ref<const std::string&>());
    if (!r) {
      q.expected_rcode = RequestFault::invalid(RCODE_INVALID);
      reader.note(fmt::format(
          "expected_rcode {} is not the name of a response code (NOERROR, NXDOMAIN, SERVFAIL, "
          "REFUSED, ...)",
          quoted(*v)));
    } else {
      q.expected_rcode = *r;
    }
  }

  // Where a name must exist it must have an answer too; where another code is expected, none.
  q.min_answers = std::uint64_t{q.expected_rcode.ok() && q.expected_rcode.get().code == 0};
  if (const Value* v = reader.optional({"min_answers"})) {
    // A value that is not a number becomes -1, which the range test refuses.
    const double n = v->is_number() ? v->get<double>() : -1.0;
    // Written as a negated condition so that NaN, for which each comparison is false, is refused
    // as well. 2.0 passes as 2, while 1.5 fails because its floor differs.
    if (!(n >= 0.0 && std::isfinite(n) && std::floor(n) == n)) {
      q.min_answers = RequestFault::invalid(MIN_ANSWERS_INVALID);
      reader.note("min_answers must be a whole number of at least 0");
    } else {
      // Far beyond any answer's size, and within the integer's range.
      q.min_answers = static_cast<std::uint64_t>(std::min(n, 1e15));
    }
  }

  q.response_limit = Seconds(DEFAULT_RESPONSE_LIMIT);
  optional_object(reader, "timeouts");
  if (const Value* v = reader.optional({"timeouts", "response"})) {
    // Anything but a number becomes 0 and fails the test for a positive limit, so both faults
    // share one text.
    const double secs = v->is_number() ? v->get<double>() : 0.0;
    if (!(secs > 0.0) || !std::isfinite(secs)) {
      q.response_limit = RequestFault::invalid(RESPONSE_LIMIT_INVALID);
      reader.note("timeouts/response must be a positive number of seconds");
    } else {
      q.response_limit = Seconds(secs);
    }
  }

  const Value* thresholds = optional_object(reader, "alert_thresholds");
  // Without this key response_time stays empty, and the verdict then does not rate the time at
  // all.
  if (thresholds != nullptr && thresholds->is_object() && thresholds->contains("response_time")) {
    q.response_time = read_thresholds(reader, "response_time", RESPONSE_TIME);
  }

  // Kept even when it is not an object: check_before_asking looks at the value itself to refuse
  // it. The lists are read only from a proper object.
  q.answer_checks = optional_object(reader, "answer_checks");
  if (q.answer_checks != nullptr && q.answer_checks->is_object()) {
    q.patterns = read_pattern_lists(*q.answer_checks, Regex::Mode::text);
    if (q.patterns.positive.present()) {
      note_patterns(reader, q.patterns.positive, "answer_checks/positive");
    }
    if (q.patterns.negative.present()) {
      note_patterns(reader, q.patterns.negative, "answer_checks/negative");
    }
  }
  // Not the check's own: the dispatchers read it from the check request of every result.
  reader.text({"alert_hostname"});
  return q;
}

// Values that a failed check never got, such as the address or the rcode, are written as null, so
// a result has the same eleven keys however far the check came.
Value DnsProbe::to_value(const std::string& endpoint) const {
  Value res = object_with_room(11);
  res["endpoint"] = endpoint;
  res["server"] = server.empty() ? Value() : Value(server);
  res["address"] = address ? Value(*address) : Value();
  res["record_type"] = record_type;
  res["transport"] = transport_name(transport);
  res["rcode"] = rcode ? Value(rcode->name) : Value();
  Value shown = Value::array();
  // The record holds a bounded number of answers, each cut to length. The measured answer_count
  // still counts them all.
  for (std::size_t i = 0; i < answers.size() && i < MAX_RECORDED_ANSWERS; ++i) {
    shown.push_back(cut(answers[i]));
  }
  res["answers"] = std::move(shown);
  res["answer_check_results"] = answer_checks ? answer_checks->to_value(false) : Value();
  res["start"] = start;
  res["end"] = end;
  res["elapsed_time"] = elapsed;
  return res;
}

void DnsProbe::measured_fields(std::vector<MeasuredField>& out) const {
  out.push_back({"response_time", elapsed});
  // Without an rcode no server answered, so just the time is reported; a count of 0 would look
  // like a server that answered with nothing.
  if (!rcode) return;
  out.push_back({"answer_count", static_cast<double>(answers.size())});
  out.push_back({"rcode", static_cast<double>(rcode->code)});
}

// Later rules overwrite earlier ones, as the other checks rate: the time, then the answer
// checks. A failed answer check is 2 whatever the time; a failed negative one names its answer
// and wins over a failed positive one.
Verdict dns_verdict(const Request& req, const DnsProbe& probe) {
  // An rcode is there exactly when a server answered, so its absence means that the failure text,
  // if any, tells why. This and the next two tests return at once, so a wrong code or too few
  // answers is reported whatever the time was.
  if (!probe.rcode) return {2, probe.failure.value_or("The name server did not answer")};
  const Rcode& expected = req.expected_rcode.get();
  if (probe.rcode->code != expected.code) {
    return {2, fmt::format("The name server answered {}, expected {}", probe.rcode->name,
                           expected.name)};
  }
  const std::uint64_t least = req.min_answers.get();
  // The count is of records of the type asked for, not of everything in the answer section.
  if (probe.answers.size() < least) {
    return {
        2, fmt::format("The name server gave {} {} {}, expected at least {}", probe.answers.size(),
                       probe.record_type, probe.answers.size() == 1 ? "answer" : "answers", least)};
  }
  Verdict v{0, TEXT_NORMAL};
  if (req.response_time) {
    const Thresholds& t = req.response_time->get();
    // Both thresholds are tested on their own and the second test overwrites the first. With 0.5
    // and 1.0, an elapsed time of 1.2 is first rated 1 and then 2; exactly 0.5 exceeds neither.
    if (probe.elapsed > t.warning) {
      v = {1, fmt::format("Response time ({:.6f}) exceeded the warning threshold ({:.6f})",
                          probe.elapsed, t.warning)};
    }
    if (probe.elapsed > t.critical) {
      v = {2, fmt::format("Response time ({:.6f}) exceeded the critical threshold ({:.6f})",
                          probe.elapsed, t.critical)};
    }
  }
  // An answer came, so a failure here is that of the pattern search. It outranks the rating by
  // time.
  if (probe.failure) return {2, *probe.failure};
  if (!probe.answer_checks) return v;
  // True means that a pattern's rule held: a positive one matched some answer, a negative one
  // matched none. The first false on each side is the one reported.
  const PatternMarkers& m = *probe.answer_checks;
  const auto positive = std::find(m.positive.begin(), m.positive.end(), false);
  if (positive != m.positive.end()) {
    v = {2, fmt::format("No {} answer matched positive pattern {}", probe.record_type,
                        positive - m.positive.begin())};
  }
  const auto negative = std::find(m.negative.begin(), m.negative.end(), false);
  if (negative != m.negative.end()) {
    const auto index = static_cast<std::size_t>(negative - m.negative.begin());
    // negative_hits runs parallel to the negative markers. The bounds are tested for both the hit
    // list and the answers, and without a usable hit the message ends in an empty text.
    const std::optional<std::size_t> hit =
        index < probe.negative_hits.size() ? probe.negative_hits[index] : std::nullopt;
    const std::string text = hit && *hit < probe.answers.size() ? cut(probe.answers[*hit]) : "";
    v = {2, fmt::format("{} {} answer matched negative pattern {}: {}",
                        article_of(probe.record_type), probe.record_type, index, text)};
  }
  return v;
}

}  // namespace dns

// Without a clock in the options the system's is used. The same clock gives the wall times in the
// result and the steady times of the deadlines.
DnsCheck::DnsCheck(DnsCheckOptions opts)
    : clock_(opts.clock ? std::move(opts.clock) : system_clock()),
      resolv_conf_(std::move(opts.resolv_conf)) {}

std::span<const char* const> DnsCheck::known_keys() const {
  // Static, so that the span handed out still points at something after the return.
  static constexpr const char* KEYS[] = {"endpoint",       "record_type",     "transport",
                                         "expected_rcode", "answer_checks",   "min_answers",
                                         "timeouts",       "alert_thresholds"};
  return KEYS;
}

std::span<const char* const> DnsCheck::probe_url_keys() const {
  static constexpr const char* KEYS[] = {"endpoint"};
  return KEYS;
}

std::span<const RequestLimit> DnsCheck::limits() const {
  static constexpr RequestLimit LIMITS[] = {{"timeouts", "response", TIME_LIMIT_BOUND}};
  return LIMITS;
}

// Folds the searches over several answers into one marker per pattern. Positives start false and
// turn true at the first answer that matches; negatives start true and turn false. For answers "10
// mx1." and "20 mx2.", positive "mx2" ends true, and negative "mx1" ends false with hit 0. With no
// answers, positives fail and negatives hold.
PatternMarkers DnsCheck::_answer_perform_tests(
    const dns::Request& req, const std::vector<std::string>& answers, SearchBudget& budget,
    std::vector<std::optional<std::size_t>>* hits) const {
  if (req.answer_checks != nullptr && !req.answer_checks->is_object()) {
    throw InvalidArgument(PATTERNS_INVALID);
  }
  // A side that is missing or not an array counts as having no patterns.
  const auto count = [](const PatternSide& s) { return s.is_array() ? s.entries.size() : 0; };
  PatternMarkers all;
  all.positive.assign(count(req.patterns.positive), false);
  all.negative.assign(count(req.patterns.negative), true);
  if (hits != nullptr) hits->assign(all.negative.size(), std::nullopt);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // One budget covers the searches of all answers together. A search that cannot finish throws
    // from here and leaves the folding incomplete.
    const PatternMarkers one = run_pattern_lists(req.patterns, answers[i], budget, PATTERNS);
    for (std::size_t p = 0; p < one.positive.size() && p < all.positive.size(); ++p) {
      if (one.positive[p]) all.positive[p] = true;
    }
    for (std::size_t n = 0; n < one.negative.size() && n < all.negative.size(); ++n) {
      // A negative pattern that has already failed is passed over, so its hit stays the first
      // answer that matched.
      if (one.negative[n] || !all.negative[n]) continue;
      all.negative[n] = false;
      if (hits != nullptr) (*hits)[n] = i;
    }
  }
  return all;
}

std::optional<dns::DnsProbe> DnsCheck::_dns_query(const dns::Request& req,
                                                  const StopToken& stop) const {
  // Comes before the clock is read and before any lookup, so a faulty request is refused without
  // network traffic.
  req.check_before_asking();
  const Target& target = req.target;
  const RecordType& type = req.record_type.get();
  const Seconds limit = req.response_limit.get();

  dns::DnsProbe probe;
  probe.record_type = type.name;
  probe.transport = req.transport.get();
  probe.server = target.server;
  probe.start = epoch_seconds(clock_->wall());
  // The server's name is resolved within the limit too, as far as the system's resolver lets
  // it be bounded.
  const SteadyTime deadline = steady_after(clock_->steady(), limit);

  std::vector<Peer> peers;
  if (target.system) {
    // When no server can be found, the reason goes into probe.failure and peers stays empty. The
    // loop below then does not run, and with failures empty as well, that reason is still the
    // probe's failure at the end.
    auto found = system_servers(resolv_conf_);
    if (auto* why = std::get_if<std::string>(&found)) {
      probe.failure = std::move(*why);
    } else {
      peers = std::move(std::get<std::vector<Peer>>(found));
    }
  } else {
    auto found = resolve_server(target);
    if (auto* why = std::get_if<std::string>(&found)) {
      probe.failure = std::move(*why);
    } else {
      peers.push_back(std::move(std::get<Peer>(found)));
    }
  }

  // The question, built and written by the library; its id drawn afresh for every check.
  ldns_pkt* raw_query =
      ldns_pkt_query_new(ldns_dname_new_frm_str(target.name.c_str()),
                         static_cast<ldns_rr_type>(type.code), LDNS_RR_CLASS_IN, LDNS_RD);
  LdnsPktPtr query(raw_query);
  std::vector<std::uint8_t> wire;
  if (query) {
    // The id is set before the packet is written out, as answers_query compares an answer's id
    // with this same packet.
    ldns_pkt_set_id(query.get(), random_id());
    std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
    if (ldns_pkt2wire(&bytes, query.get(), &size) == LDNS_STATUS_OK) {
      MallocPtr<std::uint8_t> owned(bytes);
      wire.assign(bytes, bytes + size);
    }
  }
  // A failure to find a server stands as the result. Without one there are servers to ask, and
  // they must not be asked with an empty message.
  if (wire.empty() && !probe.failure) throw std::bad_alloc();

  LdnsPktPtr answer;
  std::vector<std::string> failures;
  // The first server that answers ends the loop, whatever its response code; the next is tried
  // only when the exchange itself failed.
  for (std::size_t i = 0; i < peers.size() && !answer; ++i) {
    const Peer& peer = peers[i];
    // The servers of the system share what is left, each the same part of it, so that a silent
    // first server leaves time for the next.
    const SteadyTime now = clock_->steady();
    const auto left = deadline > now ? deadline - now : SteadyTime::duration::zero();
    // With three servers and 6 seconds left the first gets 2. If it stays silent, the second gets
    // 4 / 2 = 2; if it refuses at once, the second gets nearly 3. The last takes the deadline
    // itself, so no rounding is lost.
    const SteadyTime until =
        i + 1 == peers.size()
            ? deadline
            : now + left / static_cast<SteadyTime::duration::rep>(peers.size() - i);
    // For the message on a timeout. A single server is described with the limit as configured,
    // without what the lookup of its name took off it; one of several with its own share.
    const double given =
        peers.size() == 1 ? limit.count() : std::chrono::duration<double>(until - now).count();
    // For the system's servers the result names the one asked last, which is the one that answered
    // if any did.
    if (target.system) probe.server = peer.address;
    probe.address = peer.address;

    // Chosen anew for each server: a fallback to TCP with one does not carry over to the next.
    Transport used = req.transport.get();
    bool fell_back = false;
    Exchange e = used == Transport::udp
                     ? udp_exchange(peer, wire, query.get(), until, stop, *clock_)
                     : tcp_exchange(peer, wire, query.get(), until, stop, *clock_);
    if (e.kind == Exchange::Kind::answered && used == Transport::udp &&
        ldns_pkt_tc(e.answer.get())) {
      // A truncated answer is asked again over TCP, within the same time.
      used = Transport::tcp;
      fell_back = true;
      // Replaces the truncated answer altogether. If TCP then fails, the exchange counts as
      // failed, even though part of the answer had come over UDP.
      e = tcp_exchange(peer, wire, query.get(), until, stop, *clock_);
    }
    probe.transport = used;
    const std::string how = fell_back                ? " over TCP after a truncated answer over UDP"
                            : used == Transport::tcp ? " over TCP"
                                                     : "";
    switch (e.kind) {
      case Exchange::Kind::answered:
        answer = std::move(e.answer);
        break;
      case Exchange::Kind::stopped:
        // A stop throws away what was gathered so far; perform_single_check turns the empty value
        // into CutShort rather than a result.
        return std::nullopt;
      case Exchange::Kind::timed_out:
        failures.push_back(
            fmt::format("{} did not answer{} within {}", peer.shown, how, seconds_text(given)));
        break;
      case Exchange::Kind::unreachable:
        failures.push_back(fmt::format("{} could not be reached{}: {}", peer.shown, how, e.detail));
        break;
      case Exchange::Kind::unreadable:
        failures.push_back(fmt::format("{} gave an answer that could not be read{}: {}", peer.shown,
                                       how, e.detail));
        break;
      // The two differ in one word of the text. TCP is clear from the sentence itself, so just the
      // fallback is added to it.
      case Exchange::Kind::closed:
      case Exchange::Kind::reset:
        failures.push_back(fmt::format("{} {} the TCP connection before its answer was complete{}",
                                       peer.shown,
                                       e.kind == Exchange::Kind::closed ? "closed" : "reset",
                                       fell_back ? " (after a truncated answer over UDP)" : ""));
        break;
    }
  }

  if (answer) {
    probe.rcode = Rcode{rcode_name(ldns_pkt_get_rcode(answer.get())),
                        static_cast<int>(ldns_pkt_get_rcode(answer.get()))};
    const ldns_rr_list* section = ldns_pkt_answer(answer.get());
    for (std::size_t i = 0; section != nullptr && i < ldns_rr_list_rr_count(section); ++i) {
      const ldns_rr* rr = ldns_rr_list_rr(section, i);
      // The section may hold more than was asked for. When an A question meets an alias, the CNAME
      // record stands beside the addresses; with one CNAME and two A records, two answers are
      // kept.
      if (ldns_rr_get_type(rr) == type.code && ldns_rr_get_class(rr) == LDNS_RR_CLASS_IN) {
        probe.answers.push_back(presentation(rr));
      }
    }
    if (req.answer_checks != nullptr) {
      // The searches have what is left of the limit, at least the budget's least.
      SearchBudget budget(deadline, *clock_);
      try {
        probe.answer_checks =
            _answer_perform_tests(req, probe.answers, budget, &probe.negative_hits);
      } catch (const AnswerSearchFailed& e) {
        // The hits may have been filled for some answers before the search gave up, so they are
        // dropped. answer_checks was not assigned, and the result shows it as null beside the
        // failure.
        probe.negative_hits.clear();
        probe.failure = std::string(TEXT_SEARCH_FAILED) + e.what();
      }
    }
  } else if (!failures.empty()) {
    // With one named server there is at most one failure to tell. For the system's servers the
    // texts are joined in the order asked, so the reader sees what each of them did.
    if (!target.system) {
      probe.failure = "The name server " + failures.front();
    } else if (failures.size() == 1) {
      probe.failure = "The system's name server " + failures.front();
    } else {
      std::string all;
      for (const std::string& f : failures) all += (all.empty() ? "" : "; ") + f;
      probe.failure = "None of the system's name servers answered: " + all;
    }
  }
  probe.end = epoch_seconds(clock_->wall());
  probe.elapsed = probe.end - probe.start;
  return probe;
}

RecordProblems DnsCheck::problems(const Value& request, const Value& profile) const {
  RecordProblems out;
  // The same refusal and the same parsing as in a real check, so both judge a record alike. A
  // refused record is not parsed; otherwise the notes the reader gathered are the problems found.
  if (const Refusal r = refusal(request, profile, TYPE, nonempty_text); r != Refusal::none) {
    out.refused = refusal_text(r, TYPE, INVALID_STRUCTURE);
    return out;
  }
  // A local that outlives the reader and the parsed request, both of which refer to it.
  const Value record = overlay(profile, request);
  RequestReader reader(record);
  (void)dns::parse_request(reader);
  out.found = reader.take();
  return out;
}

CheckOutcome DnsCheck::perform_single_check(const Value& request, const Value& profile,
                                            const StopToken& stop) const {
  if (refusal(request, profile, TYPE, nonempty_text) != Refusal::none) {
    throw InvalidArgument(INVALID_STRUCTURE);
  }
  // Not const, because it is moved into the result at the end. Until then req points into it.
  Value record = overlay(profile, request);
  RequestReader reader(record);
  const dns::Request req = dns::parse_request(reader);
  std::optional<dns::DnsProbe> probe = _dns_query(req, stop);
  if (!probe) return CutShort{};
  // The verdict has to be worked out before record and probe are moved away in the next statement,
  // since it reads the probe and a request that refers to the record.
  Verdict verdict = dns::dns_verdict(req, *probe);
  return make_check_result(verdict.rc, std::move(verdict.text), std::move(record),
                           std::make_unique<dns::DnsProbe>(std::move(*probe)));
}

}  // namespace zelkor
