// zelkorctl as a process: status over seeded state records, one check against local targets,
// validate over a table of broken check-store records, receive with real TLS clients, and the
// command line's errors. Every peer is started here, on 127.0.0.1, and stopped at the end.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "build_info.h"
#include "common/handles.h"
#include "common/ssl_handles.h"
#include "common/value.h"
#include "report/brelvan.h"
#include "store/statetracker.h"
#include "store/store_redis.h"
#include "support/certs.h"
#include "support/daemon_process.h"
#include "support/http_targets.h"
#include "support/process.h"
#include "support/redis_server.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

// Both stores live in one Redis server and are told apart by these key prefixes. A test can
// therefore list the keys under one prefix and see that store alone.
constexpr const char* CHECKS = "t:checks";
constexpr const char* STATE = "t:state";

using Run = test::ToolRun;

// Runs the tool to its end and returns its exit status with both output streams captured
// separately.
Run run_ctl(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
  return test::run_tool("zelkorctl", args, std::move(env));
}

// A final newline adds no empty element, so "a\nb\n" gives two lines and empty text gives none.
// The line counts asserted below rely on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// An empty needle is found in any text, so a table entry with an empty expectation would check
// nothing.
bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// With retries at 0 a check makes a single attempt, which lets a test count the requests a target
// saw. The name is a parameter because two profiles sharing a profile_name are reported as a
// problem.
Value http_profile(std::string name = "http") {
  return {{"profile_name", std::move(name)},
          {"_type", "zelkor:http:1"},
          {"retries", 0},
          {"alert_hostname", "web-hosts"},
          {"alert_thresholds", {{"response_time", {{"warning", 5}, {"critical", 10}}}}},
          {"timeouts", {{"response", 5}}},
          {"return_codes", {{"successful", {200}}}},
          {"redirect_handling",
           {{"follow", true}, {"leave_domain", true}, {"leave_fqdn", true}, {"max_redirects", 3}}},
          {"content_checks", {{"positive", {"healthy"}}, {"negative", {"maintenance"}}}}};
}

// banner_check is left out on purpose of the warning tests: an endpoint that sets send under this
// profile is warned about until it sets banner_check itself.
Value tcp_profile(std::string name = "tcp") {
  return {{"profile_name", std::move(name)},
          {"_type", "zelkor:tcp:1"},
          {"retries", 1},
          {"alert_hostname", "tcp-hosts"},
          {"alert_thresholds", {{"connect_time", {{"warning", 5}, {"critical", 10}}}}},
          {"timeouts", {{"connect", 2}}}};
}

// A redis-server, a configuration file pointing at it, and seeding helpers.
class Store {
 public:
  // The members are constructed before this body runs, so the server's port is known and the
  // directory exists when the configuration is written. The config member then holds the path that
  // each command line passes to --config.
  Store() {
    Value c =
        test::daemon_config(redis.port(), CHECKS, STATE, test::free_port(), test::free_port());
    config = dir.write("zelkord.conf", c.dump());
  }

  // Writes the text as given, without encoding it, so that a record may be broken JSON. The key is
  // the prefix, a colon and the record name, such as t:checks:profile:http.
  void check_raw(const std::string& name, const std::string& raw) {
    redis.raw_set(std::string(CHECKS) + ":" + name, raw);
  }
  // Check store records are JSON text, so dumping the value gives the form the tool expects.
  void check_record(const std::string& name, const Value& v) { check_raw(name, v.dump()); }

  // Opens a new connection under the state prefix. Values set through it get the store's own
  // encoding, not the JSON text used for check records.
  RedisStore state_store() { return RedisStore({.port = redis.port(), .prefix = STATE}); }

  // Declared before the other members because the constructor needs the port; it is also destroyed
  // last.
  test::RedisServer redis;
  test::TempDir dir{"zelkorctl"};
  std::string config;
};

std::string local(double epoch) {
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  localtime_r(&t, &tm);
  // The format yields 19 characters and a terminator, which fit in 32.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// ---- status ----

TEST(ZelkorctlStatus, TableAndJsonOfSeededRecords) {
  Store s;
  // One record written by the daemon's own tracker, others by hand in the same encoding.
  {
    // The inner block ends the tracker before the tool is run on what it has written.
    auto backend =
        std::make_shared<RedisStore>(RedisStoreOptions{.port = s.redis.port(), .prefix = STATE});
    StateTracker tracker({.state_backend = backend});
    // The tracker builds the surrounding record itself, so this entry checks that status reads
    // what the daemon's code writes and not merely what the test puts together by hand.
    tracker.add(
        "endpoint:web", 0,
        Value{{"log", Value::array()}, {"rc", 0}, {"rc_text", "The site is responding normally"}});
  }
  RedisStore state = s.state_store();
  // Halves and quarters are exact in binary, so the two times survive the encoding unchanged and
  // can be compared with the JSON output. The table drops their fractions.
  const double changed = 1700000000.5, touched = 1700000360.25;
  // Mixes byte strings that are text with one that is not, to exercise both ways the JSON output
  // shows them. The length 2 is passed explicitly because the second byte is zero and would
  // otherwise end the literal.
  Value db{{"id", bytes_value("endpoint:db")},
           {"track_start", changed - 100},
           {"last_change", changed},
           {"last_touched", touched},
           {"state", 2},
           {"data",
            {{"rc", 2},
             {"rc_text", "The service returned an unexpected result code"},
             {"res",
              {{"banner_check_results", {{"positive", {bytes_value("P")}}}},
               {"raw", bytes_value(std::string("\xff\x00", 2))}}}}}};
  state.set("endpoint:db", db);
  // Written past the store, since its own set would encode the value properly and leave nothing to
  // fail on.
  s.redis.raw_set(std::string(STATE) + ":endpoint:garbled", "\xc1\xc1");  // not MessagePack
  // This one decodes without error but is text where an object is expected, so it takes a
  // different path from the garbled record and gets a different message.
  state.set("endpoint:odd", Value("just text"));

  auto table = run_ctl({"status", "--config", s.config});
  // Two of the four records are unreadable, yet the command succeeds: a bad record becomes a row
  // of its own and does not stop the listing.
  ASSERT_EQ(table.status, 0) << table.err;
  auto lines = lines_of(table.out);
  // One heading and four records.
  ASSERT_EQ(lines.size(), 5u) << table.out;
  EXPECT_TRUE(std::regex_search(lines[0], std::regex("^NAME +STATUS +SINCE +LAST CHECKED +TEXT$")))
      << lines[0];
  // Sorted by name.
  EXPECT_EQ(lines[1].rfind("endpoint:db ", 0), 0u) << lines[1];
  EXPECT_TRUE(contains(lines[1], "CRITICAL")) << lines[1];
  EXPECT_TRUE(contains(lines[1], local(changed))) << lines[1];
  EXPECT_TRUE(contains(lines[1], local(touched))) << lines[1];
  EXPECT_TRUE(contains(lines[1], "The service returned an unexpected result code")) << lines[1];
  EXPECT_EQ(lines[2].rfind("endpoint:garbled ", 0), 0u) << lines[2];
  EXPECT_TRUE(contains(lines[2], "UNREADABLE")) << lines[2];
  EXPECT_TRUE(contains(lines[2], "cannot decode the record")) << lines[2];
  EXPECT_TRUE(contains(lines[3], "endpoint:odd") && contains(lines[3], "not a state record"))
      << lines[3];
  EXPECT_EQ(lines[4].rfind("endpoint:web ", 0), 0u) << lines[4];
  EXPECT_TRUE(contains(lines[4], "OK") && contains(lines[4], "The site is responding normally"))
      << lines[4];

  auto js = run_ctl({"status", "--config", s.config, "--json"});
  ASSERT_EQ(js.status, 0) << js.err;
  Value arr = Value::parse(js.out);
  ASSERT_TRUE(arr.is_array());
  // The JSON form has no heading, so the count is one less than in the table. The order of the
  // records is the same.
  ASSERT_EQ(arr.size(), 4u) << js.out;
  EXPECT_EQ(arr[0]["name"], "endpoint:db");
  EXPECT_EQ(arr[0]["status"], "CRITICAL");
  EXPECT_EQ(arr[0]["state"], 2);
  // Unlike the table, the JSON output keeps the fraction of the time.
  EXPECT_DOUBLE_EQ(arr[0]["last_change"].get<double>(), changed);
  EXPECT_DOUBLE_EQ(arr[0]["last_touched"].get<double>(), touched);
  EXPECT_EQ(arr[0]["text"], "The service returned an unexpected result code");
  // Byte strings that are text print as text; others keep their binary form.
  EXPECT_EQ(arr[0]["data"]["res"]["banner_check_results"]["positive"][0], "P");
  // Two bytes that are not valid text cannot be a JSON string, so they appear as an object
  // instead.
  EXPECT_TRUE(arr[0]["data"]["res"]["raw"].is_object()) << js.out;
  EXPECT_EQ(arr[1]["name"], "endpoint:garbled");
  EXPECT_EQ(arr[1]["status"], "UNREADABLE");
  // An unreadable record carries an error text in place of the state fields.
  EXPECT_TRUE(arr[1]["error"].is_string());
  EXPECT_EQ(arr[2]["status"], "UNREADABLE");
  EXPECT_EQ(arr[3]["name"], "endpoint:web");
  EXPECT_EQ(arr[3]["status"], "OK");
  EXPECT_EQ(arr[3]["state"], 0);
}

TEST(ZelkorctlStatus, EmptyStateStore) {
  Store s;
  auto table = run_ctl({"status", "--config", s.config});
  EXPECT_EQ(table.status, 0) << table.err;
  // The remark about the empty store goes to standard error, so a script reading standard output
  // gets nothing to misread.
  EXPECT_EQ(table.out, "");
  EXPECT_TRUE(contains(table.err, "no endpoints in the state store")) << table.err;
  auto js = run_ctl({"status", "--config", s.config, "--json"});
  EXPECT_EQ(js.status, 0) << js.err;
  // With --json the output is an empty array rather than no output, so it can still be parsed.
  EXPECT_EQ(Value::parse(js.out), Value::array());
}

// ---- check ----

TEST(ZelkorctlCheck, HealthyHttpTargetAndRefusedTcpPort) {
  Store s;
  test::HttpTarget target;
  // Stays in scope until the end of the test, after the tool has tried the port.
  const test::ClosedPort refused;
  const int refused_port = refused.port();
  s.check_record("profile:http", http_profile());
  s.check_record("profile:tcp", tcp_profile());
  s.check_record("endpoint:web",
                 Value{{"endpoint", target.url("/healthy")}, {"check_profile", "http"}});
  s.check_record("endpoint:db",
                 Value{{"endpoint", "tcp://127.0.0.1:" + std::to_string(refused_port)},
                       {"check_profile", "tcp"}});

  // The name is given without its prefix here and as endpoint:db further down; both forms find the
  // record.
  auto web = run_ctl({"check", "--config", s.config, "web"});
  ASSERT_EQ(web.status, 0) << web.err;
  Value r = Value::parse(web.out);
  EXPECT_EQ(r["rc"], 0);
  EXPECT_EQ(r["rc_text"], "The site is responding normally");
  // Two result codes are in play: rc at the top is the monitoring status, where 0 means OK, while
  // res/rc is what the target answered, here HTTP status 200.
  EXPECT_EQ(r["res"]["rc"], 200);
  // One entry for the profile's one positive pattern, "healthy", which the page contains.
  EXPECT_EQ(r["res"]["content_check_results"]["positive"], Value({"P"}));
  // The endpoint record has no alert_hostname, so the value shows that the request was completed
  // from the profile.
  EXPECT_EQ(r["req"]["alert_hostname"], "web-hosts");
  EXPECT_TRUE(contains(web.err, "OK: The site is responding normally")) << web.err;
  // Retries is 0, so one run of the tool means one request.
  EXPECT_EQ(target.count("/healthy"), 1u);

  auto db = run_ctl({"check", "--config", s.config, "endpoint:db"});
  // A critical result still exits with 0: the status tells whether a check was carried out, not
  // how the service is doing.
  ASSERT_EQ(db.status, 0) << db.err;
  r = Value::parse(db.out);
  EXPECT_EQ(r["rc"], 2);
  EXPECT_EQ(r["rc_text"], "The service returned an unexpected result code");
  EXPECT_EQ(r["res"]["rc"], 2);
  EXPECT_TRUE(contains(db.err, "CRITICAL")) << db.err;

  // The tool writes no state.
  auto keys = s.redis.command({"KEYS", std::string(STATE) + ":*"});
  EXPECT_TRUE(keys.elements.empty());
}

TEST(ZelkorctlCheck, RecordsThatYieldNoResult) {
  Store s;
  Value no_timeouts = http_profile("bare");
  // Every HTTP check needs this section, so the check begins and then raises an error that names
  // the missing key.
  no_timeouts.erase("timeouts");
  s.check_record("profile:http", http_profile());
  s.check_record("profile:bare", no_timeouts);
  Value never = http_profile("never");
  // Attempts are retries + 1, so -1 gives 0 attempts and there is no result to print.
  never["retries"] = -1;
  s.check_record("profile:never", never);
  s.check_record("endpoint:orphan",
                 Value{{"endpoint", "http://127.0.0.1:1/"}, {"check_profile", "gone"}});
  // Has a URL but names no profile, which gets a different message from the orphan above, whose
  // profile does not exist.
  s.check_record("endpoint:lost", Value{{"endpoint", "http://127.0.0.1:1/"}});
  s.check_record("endpoint:raises",
                 Value{{"endpoint", "http://127.0.0.1:1/"}, {"check_profile", "bare"}});
  // Stored raw because it is not valid JSON.
  s.check_raw("endpoint:broken", "{oops");
  s.check_record("endpoint:never",
                 Value{{"endpoint", "http://127.0.0.1:1/"}, {"check_profile", "never"}});
  struct Case {
    // The part after "endpoint:"; the expected messages show the full record name the tool derives
    // from it.
    std::string name;
    std::string in_err;
  };
  const std::vector<Case> cases = {
      {"missing", "no endpoint record endpoint:missing in the check store"},
      {"orphan", "endpoint:orphan was not checked: no usable profile named \"gone\""},
      {"lost", "endpoint:lost was not checked: the record has no check_profile"},
      {"raises", "the check of endpoint:raises raised an error: 'timeouts'"},
      {"broken", "endpoint:broken cannot be decoded"},
      {"never",
       "endpoint:never was not checked: the profile's retries is below 0, so no attempt is made"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_ctl({"check", "--config", s.config, c.name});
    // Each case must fail with 1 and leave standard output empty, so that a caller never parses a
    // result that does not exist. The reason goes to standard error.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, c.in_err)) << r.err;
  }
}

// ---- validate ----

struct Expected {
  std::string record;  // a trailing "*" matches any record beginning with the rest
  std::string text;    // part of the problem's text
};

// Splits an output line into record name and text at the first colon followed by a blank. In
// "endpoint:a: maintenance must be" the colon inside the name has no blank after it, so the name
// comes out whole as endpoint:a. A line without such a colon matches nothing.
bool line_matches(const std::string& line, const Expected& e) {
  std::string head = e.record;
  // The emptiness test comes first because back() on an empty string is undefined.
  bool prefix = !head.empty() && head.back() == '*';
  if (prefix) head.pop_back();
  auto colon = line.find(": ");
  if (colon == std::string::npos) return false;
  const std::string record = line.substr(0, colon);
  // A prefix is compared at position 0 only; without the star the whole name must be equal, so
  // endpoint:c1 does not pass for endpoint:c11.
  bool name_ok = prefix ? record.rfind(head, 0) == 0 : record == head;
  return name_ok && contains(line.substr(colon + 2), e.text);
}

// The baseline for the tests that follow: the two standard profiles and plain endpoints produce
// the summary line alone. A problem expected elsewhere therefore comes from what that test
// changed.
TEST(ZelkorctlValidate, CleanStore) {
  Store s;
  s.check_record("profile:http", http_profile());
  s.check_record("profile:tcp", tcp_profile());
  s.check_record("endpoint:web",
                 Value{{"endpoint", "https://www.example.com/"}, {"check_profile", "http"}});
  s.check_record("endpoint:db",
                 Value{{"endpoint", "tcp://db.example:5432"}, {"check_profile", "tcp"}});
  auto r = run_ctl({"validate", "--config", s.config});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "2 profiles, 2 endpoints: no problems\n");
}

TEST(ZelkorctlValidate, UrlsAreReadAsTheChecksReadThem) {
  Store s;
  s.check_record("profile:http", http_profile());
  s.check_record("profile:tcp", tcp_profile());
  // The blank, the comma and the two bytes of a UTF-8 letter are in the URL unescaped, and none of
  // them is a problem.
  s.check_record("endpoint:web", Value{{"endpoint", "https://www.example.com/p?a=b,c d\xC3\xA9"},
                                       {"check_profile", "http"}});
  s.check_record("endpoint:db",
                 Value{{"endpoint", "tcp://db.example:5432/a b"}, {"check_profile", "tcp"}});
  auto r = run_ctl({"validate", "--config", s.config});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "2 profiles, 2 endpoints: no problems\n");

  // A control character is refused by both checks, and so reported.
  s.check_record("endpoint:web",
                 Value{{"endpoint", "https://www.example.com/a\tb"}, {"check_profile", "http"}});
  r = run_ctl({"validate", "--config", s.config});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "endpoint:web: ")) << r.out;
  EXPECT_TRUE(contains(r.out, "cannot be parsed as a URL")) << r.out;
}

// A key nothing reads is named with the known key nearest to it, as a warning: the exit status
// stays what the problems make it.
TEST(ZelkorctlValidate, UnknownKeysAreWarnings) {
  Store s;
  Value tcp = tcp_profile();
  // Close enough to banner_check to get a suggestion. The misspelt key has no effect, so this
  // profile stays usable.
  tcp["banner_chek"] = true;
  s.check_record("profile:http", http_profile());
  s.check_record("profile:tcp", tcp);
  // Two unknown keys: timeout is one letter from timeouts and gets a suggestion, xyzzy resembles
  // no known key and is named without one.
  s.check_record("endpoint:api", Value{{"endpoint", "https://api.example/"},
                                       {"check_profile", "http"},
                                       {"timeout", {{"response", 2}}},
                                       {"xyzzy", 1}});
  s.check_record("endpoint:db",
                 Value{{"endpoint", "tcp://db.example:5432"}, {"check_profile", "tcp"}});
  // Disabled endpoints are not reviewed at all.
  s.check_record("endpoint:off",
                 Value{{"check_profile", "tcp"}, {"enabeld", false}, {"enabled", 0}});
  auto r = run_ctl({"validate", "--config", s.config});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Comparing the whole text fixes the order too: profiles before endpoints, each sorted by name.
  EXPECT_EQ(r.out,
            "profile:tcp: unknown key 'banner_chek', did you mean 'banner_check'?\n"
            "endpoint:api: unknown key 'timeout', did you mean 'timeouts'?\n"
            "endpoint:api: unknown key 'xyzzy'\n"
            "2 profiles, 3 endpoints (1 disabled, not checked): no problems, 3 warnings\n");

  // Beside problems, after those of the same record; the problems alone set the exit status.
  s.check_record("endpoint:db",
                 Value{{"endpoint", "tcp://db.example:5432"}, {"check_profle", "tcp"}});
  r = run_ctl({"validate", "--config", s.config});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out,
            "profile:tcp: unknown key 'banner_chek', did you mean 'banner_check'?\n"
            "endpoint:api: unknown key 'timeout', did you mean 'timeouts'?\n"
            "endpoint:api: unknown key 'xyzzy'\n"
            "endpoint:db: Missing or invalid check request object, skipping (no check_profile)\n"
            "endpoint:db: unknown key 'check_profle', did you mean 'check_profile'?\n"
            "2 profiles, 3 endpoints (1 disabled, not checked): 1 problem, 4 warnings\n");
}

// What a check type warns of is listed the same way, one line each.
TEST(ZelkorctlValidate, WarningsOfTheCheckType) {
  Store s;
  s.check_record("profile:http", http_profile());
  s.check_record("profile:tcp", tcp_profile());
  // The doubled backslashes leave the characters \r\n in the record as written escapes, which the
  // check type is to interpret. They are not a real carriage return and line feed.
  s.check_record("endpoint:cache", Value{{"endpoint", "tcp://cache.example:6379"},
                                         {"check_profile", "tcp"},
                                         {"send", "PING\\r\\n"}});
  auto r = run_ctl({"validate", "--config", s.config});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "endpoint:cache: send is set but banner_check is not true: the text is sent and the "
            "reply never read\n"
            "2 profiles, 1 endpoint: no problems, 1 warning\n");

  // The same record with banner_check set: the reply is now read, so the warning goes away.
  s.check_record("endpoint:cache", Value{{"endpoint", "tcp://cache.example:6379"},
                                         {"check_profile", "tcp"},
                                         {"send", "PING\\r\\n"},
                                         {"banner_check", true}});
  r = run_ctl({"validate", "--config", s.config});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "2 profiles, 1 endpoint: no problems\n");

  // A problem of the same record comes first.
  s.check_record("endpoint:cache", Value{{"endpoint", "tcp://cache.example:6379"},
                                         {"check_profile", "tcp"},
                                         {"send", "PING\\"}});
  r = run_ctl({"validate", "--config", s.config});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out,
            "endpoint:cache: send ends in a backslash that starts no escape (profile \"tcp\")\n"
            "endpoint:cache: send is set but banner_check is not true: the text is sent and the "
            "reply never read\n"
            "2 profiles, 1 endpoint: 1 problem, 1 warning\n");
}

TEST(ZelkorctlValidate, EachBrokenRecordIsNamed) {
  Store s;
  // Returns JSON text, not a value, because the case table holds raw record contents and some of
  // them are deliberately no JSON. Extra keys replace top-level ones and are not merged with the
  // profile here; that is left to the tool.
  auto http_ep = [](const std::string& url, Value extra = Value::object()) {
    Value v{{"endpoint", url}, {"check_profile", "http"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) v[it.key()] = it.value();
    return v.dump();
  };
  auto tcp_ep = [](const std::string& url, Value extra = Value::object()) {
    Value v{{"endpoint", url}, {"check_profile", "tcp"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) v[it.key()] = it.value();
    return v.dump();
  };
  // Each variant has a profile_name of its own; reusing "http" would add the duplicate name
  // problem to the one being tested.
  Value no_retries = http_profile("noretries");
  no_retries.erase("retries");
  Value many = http_profile("many");
  // A huge value that would be useless as a count. The expected text names the bound of 100 and
  // the 101 attempts that follow from it, retries + 1.
  many["retries"] = 1e18;
  Value slow_tcp = tcp_profile("slowtcp");
  // The connect limit is twice the bound of 3600, while the banner limit sits exactly on it. One
  // problem is expected, so a value equal to the bound passes.
  slow_tcp["timeouts"] = {{"connect", 7200}, {"banner", 3600}};
  Value slow_retry = http_profile("slowretry");
  slow_retry["retry_delay"] = 90;
  // The HTTP profile's thresholds with a confirm: the endpoint's alert_thresholds replaces them.
  auto confirm_of = [](Value n) {
    return Value{{"response_time", {{"warning", 5}, {"critical", 10}}}, {"confirm", std::move(n)}};
  };
  // Lacks two things an HTTP check needs. Both are expected under the endpoint that uses the
  // profile, not under the profile itself.
  Value bare = http_profile("bare");
  bare.erase("redirect_handling");
  bare.erase("alert_hostname");

  struct Case {
    std::string label;
    // Raw text added to the two standard profiles. The order is the order of writing; the output
    // does not have to follow it.
    std::vector<std::pair<std::string, std::string>> records;  // name, raw value
    // Must be complete, with one entry per line of output, since the loop compares the counts as
    // well.
    std::vector<Expected> problems;
  };
  // Several cases hold a good record beside the bad ones: cert-ok with a fraction of a day, cgood
  // at exactly 10, rgood at exactly 60. They have no expected entry, so a line about them would
  // break the count. The case with two profiles of one name uses a star because either record may
  // be the one reported.
  const std::vector<Case> cases = {
      {"profile not JSON",
       {{"profile:garbage", "{not json"}},
       {{"profile:garbage", "not valid JSON"}}},
      {"profile not an object",
       {{"profile:list", "[1, 2]"}},
       {{"profile:list", "Missing or invalid check profile object, skipping (not a JSON object)"}}},
      {"profile without a name",
       {{"profile:noname", R"({"_type": "zelkor:http:1", "retries": 0})"}},
       {{"profile:noname",
         "Missing or invalid check profile object, skipping (no profile_name text)"}}},
      {"profile of an unknown type",
       {{"profile:ftp", R"({"_type": "zelkor:ftp:1", "profile_name": "ftp", "retries": 0})"}},
       {{"profile:ftp", "Check profile references invalid handler, skipping"}}},
      {"two profiles with one name",
       {{"profile:http-copy", http_profile().dump()}},
       {{"profile:http*", "profile_name \"http\" is used by profile:http"}}},
      {"profile without retries",
       {{"profile:noretries", no_retries.dump()}},
       {{"profile:noretries", "retries is missing"}}},
      {"endpoint not JSON",
       {{"endpoint:garbage", "nope"}},
       {{"endpoint:garbage", "not valid JSON"}}},
      {"endpoint not an object",
       {{"endpoint:text", "\"text\""}},
       {{"endpoint:text", "not a JSON object"}}},
      {"endpoint without check_profile",
       {{"endpoint:noprofile", R"({"endpoint": "http://a.example/"})"}},
       {{"endpoint:noprofile",
         "Missing or invalid check request object, skipping (no check_profile)"}}},
      {"endpoint naming an unknown profile",
       {{"endpoint:unknown", R"({"endpoint": "http://a.example/", "check_profile": "nope"})"}},
       {{"endpoint:unknown",
         "Check request references invalid profile, skipping (no usable profile named \"nope\")"}}},
      {"endpoint without its URL",
       {{"endpoint:nourl", R"({"check_profile": "http"})"}},
       {{"endpoint:nourl", "A valid HTTP check structure is required."}}},
      {"HTTP endpoint of another scheme",
       {{"endpoint:ftp", http_ep("ftp://files.example/")}},
       {{"endpoint:ftp", "is not an absolute http or https URL"}}},
      {"HTTP endpoint that is relative",
       {{"endpoint:rel", http_ep("/just/a/path")}},
       {{"endpoint:rel", "is not an absolute http or https URL"}}},
      {"TCP endpoint without a port",
       {{"endpoint:noport", tcp_ep("tcp://db.example")}},
       {{"endpoint:noport", "names no port"}}},
      {"TCP endpoint without a host",
       {{"endpoint:nohost", tcp_ep("127.0.0.1:25")}},
       {{"endpoint:nohost", "names no host"}}},
      {"HTTP pattern that does not compile",
       {{"endpoint:re",
         http_ep("http://a.example/",
                 {{"content_checks", {{"positive", {"ok", "("}}, {"negative", Value::array()}}}})}},
       {{"endpoint:re", "content_checks/positive[1] \"(\" does not compile"}}},
      {"TCP pattern that does not compile",
       {{"endpoint:banner",
         tcp_ep("tcp://db.example:1", {{"banner_checks", {{"negative", {"[a-"}}}}})}},
       {{"endpoint:banner", "banner_checks/negative[0] \"[a-\" does not compile"}}},
      {"endpoint override that drops a key",
       {{"endpoint:notime", http_ep("http://a.example/", {{"timeouts", Value::object()}})}},
       {{"endpoint:notime", "timeouts/response is missing (profile \"http\")"}}},
      {"endpoint override with half the thresholds",
       {{"endpoint:half", tcp_ep("tcp://db.example:1",
                                 {{"alert_thresholds", {{"connect_time", {{"warning", 1}}}}}})}},
       {{"endpoint:half", "alert_thresholds/connect_time/critical is missing"}}},
      {"certificate expiry thresholds, usable or not",
       {{"endpoint:cert-ok",
         http_ep("https://a.example/",
                 {{"alert_thresholds",
                   {{"response_time", {{"warning", 5}, {"critical", 10}}},
                    {"certificate_expiry", {{"warning", 30}, {"critical", 7.5}}}}}})},
        {"endpoint:cert-bad",
         http_ep("https://a.example/", {{"alert_thresholds",
                                         {{"response_time", {{"warning", 5}, {"critical", 10}}},
                                          {"certificate_expiry", {{"warning", "30"}}}}}})},
        {"endpoint:cert-list",
         http_ep("https://a.example/", {{"alert_thresholds",
                                         {{"response_time", {{"warning", 5}, {"critical", 10}}},
                                          {"certificate_expiry", {30, 7}}}}})}},
       {{"endpoint:cert-bad",
         "alert_thresholds/certificate_expiry/warning must be a number of days"},
        {"endpoint:cert-bad", "alert_thresholds/certificate_expiry/critical is missing"},
        {"endpoint:cert-list", "alert_thresholds/certificate_expiry must be an object"}}},
      {"wrong types",
       {{"endpoint:types",
         http_ep("http://a.example/",
                 {{"timeouts", {{"response", "5"}}}, {"return_codes", {{"successful", 200}}}})}},
       {{"endpoint:types", "timeouts/response must be a positive number"},
        {"endpoint:types", "return_codes/successful must be an array"}}},
      {"profile lacking whole sections",
       {{"profile:bare", bare.dump()},
        {"endpoint:bare", R"({"endpoint": "http://a.example/", "check_profile": "bare"})"}},
       {{"endpoint:bare", "redirect_handling is missing"},
        {"endpoint:bare", "alert_hostname is missing"}}},
      {"profile retries above the bound",
       {{"profile:many", many.dump()}},
       {{"profile:many",
         "retries 1e+18 is above the bound of 100: the daemon makes at most 101 "
         "attempts per check"}}},
      {"endpoint limits above their bounds",
       {{"endpoint:huge", http_ep("http://a.example/", {{"timeouts", {{"response", 86400}}},
                                                        {"redirect_handling",
                                                         {{"follow", true},
                                                          {"leave_domain", true},
                                                          {"leave_fqdn", true},
                                                          {"max_redirects", 1000}}}})}},
       {{"endpoint:huge",
         "timeouts/response 86400 is above the bound of 3600: the daemon checks "
         "with 3600 (profile \"http\")"},
        {"endpoint:huge",
         "redirect_handling/max_redirects 1000 is above the bound of 100: the "
         "daemon checks with 100 (profile \"http\")"}}},
      {"a profile's time limit above its bound, met by its endpoint",
       {{"profile:slowtcp", slow_tcp.dump()},
        {"endpoint:slowtcp", R"({"endpoint": "tcp://db.example:1", "check_profile": "slowtcp"})"}},
       {{"endpoint:slowtcp",
         "the profile's timeouts/connect 7200 is above the bound of 3600: "
         "the daemon checks with 3600 (profile \"slowtcp\")"}}},
      {"confirm that is no whole number from 1 to 10",
       {{"endpoint:c0", http_ep("http://a.example/", {{"alert_thresholds", confirm_of(0)}})},
        {"endpoint:c11", http_ep("http://a.example/", {{"alert_thresholds", confirm_of(11)}})},
        {"endpoint:chalf", http_ep("http://a.example/", {{"alert_thresholds", confirm_of(2.5)}})},
        {"endpoint:ctext", http_ep("http://a.example/", {{"alert_thresholds", confirm_of("3")}})},
        {"endpoint:cgood", http_ep("http://a.example/", {{"alert_thresholds", confirm_of(10)}})}},
       {{"endpoint:c0",
         "alert_thresholds/confirm 0 is not a whole number from 1 to 10 (profile \"http\")"},
        {"endpoint:c11", "alert_thresholds/confirm 11 is not a whole number from 1 to 10"},
        {"endpoint:chalf", "alert_thresholds/confirm 2.5 is not a whole number from 1 to 10"},
        {"endpoint:ctext", "alert_thresholds/confirm \"3\" is not a whole number from 1 to 10"}}},
      {"retry_delay out of its bounds or above them, the endpoint's or its profile's",
       {{"endpoint:rlong", http_ep("http://a.example/", {{"retry_delay", 61}})},
        {"endpoint:rneg", http_ep("http://a.example/", {{"retry_delay", -1}})},
        {"endpoint:rtext", http_ep("http://a.example/", {{"retry_delay", "5"}})},
        {"endpoint:rgood", http_ep("http://a.example/", {{"retry_delay", 60}})},
        {"profile:slowretry", slow_retry.dump()},
        {"endpoint:rprofile",
         R"({"endpoint": "http://a.example/", "check_profile": "slowretry"})"}},
       {{"endpoint:rlong",
         "retry_delay 61 is above the bound of 60: the daemon waits 60 seconds (profile \"http\")"},
        {"endpoint:rneg", "retry_delay -1 is not a number of seconds from 0 to 60"},
        {"endpoint:rtext", "retry_delay \"5\" is not a number of seconds from 0 to 60"},
        {"endpoint:rprofile",
         "retry_delay 90 is above the bound of 60: the daemon waits 60 seconds (profile "
         "\"slowretry\")"}}},
      {"disabled endpoints are not checked",
       {{"endpoint:off", R"({"check_profile": "nope", "enabled": false})"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from an empty store, so the lines seen belong to its own records.
    s.redis.flushall();
    s.check_record("profile:http", http_profile());
    s.check_record("profile:tcp", tcp_profile());
    for (const auto& [name, raw] : c.records) s.check_raw(name, raw);

    auto r = run_ctl({"validate", "--config", s.config});
    auto lines = lines_of(r.out);
    // Stops here when there is no output, because back() and pop_back() need at least one line.
    ASSERT_FALSE(lines.empty()) << r.err;
    const std::string summary = lines.back();
    // With the summary removed, each remaining line is one problem.
    lines.pop_back();
    // Only the case of the disabled endpoint expects no problems, which is why this branch may
    // also ask for the disabled count in the summary.
    if (c.problems.empty()) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_TRUE(contains(summary, "no problems")) << summary;
      EXPECT_TRUE(contains(summary, "(1 disabled, not checked)")) << summary;
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // Catches unexpected lines; the loop below only finds the expected ones, wherever they stand.
    EXPECT_EQ(lines.size(), c.problems.size()) << r.out;
    for (const auto& e : c.problems) {
      bool found = std::any_of(lines.begin(), lines.end(),
                               [&](const std::string& l) { return line_matches(l, e); });
      EXPECT_TRUE(found) << "want " << e.record << ": ..." << e.text << "\ngot:\n" << r.out;
    }
    // The summary must give the same number, in the singular for one, as in "1 problem" and "2
    // problems".
    EXPECT_TRUE(contains(summary, std::to_string(c.problems.size()) +
                                      (c.problems.size() == 1 ? " problem" : " problems")))
        << summary;
  }
}

// Maintenance windows and dependencies are read as the daemon reads them: a window it cannot
// parse names the entry and the bad day, time or zone; a loop of dependencies is one problem,
// named from its smallest record; a dependency on no endpoint is a warning.
TEST(ZelkorctlValidate, HoldKeysAndDependencyLoops) {
  Store s;
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> records;
    std::vector<Expected> problems;
    // Kept apart from the problems because they appear in the output but must not change the exit
    // status.
    std::vector<Expected> warnings;
  };
  // The extra text goes in just before the closing brace, so it has to begin with a comma, or be
  // empty.
  auto ep = [](const std::string& extra) {
    return R"({"endpoint": "https://a.example/", "check_profile": "http")" + extra + "}";
  };
  // The good window from 22:00 to 02:00 runs past midnight and is accepted. Dependencies may be
  // written with or without the endpoint: prefix, and the chain and the loop use both. In the
  // loop, c needs a, a needs b and b needs c, so the path printed starts at a. Endpoint d depends
  // on the loop without being part of it and gets no line. Indexes in the messages count from 0.
  const std::vector<Case> cases = {
      {"good windows and a chain",
       {{"endpoint:a", ep(R"(, "maintenance": [{"days": ["sat", "sun"],
         "from": "22:00", "to": "02:00", "zone": "UTC"}, {"from": "01:00", "to": "01:30"}])")},
        {"endpoint:b", ep(R"(, "depends_on": "endpoint:a")")},
        {"endpoint:c", ep(R"(, "depends_on": "b")")}},
       {},
       {}},
      {"a bad day",
       {{"endpoint:a", ep(R"(, "maintenance": [{"days": ["monday"], "from": "01:00",
         "to": "02:00"}])")}},
       {{"endpoint:a", "maintenance[0].days: 'monday' is not a day"}},
       {}},
      {"a bad time",
       {{"endpoint:a", ep(R"(, "maintenance": [{"from": "01:00", "to": "02:00"},
         {"from": "25:00", "to": "02:00"}])")}},
       {{"endpoint:a", "maintenance[1].from: '25:00' is not a time"}},
       {}},
      {"a bad zone",
       {{"endpoint:a", ep(R"(, "maintenance": [{"from": "01:00", "to": "02:00",
         "zone": "CET"}])")}},
       {{"endpoint:a", "maintenance[0].zone: 'CET' is not \"UTC\" or \"local\""}},
       {}},
      {"no to",
       {{"endpoint:a", ep(R"(, "maintenance": [{"from": "01:00"}])")}},
       {{"endpoint:a", "maintenance[0].to is missing"}},
       {}},
      {"not a list",
       {{"endpoint:a", ep(R"(, "maintenance": "sundays")")}},
       {{"endpoint:a", "maintenance must be a list of windows"}},
       {}},
      {"a loop of three",
       {{"endpoint:c", ep(R"(, "depends_on": "endpoint:a")")},
        {"endpoint:a", ep(R"(, "depends_on": "endpoint:b")")},
        {"endpoint:b", ep(R"(, "depends_on": "c")")},
        {"endpoint:d", ep(R"(, "depends_on": "endpoint:c")")}},
       {{"endpoint:a", "depends_on loop: endpoint:a -> endpoint:b -> endpoint:c -> endpoint:a"}},
       {}},
      {"itself",
       {{"endpoint:a", ep(R"(, "depends_on": "endpoint:a")")}},
       {{"endpoint:a", "depends_on names the endpoint itself"}},
       {}},
      {"not a name",
       {{"endpoint:a", ep(R"(, "depends_on": "profile:http")")}},
       {{"endpoint:a", "is not the record name of an endpoint"}},
       {}},
      {"nowhere",
       {{"endpoint:a", ep(R"(, "depends_on": "endpoint:gone")")}},
       {},
       {{"endpoint:a", "depends_on names endpoint:gone, which is not an endpoint record here"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    s.redis.flushall();
    // The HTTP profile is enough, since ep names no other.
    s.check_record("profile:http", http_profile());
    for (const auto& [name, raw] : c.records) s.check_raw(name, raw);
    auto r = run_ctl({"validate", "--config", s.config});
    auto lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty()) << r.err;
    // Drops the summary line, so that what is left are problems and warnings.
    lines.pop_back();
    // Warnings do not enter into it: the dependency on a missing endpoint is reported and the
    // status stays 0.
    EXPECT_EQ(r.status, c.problems.empty() ? 0 : 1) << r.out;
    // Together with the two loops below, this rules out lines that nobody expected, such as one
    // for endpoint d.
    EXPECT_EQ(lines.size(), c.problems.size() + c.warnings.size()) << r.out;
    for (const auto& e : c.problems) {
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                              [&](const std::string& l) { return line_matches(l, e); }))
          << "want " << e.record << ": ..." << e.text << "\ngot:\n"
          << r.out;
    }
    for (const auto& e : c.warnings) {
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                              [&](const std::string& l) { return line_matches(l, e); }))
          << "want " << e.record << ": ..." << e.text << "\ngot:\n"
          << r.out;
    }
  }
}

// ---- receive ----

// A receive process with its standard output and error in files, and its bound port.
class Receiver {
 public:
  // Listens on port 0, so the system picks a free port and tests cannot collide. The constructor
  // then waits until the process has announced the real port on standard error.
  explicit Receiver(const std::vector<std::string>& extra_args = {}) {
    const auto& c = test::test_certs();
    std::vector<std::string> argv{test::build_binary("zelkorctl"),
                                  "receive",
                                  "--listen",
                                  "127.0.0.1:0",
                                  "--cert",
                                  c.server_cert,
                                  "--key",
                                  c.server_key,
                                  "--cacert",
                                  c.ca_cert};
    // Extra arguments come last, after the complete set of required ones.
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    proc_ = std::make_unique<test::Subprocess>(test::SpawnOptions{
        .argv = std::move(argv), .stdout_path = io_.file("out"), .stderr_path = io_.file("err")});
    const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
    // The result of the wait is not looked at. If the line does not come within ten seconds, port_
    // stays 0, and that is why each test first asserts that the port is above 0.
    test::wait_until(
        [&] {
          std::smatch m;
          const std::string e = err();
          if (!std::regex_search(e, m, listening)) return false;
          port_ = std::stoi(m[1]);
          return true;
        },
        10s);
  }

  int port() const { return port_; }
  // Reads the file anew on each call, so a later call sees what the process has written since.
  std::string out() const { return test::read_file(io_.file("out")); }
  std::string err() const { return test::read_file(io_.file("err")); }
  // Waits for at least n events, as the receiver prints one line for each. False means that ten
  // seconds passed without them.
  bool wait_lines(std::size_t n) const {
    return test::wait_until([&] { return lines_of(out()).size() >= n; }, 10s);
  }
  // Counts occurrences rather than testing for one, because the file keeps all earlier messages. A
  // loop expecting the same message again asks for one more each time.
  bool wait_err(const std::string& text, std::size_t times = 1) const {
    return test::wait_until(
        [&] {
          std::size_t count = 0;
          const std::string e = err();
          for (auto pos = e.find(text); pos != std::string::npos; pos = e.find(text, pos + 1))
            ++count;
          return count >= times;
        },
        10s);
  }
  test::Subprocess& process() { return *proc_; }

 private:
  // Declared before the process, so the directory with its output files is there first and is
  // removed after the process object is gone.
  test::TempDir io_{"zelkorctl-receive"};
  std::unique_ptr<test::Subprocess> proc_;
  int port_ = 0;
};

// Options for a client the receiver accepts: its certificate comes from the test CA given to
// --cacert. The time limits keep a stuck connection from hanging the test.
BrelvanClientOptions client_options(int port) {
  const auto& c = test::test_certs();
  return {.host = "127.0.0.1",
          .port = port,
          .cert = c.client_cert,
          .key = c.client_key,
          .cacert = c.ca_cert,
          .connect_timeout = 5s,
          .write_timeout = 5s};
}

// A blocking TLS client of the receiver, with the given certificate (none when empty); reads and
// writes give up after ten seconds.
struct TlsClient {
  // Members are destroyed in reverse, so the TLS session is freed before its socket is closed and
  // the context goes last.
  SslCtxPtr ctx;
  UniqueFd fd;
  SslPtr ssl;
  bool handshake_done = false;

  // Connects and shakes hands at once, and reports the outcome through the members. A null ssl
  // means that the TCP connection failed; handshake_done tells whether TLS was completed.
  TlsClient(int port, const std::string& cert, const std::string& key) {
    ctx.reset(SSL_CTX_new(TLS_client_method()));
    // The client checks the server against the test CA, so a handshake that succeeds also shows
    // that the receiver presented its own certificate.
    SSL_CTX_load_verify_locations(ctx.get(), test::test_certs().ca_cert.c_str(), nullptr);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // Without a certificate the client still connects and sends none when asked, which is the
    // first of the refusal cases.
    if (!cert.empty()) {
      SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str());
      SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM);
    }
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval tv{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Returning before ssl is created is what lets callers tell this apart from a refusal.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    ssl.reset(SSL_new(ctx.get()));
    // The session uses the descriptor but does not own it; fd closes it.
    SSL_set_fd(ssl.get(), fd.get());
    handshake_done = SSL_connect(ssl.get()) == 1;
  }

  // True when all the bytes were taken. The stream loop uses a false result as its end.
  bool write(std::string_view bytes) {
    return SSL_write(ssl.get(), bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }

  // True when the server ends the connection (an alert or a close) before a read gives up; a
  // read that merely timed out is no end.
  bool ended_by_server() {
    char b;
    // Cleared so that the test of errno below sees this read and not an older failure. A plain end
    // of the connection may leave it at 0, which counts as ended.
    errno = 0;
    const int n = SSL_read(ssl.get(), &b, 1);
    // Data arriving means that the connection is still alive.
    if (n > 0) return false;
    const int e = SSL_get_error(ssl.get(), n);
    // The first is a TLS failure such as an alert, the second an orderly close by the server.
    if (e == SSL_ERROR_SSL || e == SSL_ERROR_ZERO_RETURN) return true;
    // A receive timeout shows as EAGAIN or EWOULDBLOCK, so those are excluded; other system
    // errors, such as a reset, mean that the other side is gone.
    return e == SSL_ERROR_SYSCALL && errno != EAGAIN && errno != EWOULDBLOCK;
  }
};

// A TLS client with the given certificate (none when empty) that sends one packet; true when the
// server ended the connection on it (at the handshake or on the first read afterwards).
bool refused_client(int port, const std::string& cert, const std::string& key) {
  TlsClient client(port, cert, key);
  // No connection is not a refusal, so a receiver that is not running cannot make the test pass.
  if (!client.ssl) return false;  // not even connected
  // In this case the server turned the client away during the handshake itself.
  if (!client.handshake_done) return true;
  // In TLS 1.3 the client can finish its handshake before the server has judged its certificate.
  // The packet is sent in that state, and the result of the write is ignored because the read that
  // follows decides.
  client.write(BrelvanEvent({.hostname = "intruder"}).serialize());
  return client.ended_by_server();
}

TEST(ZelkorctlReceive, PrintsEventsFromSeveralConnections) {
  Receiver rx;
  ASSERT_GT(rx.port(), 0) << rx.err();

  // Both connections are open at the same time, so the receiver has to serve them side by side.
  BrelvanClient first(client_options(rx.port()));
  BrelvanClient second(client_options(rx.port()));
  first.send_event(BrelvanEvent({.flags = 1,
                                 .rc = 2,
                                 .hostname = "prod-websites",
                                 .object = "https://www.example.com/",
                                 .data = "The site is down"}));
  second.send_event(BrelvanEvent({.rc = 0,
                                  .hostname = "prod-services",
                                  .object = "tcp://db:5432",
                                  .data = "The service is responding normally"}));
  first.send_event(BrelvanEvent({.rc = 1,
                                 .hostname = "prod-websites",
                                 .object = "https://www.example.com/",
                                 .data = "Slow"}));
  // Events of two connections may be printed in any order between them, so the test waits for the
  // count and looks events up by their text.
  ASSERT_TRUE(rx.wait_lines(3)) << rx.out() << rx.err();

  std::vector<Value> events;
  for (const auto& l : lines_of(rx.out())) events.push_back(Value::parse(l));
  ASSERT_EQ(events.size(), 3u);
  // Taken after the events have arrived, so their timestamps should not lie ahead of it. The
  // window runs from 60 seconds before to 1 second after. No event sets a timestamp, so this
  // checks the one filled in by default.
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  for (const auto& e : events) {
    for (const char* k : {"flags", "rc", "timestamp", "hostname", "object", "data", "datalen"}) {
      EXPECT_TRUE(e.contains(k)) << k << " in " << e.dump();
    }
    EXPECT_LE(e["timestamp"].get<std::uint64_t>(), now + 1);
    EXPECT_GE(e["timestamp"].get<std::uint64_t>(), now - 60);
  }
  // Returns a null value when no event has that text. The comparisons that follow then fail with a
  // message instead of reading past the end.
  auto find = [&](const std::string& data) {
    auto it = std::find_if(events.begin(), events.end(),
                           [&](const Value& e) { return e["data"] == data; });
    return it == events.end() ? Value() : *it;
  };
  Value down = find("The site is down");
  EXPECT_EQ(down["flags"], 1);
  EXPECT_EQ(down["rc"], 2);
  EXPECT_EQ(down["hostname"], "prod-websites");
  EXPECT_EQ(down["object"], "https://www.example.com/");
  // "The site is down" is 16 bytes long.
  EXPECT_EQ(down["datalen"], 16);
  EXPECT_EQ(find("The service is responding normally")["object"], "tcp://db:5432");
  // One connection's events stay in the order sent.
  auto pos = [&](const std::string& data) {
    return std::find_if(events.begin(), events.end(),
                        [&](const Value& e) { return e["data"] == data; }) -
           events.begin();
  };
  // Both were sent on the first connection. Nothing is asserted about the place of the second
  // connection's event.
  EXPECT_LT(pos("The site is down"), pos("Slow"));
  // The subject of the client's certificate is noted on standard error, apart from the events on
  // standard output.
  EXPECT_TRUE(contains(rx.err(), "CN = zelkord-client")) << rx.err();

  first.close();
  second.close();
  rx.process().signal(SIGTERM);
  auto st = rx.process().wait(10s);
  ASSERT_TRUE(st.has_value());
  // SIGTERM is an orderly stop: exit status 0 and a closing line with the total, instead of death
  // by the signal.
  EXPECT_EQ(*st, 0);
  EXPECT_TRUE(contains(rx.err(), "stopped; 3 events received")) << rx.err();
}

TEST(ZelkorctlReceive, RefusesClientsWithoutATrustedCertificate) {
  Receiver rx;
  ASSERT_GT(rx.port(), 0) << rx.err();
  const auto& c = test::test_certs();
  struct Case {
    std::string label, cert, key;
  };
  // The second case has a working certificate and key, but another CA signed it, so having a
  // certificate is not enough.
  const std::vector<Case> cases = {
      {"no certificate", "", ""},
      {"certificate of an untrusted CA", c.other_server_cert, c.other_server_key},
  };
  // Counts the refusals expected so far. The second case waits for a second message, since the
  // first one is still in the file and would satisfy a simple search.
  std::size_t refusals = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    EXPECT_TRUE(refused_client(rx.port(), k.cert, k.key));
    EXPECT_TRUE(rx.wait_err("refused 127.0.0.1:", ++refusals)) << rx.err();
  }
  // The refused clients tried to send an event; none of it may reach standard output.
  EXPECT_EQ(rx.out(), "");

  // The receiver goes on serving trusted clients, and SIGINT stops it as SIGTERM does.
  BrelvanClient good(client_options(rx.port()));
  good.send_event(BrelvanEvent({.hostname = "h", .object = "o", .data = "after the refusals"}));
  // One line is enough, as the refused clients have left none.
  ASSERT_TRUE(rx.wait_lines(1)) << rx.err();
  EXPECT_EQ(Value::parse(lines_of(rx.out()).at(0))["data"], "after the refusals");
  rx.process().signal(SIGINT);
  auto st = rx.process().wait(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0);
}

TEST(ZelkorctlReceive, ClientThatGoesQuietIsDroppedAfterTheIdleLimit) {
  // One second keeps the test short and is well under the ten seconds after which the client's own
  // read gives up, so the server's close is seen first.
  Receiver rx({"--idle-limit", "1"});
  ASSERT_GT(rx.port(), 0) << rx.err();
  const auto& c = test::test_certs();
  struct Case {
    const char* label;
    std::size_t bytes;  // sent after the handshake, before going quiet
    // Empty when no remark about an incomplete event is looked for.
    std::string noted;
  };
  const Case cases[] = {
      {"nothing after the handshake", 0, ""},
      {"part of an event", 100, "100 bytes of an incomplete event dropped"},
  };
  // The message is the same for both cases, so the number to wait for grows with each, as in the
  // refusal test.
  std::size_t drops = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    TlsClient client(rx.port(), c.client_cert, c.client_key);
    ASSERT_TRUE(client.handshake_done);
    if (k.bytes > 0) {
      // Sends the first 100 bytes of a serialized event, too few to complete it. The receiver's
      // remark must give the same figure.
      ASSERT_TRUE(client.write(BrelvanEvent({.hostname = "slow"}).serialize().substr(0, k.bytes)));
    }
    // Blocks until the receiver closes the connection, which is the drop itself; the log is
    // checked afterwards.
    EXPECT_TRUE(client.ended_by_server());
    EXPECT_TRUE(rx.wait_err("dropped: nothing received for 1 s", ++drops)) << rx.err();
    if (!k.noted.empty()) {
      EXPECT_TRUE(contains(rx.err(), k.noted)) << rx.err();
    }
  }
  // The incomplete event must not be printed in part.
  EXPECT_EQ(rx.out(), "");
}

TEST(ZelkorctlReceive, StreamingClientDoesNotHoldUpAnother) {
  ::signal(SIGPIPE, SIG_IGN);
  Receiver rx;
  ASSERT_GT(rx.port(), 0) << rx.err();
  const auto& c = test::test_certs();
  // Three clients, 160 events a write, as fast as the receiver takes them, until told to stop.
  std::string block;
  const std::string packet = BrelvanEvent({.hostname = "stream", .data = "flood"}).serialize();
  // Joining 160 packets into one write keeps the receiver supplied with data, so there is hardly a
  // moment when a streaming connection has nothing to read.
  for (int i = 0; i < 160; ++i) block += packet;
  std::atomic<bool> stop{false};
  // Bytes written by all three threads together. The test reads it to see that the stream is
  // running, so it has to be atomic.
  std::atomic<std::size_t> streamed{0};
  std::vector<std::thread> streamers;
  for (int i = 0; i < 3; ++i) {
    streamers.emplace_back([&] {
      TlsClient client(rx.port(), c.client_cert, c.client_key);
      // A failed handshake ends the thread quietly. If that happens to all three, the wait for the
      // first 8 MiB fails the test.
      if (!client.handshake_done) return;
      while (!stop.load() && client.write(block)) streamed += block.size();
    });
  }
  // A failed ASSERT returns from the test at once, and destroying a std::thread that was not
  // joined ends the program. This guard sets the flag and joins on every way out. It is declared
  // after the receiver and the threads, so it runs while both still exist.
  struct JoinAtExit {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~JoinAtExit() {
      stop = true;
      for (auto& t : threads) t.join();
    }
  } join{stop, streamers};
  // Waits for 8 MiB, enough to know that the streams are flowing before the quiet client is tried.
  ASSERT_TRUE(test::wait_until([&] { return streamed.load() >= (8u << 20); }, 20s))
      << "the stream did not get going";

  // The second client's handshake and event get their turn while the stream goes on.
  BrelvanClient quiet(client_options(rx.port()));
  // The handshake has to succeed while the three streams compete for the receiver.
  EXPECT_TRUE(quiet.connected());
  // Captures what the client writes to standard error during the send; the test expects it to be
  // nothing.
  testing::internal::CaptureStderr();
  quiet.send_event(BrelvanEvent({.hostname = "h", .object = "o", .data = "between the floods"}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const std::size_t streamed_before = streamed.load();
  // Another MiB must pass after the event was sent, which shows that the streams were still going
  // at that time and the event did not simply wait for their end.
  ASSERT_TRUE(test::wait_until([&] { return streamed.load() > streamed_before + (1u << 20); }, 20s))
      << "the stream stopped";
  stop = true;
  // Searches the raw text instead of parsing it, since the output also holds the flood, one line
  // for each event.
  EXPECT_TRUE(
      test::wait_until([&] { return contains(rx.out(), "\"data\":\"between the floods\""); }, 20s));
}

// Descriptors of the process, as /proc lists them.
std::vector<int> open_descriptors(pid_t pid) {
  std::vector<int> fds;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
    // The entries of this directory are named by descriptor number, so each name converts
    // directly.
    fds.push_back(std::stoi(e.path().filename().string()));
  }
  // Directory order is not defined, and the search for the lowest gap needs the numbers ascending.
  std::sort(fds.begin(), fds.end());
  return fds;
}

// User and system CPU time of the process so far.
std::chrono::milliseconds cpu_time(pid_t pid) {
  const std::string stat = test::read_file(fmt::format("/proc/{}/stat", pid));
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  // The fields left start with the third of the stat line, the process state. Field n is therefore
  // at index n - 3: utime, field 14, at 11 and stime, field 15, at 12.
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  const long ticks = std::stol(f.at(11)) + std::stol(f.at(12));  // utime, stime
  // Multiplies before dividing to keep fractions of a second. At 100 ticks a second, 25 ticks give
  // 250 ms.
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

TEST(ZelkorctlReceive, OutOfDescriptorsPausesAcceptingInsteadOfSpinning) {
  Receiver rx;
  ASSERT_GT(rx.port(), 0) << rx.err();
  const pid_t pid = rx.process().pid();
  // The lowest free descriptor number becomes the limit: no new descriptor can be opened.
  int lowest_free = 0;
  // With 0, 1, 2, 3 and 5 open, the loop stops at 5 and leaves 4. The limit is one above the
  // highest number allowed, so a limit of 4 forbids 4 itself, while descriptor 5, already open,
  // goes on working.
  for (int fd : open_descriptors(pid)) {
    if (fd != lowest_free) break;
    ++lowest_free;
  }
  // Kept so that the limit can be put back later.
  rlimit before{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &before), 0);
  rlimit lowered = before;
  // Only the soft limit is lowered. The hard one stays, so raising the soft limit again needs no
  // privilege.
  lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr), 0);

  // A connection the kernel completes but the receiver cannot take.
  UniqueFd waiting(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(rx.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Succeeds although the receiver cannot accept: the kernel completes the connection and keeps it
  // in the listen backlog, which makes the listener readable.
  ASSERT_EQ(::connect(waiting.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Waits for the failure to be noted, so the measurement below starts with the receiver already
  // in the state under test.
  ASSERT_TRUE(rx.wait_err("cannot accept connections: Too many open files")) << rx.err();

  // Polling a listener whose backlog stays readable would burn a core for the whole wait.
  const auto cpu_before = cpu_time(pid);
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1500ms);
  // The real time elapsed is used, as the sleep may last longer than asked.
  const auto wall = std::chrono::steady_clock::now() - wall_before;
  // For 1500 ms of waiting the process may use under 375 ms of CPU time. A loop that retries
  // without a pause would use close to all of it.
  EXPECT_LT(cpu_time(pid) - cpu_before, wall / 4);
  // The two lines are the announcement of the port and the one failure message.
  EXPECT_EQ(lines_of(rx.err()).size(), 2u) << "the failure is noted once: " << rx.err();

  // Descriptors back: the connections waiting and new ones are served.
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &before, nullptr), 0);
  // Connects only after the limit is back, and its event shows that accepting has resumed.
  BrelvanClient client(client_options(rx.port()));
  client.send_event(BrelvanEvent({.hostname = "h", .object = "o", .data = "after the limit"}));
  // The earlier connection is still open but has sent nothing, so the one line is this client's.
  ASSERT_TRUE(rx.wait_lines(1)) << rx.err();
  EXPECT_EQ(Value::parse(lines_of(rx.out()).at(0))["data"], "after the limit");
}

// ---- the command line ----

TEST(ZelkorctlCli, ArgumentsAndStartFailures) {
  test::TempDir dir;
  // A port number with nothing started on it, so connecting to Redis there fails.
  const int dead = test::free_port();
  const std::string unreachable = dir.write(
      "dead.conf",
      test::daemon_config(dead, CHECKS, STATE, test::free_port(), test::free_port()).dump());
  const std::string bad = dir.write("bad.conf", "{nope");
  const auto& c = test::test_certs();
  // A complete set of valid files, for the cases where something else on the command line is to be
  // at fault.
  const std::vector<std::string> tls{"--cert",     c.server_cert, "--key",
                                     c.server_key, "--cacert",    c.ca_cert};
  // Joins the leading arguments and the certificate files into one command line; the last two
  // cases pass files of their own in place of the valid set.
  auto receive = [&](std::vector<std::string> head, std::vector<std::string> files) {
    head.insert(head.end(), files.begin(), files.end());
    return head;
  };
  struct Case {
    std::vector<std::string> args;
    int status;
    // Both texts are parts to look for in their stream; an empty one means that nothing is checked
    // there.
    std::string in_out;
    std::string in_err;
  };
  // Status 2 stands for a command line that is wrong in itself, such as an unknown option, a
  // missing argument or an idle limit that is no number. Status 1 is for what fails later: files,
  // stores, and also a --listen address that cannot be used. The last case pairs the server's
  // certificate with the client's key, so both files can be read but do not belong together.
  const std::vector<Case> cases = {
      {{}, 2, "", "A subcommand is required"},
      {{"bogus"}, 2, "", "unknown subcommand \"bogus\""},
      {{"--help"}, 0, "Operator tool of the Brelvan service monitoring daemon.", ""},
      {{"--version"}, 0, version_text("zelkorctl") + "\n", ""},
      {{"status", "--help"}, 0, "--json", ""},
      {{"check", "--help"}, 0, "writes no metric", ""},
      {{"validate", "-h"}, 0, "Exit status 1 when there is any problem", ""},
      {{"receive", "--help"}, 0, "listening on", ""},
      {{"status", "--bogus"}, 2, "", "--bogus"},
      {{"check"}, 2, "", "name is required"},
      {{"check", "a", "b"}, 2, "", "b"},
      {{"receive", "--listen", "127.0.0.1:0"}, 2, "", "--cert is required"},
      {{"status", "--config", dir.file("missing.conf")},
       1,
       "",
       "missing.conf: cannot read the configuration file"},
      {{"validate", "--config", bad}, 1, "", "bad.conf: not valid JSON"},
      {{"status", "--config", unreachable},
       1,
       "",
       "Redis connection to 127.0.0.1:" + std::to_string(dead)},
      {{"check", "--config", unreachable, "web"}, 1, "", "cannot read the check store"},
      {{"validate", "--config", unreachable}, 1, "", "cannot list the check store"},
      {receive({"receive", "--listen", "nowhere"}, tls), 1, "",
       "--listen nowhere: expected ADDR:PORT"},
      {receive({"receive", "--listen", "127.0.0.1:70000"}, tls), 1, "", "port must be a number"},
      {receive({"receive", "--listen", "127.0.0.1:0", "--idle-limit", "0"}, tls), 2, "",
       "--idle-limit: expected a number of seconds above 0, not \"0\""},
      {receive({"receive", "--listen", "127.0.0.1:0", "--idle-limit", "1s"}, tls), 2, "",
       "--idle-limit: expected a number of seconds above 0, not \"1s\""},
      {receive({"receive", "--listen", "127.0.0.1:0"},
               {"--cert", dir.file("none.pem"), "--key", c.server_key, "--cacert", c.ca_cert}),
       1, "", "none.pem: cannot read the file"},
      {receive({"receive", "--listen", "127.0.0.1:0"},
               {"--cert", c.server_cert, "--key", c.client_key, "--cacert", c.ca_cert}),
       1, "", "does not match"},
  };
  for (const auto& k : cases) {
    std::string label;
    // The arguments serve as the label, so a failure shows the command line that caused it.
    for (const auto& a : k.args) label += a + " ";
    SCOPED_TRACE(label);
    auto r = run_ctl(k.args);
    EXPECT_EQ(r.status, k.status) << r.out << r.err;
    if (!k.in_out.empty()) {
      EXPECT_TRUE(contains(r.out, k.in_out)) << r.out;
    }
    if (!k.in_err.empty()) {
      EXPECT_TRUE(contains(r.err, k.in_err)) << r.err;
    }
    // Each error of usage must also print the usage text, on standard error like the message
    // itself.
    if (k.status == 2) {
      EXPECT_TRUE(contains(r.err, "Usage")) << r.err;
    }
  }
}

}  // namespace
}  // namespace zelkor
