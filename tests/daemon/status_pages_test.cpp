// The admin server's endpoint pages, badges and the API's paging, one endpoint and history, in
// process over real loopback connections: parameters refused by name, holds and pending changes
// beside the status, passwords kept out of the record shown, hostile names as escaped text in a
// badge, and the history read from a real influxd (and a clear note when it is away).

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <ctime>
#include <map>

#include "common/telemetry.h"
#include "daemon/admin_server.h"
#include "daemon/endpoint_history.h"
#include "daemon/health.h"
#include "daemon/status_badge.h"
#include "daemon/status_view.h"
#include "support/influxd.h"
#include "support/process.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

// A running server with the objects it reads. The server gets the addresses of this struct's own
// members, so a Rig has to stay where it was built. A test records results straight into view and
// then asks over HTTP through client().
struct Rig {
  // Takes the options by value and overwrites listen, health, view and telemetry, so a test passes
  // just what differs for it, here notes or influx.
  explicit Rig(AdminServerOptions extra = {}) {
    // Port 0 lets the system choose a free one, so client() has to ask the running server which it
    // got.
    extra.listen = {"127.0.0.1", 0};
    extra.health = &health;
    extra.view = &view;
    extra.telemetry = &telemetry;
    server = std::make_unique<AdminServer>(extra);
    server->start();
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", server->port());
    c.set_read_timeout(20, 0);
    return c;
  }
  Health health;
  StatusView view{4};
  Telemetry telemetry{{}};
  // Declared last so that it is destroyed first, while the objects it points to still exist.
  std::unique_ptr<AdminServer> server;
};

// With exceptions turned off, a body that is not JSON gives a discarded value instead of a parse
// error thrown. The result is dereferenced unchecked, so the request must have got an answer.
Value body_of(const httplib::Result& r) { return Value::parse(r->body, nullptr, false); }

TEST(StatusApi, ParametersUnknownOrRepeatedAreRefusedByName) {
  Rig rig;
  // The endpoint exists and no InfluxDB is set, so the 400s for endpoint a and its history show
  // that parameters are judged before the lookup in InfluxDB.
  rig.view.record("endpoint:a", "http://a/", 0, "fine", {}, 1'700'000'000);
  auto c = rig.client();
  struct Case {
    std::string target;
    int status;
    // Compared for the 400 cases alone; left empty where 200 is expected.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/api/endpoints?name=x", 400, "unknown parameter name"},
      {"/api/endpoints?q=a&q=b", 400, "parameter q is given more than once"},
      {"/api/endpoints?status=ok&limit=1&offset=0&sort=name&q=a", 200, ""},
      {"/api/endpoints?sort=colour", 400, "sort must be one of status, name, response, since"},
      {"/api/endpoints?offset=-3", 400, "offset must be a whole number"},
      {"/api/endpoints?status=disabled", 200, ""},
      {"/api/endpoints/a?x=1", 400, "unknown parameter x"},
      {"/api/history/a?period=1", 400, "unknown parameter period"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    auto r = c.Get(k.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    if (k.status == 400) {
      EXPECT_EQ(body_of(r)["error"], k.error);
    }
  }
}

TEST(StatusApi, OffsetPagesAndTheResponseTimeAndRecentResults) {
  Rig rig;
  for (int i = 0; i < 250; ++i) {
    char name[32];
    // Padded to three digits so that order by name is also order by number.
    std::snprintf(name, sizeof name, "endpoint:n%03d", i);
    // Every tenth result is critical: n000, n010 and so on to n240, 25 in all. The response time
    // is i thousandths of a second, and the check time is i seconds after the base, so a row can
    // be told by its values.
    rig.view.record(name, "http://x/", i % 10 == 0 ? 2 : 0, "t", {}, 1'700'000'000 + i, {},
                    i / 1000.0);
  }
  auto c = rig.client();
  std::vector<std::string> seen;
  // Offsets 0, 100 and 200 give pages of 100, 100 and 50 rows.
  for (int offset = 0; offset < 300; offset += 100) {
    auto r = c.Get("/api/endpoints?limit=100&offset=" + std::to_string(offset));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    auto v = body_of(r);
    EXPECT_EQ(v["matched"], 250);
    EXPECT_EQ(v["offset"], offset);
    for (const auto& row : v["endpoints"]) seen.push_back(row["name"]);
  }
  // Fatal on a wrong size, since the lines below index into the list. The 25 critical rows fill
  // places 0 to 24, which puts the first ok one at 25.
  ASSERT_EQ(seen.size(), 250u);
  EXPECT_EQ(seen[0], "endpoint:n000");   // critical first
  EXPECT_EQ(seen[25], "endpoint:n001");  // then the ok ones by name
  auto r = c.Get("/api/endpoints?q=n123");
  auto row = body_of(r)["endpoints"][0];
  EXPECT_DOUBLE_EQ(row["response"].get<double>(), 0.123);
  ASSERT_EQ(row["recent"].size(), 1u);
  EXPECT_EQ(row["recent"][0][0], 1'700'000'123.0);
  EXPECT_EQ(row["recent"][0][1], 0);
  // Entries of recent are time, status code and seconds. The ring holds the seconds as a float,
  // hence the tolerance here, while response above is compared as a double.
  EXPECT_NEAR(row["recent"][0][2].get<double>(), 0.123, 1e-6);
}

// The alert path's notes go with each row and the endpoint's own answer, and only where there is
// something held or pending.
TEST(StatusApi, HeldAndPendingBesideTheStatus) {
  // The hook below captures this map by reference, so it is declared before the Rig to outlive the
  // server, and filled before the server starts. The transparent std::less lets the hook search
  // with a string_view.
  std::map<std::string, EndpointNotes, std::less<>> notes;
  notes["endpoint:quiet"].held =
      AlertHold{.by = "silence", .reason = "s-1: <b>deploy</b>", .until = 1'700'003'600.0};
  notes["endpoint:flaky"].pending = PendingChange{.rc = 2, .seen = 1, .of = 3};
  Rig rig({.notes = [&](std::string_view name) {
    auto it = notes.find(name);
    return it == notes.end() ? EndpointNotes{} : it->second;
  }});
  for (const char* n : {"endpoint:quiet", "endpoint:flaky", "endpoint:plain"}) {
    // Flaky is recorded as ok while its pending change is to 2, so the two must be reported apart.
    rig.view.record(n, "http://x/", std::string(n) == "endpoint:quiet" ? 2 : 0, "t", {}, 1);
  }
  auto c = rig.client();
  std::map<std::string, Value> rows;
  // Kept in a named value because a range-for over a member of a temporary would leave the loop
  // reading a destroyed object.
  const Value all = body_of(c.Get("/api/endpoints"));
  for (const auto& row : all["endpoints"]) rows[row["name"].get<std::string>()] = row;
  EXPECT_EQ(
      rows["endpoint:quiet"]["held"],
      (Value{{"by", "silence"}, {"reason", "s-1: <b>deploy</b>"}, {"until", 1'700'003'600.0}}));
  EXPECT_FALSE(rows["endpoint:quiet"].contains("pending"));
  // The status word is not in the PendingChange set above; the server derives critical from rc 2.
  EXPECT_EQ(rows["endpoint:flaky"]["pending"],
            (Value{{"rc", 2}, {"status", "critical"}, {"seen", 1}, {"of", 3}}));
  EXPECT_FALSE(rows["endpoint:flaky"].contains("held"));
  EXPECT_FALSE(rows["endpoint:plain"].contains("held"));
  EXPECT_FALSE(rows["endpoint:plain"].contains("pending"));
  EXPECT_EQ(body_of(c.Get("/api/endpoints/quiet"))["held"]["by"], "silence");
}

TEST(StatusApi, OneEndpointByEitherNameWithItsRecordWithoutPasswords) {
  Rig rig;
  rig.view.record("endpoint:shop", "https://shop.example/", 1, "slow", {}, 1'700'000'000, {}, 2.5);
  // One password is nested and capitalised, the other is just part of a longer key, so masking by
  // an exact, top-level key would miss both. The profile must come through untouched.
  const Value request = {{"endpoint", "https://shop.example/"},
                         {"check_profile", "web"},
                         {"proxy", {{"user", "u"}, {"Password", "hunter2"}}},
                         {"smtp_password", "s3cret"}};
  // Comes after record() because the view keeps a request only for a name that already has a row.
  rig.view.record_request("endpoint:shop", Value::to_msgpack(request));
  auto c = rig.client();
  for (const char* target :
       {"/api/endpoints/endpoint:shop", "/api/endpoints/shop", "/api/endpoints/endpoint%3Ashop"}) {
    SCOPED_TRACE(target);
    auto r = c.Get(target);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    auto v = body_of(r);
    EXPECT_EQ(v["name"], "endpoint:shop");
    EXPECT_EQ(v["status"], "warning");
    EXPECT_EQ(v["response"], 2.5);
    EXPECT_EQ(v["recent"].size(), 1u);
    EXPECT_EQ(v["record"]["proxy"]["Password"], "***");
    EXPECT_EQ(v["record"]["smtp_password"], "***");
    EXPECT_EQ(v["record"]["check_profile"], "web");
    // Searches the raw body too, so a password copied under some other key would also be found.
    EXPECT_EQ(r->body.find("hunter2"), std::string::npos);
    EXPECT_EQ(r->body.find("s3cret"), std::string::npos);
  }
  auto missing = c.Get("/api/endpoints/nowhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  auto page = c.Get("/endpoint/shop");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Type").find("text/html"), std::string::npos);
  EXPECT_EQ(c.Get("/endpoint/nowhere")->status, 404);
}

TEST(StatusBadges, StatusInWordsAndColourAndUnknownGrey) {
  Rig rig;
  // Holds the five characters XML escapes, so the badge text has to show every one as an entity.
  const std::string hostile = "endpoint:<script>alert(1)</script>&\"'";
  // The interval of 30 seconds becomes the badge's max-age=30; the hostile endpoint has no
  // schedule and gets 60.
  rig.view.record("endpoint:shop", "http://s/", 2, "down", {}, 1,
                  EndpointSchedule{.interval = 30, .next_due = 31});
  rig.view.record(hostile, "http://h/", 0, "fine", {}, 1);
  auto c = rig.client();
  struct Case {
    std::string target;
    int status;
    // Written with the closing and opening brackets around it, so it matches a whole text element
    // and not part of a longer one.
    std::string text;    // what the badge must say
    std::string colour;  // its value's fill
    std::string cache;
  };
  // This Rig has no InfluxDB, so a known endpoint's uptime is 503, while a bad period is still 400
  // and an unknown endpoint still 404. Error answers are badges as well, with the same content
  // type and a grey value.
  const std::vector<Case> cases = {
      {"/badge/shop.svg", 200, ">critical<", "#c62828", "max-age=30"},
      {"/badge/endpoint:shop.svg", 200, ">shop<", "#c62828", "max-age=30"},
      {"/badge/nowhere.svg", 404, ">unknown<", "#9e9e9e", "max-age=60"},
      {"/badge/shop/uptime.svg?period=24h", 503, ">no data<", "#9e9e9e", "max-age=60"},
      {"/badge/shop/uptime.svg?period=1y", 400, ">bad period<", "#9e9e9e", "max-age=60"},
      {"/badge/nowhere/uptime.svg", 404, ">unknown<", "#9e9e9e", "max-age=60"},
      {"/badge/%3Cscript%3Ealert(1)%3C%2Fscript%3E%26%22'.svg", 200,
       ">&lt;script&gt;alert(1)&lt;/script&gt;&amp;&quot;&#39;<", "#2e7d32", "max-age=60"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    auto r = c.Get(k.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->get_header_value("Content-Type"), "image/svg+xml; charset=utf-8");
    EXPECT_EQ(r->get_header_value("Cache-Control"), k.cache);
    // A second Cache-Control added beside the badge's own would make this 2.
    EXPECT_EQ(r->get_header_value_count("Cache-Control"), 1u);
    // rfind from position 0 can match only at the start, so this tests the body's prefix.
    EXPECT_EQ(r->body.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
    EXPECT_NE(r->body.find(k.text), std::string::npos) << r->body;
    EXPECT_NE(r->body.find("fill=\"" + k.colour + "\""), std::string::npos) << r->body;
    EXPECT_EQ(r->body.find("<script"), std::string::npos);
  }
}

TEST(StatusBadges, TextIsMadeSafeXml) {
  // The control character 0x01 is dropped, the tab is kept, and the byte 0xFF, which is not valid
  // UTF-8, becomes the replacement character U+FFFD.
  EXPECT_EQ(xml_text("a<b>&\"'\x01\t\xff"), "a&lt;b&gt;&amp;&quot;&#39;\t\xEF\xBF\xBD");
  // A label of 200 letters is cut to 48 and an ellipsis, so 49 in a row must not appear anywhere,
  // not even in a title.
  const std::string svg = badge_svg({std::string(200, 'n'), "ok", "#2e7d32"});
  EXPECT_NE(svg.find(std::string(48, 'n') + "\u2026<"), std::string::npos);
  EXPECT_EQ(svg.find(std::string(49, 'n')), std::string::npos);
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Uptime over each period and the 24-hour chart in 5-minute buckets, from the measurements the
// metrics dispatcher writes, read through the server from a real influxd.
TEST(StatusHistory, UptimeAndBucketsFromInfluxd) {
  test::Influxd influxd;
  influxd.create_database("mon");
  // The apostrophe would end a quoted string in the InfluxDB query early unless it is escaped.
  const std::string url = "https://shop.example/it's";
  InfluxdbClient writer({.hostname = influxd.host(), .port = influxd.port(), .dbname = "mon"});
  const std::int64_t now = now_ns() / 1000;  // the client writes microseconds
  const std::int64_t minute = 60'000'000;
  // 24 h: 8 results, one of them critical; 3 days ago two more, both critical.
  for (int i = 0; i < 8; ++i) {
    // Result i lies 7 * i minutes back, from 0 to 49, and took 0.1 * (i + 1) seconds, from 0.1 to
    // 0.8.
    writer.submit_measurement("service_check",
                              {{"alert_state", std::int64_t{i == 3 ? 2 : 0}},
                               {"result_code", std::int64_t{200}},
                               {"elapsed_time", 0.1 * (i + 1)}},
                              {{"hostname", "h"}, {"endpoint", url}, {"check_profile", "web"}},
                              now - i * 7 * minute);
  }
  for (int i = 0; i < 2; ++i) {
    writer.submit_measurement("service_check",
                              {{"alert_state", std::int64_t{2}},
                               {"result_code", std::int64_t{503}},
                               {"elapsed_time", 1.0}},
                              {{"hostname", "h"}, {"endpoint", url}, {"check_profile", "web"}},
                              now - 3 * 24 * 60 * minute - i * minute);
  }
  // Another endpoint's critical result. If the query did not filter by endpoint, the 24-hour share
  // would fall from 7/8 to 7/9 and the highest time would be 9.0.
  writer.submit_measurement(
      "service_check",
      {{"alert_state", std::int64_t{2}}, {"result_code", std::int64_t{0}}, {"elapsed_time", 9.0}},
      {{"hostname", "h"}, {"endpoint", "https://other/"}, {"check_profile", "web"}}, now);
  // Sends what has been submitted before the server is asked to read it back.
  writer.flush_measurements();

  Rig rig({.influx = history_client_options(
               {.hostname = influxd.host(), .port = influxd.port(), .dbname = "mon"})});
  // The points carry the URL and not the endpoint's name, so the URL recorded here is what links
  // shop to its measurements.
  rig.view.record("endpoint:shop", url, 0, "fine", {}, 1);
  rig.view.record("endpoint:new", "https://new/", 0, "fine", {}, 1);
  auto c = rig.client();
  auto r = c.Get("/api/history/shop");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto v = body_of(r);
  EXPECT_EQ(v["available"], true);
  EXPECT_DOUBLE_EQ(v["uptime"]["24h"].get<double>(), 7.0 / 8);
  // The two critical results of 3 days ago fall into this period, giving 7 good of 10.
  EXPECT_DOUBLE_EQ(v["uptime"]["7d"].get<double>(), 7.0 / 10);
  EXPECT_DOUBLE_EQ(v["uptime"]["30d"].get<double>(), 7.0 / 10);
  // Start values outside the data, so the first bucket replaces both. In a bucket, b[1] is the
  // lowest time, b[3] the highest, and b[2] must lie between them.
  double lo = 99, hi = 0;
  std::size_t points = 0;
  for (const auto& b : v["buckets"]) {
    lo = std::min(lo, b[1].get<double>());
    hi = std::max(hi, b[3].get<double>());
    EXPECT_LE(b[1].get<double>(), b[2].get<double>());
    EXPECT_LE(b[2].get<double>(), b[3].get<double>());
    ++points;
  }
  EXPECT_GE(points, 7u);  // 8 results 7 minutes apart, in 5-minute buckets
  EXPECT_LE(points, 8u);
  EXPECT_NEAR(lo, 0.1, 1e-9);
  EXPECT_NEAR(hi, 0.8, 1e-9);

  // No result in the period: no share, and the badge says so.
  auto none = body_of(c.Get("/api/history/new"));
  // Null and not 0, which would read as down for the whole period.
  EXPECT_TRUE(none["uptime"]["24h"].is_null());
  auto badge = c.Get("/badge/shop/uptime.svg?period=7d");
  ASSERT_TRUE(badge);
  EXPECT_EQ(badge->status, 200);
  // The same 7 of 10 as in the API answer, shown with two decimals.
  EXPECT_NE(badge->body.find(">70.00%<"), std::string::npos) << badge->body;
  EXPECT_EQ(badge->get_header_value("Cache-Control"), "max-age=3600");
}

TEST(StatusHistory, InfluxdbAwayIsAClearNote) {
  const int port = test::free_port();  // nothing listens there
  Rig rig(
      {.influx = history_client_options({.hostname = "127.0.0.1", .port = port, .dbname = "m"})});
  // Without this row the history request would be for an unknown endpoint and not reach InfluxDB.
  rig.view.record("endpoint:shop", "http://s/", 0, "fine", {}, 1);
  auto c = rig.client();
  auto r = c.Get("/api/history/shop");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  auto v = body_of(r);
  EXPECT_EQ(v["available"], false);
  EXPECT_EQ(v["note"], "InfluxDB is unreachable or did not answer in time");
  // The note must not give away where InfluxDB is configured to be, so its port may not appear in
  // the answer.
  EXPECT_EQ(r->body.find(std::to_string(port)), std::string::npos);
  auto badge = c.Get("/badge/shop/uptime.svg");
  ASSERT_TRUE(badge);
  EXPECT_EQ(badge->status, 503);
  // A configured but unreachable InfluxDB reads as unavailable, unlike the no data of a daemon
  // that has none.
  EXPECT_NE(badge->body.find(">unavailable<"), std::string::npos);

  // A second server beside the first, which works because each Rig gets its own port. It has no
  // InfluxDB options, so the note differs from the one above.
  Rig off;
  off.view.record("endpoint:shop", "http://s/", 0, "fine", {}, 1);
  auto o = body_of(off.client().Get("/api/history/shop"));
  EXPECT_EQ(o["available"], false);
  EXPECT_EQ(o["note"], "InfluxDB is not configured for this daemon");
}

}  // namespace
}  // namespace zelkor
