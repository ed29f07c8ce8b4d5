// zelkorctl validate and apply on the timing a record asks for, against a real redis-server: a
// worst case longer than the interval is named with both figures (a warning: the daemon still
// checks it, with fewer attempts), once for a profile and not again for its endpoints that add
// nothing to it; an interval that is none is a problem, and apply writes nothing.

#include <gtest/gtest.h>

#include "support/redis_server.h"
#include "tools/ctl_fixture.h"

namespace zelkor {
namespace {

using test::CtlEnv;

// 3 attempts of at most 30 s: a worst case of 90 s.
Value http_profile(Value extra = Value::object()) {
  // Two retries mean three attempts, and the response timeout is the time limit the expected worst
  // cases count for each attempt. There is no interval here, so a case that wants one passes it in
  // extra.
  Value p{{"profile_name", "http"},
          {"_type", "zelkor:http:1"},
          {"retries", 2},
          {"alert_hostname", "web-hosts"},
          {"alert_thresholds", {{"response_time", {{"warning", 5}, {"critical", 10}}}}},
          {"timeouts", {{"response", 30}}},
          {"return_codes", {{"successful", {200}}}},
          {"redirect_handling",
           {{"follow", true}, {"leave_domain", true}, {"leave_fqdn", true}, {"max_redirects", 3}}},
          {"content_checks", {{"positive", Value::array()}, {"negative", Value::array()}}}};
  // Each key of extra replaces the whole top-level value or adds a new one; nested objects are not
  // merged.
  for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
  return p;
}

// 2 attempts of a 2 s connect and a 3 s banner: a worst case of 10 s.
Value tcp_profile() {
  // The profile carries no interval, so each TCP endpoint in these tests brings its own or is left
  // without one. An endpoint that overrides timeouts has to repeat both limits, because the
  // override replaces the object.
  return {{"profile_name", "tcp"},
          {"_type", "zelkor:tcp:1"},
          {"retries", 1},
          {"alert_hostname", "tcp-hosts"},
          {"alert_thresholds", {{"connect_time", {{"warning", 5}, {"critical", 10}}}}},
          {"banner_check", true},
          {"timeouts", {{"connect", 2}, {"banner", 3}}}};
}

// The URL follows the profile name: tcp gets a host with a port, anything else an https address.
// That keeps the URL valid for its check type, so the timing is the one thing left to report.
Value endpoint(const char* profile, Value extra = Value::object()) {
  Value e{{"endpoint",
           std::string(profile) == "tcp" ? "tcp://db.example:5432" : "https://www.example.com/"},
          {"check_profile", profile}};
  // As in http_profile, an override replaces the whole top-level key. Passing interval as null
  // stores an explicit null, which is not the same as leaving the key out.
  for (auto it = extra.begin(); it != extra.end(); ++it) e[it.key()] = it.value();
  return e;
}

// The shared middle of the warning. It starts right after the worst case figure and ends with a
// blank, so a caller appends the interval and its unit, such as "60 s".
const std::string FIT =
    " ((retries + 1) times the time limits of one attempt) is longer than its interval of ";
const std::string NO_FURTHER = ": no further attempt starts once the next check is due\n";

TEST(ValidateTiming, WorstCaseAgainstTheInterval) {
  // One server serves all the cases, and the loop empties it before each of them.
  test::RedisServer redis;
  CtlEnv env(redis.port());
  struct Case {
    std::string label;
    Value http;
    // The map is ordered by record name, but the expected text depends on the tool's own order:
    // profiles first, then endpoints by name, which puts long and null before short and yes.
    std::map<std::string, Value> endpoints;
    // Warnings leave this at 0; one interval that is not valid makes it 1.
    int status;
    std::string out;
  };
  // With an interval of 60 s, an endpoint timeout of 10 s gives 3 * 10 = 30 s and fits, while 40 s
  // gives 120 s and is named. On TCP, 2 * (2 + 3) = 10 s equals its interval and passes, but 2 *
  // (2 + 3.5) = 11 s does not. The 89.5 s interval shows that fractions are compared and printed
  // unrounded. In the table of bad intervals the disabled endpoint has one too and is not
  // reported.
  const std::vector<Case> cases = {
      {"no interval anywhere: nothing to fit",
       http_profile(),
       {{"endpoint:www", endpoint("http")}, {"endpoint:db", endpoint("tcp")}},
       0,
       "2 profiles, 2 endpoints: no problems\n"},
      {"the profile's interval: named once for the profile, again only for the endpoints that "
       "change the figures",
       http_profile({{"interval", 60}}),
       {{"endpoint:www", endpoint("http")},
        {"endpoint:quick", endpoint("http", {{"timeouts", {{"response", 10}}}})},
        {"endpoint:slow", endpoint("http", {{"timeouts", {{"response", 40}}}})},
        {"endpoint:hourly", endpoint("http", {{"interval", 3600}})}},
       0,
       "profile:http: its worst case of 90 s" + FIT + "60 s" + NO_FURTHER +
           "endpoint:slow: its worst case of 120 s" + FIT + "60 s" + NO_FURTHER +
           "2 profiles, 4 endpoints: no problems, 2 warnings\n"},
      {"the endpoint's own interval, a worst case equal to it and one above it",
       http_profile(),
       {{"endpoint:db", endpoint("tcp", {{"interval", 10}})},
        {"endpoint:db-slow",
         endpoint("tcp", {{"interval", 10}, {"timeouts", {{"connect", 2}, {"banner", 3.5}}}})},
        {"endpoint:www", endpoint("http", {{"interval", 89.5}})}},
       0,
       "endpoint:db-slow: its worst case of 11 s" + FIT + "10 s" + NO_FURTHER +
           "endpoint:www: its worst case of 90 s" + FIT + "89.5 s" + NO_FURTHER +
           "2 profiles, 3 endpoints: no problems, 2 warnings\n"},
      {"intervals that are none",
       http_profile({{"interval", "ten"}}),
       {{"endpoint:www", endpoint("http")},
        {"endpoint:short", endpoint("tcp", {{"interval", 5}})},
        {"endpoint:long", endpoint("tcp", {{"interval", 86401}})},
        {"endpoint:null", endpoint("tcp", {{"interval", nullptr}})},
        {"endpoint:yes", endpoint("tcp", {{"interval", true}})},
        {"endpoint:off", endpoint("tcp", {{"interval", 1}, {"enabled", false}})}},
       1,
       "profile:http: interval \"ten\" is not a number of seconds from 10 to 86400; its "
       "endpoints are checked at the period (tuning/period)\n"
       "endpoint:long: interval 86401 is not a number of seconds from 10 to 86400; it is checked "
       "at the period (tuning/period)\n"
       "endpoint:null: interval null is not a number of seconds from 10 to 86400; it is checked "
       "at the period (tuning/period)\n"
       "endpoint:short: interval 5 is not a number of seconds from 10 to 86400; it is checked at "
       "the period (tuning/period)\n"
       "endpoint:yes: interval true is not a number of seconds from 10 to 86400; it is checked "
       "at the period (tuning/period)\n"
       "2 profiles, 6 endpoints (1 disabled, not checked): 5 problems\n"},
      {"an endpoint's bad interval sets its profile's aside: only the problem",
       http_profile({{"interval", 10}}),
       {{"endpoint:www", endpoint("http", {{"interval", "60"}})}},
       1,
       "profile:http: its worst case of 90 s" + FIT + "10 s" + NO_FURTHER +
           "endpoint:www: interval \"60\" is not a number of seconds from 10 to 86400; it is "
           "checked at the period (tuning/period)\n"
           "2 profiles, 1 endpoint: 1 problem, 1 warning\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Endpoints left from the previous case would change both the listed lines and the counts in
    // the summary.
    redis.flushall();
    RedisStore checks = env.checks();
    checks.set("profile:http", c.http);
    checks.set("profile:tcp", tcp_profile());
    for (const auto& [name, rec] : c.endpoints) checks.set(name, rec);
    const auto r = env.ctl({"validate"});
    EXPECT_EQ(r.status, c.status) << r.err;
    // The whole output is compared, so an extra warning, a missing one or a changed order fails
    // the case.
    EXPECT_EQ(r.out, c.out);
  }
}

// Apply runs the same review: a bad interval stops it before any write, a check longer than its
// interval is written with the warning.
TEST(ValidateTiming, ApplyStopsOnABadIntervalOnly) {
  test::RedisServer redis;
  CtlEnv env(redis.port());
  // Builds a file with one profile and one endpoint, where the profile's interval is the single
  // thing that varies between the two runs.
  auto file = [&](const Value& profile_interval) {
    Value doc{{"profiles", {{"http", http_profile({{"interval", profile_interval}})}}},
              {"endpoints", {{"www", endpoint("http")}}}};
    return env.file("checks.json", doc.dump());
  };

  // 5 is below the lower limit of 10, so it counts as a problem and not merely as an interval
  // shorter than the worst case.
  auto r = env.ctl({"apply", file(5)});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(test::contains(r.out, "interval 5 is not a number of seconds from 10 to 86400"))
      << r.out;
  EXPECT_TRUE(test::contains(r.out, "nothing written")) << r.out;
  // The message alone would not prove it, so the store itself is read to see that neither the
  // profile nor the endpoint arrived.
  EXPECT_TRUE(env.records().empty());

  // 60 is a valid interval but shorter than the 90 s worst case, so the same document now yields a
  // warning and is applied.
  r = env.ctl({"apply", file(60)});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(test::contains(r.out, "its worst case of 90 s" + FIT + "60 s")) << r.out;
  // The two records are the profile and the endpoint of the document.
  EXPECT_EQ(env.records().size(), 2u);
}

}  // namespace
}  // namespace zelkor
