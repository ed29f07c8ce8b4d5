// The admin server's limits, in process over real loopback connections: the connections it holds
// at once (any further one refused at once, idle ones dropped), requests with many byte ranges
// (each answer the whole body, once), and the Host a request must name (admin/allowed_hosts).

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/handles.h"
#include "common/telemetry.h"
#include "daemon/admin_server.h"
#include "daemon/health.h"
#include "daemon/status_view.h"
#include "settings/settings.h"
#include "support/process.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

struct Rig {
  explicit Rig(AdminServerOptions extra = {}) {
    // Fills in a loopback address only when the test gave none, so the wildcard case further down
    // keeps its own. Port 0 asks for any free port.
    if (extra.listen.host.empty()) extra.listen = {"127.0.0.1", 0};
    // The server gets plain pointers to members of this struct. They are declared before it and so
    // destroyed after it, and must stay in that order.
    extra.health = &health;
    extra.view = &view;
    extra.telemetry = &telemetry;
    server = std::make_unique<AdminServer>(extra);
    server->start();
  }

  Health health;
  StatusView view;
  Telemetry telemetry{{.check_types = {"zelkor:http:1"}, .version = "9.9.9", .commit = "c0ffee"}};
  std::unique_ptr<AdminServer> server;
};

// A connection of this test, made without waiting (connect in progress is fine).
UniqueFd connect_to(int port, int family = AF_INET) {
  // Non-blocking, so that over a thousand connections can be opened in a loop without waiting for
  // the server to take each one.
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fd;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  return fd;
}

// Sends the request and reads the whole answer, until the server closes or the time passes.
std::string exchange(int port, const std::string& request, int family = AF_INET) {
  UniqueFd fd = connect_to(port, family);
  // The requests do not ask for the connection to be closed, so the end is known only from the
  // server closing it. The deadline bounds the case where it does not, and what came in until then
  // is returned.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::size_t sent = 0;
  std::string out;
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    // Asks for writability only while something is left to send; afterwards a writable socket
    // would end each poll at once and make the loop spin.
    pollfd p{fd.get(), static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    // A send may take just a part of the request, so the offset moves by what was accepted.
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program.
    if ((p.revents & POLLOUT) && sent < request.size()) {
      const ssize_t n =
          ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    // Reading goes on while the request is still being sent, so a refusal that arrives early is
    // not missed.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  return out;
}

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

std::string body_of(const std::string& reply) {
  // Without a full header block the body is empty, so a cut-off answer does not pass its headers
  // off as a body.
  const auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

// What a connection has seen so far, without waiting.
enum class Seen { nothing, refused, closed_silently };

// Called again and again on the same connection. The bytes gather in got, because the 503 and the
// close may be seen in different calls, and a closed connection goes on giving the same verdict.
Seen look(int fd, std::string& got) {
  char buf[1024];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // The end of the stream and a real error, such as a reset, both mean closed. Only an empty but
    // open connection falls through to "nothing", even if some bytes have come in already.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      return got.rfind("HTTP/1.1 503 ", 0) == 0 ? Seen::refused : Seen::closed_silently;
    }
    return Seen::nothing;
  }
}

// Runs twice on the same server: once with far more connections than the bound of 64, once with
// exactly 64. The second round also shows that the places from the first were given back.
TEST(AdminConnections, BeyondTheBoundRefusedAtOnceAndIdleOnesDropped) {
  // This test holds more connections than a default soft limit allows.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 4096 && lim.rlim_max > lim.rlim_cur) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  // Read again, because raising the limit may have failed or stopped at the hard limit. Client and
  // server share this process, so 1,100 connections can take up to 2,200 descriptors.
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 2400) GTEST_SKIP() << "needs 2400 descriptors, has " << lim.rlim_cur;

  Rig rig({.max_connections = 64, .idle_timeout = 3s});
  struct Case {
    std::string name;
    int connections;
  };
  for (const Case& k : std::vector<Case>{{"1,100 that send nothing", 1100}, {"64 of them", 64}}) {
    SCOPED_TRACE(k.name);
    std::vector<UniqueFd> idle;
    std::vector<std::string> got(static_cast<std::size_t>(k.connections));
    for (int i = 0; i < k.connections; ++i) {
      idle.push_back(connect_to(rig.server->port()));
      ASSERT_TRUE(idle.back());
    }
    // Every one beyond the bound is answered 503 and closed, long before the idle limit.
    std::size_t refused = 0;
    // 1,100 - 64 = 1,036 in the first round and 0 in the second.
    const std::size_t want = static_cast<std::size_t>(std::max(k.connections - 64, 0));
    ASSERT_TRUE(test::wait_until(
        [&] {
          // Counted afresh on each try, since look() reports connections that were refused earlier
          // once more.
          refused = 0;
          for (std::size_t i = 0; i < idle.size(); ++i) {
            refused += look(idle[i].get(), got[i]) == Seen::refused;
          }
          return refused >= want;
        },
        2s))
        << refused << " refused";
    // The wait ends at "at least" this many; here it must be exact, so none of the 64 within the
    // bound was refused. In the second round this is the check that nobody was. The 2 s allowed
    // above are shorter than the 3 s idle limit.
    EXPECT_EQ(refused, want);
    if (want > 0) {
      // The connection opened last is well past the bound, so its answer must carry the reason.
      EXPECT_NE(got[idle.size() - 1].find("too many connections"), std::string::npos);
    }
    // While the held ones wait, a new client is refused at once too.
    if (want > 0) {
      EXPECT_EQ(status_line(exchange(rig.server->port(),
                                     "GET /healthz HTTP/1.1\r\n"
                                     "Host: 127.0.0.1\r\n\r\n")),
                "HTTP/1.1 503 Service Unavailable");
    }
    // The held ones are dropped at the idle limit, without an answer; then the server answers.
    std::size_t closed = 0;
    ASSERT_TRUE(test::wait_until(
        [&] {
          closed = 0;
          for (std::size_t i = 0; i < idle.size(); ++i) {
            // Refused and silently dropped connections both count as closed, so the total has to
            // reach all of them.
            closed += look(idle[i].get(), got[i]) != Seen::nothing;
          }
          return closed == idle.size();
        },
        20s))
        << closed << " closed";
    const std::string ok =
        exchange(rig.server->port(), "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(status_line(ok), "HTTP/1.1 200 OK");
  }
}

// The system completes connections for a listening socket even if nobody accepts them. The port
// must therefore stop answering altogether, and the probe before the stop shows that it did
// answer.
TEST(AdminConnections, AfterTheStopNothingWaitsInTheBacklog) {
  Rig rig;
  const int port = rig.server->port();
  ASSERT_TRUE(test::port_open(port));
  rig.server->stop();
  EXPECT_FALSE(test::port_open(port));
}

TEST(AdminConnections, AClientThatStopsReadingIsCutOffAtTheAnswerLimit) {
  // One server thread: while the answer waits on the client, nothing else is answered.
  Rig rig({.threads = 1, .answer_timeout = 1s});
  // The names and URLs alone make about 1.9 million bytes, far more than the reader's small buffer
  // can take, so the server is left with an answer it cannot finish sending.
  for (int i = 0; i < 60'000; ++i) {
    rig.view.record("endpoint:row-" + std::to_string(i), "http://e/" + std::to_string(i), 0, "fine",
                    {}, 1'700'000'000);
  }
  // A blocking socket this time, so the connection stands before the request is sent. The receive
  // buffer is set before connecting because the window is agreed on during the handshake.
  UniqueFd reader(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int small = 4096;
  ::setsockopt(reader.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(rig.server->port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(reader.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string request = "GET /api/endpoints?limit=100000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(reader.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // The reader reads nothing; once the answer's limit passes the thread is free again.
  std::string ok;
  // With a single thread, a 200 here means that the large answer was given up. Each try is a new
  // connection, and early ones may end without an answer.
  ASSERT_TRUE(test::wait_until(
      [&] {
        ok = exchange(rig.server->port(), "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        return status_line(ok) == "HTTP/1.1 200 OK";
      },
      30s))
      << ok;
}

// Fetches a page once without a Range header, then with several kinds of them, and requires the
// same bytes each time. Ignoring the header keeps a short request from asking for many copies of a
// large body.
TEST(AdminRanges, ManyRangesGetTheWholeBodyOnce) {
  Rig rig;
  for (int i = 0; i < 500; ++i) {
    rig.view.record("endpoint:e" + std::to_string(i), "http://e/" + std::to_string(i), 0, "fine",
                    {}, 1'700'000'000);
  }
  const std::string plain = "GET /api/endpoints?limit=100000 HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string whole = body_of(exchange(rig.server->port(), plain + "\r\n"));
  // Makes sure the page is large enough for the comparison to mean something; an error text or an
  // empty list would be much shorter.
  ASSERT_GT(whole.size(), 30'000u);
  // Every range in the list runs from the first byte to the end, so they all overlap. The list
  // grows by 3 bytes a time until it reaches 14,000.
  std::string many = "bytes=0-";
  while (many.size() < 14'000) many += ",0-";
  struct Case {
    std::string name;
    std::string header;
  };
  // Header names are matched without regard to case, so "range" and "RANGE" stand beside the usual
  // spelling. Two separate Range lines take another way to ask for several ranges.
  const std::vector<Case> cases = {
      {"4,667 ranges of the whole body", "Range: " + many},
      {"one range", "Range: bytes=0-99"},
      {"a suffix range", "range: bytes=-10"},
      {"a malformed range", "Range: bytes=zz"},
      {"two Range lines", "Range: bytes=0-\r\nRANGE: bytes=0-"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string reply = exchange(rig.server->port(), plain + k.header + "\r\n\r\n");
    // 200 and not 206: the answer must not claim to be a part.
    EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(reply), whole);
    EXPECT_EQ(reply.find("multipart/byteranges"), std::string::npos);
  }
}

TEST(AdminHosts, OnlyTheListenAddressAndAllowedNamesAreAnswered) {
  struct Case {
    std::string host_lines;  // the request's Host lines, whole
    int family;
    bool answered;
  };
  const std::string healthz = "GET /healthz HTTP/1.1\r\n";
  {
    Rig rig({.allowed_hosts = {"monitor.example.org", "Status.Internal"}});
    const std::string port = std::to_string(rig.server->port());
    const std::vector<Case> cases = {
        {"Host: 127.0.0.1:" + port + "\r\n", AF_INET, true},
        {"Host: 127.0.0.1\r\n", AF_INET, true},
        {"Host: localhost:" + port + "\r\n", AF_INET, true},
        {"Host: LOCALHOST\r\n", AF_INET, true},
        {"Host: app.localhost:" + port + "\r\n", AF_INET, true},
        {"host:\t monitor.example.org \r\n", AF_INET, true},
        {"Host: status.internal:443\r\n", AF_INET, true},
        {"Host: attacker.example:" + port + "\r\n", AF_INET, false},
        {"Host: 127.0.0.2:" + port + "\r\n", AF_INET, false},
        {"Host: localhost.attacker.example\r\n", AF_INET, false},
        {"Host: monitor.example.org.attacker.example\r\n", AF_INET, false},
        {"Host: 127.0.0.1:" + port + "@attacker.example\r\n", AF_INET, false},
        {"Host: 127.0.0.1:port\r\n", AF_INET, false},
        {"Host: \r\n", AF_INET, false},
        {"", AF_INET, false},
        {"Host: 127.0.0.1\r\nHost: attacker.example\r\n", AF_INET, false},
        {"X-Forwarded-Host: 127.0.0.1\r\nHost: attacker.example\r\n", AF_INET, false},
    };
    for (const auto& k : cases) {
      SCOPED_TRACE(k.host_lines);
      const std::string reply = exchange(rig.server->port(), healthz + k.host_lines + "\r\n");
      if (k.answered) {
        EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
      } else {
        EXPECT_EQ(status_line(reply), "HTTP/1.1 421 Misdirected Request");
        // The fixed text does not repeat the Host that was sent.
        EXPECT_EQ(body_of(reply),
                  "421 Misdirected Request: this server does not answer for that Host\n");
      }
    }
    // Every route sits behind the check, the refused methods too.
    for (const char* line :
         {"GET /api/endpoints HTTP/1.1", "POST / HTTP/1.1", "GET /nope HTTP/1.1"}) {
      SCOPED_TRACE(line);
      // Without the check first these would give a page, a refused method and a not-found answer;
      // the same 421 for all three shows nothing about which routes exist.
      EXPECT_EQ(status_line(exchange(rig.server->port(),
                                     std::string(line) + "\r\nHost: attacker.example\r\n\r\n")),
                "HTTP/1.1 421 Misdirected Request");
    }
  }
  {
    // A wildcard listen address: the address a connection came in on counts, loopback included.
    Rig rig({.listen = {"::", 0}});
    const std::string port = std::to_string(rig.server->port());
    const std::vector<Case> cases = {
        {"Host: [::1]:" + port + "\r\n", AF_INET6, true},
        {"Host: [0:0::1]\r\n", AF_INET6, true},
        {"Host: localhost:" + port + "\r\n", AF_INET6, true},
        {"Host: [::]:" + port + "\r\n", AF_INET6, true},
        {"Host: 127.0.0.1:" + port + "\r\n", AF_INET6, false},
        {"Host: attacker.example\r\n", AF_INET6, false},
        {"Host: [::1\r\n", AF_INET6, false},
    };
    for (const auto& k : cases) {
      SCOPED_TRACE(k.host_lines);
      const std::string reply =
          exchange(rig.server->port(), healthz + k.host_lines + "\r\n", k.family);
      EXPECT_EQ(status_line(reply),
                k.answered ? "HTTP/1.1 200 OK" : "HTTP/1.1 421 Misdirected Request");
    }
  }
}

// The sections the settings are read with, without "admin", so each test adds just the part it is
// about.
const char* const BASE = R"({
  "check_store": {"host": "127.0.0.1", "prefix": "checks"},
  "state_store": {"host": "127.0.0.1", "prefix": "state"},
  "alerting": {"host": "alerts.local", "ssl_cert": "/c.pem", "ssl_key": "/k.pem"},
  "metrics": {"host": "127.0.0.1", "port": 8086, "dbname": "mon", "write_uri": "/write"}
})";

TEST(AdminSettings, AllowedHostsAreAListOfNames) {
  auto doc = Value::parse(BASE);
  doc["admin"] = {{"listen", "127.0.0.1:9480"}};
  // Leaving the key out gives an empty list and not an error.
  EXPECT_TRUE(parse_settings(doc, "z.conf").admin->allowed_hosts.empty());
  // A bare IPv6 address is fine despite its colons, while below a name with :443 and an address in
  // brackets are refused.
  doc["admin"]["allowed_hosts"] = {"monitor.example.org", "10.0.0.5", "fe80::1", "status"};
  EXPECT_EQ(parse_settings(doc, "z.conf").admin->allowed_hosts,
            (std::vector<std::string>{"monitor.example.org", "10.0.0.5", "fe80::1", "status"}));
  const std::string message =
      "z.conf: admin/allowed_hosts must be a list of host names, each without a port";
  // The values fail for different reasons: not a list, an empty name, a number, a port, brackets,
  // a blank, a user part, a path. All share one message.
  for (const Value& bad :
       {Value("monitor.example.org"), Value::array({""}), Value::array({1}),
        Value::array({"monitor.example.org:443"}), Value::array({"[::1]"}),
        Value::array({"two words"}), Value::array({"user@host"}), Value::array({"a/b"})}) {
    SCOPED_TRACE(bad.dump());
    doc["admin"]["allowed_hosts"] = bad;
    try {
      parse_settings(doc, "z.conf");
      // Reached only when the value was accepted. An exception of another type is not caught here
      // and fails the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

}  // namespace
}  // namespace zelkor
