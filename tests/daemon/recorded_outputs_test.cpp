// What the daemon writes to its peers, held against outputs recorded from an earlier build: the
// state records in Redis, the alert packets, the measurement lines and the log, over HTTP and TCP
// checks that pass, warn, fail, redirect, search patterns, carry passwords in their URLs, raise
// and are skipped. Three runs over one store: first sights, then changes and unchanged records
// (with the phase timings on), then the same once more. Values that differ from run to run
// (times, ports, the certificate's date, thread ids) are masked; everything else is compared as
// text, so a change of a single key, type or word shows as a diff.
// ZELKOR_RECORD_OUTPUTS=1 writes the files under tests/daemon/recorded/ instead of comparing.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "common/value.h"
#include "report/brelvan.h"
#include "store/serializer.h"
#include "support/certs.h"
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

constexpr const char* CHECK_PREFIX = "rec:checks";
constexpr const char* STATE_PREFIX = "rec:state";
const std::string RECORDED_DIR = std::string(ZELKOR_SOURCE_DIR) + "/tests/daemon/recorded/";

Value web_profile(const std::string& name) {
  return {
      {"profile_name", name},
      {"_type", "zelkor:http:1"},
      {"alert_hostname", "prod-websites"},
      {"alert_thresholds", {{"response_time", {{"critical", 5}, {"warning", 0.4}}}}},
      {"timeouts", {{"response", 3}}},
      {"retries", 1},
      {"return_codes", {{"successful", {200}}}},
      {"redirect_handling",
       {{"follow", true}, {"leave_domain", false}, {"leave_fqdn", true}, {"max_redirects", 5}}},
      {"content_checks",
       {{"negative", {"maintenance", "503 Service Unavailable"}}, {"positive", Value::array()}}}};
}

Value tcp_profile(const std::string& name, bool banner) {
  Value p = {{"profile_name", name},
             {"_type", "zelkor:tcp:1"},
             {"alert_hostname", "prod-services"},
             {"alert_thresholds", {{"connect_time", {{"critical", 5}, {"warning", 2}}}}},
             {"timeouts", {{"connect", 2}, {"banner", 0.5}}},
             {"retries", banner ? 1 : 0}};
  if (banner) {
    p["banner_check"] = true;
    p["banner_checks"] = {{"negative", {"error"}}, {"positive", {"service"}}};
  }
  return p;
}

struct World {
  test::RedisServer redis;
  test::ScriptedHttpServer metrics{204};
  test::TlsReceiver alerts;
  test::HttpTarget web;
  test::ExpiringCert cert = test::server_cert_expiring_in(std::chrono::hours(20 * 24 + 1));
  test::HttpTarget secure{{.cert_file = cert.cert, .key_file = cert.key}};
  test::TcpTarget banner{
      {.mode = test::TcpTarget::Mode::banner, .banner = "220 zelkor test service ready\r\n"}};
  test::TcpTarget error_banner{
      {.mode = test::TcpTarget::Mode::banner, .banner = "500 error in service\r\n"}};
  test::TcpTarget silent{{.mode = test::TcpTarget::Mode::silent}};
  test::TcpTarget reset{{.mode = test::TcpTarget::Mode::reset}};
  test::TcpTarget untouched{{.mode = test::TcpTarget::Mode::silent}};  // only a raising check
  // Held bound without a listener, so that no other test takes it between the runs.
  const test::ClosedPort closed_port;
  const int closed = closed_port.port();
  std::vector<std::string> names;    // every endpoint record, in the order written
  std::size_t results_per_run = 0;   // the endpoints that give a result each run
  std::set<std::string> seen_lines;  // measurement lines already taken into an earlier run
  std::size_t packets_taken = 0;

  void profile(const Value& p) {
    redis.raw_set(std::string(CHECK_PREFIX) + ":profile:" + p["profile_name"].get<std::string>(),
                  p.dump());
  }
  void endpoint(const std::string& name, const Value& rec, bool gives_result = true) {
    redis.raw_set(std::string(CHECK_PREFIX) + ":endpoint:" + name, rec.dump());
    names.push_back("endpoint:" + name);
    if (gives_result) ++results_per_run;
  }

  World() {
    web.script("/flaky", {.status = 503, .body = "503 Service Unavailable"});
    web.script("/maint", {.body = "Down for maintenance"});
    web.script("/other", {.body = "Another page"});
    web.script("/moved",
               {.status = 301, .headers = {{"Location", web.url("/healthy")}}, .body = "Gone"});
    web.script("/loop", {.status = 302, .headers = {{"Location", web.url("/loop")}}});
    web.script("/offsite",
               {.status = 301, .headers = {{"Location", web.url("/healthy", "localhost")}}});
    web.script("/list", {.body = "Listed"});

    profile(web_profile("web"));
    Value strict = web_profile("web-strict");
    strict["redirect_handling"]["leave_fqdn"] = false;
    strict["content_checks"]["positive"] = {"healthy"};
    profile(strict);
    Value bad_pattern = web_profile("web-badpattern");
    bad_pattern["content_checks"]["positive"] = {"("};
    profile(bad_pattern);
    Value no_content = web_profile("web-nocontent");
    no_content.erase("content_checks");
    profile(no_content);
    Value expiry = web_profile("web-expiry");
    expiry["alert_thresholds"]["certificate_expiry"] = {{"warning", 30}, {"critical", 7}};
    profile(expiry);
    Value huge = web_profile("web-huge");
    huge["timeouts"]["response"] = 99999;
    huge["redirect_handling"]["max_redirects"] = 1000;
    profile(huge);
    Value never = web_profile("web-never");
    never["retries"] = -1;
    profile(never);
    Value ghost = web_profile("ghost");
    ghost["_type"] = "zelkor:ftp:1";
    profile(ghost);
    profile(tcp_profile("tcp-banner", true));
    profile(tcp_profile("tcp-connect", false));
    Value bad_limit = tcp_profile("tcp-badlimit", false);
    bad_limit["timeouts"]["connect"] = "soon";
    profile(bad_limit);

    auto rec = [](const std::string& url, const std::string& profile) {
      return Value{{"endpoint", url}, {"check_profile", profile}};
    };
    endpoint("h-healthy", rec(web.url("/healthy"), "web"));
    endpoint("h-slow", rec(web.url("/slow?ms=800"), "web"));
    endpoint("h-flaky", rec(web.url("/flaky"), "web"));
    endpoint("h-maint", rec(web.url("/maint"), "web"));
    endpoint("h-moved", rec(web.url("/moved"), "web"));
    endpoint("h-loop", rec(web.url("/loop"), "web"));
    endpoint("h-blank", rec(web.url("/list?a=b,c d"), "web"));
    endpoint("h-password",
             rec("http://user:s3cret@127.0.0.1:" + std::to_string(web.port()) + "/healthy", "web"));
    endpoint("h-password-refused",
             rec("http://admin:hunter2@127.0.0.1:" + std::to_string(closed) + "/", "web"));
    endpoint("h-scheme", rec("ftp://127.0.0.1/file", "web"));
    Value own_host = rec(web.url("/healthy"), "web");
    own_host["alert_hostname"] = "edge-websites";
    endpoint("h-own-host", own_host);
    Value own_limit = rec(web.url("/healthy"), "web");
    own_limit["timeouts"] = {{"response", 5000}};
    endpoint("h-own-limit", own_limit);
    endpoint("h-huge", rec(web.url("/healthy"), "web-huge"));
    endpoint("h-expiry", rec(secure.url("/healthy"), "web-expiry"));
    endpoint("s-offsite", rec(web.url("/offsite"), "web-strict"));
    endpoint("s-positive", rec(web.url("/other"), "web-strict"));
    endpoint("b-pattern", rec(web.url("/healthy"), "web-badpattern"));
    endpoint("n-raise", rec(web.url("/raise"), "web-nocontent"), false);
    endpoint("x-never", rec(web.url("/healthy"), "web-never"), false);
    endpoint("x-ghost", rec(web.url("/healthy"), "ghost"), false);
    endpoint("x-missing", rec(web.url("/healthy"), "no-such-profile"), false);
    Value off = rec(web.url("/off"), "web");
    off["enabled"] = false;
    endpoint("x-off", off, false);
    endpoint("x-no-profile", Value{{"endpoint", web.url("/healthy")}}, false);
    endpoint("t-banner", rec(banner.url(), "tcp-banner"));
    endpoint("t-silent", rec(silent.url(), "tcp-banner"));
    endpoint("t-error", rec(error_banner.url(), "tcp-banner"));
    endpoint("t-reset", rec(reset.url(), "tcp-banner"));
    endpoint("t-connect", rec(banner.url(), "tcp-connect"));
    endpoint("t-refused", rec("tcp://127.0.0.1:" + std::to_string(closed), "tcp-connect"));
    endpoint("t-password",
             rec("tcp://u:pw@127.0.0.1:" + std::to_string(banner.port()), "tcp-connect"));
    endpoint("t-noport", rec("tcp://127.0.0.1", "tcp-connect"));
    endpoint("t-badlimit", rec(untouched.url(), "tcp-badlimit"), false);
  }

  Value config(bool phase_timings) const {
    Value c = test::daemon_config(redis.port(), CHECK_PREFIX, STATE_PREFIX, alerts.port(),
                                  metrics.port());
    c["tuning"] = {{"worker_threads", 4}};
    c["metrics"]["phase_timings"] = phase_timings;
    return c;
  }

  // Every run-dependent part of a text: ports by the name of their target, the certificate's
  // date, measured times.
  std::string masked(std::string text) const {
    const std::pair<int, const char*> ports[] = {
        {web.port(), "{web}"},        {secure.port(), "{secure}"},
        {banner.port(), "{banner}"},  {error_banner.port(), "{error}"},
        {silent.port(), "{silent}"},  {reset.port(), "{reset}"},
        {closed, "{closed}"},         {redis.port(), "{redis}"},
        {alerts.port(), "{alerts}"},  {untouched.port(), "{untouched}"},
        {metrics.port(), "{metrics}"}};
    for (const auto& [port, name] : ports) {
      const std::string p = ":" + std::to_string(port);
      for (std::size_t at = text.find(p); at != std::string::npos; at = text.find(p, at)) {
        const std::size_t end = at + p.size();
        if (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) {
          at = end;
          continue;
        }
        text.replace(at, p.size(), std::string(":") + name);
      }
    }
    const std::string date = cert.not_after_date();
    for (std::size_t at = text.find(date); at != std::string::npos; at = text.find(date, at)) {
      text.replace(at, date.size(), "{not_after}");
    }
    static const std::regex times(
        R"(\((\d+\.\d{6})\) exceeded|(elapsed_time|dns_time|connect_time|tls_time|first_byte_time|certificate_expiry_days)=[-0-9.e]+|\[tid=\d+\])");
    return std::regex_replace(text, times, "<masked>");
  }

  // A decoded record with its measured numbers replaced by their kind.
  static Value masked_record(const Value& v, const std::string& key = "") {
    static const std::set<std::string> measured = {"start",
                                                   "end",
                                                   "elapsed_time",
                                                   "track_start",
                                                   "last_change",
                                                   "last_touched",
                                                   "dns_time",
                                                   "connect_time",
                                                   "tls_time",
                                                   "first_byte_time",
                                                   "certificate_expiry_days"};
    if (v.is_object()) {
      Value out = Value::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = masked_record(*it, it.key());
      return out;
    }
    if (v.is_array()) {
      Value out = Value::array();
      for (const auto& e : v) out.push_back(masked_record(e));
      return out;
    }
    if (v.is_number_float() && measured.contains(key)) {
      return "<float>";
    }
    if (v.is_binary()) return "bytes:" + std::string(v.get_binary().begin(), v.get_binary().end());
    return v;
  }

  // The outputs of one run, as text.
  std::string outputs(const test::DaemonProcess& d) {
    std::ostringstream out;
    out << "== state records\n";
    for (const auto& name : names) {
      auto raw = redis.raw_get(std::string(STATE_PREFIX) + ":" + name);
      if (!raw) {
        out << name << ": none\n";
        continue;
      }
      const Value rec = default_serializer()->decode(*raw);
      // The bytes are those our own writer gives for the record.
      const bool same = default_serializer()->encode(rec) == *raw;
      out << name << (same ? "" : " (bytes in another form)") << ": "
          << masked(masked_record(rec).dump()) << "\n";
    }

    out << "== alert packets\n";
    std::vector<std::string> packets;
    const auto all = alerts.packets();
    for (std::size_t i = packets_taken; i < all.size(); ++i) {
      const auto p = parse_brelvan_packet(all[i]);
      packets.push_back(masked(
          fmt::format("flags={} rc={} hostname={} object={} datalen={} trailer={} data={} size={}",
                      p.flags, p.rc, Value(p.hostname).dump(), Value(p.objectname).dump(),
                      p.datalen, p.trailer, Value(p.data).dump(), all[i].size())));
    }
    packets_taken = all.size();
    std::sort(packets.begin(), packets.end());
    for (const auto& p : packets) out << p << "\n";

    out << "== measurement lines\n";
    std::vector<std::string> lines;
    std::set<std::string> targets;
    for (const auto& req : metrics.requests()) {
      if (!req.body.empty()) targets.insert(req.method + " " + req.target);
      std::istringstream body(req.body);
      for (std::string line; std::getline(body, line);) {
        if (line.empty() || !seen_lines.insert(line).second) continue;
        // The time stamp at the end of the line.
        const auto space = line.rfind(' ');
        lines.push_back(masked(line.substr(0, space)) + " <time>");
      }
    }
    for (const auto& t : targets) out << t << "\n";
    std::sort(lines.begin(), lines.end());
    for (const auto& l : lines) out << l << "\n";

    // What the targets saw: a check that raises does so before or after its request as ever.
    out << "== requests\n";
    std::map<std::string, int> seen;
    for (const auto& r : web.requests()) ++seen[r.method + " " + masked(r.target)];
    web.clear_requests();
    for (const auto& [what, count] : seen) out << what << " x" << count << "\n";
    out << "tcp connections: banner " << banner.accepted() << ", untouched " << untouched.accepted()
        << "\n";

    out << "== log\n";
    std::vector<std::string> log;
    for (const auto& m : d.messages()) {
      // Idle flushes and submissions come as often as the timing makes them.
      if (m == "DEBUG Flushing Metrics") continue;
      log.push_back(masked(m));
    }
    std::sort(log.begin(), log.end());
    for (const auto& m : log) out << m << "\n";
    return out.str();
  }

  // One cycle of the daemon: waits until every result of the run is measured and alerted, then
  // stops it.
  std::string run(bool phase_timings, std::size_t alerts_expected) {
    test::DaemonProcess d(config(phase_timings),
                          {{"DEBUG", "1"}, {"SSL_CERT_FILE", test::test_certs().ca_cert}});
    d.start();
    const std::size_t lines_before = seen_lines.size();
    auto new_lines = [&] {
      std::set<std::string> all;
      for (const auto& req : metrics.requests()) {
        std::istringstream body(req.body);
        for (std::string line; std::getline(body, line);) {
          if (!line.empty()) all.insert(line);
        }
      }
      return all.size() - lines_before;
    };
    EXPECT_TRUE(test::wait_until([&] { return new_lines() >= results_per_run; }, 60s))
        << new_lines() << " lines\n"
        << d.stderr_text();
    EXPECT_TRUE(alerts.wait_for_packets(packets_taken + alerts_expected, 10s)) << d.stderr_text();
    EXPECT_EQ(d.interrupt(30s), std::optional<int>(0)) << d.stderr_text();
    return outputs(d);
  }
};

void compare_with_recorded(const std::string& file, const std::string& text) {
  const std::string path = RECORDED_DIR + file;
  if (const char* rec = std::getenv("ZELKOR_RECORD_OUTPUTS"); rec && std::string(rec) == "1") {
    std::ofstream(path) << text;
    return;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in) << "no recorded outputs at " << path;
  std::stringstream recorded;
  recorded << in.rdbuf();
  EXPECT_EQ(text, recorded.str()) << "outputs differ from " << path;
}

TEST(RecordedOutputs, ThreeRunsGiveTheRecordedStateRecordsPacketsLinesAndLog) {
  World w;
  const std::size_t n = w.results_per_run;
  compare_with_recorded("first_run.txt", w.run(false, n));
  // The flaky page recovers: one change, the rest unchanged; the phases are measured.
  w.web.script("/flaky", {.status = 200, .body = "Back again"});
  compare_with_recorded("second_run.txt", w.run(true, 1));
  compare_with_recorded("third_run.txt", w.run(false, 0));
}

}  // namespace
}  // namespace zelkor
