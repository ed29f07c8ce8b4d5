// Endpoint URLs with passwords, followed into every output: the daemon as a process with a real
// redis-server, influxd, the TLS alert receiver and local HTTP and TCP targets, its admin server
// and debug log, then zelkorctl status, check and validate over the same store. The targets must
// receive the credentials; every output shows the URL with "***" for the password, the same
// text everywhere, and no output holds a password anywhere.

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>

#include "common/value.h"
#include "report/brelvan.h"
#include "store/serializer.h"
#include "support/daemon_process.h"
#include "support/http_targets.h"
#include "support/influxd.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/tcp_targets.h"
#include "support/tls_receiver.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

constexpr const char* CHECKS = "pw:checks";
constexpr const char* STATE = "pw:state";
constexpr const char* DBNAME = "pw";

Value http_profile() {
  return {{"profile_name", "http"},
          {"_type", "zelkor:http:1"},
          {"alert_hostname", "web"},
          {"alert_thresholds", {{"response_time", {{"critical", 10}, {"warning", 5}}}}},
          {"timeouts", {{"response", 3}}},
          {"retries", 1},
          {"return_codes", {{"successful", {200}}}},
          {"redirect_handling",
           {{"follow", true}, {"leave_domain", true}, {"leave_fqdn", true}, {"max_redirects", 3}}},
          {"content_checks", {{"positive", Value::array()}, {"negative", Value::array()}}}};
}

Value tcp_profile() {
  return {{"profile_name", "tcp"},
          {"_type", "zelkor:tcp:1"},
          {"alert_hostname", "svc"},
          {"alert_thresholds", {{"connect_time", {{"critical", 10}, {"warning", 5}}}}},
          {"timeouts", {{"connect", 2}}},
          {"retries", 1}};
}

std::string basic(const std::string& credentials) {
  std::string out(4 * ((credentials.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(credentials.data()),
                                static_cast<int>(credentials.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

bool has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

struct Case {
  std::string name;
  std::string url;     // in the endpoint record
  std::string shown;   // in every output
  std::string secret;  // in no output ("": none)
  std::string auth;    // the Authorization header some request carried ("": not examined)
  bool tcp = false;
  int rc = 0;
};

struct World {
  test::RedisServer redis;
  test::Influxd influxd;
  test::TlsReceiver alerts;
  test::HttpTarget web;
  test::TcpTarget service{{.mode = test::TcpTarget::Mode::silent}};
  std::vector<Case> cases;
  std::string disabled_shown;
  std::vector<std::string> secrets;  // every password seeded, the disabled one's included

  World() {
    influxd.create_database(DBNAME);
    const std::string host = "127.0.0.1:" + std::to_string(web.port());
    const std::string svc = "127.0.0.1:" + std::to_string(service.port());
    web.script("/down", {.status = 503, .body = "503 Service Unavailable"});
    // A redirect whose Location carries credentials of its own.
    web.script("/hop", {.status = 302,
                        .headers = {{"Location", "http://hop:l0cation-pw@" + host + "/healthy"}}});
    cases = {
        {"endpoint:basic", "http://user:S3cret-basic@" + host + "/healthy",
         "http://user:***@" + host + "/healthy", "S3cret-basic", basic("user:S3cret-basic")},
        // Percent-encoded "@" and "/" in the password; ":" and "@" in the query are not userinfo.
        {"endpoint:encoded", "http://ops:p%40ss%2Fenc0ded@" + host + "/healthy?x=a:b@c",
         "http://ops:***@" + host + "/healthy?x=a:b@c", "enc0ded", basic("ops:p@ss/enc0ded")},
        // Fails, so it is retried and logged with its URL.
        {"endpoint:down", "http://:t0ken-down@" + host + "/down", "http://:***@" + host + "/down",
         "t0ken-down", basic(":t0ken-down"), false, 2},
        // No password: every output byte for byte as the record has it.
        {"endpoint:user", "http://alice@" + host + "/healthy", "http://alice@" + host + "/healthy",
         "", ""},
        {"endpoint:plain", "http://" + host + "/healthy?next=http://u:q@x/",
         "http://" + host + "/healthy?next=http://u:q@x/", "", ""},
        {"endpoint:hop", "http://" + host + "/hop", "http://" + host + "/hop", "l0cation-pw",
         basic("hop:l0cation-pw")},
        {"endpoint:tcp", "tcp://svc:tcp-s3cret@" + svc, "tcp://svc:***@" + svc, "tcp-s3cret", "",
         true},
        // No port: a failed check, and a problem that zelkorctl validate names.
        {"endpoint:noport", "tcp://svc:n0port-pw@127.0.0.1", "tcp://svc:***@127.0.0.1", "n0port-pw",
         "", true, 2},
    };
    const std::string pre = std::string(CHECKS) + ":";
    redis.raw_set(pre + "profile:http", http_profile().dump());
    redis.raw_set(pre + "profile:tcp", tcp_profile().dump());
    for (const auto& c : cases) {
      redis.raw_set(pre + c.name,
                    Value{{"endpoint", c.url}, {"check_profile", c.tcp ? "tcp" : "http"}}.dump());
      if (!c.secret.empty()) secrets.push_back(c.secret);
    }
    redis.raw_set(pre + "endpoint:off",
                  Value{{"endpoint", "http://off:d1sabled-pw@" + host + "/off"},
                        {"check_profile", "http"},
                        {"enabled", false}}
                      .dump());
    disabled_shown = "http://off:***@" + host + "/off";
    secrets.push_back("d1sabled-pw");
  }

  Value config() const {
    Value c = test::daemon_config(redis.port(), CHECKS, STATE, alerts.port(), influxd.port());
    c["metrics"]["dbname"] = DBNAME;
    c["tuning"] = {{"worker_threads", 4}};
    c["admin"] = {{"listen", "127.0.0.1:0"}};
    return c;
  }
  std::string config_file(const test::TempDir& dir) const {
    return dir.write("zelkord.conf", config().dump());
  }

  std::vector<Value> points() const {
    return influxd.select(DBNAME, "SELECT * FROM service_check");
  }
  std::optional<std::string> raw_state(const std::string& name) const {
    return redis.raw_get(std::string(STATE) + ":" + name);
  }
};

int admin_port(const test::DaemonProcess& d) {
  const std::string prefix = "INFO Admin server listening on 127.0.0.1:";
  for (const auto& m : d.messages()) {
    if (m.starts_with(prefix)) return std::stoi(m.substr(prefix.size()));
  }
  return 0;
}

std::string get(int port, const std::string& path) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(10, 0);
  auto r = c.Get(path);
  return r && r->status == 200 ? r->body : std::string();
}

const Value* row_named(const Value& rows, const std::string& name) {
  auto it =
      std::find_if(rows.begin(), rows.end(), [&](const Value& r) { return r["name"] == name; });
  return it == rows.end() ? nullptr : &*it;
}

TEST(UrlPasswords, EveryOutputShowsTheUrlWithoutItsPassword) {
  World w;
  const std::size_t n = w.cases.size();
  std::vector<std::string> outputs;  // every text an output gave, searched for passwords last

  // The daemon: one cycle, read through the admin server while it runs.
  test::DaemonProcess d(w.config(), {{"DEBUG", "1"}});
  d.start();
  ASSERT_TRUE(test::wait_until([&] { return w.points().size() >= n; }, 60s))
      << w.points().size() << " points\n"
      << d.stderr_text();
  const int port = admin_port(d);
  ASSERT_GT(port, 0) << d.stderr_text();
  const std::string api = get(port, "/api/endpoints");
  outputs.push_back(api);
  outputs.push_back(get(port, "/"));
  ASSERT_TRUE(w.alerts.wait_for_packets(n, 10s));
  EXPECT_EQ(d.interrupt(30s), std::optional<int>(0)) << d.stderr_text();
  outputs.push_back(d.stderr_text());

  const Value rows = Value::parse(api)["endpoints"];
  const auto points = w.points();
  for (const auto& p : points) outputs.push_back(p.dump());
  std::vector<BrelvanPacket> events;
  for (const auto& p : w.alerts.packets()) {
    outputs.push_back(p);
    events.push_back(parse_brelvan_packet(p));
  }
  const auto requests = w.web.requests();

  test::TempDir dir("url-passwords");
  const std::string conf = w.config_file(dir);
  const auto status = test::run_tool("zelkorctl", {"status", "--config", conf, "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  outputs.push_back(status.out + status.err);
  const Value status_rows = Value::parse(status.out);

  for (const auto& c : w.cases) {
    SCOPED_TRACE(c.name + " " + c.url);
    const char* probe_key = c.tcp ? "endpoint" : "url";

    // The request itself keeps the credentials.
    if (!c.auth.empty()) {
      EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                              [&](const auto& r) {
                                auto a = r.headers.find("authorization");
                                return a != r.headers.end() && a->second == c.auth;
                              }))
          << "no request carried " << c.auth;
    }
    // State record in Redis: the stored check result.
    const auto raw = w.raw_state(c.name);
    ASSERT_TRUE(raw.has_value()) << "no state record";
    outputs.push_back(*raw);
    const Value data = default_serializer()->decode(*raw)["data"];
    EXPECT_EQ(data["rc"], c.rc);
    EXPECT_EQ(data["req"]["endpoint"], c.shown);
    EXPECT_EQ(data["res"][probe_key], c.shown);
    // Alert event through TLS, measurement in InfluxDB, admin JSON.
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [&](const auto& e) { return e.objectname == c.shown; }),
              1);
    EXPECT_EQ(std::count_if(points.begin(), points.end(),
                            [&](const Value& p) { return p["endpoint"] == c.shown; }),
              1);
    const Value* row = row_named(rows, c.name);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ((*row)["url"], c.shown);
    // zelkorctl status --json
    const Value* srow = row_named(status_rows, c.name);
    ASSERT_NE(srow, nullptr);
    EXPECT_EQ((*srow)["data"]["req"]["endpoint"], c.shown);
    EXPECT_EQ((*srow)["data"]["res"][probe_key], c.shown);
    // zelkorctl check, with its debug lines.
    const auto check =
        test::run_tool("zelkorctl", {"check", "--config", conf, c.name}, {{"DEBUG", "1"}});
    ASSERT_EQ(check.status, 0) << check.err;
    outputs.push_back(check.out + check.err);
    const Value result = Value::parse(check.out);
    EXPECT_EQ(result["req"]["endpoint"], c.shown);
    EXPECT_EQ(result["res"][probe_key], c.shown);
    // Log lines: a failing check names its URL at every retry, in the daemon and in zelkorctl.
    if (c.rc != 0) {
      EXPECT_EQ(d.count("DEBUG Retry check 1 on " + c.shown), 1u) << d.stderr_text();
      EXPECT_EQ(d.count("DEBUG Retry check 2 on " + c.shown), 1u);
      EXPECT_TRUE(has(check.err, "Retry check 2 on " + c.shown)) << check.err;
    }
  }
  EXPECT_EQ(d.count("DEBUG Skipping check for disabled endpoint " + w.disabled_shown), 1u)
      << d.stderr_text();

  const auto validate = test::run_tool("zelkorctl", {"validate", "--config", conf});
  outputs.push_back(validate.out + validate.err);
  EXPECT_TRUE(
      has(validate.out, "endpoint:noport: endpoint \"tcp://svc:***@127.0.0.1\" names no port"))
      << validate.out;

  for (const auto& secret : w.secrets) {
    SCOPED_TRACE(secret);
    for (const auto& text : outputs) EXPECT_FALSE(has(text, secret)) << text;
  }
}

// State records written before passwords were kept out of them are shown without theirs too.
TEST(UrlPasswords, ZelkorctlStatusHidesThePasswordOfAnOlderStateRecord) {
  test::RedisServer redis;
  test::TempDir dir("url-passwords");
  const std::string conf = dir.write(
      "zelkord.conf",
      test::daemon_config(redis.port(), CHECKS, STATE, test::free_port(), test::free_port())
          .dump());
  const Value data = {{"log", Value::array()},
                      {"rc", 0},
                      {"rc_text", "ok"},
                      {"req", {{"endpoint", "http://u:0ld-pw@h/"}}},
                      {"res", {{"url", "http://u:0ld-pw@h/"}, {"rc", 200}}}};
  const Value rec = {{"id", bytes_value("endpoint:old")},
                     {"state", 0},
                     {"track_start", 1.0},
                     {"last_change", 1.0},
                     {"last_touched", 2.0},
                     {"data", data}};
  redis.raw_set(std::string(STATE) + ":endpoint:old", default_serializer()->encode(rec));

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status", "--config", conf, "--json"},
        std::vector<std::string>{"status", "--config", conf}}) {
    SCOPED_TRACE(args.back());
    const auto r = test::run_tool("zelkorctl", args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(has(r.out + r.err, "0ld-pw")) << r.out;
    if (args.back() == "--json") {
      const Value row = Value::parse(r.out)[0];
      EXPECT_EQ(row["data"]["req"]["endpoint"], "http://u:***@h/");
      EXPECT_EQ(row["data"]["res"]["url"], "http://u:***@h/");
    }
  }
}

}  // namespace
}  // namespace zelkor
