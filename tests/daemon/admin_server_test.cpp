// The admin server in process, over real loopback connections: its routes and their answers,
// the methods it refuses, the bounds on request heads and slow clients (checks go on meanwhile),
// the JSON of the endpoints with hostile texts, the listening address, and the `admin` section of
// the configuration file.

#include "daemon/admin_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/handles.h"
#include "common/telemetry.h"
#include "daemon/health.h"
#include "daemon/run_state.h"
#include "daemon/status_view.h"
#include "daemon/worker_thread.h"
#include "settings/settings.h"
#include "store/store_dictionary.h"
#include "support/exit_guard.h"
#include "support/fake_clock.h"
#include "support/fake_handler.h"
#include "support/process.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;

// One server with everything it reports on, built anew for each test that needs it. The options
// hold plain pointers into the rig, and members are destroyed in reverse order, so `server` has to
// stay the last one: it goes first, while the state, health, view and telemetry it points at still
// exist. The `queues` callback captures `this`, so a rig must not be moved after it is built.
struct Rig {
  explicit Rig(AdminServerOptions extra = {}) {
    // Whatever the caller passed, the address and the sources are set here; `extra` is for the
    // limits, such as `head_max`, `threads` and `request_timeout`. Port 0 lets the system pick a
    // free port, so tests running side by side do not collide, and `port()` tells which one it
    // became.
    extra.listen = {"127.0.0.1", 0};
    // The depths are read when the server calls this, not copied now, so they follow the queues as
    // a test fills them.
    extra.queues = [this] {
      return QueueDepths{.work = state.work_queue.size(),
                         .alert = state.alert_queue.size(),
                         .metric = state.metric_queue.size()};
    };
    extra.health = &health;
    extra.view = &view;
    extra.telemetry = &telemetry;
    server = std::make_unique<AdminServer>(extra);
    server->start();
  }
  // A new client for each call, with its own connection. A test that wants to show the server
  // still accepts connections calls this again instead of reusing an old client.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", server->port());
    c.set_read_timeout(20, 0);
    return c;
  }

  RunState state;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // Health takes its time from the fake clock, so tests move it by `clock->advance()` and can
  // compare ages exactly, without sleeping.
  Health health{{.clock = clock}};
  StatusView view;
  Telemetry telemetry{{.check_types = {"zelkor:http:1"}, .version = "9.9.9", .commit = "c0ffee"}};
  std::unique_ptr<AdminServer> server;
};

// A raw connection for what no well-behaved client sends.
class RawClient {
 public:
  // Connects in blocking mode over loopback and throws if that fails. In the body of a test the
  // exception fails that test, so no caller has to check the connection.
  explicit RawClient(int port) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  // False once the server has closed the connection (or reset it).
  bool send(std::string_view bytes) {
    // MSG_NOSIGNAL makes a write to a closed connection return an error; without it SIGPIPE would
    // end the whole test process. A write taken only in part counts as false too.
    return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Everything until the server closes, or nothing more after the time.
  std::string read_all(std::chrono::milliseconds timeout) {
    std::string out;
    // The timeout covers the whole call, not each read: the time left is worked out again on each
    // round, so a server sending a little at a time cannot stretch it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_.get(), POLLIN, 0};
      // Running out of time leaves `closed_` false. That is how a test tells a connection the
      // server ended from one that merely went quiet, since the text returned may be the same.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      // Zero is an orderly close and a negative result an error such as a reset; both count as
      // closed. Bytes read before that are kept and returned.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  bool closed() const { return closed_; }

 private:
  UniqueFd fd_;
  bool closed_ = false;
};

// With no line end in the reply, `find` gives npos and the whole text is returned, so an empty
// reply yields an empty line instead of an exception.
std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// Each route is held to its status, exact content type and a piece of its body. The 404 for
// /healthz/extra shows that a path has to match as a whole, not by its beginning.
TEST(AdminServer, RoutesAnswerWithTheirTypes) {
  Rig rig;
  auto c = rig.client();
  struct Case {
    std::string path;
    int status;
    std::string type;
    std::string body_has;
  };
  // The expected build info carries the version and commit that the rig gave its telemetry, so
  // this row also shows that the server serves the telemetry object it was handed.
  const std::vector<Case> cases = {
      {"/healthz", 200, "application/json", R"("status":"ok")"},
      {"/metrics", 200, "text/plain; version=0.0.4; charset=utf-8",
       R"(zelkord_build_info{commit="c0ffee",version="9.9.9"} 1)"},
      {"/", 200, "text/html; charset=utf-8", "<table id=\"endpoints\">"},
      {"/api/endpoints", 200, "application/json", R"("endpoints":[])"},
      {"/nothing-here", 404, "text/plain; charset=utf-8", "404 Not Found"},
      {"/healthz/extra", 404, "text/plain; charset=utf-8", "404 Not Found"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    auto r = c.Get(k.path);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->get_header_value("Content-Type"), k.type);
    EXPECT_NE(r->body.find(k.body_has), std::string::npos) << r->body.substr(0, 400);
    // Checked for the 404 answers as well: no reply of these routes may be stored by a cache.
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  }
  // The page is one document: no script, style, font or image from anywhere else.
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"),
            std::string::npos);
  // A plain text search over the page, so these strings may not occur in it even inside a comment
  // or a word of the text. Adding a link to the page would fail here.
  for (const char* outside : {"src=", "href=", "@import", "url("}) {
    EXPECT_EQ(page->body.find(outside), std::string::npos) << outside;
  }
  // HEAD has to give the status GET gives, with the body left out.
  auto head = c.Head("/metrics");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
}

// Drives the health verdict through its setters and reads it back over HTTP. Status 200 with a
// daemon named shows that naming other daemons does not by itself make the verdict fail; a long
// pause or a lease conflict does.
TEST(AdminServer, HealthzNamesOtherDaemonsAndAPauseOfMetricWrites) {
  Rig rig;
  // Without an answer this gives status 0 and a null value, so the expectations below fail with a
  // plain message instead of dereferencing an empty result.
  auto body = [&] {
    auto r = rig.client().Get("/healthz");
    return std::make_pair(r ? r->status : 0, r ? Value::parse(r->body) : Value());
  };
  auto [status, v] = body();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(v["other_daemons"], Value::array());
  EXPECT_TRUE(v["metric_writes_paused_seconds"].is_null());

  rig.health.set_other_daemons({"db-2 pid 77"});
  rig.health.metric_writes_paused(true);
  rig.clock->advance(30s);
  std::tie(status, v) = body();
  EXPECT_EQ(status, 200);  // named, and not yet a period
  EXPECT_EQ(v["other_daemons"], Value::array({"db-2 pid 77"}));
  EXPECT_EQ(v["metric_writes_paused_seconds"], 30.0);

  // The pause now stands at 30 + 200 = 230 seconds, above 180, which turns the verdict to 503 and
  // puts that number in the reason.
  rig.clock->advance(200s);  // past the period of 180 s
  std::tie(status, v) = body();
  EXPECT_EQ(status, 503);
  EXPECT_EQ(v["reasons"], Value::array({"metric writes paused for 230 seconds"}));

  // The pause is ended before the conflict is set because `reasons` is compared as a whole: a
  // pause still running would add a second entry.
  rig.health.metric_writes_paused(false);
  rig.health.set_lease_conflict("instance m1 is held by another daemon (host h pid 1)");
  std::tie(status, v) = body();
  EXPECT_EQ(status, 503);
  EXPECT_EQ(v["reasons"], Value::array({"instance m1 is held by another daemon (host h pid 1)"}));
  // Clearing the conflict is enough to return to 200. The verdict follows the present state and
  // keeps no memory of earlier failures.
  rig.health.set_lease_conflict(std::nullopt);
  EXPECT_EQ(body().first, 200);
}

// The unknown path is among them on purpose: there too the answer is 405, not 404, so the method
// decides before the path does. Allow has to be present on each refusal.
TEST(AdminServer, EveryMethodButGetAndHeadIs405) {
  Rig rig;
  auto c = rig.client();
  for (const char* path : {"/", "/healthz", "/metrics", "/api/endpoints", "/unknown"}) {
    SCOPED_TRACE(path);
    // The answers are gathered first and judged in one loop, so each method is held to the same
    // status and header.
    std::vector<std::pair<std::string, httplib::Result>> answers;
    answers.emplace_back("POST", c.Post(path, "x=1", "application/x-www-form-urlencoded"));
    answers.emplace_back("PUT", c.Put(path, "{}", "application/json"));
    answers.emplace_back("PATCH", c.Patch(path, "{}", "application/json"));
    answers.emplace_back("DELETE", c.Delete(path));
    answers.emplace_back("OPTIONS", c.Options(path));
    for (auto& [method, r] : answers) {
      SCOPED_TRACE(method);
      ASSERT_TRUE(r) << httplib::to_string(r.error());
      EXPECT_EQ(r->status, 405);
      EXPECT_EQ(r->get_header_value("Allow"), "GET, HEAD");
    }
  }
  // A method cpp-httplib does not know is a bad request; a TRACE is refused like the others.
  for (const auto& [line, want] : std::vector<std::pair<std::string, std::string>>{
           {"TRACE / HTTP/1.1", "HTTP/1.1 405 Method Not Allowed"},
           {"BREW / HTTP/1.1", "HTTP/1.1 400 Bad Request"}}) {
    SCOPED_TRACE(line);
    RawClient raw(rig.server->port());
    // If the connection stays open after the answer, `read_all` returns at its deadline with what
    // it has; the status line is judged either way.
    ASSERT_TRUE(raw.send(line + "\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(status_line(raw.read_all(10s)), want);
  }
}

// Sends heads far above the limit of 8 KiB in three shapes and requires a refusal, an end of the
// connection and a server that still answers others.
TEST(AdminServer, OversizedHeadsAreRefusedAndTheServerGoesOn) {
  Rig rig({.head_max = 8 * 1024});
  struct Case {
    std::string name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"many headers", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                           [] {
                             std::string h;
                             // Many short headers instead of one long one: 2000 lines of 17 to 20
                             // bytes come to 38,890 bytes, so the total passes 8192 though no
                             // single line is long.
                             for (int i = 0; i < 2000; ++i)
                               h += "X-Filler-" + std::to_string(i) + ": yes\r\n";
                             return h;
                           }() +
                           "\r\n"},
      {"one long header", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " +
                              std::string(64 * 1024, 'a') + "\r\n\r\n"},
      {"a long target",
       "GET /" + std::string(64 * 1024, 'p') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RawClient raw(rig.server->port());
    raw.send(k.request);  // the server may close before taking all of it
    const std::string reply = raw.read_all(10s);
    // The refusal has to end the connection, because the rest of the oversized head may still be
    // on its way and must not be taken for a next request.
    EXPECT_TRUE(raw.closed());
    const std::string line = status_line(reply);
    // Which of the three it is depends on the limit that is met first, the one for the target, for
    // a line or for the whole head, so any of them is accepted.
    EXPECT_TRUE(line == "HTTP/1.1 431 Request Header Fields Too Large" ||
                line == "HTTP/1.1 414 URI Too Long" || line == "HTTP/1.1 400 Bad Request")
        << line;
    auto ok = rig.client().Get("/healthz");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
  }
}

TEST(AdminServer, SlowClientsAreCutOffAndChecksGoOnMeanwhile) {
  // Two server threads, four clients sending a byte now and then: every server thread is held,
  // and none of that reaches the check workers.
  Rig rig({.threads = 2, .request_timeout = 1500ms});
  auto handler = std::make_shared<test::ScriptedHandler>("zelkor:fake:1", std::vector<int>{0});
  rig.state.checks.add_check_handler(handler);
  rig.state.checks.add_check_profile(
      {{"profile_name", "p"}, {"_type", "zelkor:fake:1"}, {"retries", 0}});
  rig.state.queue_wait = 50ms;
  const WorkerThread w = worker_of(rig.state, [] { return std::make_shared<DictionaryStore>(); });
  // The future from std::async waits in its destructor for the thread to end. The exit guard is
  // therefore declared after it and destroyed before it, also when an ASSERT returns early; the
  // other way round the test would hang.
  auto worker = std::async(std::launch::async, [&] { worker_thread(w); });
  test::ExitOnScopeEnd stop{rig.state.exit};

  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<RawClient>(rig.server->port()));
    // The first byte of "GET". The rest follows from `head`, one byte in each round below.
    ASSERT_TRUE(slow.back()->send("G"));
  }
  // While they dribble, work is checked.
  const std::string head = "ET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  std::size_t queued = 0;
  bool all_closed = false;
  for (std::size_t at = 0; at < head.size() && !all_closed; ++at) {
    for (int n = 0; n < 5; ++n) {
      rig.state.work_queue.put(pack_work_item("endpoint:e" + std::to_string(queued++),
                                              Value{{"endpoint", "x"}, {"check_profile", "p"}}));
    }
    // Five new items in each round, and the handler must have seen exactly as many as were queued
    // so far. One item lost, or one handled twice, fails here, in the round where it happened.
    ASSERT_TRUE(test::wait_until([&] { return handler->calls() == queued; }, 10s));
    all_closed = true;
    // The send stands before `&& all_closed` so that it runs for each client. With the operands
    // swapped, the first client still open would end the evaluation and the ones after it would
    // get no byte in this round.
    for (auto& c : slow) all_closed = !c->send(std::string(1, head[at])) && all_closed;
    std::this_thread::sleep_for(
        100ms);  // the pace of the slow client itself, not a wait for a result
  }
  // Each slow connection ends with 408 (or is closed) by its deadline, long before its head
  // could be complete; then the server answers again.
  for (auto& c : slow) {
    const std::string reply = c->read_all(15s);
    EXPECT_TRUE(c->closed());
    // A reset can discard a reply that was already sent, so an empty one is accepted; a reply that
    // did arrive has to be the 408.
    if (!reply.empty()) {
      EXPECT_EQ(status_line(reply), "HTTP/1.1 408 Request Timeout");
    }
  }
  auto ok = rig.client().Get("/healthz");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // The loop runs at least one round, and one round is five checks.
  EXPECT_GE(handler->calls(), 5u);
}

// Before any pass has finished the verdict is ok and the age of the last pass is null. A failed
// pass turns it to 503 and the next good one turns it back.
TEST(AdminServer, HealthAnswersWithTheVerdict) {
  Rig rig;
  auto c = rig.client();
  auto r = c.Get("/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto body = Value::parse(r->body);
  EXPECT_EQ(body["status"], "ok");
  EXPECT_TRUE(body["last_pass_seconds_ago"].is_null());

  rig.health.pass_finished(false);
  r = c.Get("/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  body = Value::parse(r->body);
  EXPECT_EQ(body["status"], "failing");
  EXPECT_EQ(body["reasons"], Value::array({"the last pass could not read the check store"}));
  // A pass that failed is counted as well.
  EXPECT_EQ(body["passes"], 1);

  rig.clock->advance(10s);
  rig.health.pass_finished(true);
  r = c.Get("/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The clock was moved before the pass finished and has stood still since, so the age is exactly
  // 0.
  EXPECT_EQ(Value::parse(r->body)["last_pass_seconds_ago"], 0.0);
}

// An endpoint whose latest item came from the schedule shows how often it is checked and when
// next, after the keys every row has.
TEST(AdminServer, EndpointsShowTheirIntervalAndNextDueTime) {
  Rig rig;
  // The fraction .25 has an exact binary form, so the time can be compared as text below without
  // rounding.
  rig.view.record("endpoint:fast", "http://f/", 0, "fine", {}, 1'700'000'000,
                  EndpointSchedule{.interval = 10, .next_due = 1'700'000'007.25});
  rig.view.record("endpoint:plain", "http://p/", 0, "fine", {}, 1'700'000'000,
                  EndpointSchedule{.interval = 180, .next_due = 1'700'000'180});
  auto c = rig.client();
  auto r = c.Get("/api/endpoints");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  auto rows = Value::parse(r->body)["endpoints"];
  ASSERT_EQ(rows.size(), 2u);
  // Comparing the dumps holds the row to its exact text, the form of the numbers included, where a
  // comparison of values could take 10 and 10.0 for equal.
  EXPECT_EQ(rows[0].dump(),
            Value({{"name", "endpoint:fast"},
                   {"url", "http://f/"},
                   {"status", "ok"},
                   {"rc", 0},
                   {"text", "fine"},
                   {"since", 1'700'000'000.0},
                   {"last_checked", 1'700'000'000.0},
                   {"response", nullptr},
                   {"interval", 10.0},
                   {"next_due", 1'700'000'007.25},
                   {"recent", Value::array({Value::array({1'700'000'000.0, 0, nullptr})})}})
                .dump());
  EXPECT_EQ(rows[1]["interval"], 180.0);
  EXPECT_EQ(rows[1]["next_due"], 1'700'000'180.0);
}

// Texts with markup, quotes, line ends and broken UTF-8 have to pass through the JSON as data:
// parsed again, the valid ones equal what was recorded, character by character.
TEST(AdminServer, EndpointsAsJsonWithHostileTexts) {
  Rig rig;
  const std::string hostile = "<img src=x onerror=alert(1)>";
  const std::string quoting = "a \"quoted\" \\ name\nwith a line end";
  rig.view.record(hostile, "http://x/\"><script>alert(2)</script>", 2, "</td><b>bold</b>", {},
                  1'700'000'000);
  // A start time is given here, so `since` differs from the time of the check. The other two
  // records pass none, and the row of the first shows its check time as `since`.
  rig.view.record(quoting, "http://q/", 1, "slow", 1'699'999'000.0, 1'700'000'000);
  // Neither byte can occur in UTF-8. Each is replaced by U+FFFD, which is the three bytes EF BF
  // BD, so two bad bytes become two replacement characters.
  rig.view.record("not utf-8 \xff\xfe", "http://u/", 0, "fine", {}, 1'700'000'000);
  auto c = rig.client();
  auto r = c.Get("/api/endpoints");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  auto body = Value::parse(r->body);
  EXPECT_EQ(body["total"], 3);
  EXPECT_EQ(body["matched"], 3);
  EXPECT_EQ(body["counts"], (Value{{"ok", 1}, {"warning", 1}, {"critical", 1}, {"unknown", 0}}));
  auto& rows = body["endpoints"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0],
            (Value{{"name", hostile},
                   {"url", "http://x/\"><script>alert(2)</script>"},
                   {"status", "critical"},
                   {"rc", 2},
                   {"text", "</td><b>bold</b>"},
                   {"since", 1'700'000'000.0},
                   {"last_checked", 1'700'000'000.0},
                   {"response", nullptr},
                   {"recent", Value::array({Value::array({1'700'000'000.0, 2, nullptr})})}}));
  EXPECT_EQ(rows[1]["name"], quoting);
  EXPECT_EQ(rows[1]["since"], 1'699'999'000.0);
  EXPECT_FALSE(rows[1].contains("interval"));
  EXPECT_EQ(rows[2]["name"], "not utf-8 \xEF\xBF\xBD\xEF\xBF\xBD");  // replaced, not refused

  struct Case {
    std::string query;
    int status;
    std::size_t rows;
  };
  // The search ignores case, as FINE finds "fine", and looks at names too, as "quoted" shows. An
  // empty status means no filter, while an unknown one is an error. A limit of 0 is valid and
  // gives no rows; a negative or non-numeric one is refused, as is a search text of 300
  // characters.
  const std::vector<Case> cases = {
      {"?status=critical", 200, 1}, {"?status=ok&q=FINE", 200, 1},
      {"?q=quoted", 200, 1},        {"?limit=2", 200, 2},
      {"?limit=0", 200, 0},         {"?status=", 200, 3},
      {"?status=bad", 400, 0},      {"?limit=-1", 400, 0},
      {"?limit=ten", 400, 0},       {"?q=" + std::string(300, 'q'), 400, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.query.substr(0, 40));
    auto a = c.Get("/api/endpoints" + k.query);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, k.status);
    auto v = Value::parse(a->body);
    if (k.status == 200) {
      EXPECT_EQ(v["endpoints"].size(), k.rows);
    } else {
      // A refused query is answered in JSON as well, so a client can parse the body whatever the
      // status.
      EXPECT_TRUE(v["error"].is_string());
    }
  }
}

TEST(AdminServer, NoConfigurationValueInAnyAnswer) {
  // The server as main opens it, from a configuration whose values must stay in the process.
  const DaemonSettings settings = parse_settings(Value::parse(R"({
    "check_store": {"host": "127.0.0.1", "prefix": "checks"},
    "state_store": {"host": "127.0.0.1", "prefix": "state"},
    "alerting": {"host": "alerts.internal", "ssl_cert": "/c.pem", "ssl_key": "/secret/key.pem"},
    "metrics": {"host": "influx.internal", "port": 8086, "dbname": "secretdb", "write_uri": "/w"},
    "admin": {"listen": "127.0.0.1:0"}
  })"),
                                                 "z.conf");
  RunState state;
  auto server = open_admin_server(state, *settings.admin, {"zelkor:http:1"}, "1.0", "abc");
  // The process-wide telemetry it installed goes with the server, whatever the outcome.
  struct Uninstall {
    AdminServer& server;
    ~Uninstall() {
      server.stop();
      install_telemetry(nullptr);
    }
  } uninstall{*server};
  server->start();
  httplib::Client c("127.0.0.1", server->port());
  // The unknown path is included because an error page is an answer too.
  for (const char* path : {"/", "/healthz", "/metrics", "/api/endpoints", "/nope"}) {
    SCOPED_TRACE(path);
    auto r = c.Get(path);
    ASSERT_TRUE(r);
    for (const char* secret :
         {"/secret/key.pem", "alerts.internal", "influx.internal", "secretdb"}) {
      EXPECT_EQ(r->body.find(secret), std::string::npos) << secret;
    }
  }
}

// The port limits are tried on both sides: 0 and 65535 pass, -1 and 65536 do not. An IPv6 address
// needs its brackets, since in "::1:9480" nothing marks where the address ends, and the port has
// to be digits alone, so "+80" and "94a0" fail.
TEST(AdminServer, ListeningAddresses) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, int>> want;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:9480", std::pair<std::string, int>{"127.0.0.1", 9480}},
      {"localhost:0", std::pair<std::string, int>{"localhost", 0}},
      {"[::1]:65535", std::pair<std::string, int>{"::1", 65535}},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {":9480", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1:94a0", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"::1:9480", std::nullopt},
      {"[::1]9480", std::nullopt},
      {"[::1:9480", std::nullopt},
      {"host name:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    auto got = parse_listen_address(k.text);
    // An ASSERT, because the lines below dereference `want` when `got` has a value; going on after
    // a mismatch would read an empty optional.
    ASSERT_EQ(got.has_value(), k.want.has_value());
    if (got) {
      EXPECT_EQ(got->host, k.want->first);
      EXPECT_EQ(got->port, k.want->second);
    }
  }
}

TEST(AdminServer, AnAddressInUseCannotBeBound) {
  Rig rig;
  RunState state;
  Health health;
  StatusView view;
  Telemetry telemetry({});
  try {
    // The constructor itself has to throw, as `start()` is not called here. An address in use is
    // thus known before the server runs.
    AdminServer second({.listen = {"127.0.0.1", rig.server->port()},
                        .health = &health,
                        .view = &view,
                        .telemetry = &telemetry});
    FAIL() << "bound twice";
  } catch (const AdminBindError& e) {
    // `rfind` with position 0 tests that the message starts with this text. What follows it is
    // left open.
    EXPECT_EQ(std::string(e.what()).rfind(
                  "cannot listen on 127.0.0.1:" + std::to_string(rig.server->port()), 0),
              0u)
        << e.what();
  }
}

// A configuration that is valid without an `admin` section, so the errors below can come from that
// section alone.
const char* const BASE = R"({
  "check_store": {"host": "127.0.0.1", "prefix": "checks"},
  "state_store": {"host": "127.0.0.1", "prefix": "state"},
  "alerting": {"host": "alerts.local", "ssl_cert": "/c.pem", "ssl_key": "/k.pem"},
  "metrics": {"host": "127.0.0.1", "port": 8086, "dbname": "mon", "write_uri": "/write"}
})";

TEST(AdminSettings, TheSectionIsOptionalAndCheckedWhole) {
  auto doc = Value::parse(BASE);
  EXPECT_FALSE(parse_settings(doc, "z.conf").admin.has_value());

  doc["admin"] = {{"listen", "127.0.0.1:9480"}};
  auto s = parse_settings(doc, "z.conf");
  ASSERT_TRUE(s.admin);
  EXPECT_EQ(s.admin->listen.host, "127.0.0.1");
  EXPECT_EQ(s.admin->listen.port, 9480);
  // Left out, `stuck_after` takes its default; given, it may be a fraction, as the 2.5 below
  // shows.
  EXPECT_EQ(s.admin->stuck_after, STUCK_AFTER_DEFAULT);
  doc["admin"]["stuck_after"] = 2.5;
  EXPECT_EQ(parse_settings(doc, "z.conf").admin->stuck_after, Seconds(2.5));

  struct Case {
    Value admin;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:9480", "z.conf: admin must be an object"},
      {Value::object(), "z.conf: admin/listen is missing"},
      {{{"listen", 9480}}, "z.conf: admin/listen must be text"},
      {{{"listen", ""}}, "z.conf: admin/listen must not be empty"},
      {{{"listen", "9480"}}, "z.conf: admin/listen must be HOST:PORT, the port from 0 to 65535"},
      {{{"listen", "127.0.0.1:99999"}},
       "z.conf: admin/listen must be HOST:PORT, the port from 0 to 65535"},
      {{{"listen", "127.0.0.1:0"}, {"stuck_after", 0}},
       "z.conf: admin/stuck_after must be a number of seconds above 0"},
      {{{"listen", "127.0.0.1:0"}, {"stuck_after", "60"}},
       "z.conf: admin/stuck_after must be a number of seconds above 0"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.admin.dump());
    // The section is replaced whole each time, so nothing of the case before it remains.
    doc["admin"] = k.admin;
    try {
      parse_settings(doc, "z.conf");
      // ADD_FAILURE records the failure and goes on, so one wrongly accepted section does not hide
      // the results of the rest.
      ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), k.message);
    }
  }
}

}  // namespace
}  // namespace zelkor
