/*
 * Tests the ICMP check through its public calls in three settings: on records alone, against the
 * host's own loopback, and in a private network namespace where replies can be dropped and socket
 * permissions changed. Requests and profiles come from small JSON builders that patch a good
 * record. The results pass through shared helpers that compare the status, the text, the probe
 * record and the measured fields. The fixture builds a new namespace for each test, so firewall
 * rules, routes and kernel settings do not carry over. Within one test they persist, and several
 * expected counts depend on how many packets earlier runs sent.
 */
#include "checks/check_icmp.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <regex>
#include <thread>
#include <variant>
#include <vector>

#include "checks/check_registry.h"
#include "checks/check_result.h"
#include "common/errors.h"
#include "support/log_capture.h"
#include "support/netns.h"
#include "support/problem_rows.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;
using test::NetworkJob;
using test::PrivateNetwork;

// These texts are compared whole with what the exceptions say, so a change of wording in the check
// must be made here too.
constexpr const char* INVALID = "A valid ICMP check structure is required.";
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
// The range in brackets is the value in force when the check runs. The permission test expects
// this exact text, so it needs the group range to be "1 0" at that moment.
constexpr const char* NO_PERMISSION_REASON =
    "this process's groups are outside net.ipv4.ping_group_range (1 0), which ICMP datagram "
    "sockets need, and it lacks CAP_NET_RAW, which raw sockets need";
// The texts with the numbers a loopback gives left open.
constexpr const char* ANSWERED_3 = R"(3 of 3 echo requests answered, mean \d+(\.\d+)? ms)";
// Patterns go through matches, which needs the whole text to fit, so literal brackets and dots are
// escaped. The 3 is the count of icmp_profile; a test that sets another count cannot use them.
constexpr const char* ANSWERED_2 = R"(2 of 3 echo requests answered, mean \d+(\.\d+)? ms)";
constexpr const char* RTT_WARNING =
    R"(Mean round trip time \(\d+(\.\d+)? ms\) exceeded the warning threshold \(0 ms\))";
constexpr const char* RTT_CRITICAL =
    R"(Mean round trip time \(\d+(\.\d+)? ms\) exceeded the critical threshold \(0 ms\))";

// A profile whose checks end quickly on loopback.
Value icmp_profile() {
  // The count of 3 is what the expected texts and packet counts below rest on. Two gaps of 0.02 s
  // add only about 0.04 s to a run, while a lost reply can cost the whole response limit of 2 s,
  // so tests that drop replies set a shorter one.
  return Value::parse(R"({
    "profile_name": "icmp-default", "_type": "zelkor:icmp:1", "alert_hostname": "prod-hosts",
    "timeouts": {"response": 2}, "count": 3, "spacing": 0.02, "retries": 2})");
}

// `base` with the keys of the JSON object `patch` set (a null removes the key).
Value patched(Value base, const std::string& patch) {
  // An empty patch means no change and must not reach the parser, since empty text is not a JSON
  // document.
  if (patch.empty()) return base;
  const Value changes = Value::parse(patch);
  // Only top-level keys are merged. A patch of {"timeouts": {}} replaces the whole timeouts object
  // and does not keep an old response entry.
  for (const auto& [k, v] : changes.items()) {
    if (v.is_null()) {
      base.erase(k);
    } else {
      base[k] = v;
    }
  }
  return base;
}

// The check_profile given here equals the profile_name in icmp_profile. That matters for the test
// that goes through dispatch, where the request is handed over without its profile; the other
// tests pass the profile directly.
Value endpoint_record(const std::string& url, const std::string& patch = "") {
  return patched(Value{{"endpoint", url}, {"check_profile", "icmp-default"}}, patch);
}

// The keys come in the order the value iterates them, so comparing the list with an expected one
// pins the order of the record's keys as well as their names.
std::vector<std::string> keys_of(const Value& v) {
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The count includes the entries for the directory itself and its parent, and the descriptor that
// reads the listing. That surplus is the same on each call, so only the difference between two
// calls means anything.
int open_fd_count() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// regex_match accepts only a match of the whole text, so an unexpected prefix or an added reason
// at the end fails the comparison.
bool matches(const std::string& text, const char* pattern) {
  return std::regex_match(text, std::regex(pattern));
}

// A check that was cut short holds no CheckResult, so std::get throws and the test fails. The test
// of the stop therefore calls perform_single_check itself.
CheckResult run(const IcmpCheck& check, const Value& request, const Value& profile = icmp_profile(),
                const StopToken& stop = {}) {
  return std::get<CheckResult>(check.perform_single_check(request, profile, stop));
}

// The probe appends its fields to the vector it is given. Their order is kept, and one test reads
// them by position.
std::vector<MeasuredField> measured(const CheckResult& r) {
  std::vector<MeasuredField> out;
  r.probe->measured_fields(out);
  return out;
}

std::vector<std::string> measured_names(const CheckResult& r) {
  std::vector<std::string> names;
  for (const MeasuredField& f : measured(r)) names.emplace_back(f.name);
  return names;
}

// A check whose every request was answered: its probe record and result code.
void expect_all_answered(const CheckResult& r, int count) {
  // The probe record needs the endpoint from the result to be written out, so both must be present
  // in r.
  const Value res = r.probe->to_value(*r.endpoint);
  EXPECT_EQ(res["sent"], count);
  EXPECT_EQ(res["received"], count);
  EXPECT_EQ(res["loss_percent"], 0.0);
  // The round trip values are null when nothing was answered, and reading a null as a double would
  // throw. The assertion leaves only this helper, so the calling test goes on after a failure.
  ASSERT_TRUE(res["rtt_avg"].is_number()) << res.dump();
  const double mn = res["rtt_min"].get<double>(), avg = res["rtt_avg"].get<double>(),
               mx = res["rtt_max"].get<double>();
  EXPECT_GT(mn, 0.0);
  EXPECT_LE(mn, avg);
  EXPECT_LE(avg, mx);
  // The result code is the number of replies, not the status: a good run of 3 requests has rc 0
  // and result code 3.
  EXPECT_EQ(r.probe->result_code(), count);
}

// A check whose every request was lost: status 2 with `text`, nothing of a round trip measured.
void expect_all_lost(const CheckResult& r, int count, const std::string& text) {
  EXPECT_EQ(r.rc, 2);
  EXPECT_EQ(r.rc_text, text);
  const Value res = r.probe->to_value(*r.endpoint);
  EXPECT_EQ(res["sent"], count);
  EXPECT_EQ(res["received"], 0);
  EXPECT_EQ(res["loss_percent"], 100.0);
  for (const char* k : {"rtt_min", "rtt_avg", "rtt_max"}) EXPECT_TRUE(res[k].is_null()) << k;
  // With no reply there is no round trip to report, so those fields are left out of the
  // measurements instead of being given as 0, which would read as a very fast answer.
  EXPECT_EQ(measured_names(r), std::vector<std::string>{"loss_percent"});
  EXPECT_EQ(r.probe->result_code(), 0);
}

// The host's own network is only pinged on its loopback; a process that may open no ICMP socket
// there has nothing to test.
#define SKIP_WITHOUT_ICMP_SOCKETS()                                                 \
  do {                                                                              \
    const auto why = IcmpCheck().startup_warnings();                                \
    if (!why.empty()) GTEST_SKIP() << "no ICMP socket on this machine: " << why[0]; \
  } while (0)

// Each of these records fails with the one general error, before any single key is judged. The
// same pairs go through problems, which must put that text in its refusal, so the validation and
// the check cannot drift apart.
TEST(IcmpCheckValidation, RefusesUnusableRecords) {
  IcmpCheck check;
  const Value good = endpoint_record("icmp://127.0.0.1");
  Value tcp_profile = icmp_profile();
  tcp_profile["_type"] = "zelkor:tcp:1";
  Value untyped_profile = icmp_profile();
  untyped_profile.erase("_type");
  // The type counts only where the profile states it: a request that carries the ICMP type
  // together with a TCP profile is still refused.
  Value request_claims_icmp = good;
  request_claims_icmp["_type"] = IcmpCheck::TYPE;
  // Works on a fresh copy of the good request, so that each case differs from it in the endpoint
  // alone.
  auto with_endpoint = [&](Value v) {
    Value r = good;
    r["endpoint"] = std::move(v);
    return r;
  };
  Value no_endpoint = good;
  no_endpoint.erase("endpoint");
  struct Case {
    const char* name;
    Value request;
    Value profile;
  };
  const std::vector<Case> cases = {
      {"request null", nullptr, icmp_profile()},
      {"request empty", Value::object(), icmp_profile()},
      {"request not an object", Value::array({1}), icmp_profile()},
      {"profile null", good, nullptr},
      {"profile empty", good, Value::object()},
      {"profile without _type", good, untyped_profile},
      {"profile of the TCP type", good, tcp_profile},
      {"only the request claims the ICMP type", request_claims_icmp, tcp_profile},
      {"no endpoint", no_endpoint, icmp_profile()},
      {"endpoint empty text", with_endpoint(""), icmp_profile()},
      {"endpoint null", with_endpoint(nullptr), icmp_profile()},
      {"endpoint a number", with_endpoint(7), icmp_profile()},
      {"endpoint an object", with_endpoint(Value{{"host", "x"}}), icmp_profile()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only InvalidArgument is caught. Another type of exception leaves the test body and is
    // reported by the test framework as a failure.
    try {
      check.perform_single_check(c.request, c.profile);
      ADD_FAILURE() << "no error raised";
    } catch (const InvalidArgument& e) {
      EXPECT_STREQ(e.what(), INVALID);
    }
    const RecordProblems p = check.problems(c.request, c.profile);
    ASSERT_TRUE(p.refused.has_value());
    EXPECT_NE(p.refused->find(INVALID), std::string::npos) << *p.refused;
  }
}

TEST(IcmpCheckType, NamesItsKeysAndBounds) {
  IcmpCheck check;
  EXPECT_EQ(check._type(), "zelkor:icmp:1");
  // The keys are copied into a vector to be compared in order, so moving a key in the check's own
  // list fails here as well.
  const std::vector<std::string> keys(check.known_keys().begin(), check.known_keys().end());
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoint", "count", "spacing", "packet_size",
                                            "timeouts", "alert_thresholds"}));
  const std::vector<std::string> urls(check.probe_url_keys().begin(), check.probe_url_keys().end());
  EXPECT_EQ(urls, std::vector<std::string>{"endpoint"});
  // Each limit is flattened to its path and bound, with nested keys joined by a slash, as in
  // "timeouts/response 3600". The cast to int leaves the number without decimals in the text.
  std::vector<std::string> limits;
  for (const RequestLimit& l : check.limits())
    limits.push_back(limit_path(l) + " " + std::to_string(int(l.bound)));
  EXPECT_EQ(limits, (std::vector<std::string>{"count 100", "spacing 36", "packet_size 65000",
                                              "timeouts/response 3600"}));
}

// What zelkorctl validate lists for each record, from the parse the check itself uses.
TEST(IcmpCheckProblems, EachKeyIsNamedInOperatorsWords) {
  IcmpCheck check;
  auto profile_of = [](const std::string& patch) { return patched(icmp_profile(), patch); };
  // A std::string, so that it can be added to the raw literals in the rows. A port, a user, a path
  // and an IPv6 address without brackets all end in this one message.
  const std::string ALONE =
      "must name the host alone (icmp://HOST, without user, port, path or query)";
  // A row holds its name, the request, a patch for the profile, the text of a refusal and the
  // problems expected key by key. Rows with neither must pass clean. Numbers above their bounds
  // are among these: a count of 1000 is no problem here, though the bound is 100. The password row
  // expects the secret masked in the message, and the last row expects a refusal with no single
  // key named.
  const std::vector<test::ProblemRow> rows = {
      {"the example record", R"({"endpoint": "icmp://127.0.0.1"})", "", {}, {}},
      {"an IPv6 address and a name", R"({"endpoint": "icmp://[::1]"})", "", {}, {}},
      {"a name, a trailing slash and a scheme in capitals",
       R"({"endpoint": "ICMP://Host-1.example/"})",
       "",
       {},
       {}},
      {"every key at its bound or above it",
       R"({"endpoint": "icmp://h", "count": 1000,
        "spacing": 100, "packet_size": 70000, "timeouts": {"response": 99999}})",
       "",
       {},
       {}},
      {"both threshold pairs",
       R"({"endpoint": "icmp://h", "alert_thresholds":
        {"loss_percent": {"warning": 10, "critical": 50},
         "round_trip_time": {"warning": 0.1, "critical": 0.5}}})",
       "",
       {},
       {}},
      {"another scheme",
       R"({"endpoint": "tcp://h:7"})",
       "",
       {},
       {R"(endpoint "tcp://h:7" is not an icmp:// URL (write it as icmp://HOST))"}},
      {"no host",
       R"({"endpoint": "icmp://"})",
       "",
       {},
       {R"(endpoint "icmp://" names no host (write it as icmp://HOST))"}},
      {"a port", R"({"endpoint": "icmp://h:7"})", "", {}, {R"(endpoint "icmp://h:7" )" + ALONE}},
      {"a password, shown without it",
       R"({"endpoint": "icmp://u:secret@h"})",
       "",
       {},
       {R"(endpoint "icmp://u:***@h" )" + ALONE}},
      {"a path", R"({"endpoint": "icmp://h/x"})", "", {}, {R"(endpoint "icmp://h/x" )" + ALONE}},
      {"an IPv6 address with a port",
       R"({"endpoint": "icmp://[::1]:7"})",
       "",
       {},
       {R"(endpoint "icmp://[::1]:7" )" + ALONE}},
      {"an IPv6 address without its bracket",
       R"({"endpoint": "icmp://[::1"})",
       "",
       {},
       {R"(endpoint "icmp://[::1" has an IPv6 address without its closing bracket)"}},
      {"brackets around no IPv6 address",
       R"({"endpoint": "icmp://[127.0.0.1]"})",
       "",
       {},
       {R"(endpoint "icmp://[127.0.0.1]" has an IPv6 address in brackets that cannot be read)"}},
      {"an IPv6 address without brackets",
       R"({"endpoint": "icmp://::1"})",
       "",
       {},
       {R"(endpoint "icmp://::1" )" + ALONE}},
      {"numbers that are no numbers or too small",
       R"({"endpoint": "icmp://h", "count": 0, "spacing": -1, "packet_size": 2.5})",
       "",
       {},
       {"count must be a whole number of at least 1",
        "spacing must be a non-negative number of seconds",
        "packet_size must be a whole number of bytes, at least 0"}},
      {"numbers given as text",
       R"({"endpoint": "icmp://h", "count": "3", "packet_size": "56"})",
       "",
       {},
       {"count must be a whole number of at least 1",
        "packet_size must be a whole number of bytes, at least 0"}},
      {"no time limit",
       R"({"endpoint": "icmp://h"})",
       R"({"timeouts": null})",
       {},
       {"timeouts is missing"}},
      {"a time limit of none",
       R"({"endpoint": "icmp://h", "timeouts": {"response": 0}})",
       "",
       {},
       {"timeouts/response must be a number of seconds above 0"}},
      {"thresholds that are no object",
       R"({"endpoint": "icmp://h", "alert_thresholds": 5})",
       "",
       {},
       {"alert_thresholds must be an object"}},
      {"a threshold pair short of a key",
       R"({"endpoint": "icmp://h", "alert_thresholds":
        {"loss_percent": {"critical": 50}, "round_trip_time": {"warning": "fast", "critical": 1}}})",
       "",
       {},
       {"alert_thresholds/loss_percent/warning is missing",
        "alert_thresholds/round_trip_time/warning must be a number of seconds"}},
      {"no alert_hostname",
       R"({"endpoint": "icmp://h"})",
       R"({"alert_hostname": null})",
       {},
       {"alert_hostname is missing"}},
      {"the profile of another type",
       R"({"endpoint": "icmp://h"})",
       R"({"_type": "zelkor:tcp:1"})",
       R"(the profile's _type is not "zelkor:icmp:1": the check raises "A valid ICMP check structure is required.")",
       {}},
  };
  test::expect_problem_rows(check, profile_of, rows);
}

TEST(IcmpCheckEcho, LoopbackAnswersOverEachFamilyAndName) {
  SKIP_WITHOUT_ICMP_SOCKETS();
  IcmpCheck check;
  struct Case {
    const char* endpoint;
    std::vector<std::string> addresses;  // what the endpoint may resolve to
  };
  const std::vector<Case> cases = {
      {"icmp://127.0.0.1", {"127.0.0.1"}},
      {"icmp://[::1]", {"::1"}},
      {"ICMP://127.0.0.1/", {"127.0.0.1"}},
      {"icmp://localhost", {"127.0.0.1", "::1"}},
  };
  // Taken before the first check and compared after the last, so a socket left open by one of the
  // four runs shows up.
  const int fds = open_fd_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    const CheckResult r = run(check, endpoint_record(c.endpoint));
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(matches(r.rc_text, ANSWERED_3)) << r.rc_text;
    const Value record = r.to_value();
    EXPECT_EQ(keys_of(record), (std::vector<std::string>{"log", "rc", "rc_text", "req", "res"}));
    const Value& res = record["res"];
    EXPECT_EQ(keys_of(res), (std::vector<std::string>{"endpoint", "address", "sent", "received",
                                                      "loss_percent", "rtt_min", "rtt_avg",
                                                      "rtt_max", "start", "end", "elapsed_time"}));
    // The record repeats the endpoint as the request wrote it, so the row in capitals with a
    // trailing slash must come back unchanged, while the address beside it is the resolved one.
    EXPECT_EQ(res["endpoint"], c.endpoint);
    ASSERT_TRUE(res["address"].is_string());
    EXPECT_NE(std::find(c.addresses.begin(), c.addresses.end(), res["address"].get<std::string>()),
              c.addresses.end())
        << res["address"];
    expect_all_answered(r, 3);
    EXPECT_LE(res["start"].get<double>(), res["end"].get<double>());
    // The elapsed time must be the difference of the two stamps in the same record, not a separate
    // measurement.
    EXPECT_DOUBLE_EQ(res["elapsed_time"].get<double>(),
                     res["end"].get<double>() - res["start"].get<double>());
    EXPECT_EQ(measured_names(r),
              (std::vector<std::string>{"loss_percent", "rtt_min", "rtt_avg", "rtt_max"}));
    // The positions follow the list of names just compared: 0 is loss_percent and 2 is rtt_avg.
    const auto fields = measured(r);
    EXPECT_EQ(fields[0].value, 0.0);
    EXPECT_EQ(fields[2].value, res["rtt_avg"].get<double>());
    // The check request goes with the result as it was checked.
    EXPECT_EQ(record["req"]["count"], 3);
    // Neither the count nor alert_hostname is in the request that was passed in; both come from
    // the profile. The req part is thus the request with the profile's values filled in.
    EXPECT_EQ(record["req"]["alert_hostname"], "prod-hosts");
  }
  EXPECT_EQ(open_fd_count(), fds);
}

TEST(IcmpCheckEcho, EveryPacketSizeComesBack) {
  SKIP_WITHOUT_ICMP_SOCKETS();
  IcmpCheck check;
  for (const char* host : {"127.0.0.1", "[::1]"}) {
    // The list runs from an empty payload to 65000, the check's own bound. With size 0 the helper
    // still wants a round trip above 0, so the timing cannot depend on a time stamp carried in the
    // payload.
    for (int size : {0, 1, 7, 8, 9, 56, 1472, 9000, 65000}) {
      SCOPED_TRACE(std::string(host) + " packet_size " + std::to_string(size));
      const std::string patch = R"({"count": 2, "packet_size": )" + std::to_string(size) + "}";
      const CheckResult r = run(check, endpoint_record(std::string("icmp://") + host, patch));
      EXPECT_EQ(r.rc, 0) << r.rc_text;
      expect_all_answered(r, 2);
    }
  }
}

// Loopback answers in microseconds; thresholds of none make its time too slow.
TEST(IcmpCheckEcho, RoundTripThresholdsBelowLoopbackTime) {
  SKIP_WITHOUT_ICMP_SOCKETS();
  IcmpCheck check;
  struct Case {
    const char* thresholds;
    int rc;
    const char* text;
  };
  // Thresholds are in seconds while the texts show milliseconds. A real round trip is above 0, so
  // a warning of 0 is exceeded on each run; with both at 0 the critical one decides. Limits of 5
  // and 10 s are far above what loopback takes.
  const std::vector<Case> cases = {
      {R"({"warning": 0, "critical": 10})", 1, RTT_WARNING},
      {R"({"warning": 0, "critical": 0})", 2, RTT_CRITICAL},
      {R"({"warning": 5, "critical": 10})", 0, ANSWERED_3},
      // Loss thresholds rate nothing when nothing is lost.
      {nullptr, 0, ANSWERED_3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thresholds ? c.thresholds : "loss thresholds only");
    for (const char* host : {"icmp://127.0.0.1", "icmp://[::1]"}) {
      SCOPED_TRACE(host);
      // The row without round trip thresholds sets both loss thresholds to 0 instead. A loss of 0
      // % against a threshold of 0 must stay rc 0. The pair is placed inside the alert_thresholds
      // object, whose braces the next statement adds.
      const std::string pair = c.thresholds ? std::string(R"("round_trip_time": )") + c.thresholds
                                            : R"("loss_percent": {"warning": 0, "critical": 0})";
      const CheckResult r =
          run(check, endpoint_record(host, R"({"alert_thresholds": {)" + pair + "}}"));
      EXPECT_EQ(r.rc, c.rc);
      EXPECT_TRUE(matches(r.rc_text, c.text)) << r.rc_text;
      expect_all_answered(r, 3);
    }
  }
}

// Through dispatch, as the daemon checks: a count or size above its bound is checked as the bound,
// with the daemon's warning.
TEST(IcmpCheckEcho, NumbersAboveTheirBoundsAreCheckedAsTheBound) {
  SKIP_WITHOUT_ICMP_SOCKETS();
  CheckRegistry checks;
  checks.add_check_handler(std::make_shared<IcmpCheck>());
  // The spacing of 0 matters for the running time: at the usual 0.02 s, the 99 gaps between 100
  // requests would add about 2 s.
  checks.add_or_update_check_profile(
      patched(icmp_profile(), R"({"count": 1000, "spacing": 0, "packet_size": 70000})"));
  auto log = test::capture_logger();
  const Dispatched got =
      checks.dispatch(endpoint_record("icmp://127.0.0.1"), {.log = log.logger.get()});
  // The pointer is null when dispatch gave something other than a finished result, so it is
  // asserted before it is used.
  const auto* result = std::get_if<std::shared_ptr<const CheckResult>>(&got);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ((*result)->rc, 0) << (*result)->rc_text;
  // The profile asks for 1000 requests and the record must show 100 sent and 100 answered, which
  // proves that the bound was applied and not merely logged.
  expect_all_answered(**result, 100);
  EXPECT_TRUE(log.sink->contains(
      "WARNING Check profile icmp-default: count 1000 is above the bound of 100; 100 is used"));
  EXPECT_TRUE(
      log.sink->contains("WARNING Check profile icmp-default: packet_size 70000 is above "
                         "the bound of 65000; 65000 is used"));
}

// A check of many requests far apart ends at the stop, without a verdict.
TEST(IcmpCheckEcho, TheStopCutsALongCheckShort) {
  SKIP_WITHOUT_ICMP_SOCKETS();
  auto check = std::make_shared<IcmpCheck>();
  // The counter is shared and atomic because the token is asked on the worker thread and may
  // outlive the test body.
  auto asked = std::make_shared<std::atomic<int>>(0);
  // The first three questions get false and the fourth gets true, so the check is already under
  // way when it is told to stop. It must keep asking during its waits: the gap between two
  // requests alone is 30 s.
  const StopToken stop([asked] { return ++*asked > 3; });
  // The task owns copies of the check and the token. If the wait below gives up, the test returns
  // while the thread may still be running, and nothing the thread uses may belong to the test's
  // stack.
  auto task = std::make_shared<std::packaged_task<CheckOutcome()>>([check, stop] {
    return check->perform_single_check(endpoint_record("icmp://127.0.0.1", R"({"count": 20,
      "spacing": 30})"),
                                       icmp_profile(), stop);
  });
  auto outcome = task->get_future();
  // Detached, so a check that ignores the stop fails the test after 20 s instead of blocking it in
  // a join. The full run would need 19 gaps of 30 s, which is 570 s.
  std::thread([task] { (*task)(); }).detach();
  // Without the stop the check would take ten minutes.
  ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(std::holds_alternative<CutShort>(outcome.get()));
}

// --- in a private network namespace ---

class IcmpInPrivateNetwork : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the tests can use net_ without testing it
  // first.
  void SetUp() override {
    for (const char* p : {"iptables", "ip6tables", "ip"}) {
      if (!test::have_program(p)) GTEST_SKIP() << p << " is not installed";
    }
    try {
      net_.emplace();
    } catch (const std::exception& e) {
      GTEST_SKIP() << "no private network namespace: " << e.what();
    }
  }

  // Runs `job` inside, bounded; `net_raw` false runs it without CAP_NET_RAW.
  void inside(const std::function<void()>& job, bool net_raw = true) {
    // The jobs write to variables of the test by reference, and the tests read them as soon as
    // this returns. An ASSERT inside a job leaves only the job, not the test.
    net_->run(job, 120s, NetworkJob{.net_raw = net_raw});
  }

  // Drops echo replies on the loopback, of both families, by the statistic match's arguments.
  void drop_replies(const std::vector<std::string>& statistic) {
    // Only replies arriving on the loopback are dropped: the requests still get through and are
    // answered, so the check sees a true loss and no send error. Each family has a rule of its own
    // and therefore its own packet counter for the statistic match.
    std::vector<std::string> v4 = {"iptables", "-A",   "INPUT",       "-i",        "lo",
                                   "-p",       "icmp", "--icmp-type", "echo-reply"};
    std::vector<std::string> v6 = {"ip6tables", "-A",     "INPUT",         "-i",        "lo",
                                   "-p",        "icmpv6", "--icmpv6-type", "echo-reply"};
    for (auto* rule : {&v4, &v6}) {
      // With no arguments the match is left out and the rule drops each reply. Otherwise the match
      // has to stand before the DROP target, which is added last.
      if (!statistic.empty()) {
        rule->insert(rule->end(), {"-m", "statistic"});
        rule->insert(rule->end(), statistic.begin(), statistic.end());
      }
      rule->insert(rule->end(), {"-j", "DROP"});
      net_->must(*rule);
    }
  }

  // The packets the first rule of the chain counted.
  long long packets(const char* program, const char* chain) {
    // Naming rule 1 lists that rule alone, so the output begins with its packet count. The -x
    // option prints exact numbers, where a large count would otherwise be shortened, as to 12K.
    // stoll skips the leading blanks and stops at the first character that is no digit.
    const test::CommandRun r = net_->command({program, "-L", chain, "1", "-v", "-x", "-n"});
    EXPECT_EQ(r.status, 0) << r.output;
    try {
      return std::stoll(r.output);
    } catch (const std::exception&) {
      ADD_FAILURE() << "no count in: " << r.output;
      // No real count is negative, so a failed reading cannot equal an expected number.
      return -1;
    }
  }

  // Empty until SetUp builds the namespace, so that a failure to create it can be caught there and
  // turned into a skip.
  std::optional<PrivateNetwork> net_;
};

// Nothing of a record the check cannot use is sent: a counting rule sees no echo request.
TEST_F(IcmpInPrivateNetwork, RecordFaultsRaiseBeforeAnythingIsSent) {
  // These rules have no target, so they count packets and let them pass. They are the first in
  // their chains, which is where packets reads.
  net_->must({"iptables", "-A", "OUTPUT", "-p", "icmp", "--icmp-type", "echo-request"});
  net_->must({"ip6tables", "-A", "OUTPUT", "-p", "icmpv6", "--icmpv6-type", "echo-request"});
  struct Case {
    const char* name;
    const char* endpoint;
    const char* patch;
    bool missing;  // MissingEntry, else InvalidArgument
    std::string what;
    // Needed where a key must be missing altogether. Removing timeouts from the request would
    // change nothing, since the profile still supplies it.
    const char* profile_patch = "";
  };
  // A key in the request replaces the profile's value whole: "timeouts": {} hides the profile's
  // limit, so 'response' is reported missing. A value that is no object, such as timeouts of 5, is
  // reported the same way, by the key that could not be found in it. Only alert_thresholds itself
  // has a message of its own for that.
  const std::vector<Case> cases = {
      {"another scheme", "tcp://127.0.0.1:7", "", false, ENDPOINT_INVALID},
      {"a port", "icmp://127.0.0.1:7", "", false, ENDPOINT_INVALID},
      {"a path", "icmp://[::1]/x", "", false, ENDPOINT_INVALID},
      {"a user", "icmp://u@127.0.0.1", "", false, ENDPOINT_INVALID},
      {"a bad IPv6 address", "icmp://[::zz]", "", false, ENDPOINT_INVALID},
      {"count 0", "icmp://127.0.0.1", R"({"count": 0})", false, COUNT_INVALID},
      {"count 2.5", "icmp://[::1]", R"({"count": 2.5})", false, COUNT_INVALID},
      {"count as text", "icmp://127.0.0.1", R"({"count": "3"})", false, COUNT_INVALID},
      {"count true", "icmp://127.0.0.1", R"({"count": true})", false, COUNT_INVALID},
      {"spacing below 0", "icmp://127.0.0.1", R"({"spacing": -0.5})", false, SPACING_INVALID},
      {"packet_size below 0", "icmp://127.0.0.1", R"({"packet_size": -1})", false,
       PACKET_SIZE_INVALID},
      {"packet_size 1.5", "icmp://[::1]", R"({"packet_size": 1.5})", false, PACKET_SIZE_INVALID},
      {"no timeouts", "icmp://127.0.0.1", "", true, "'timeouts'", R"({"timeouts": null})"},
      {"no response limit", "icmp://127.0.0.1", R"({"timeouts": {}})", true, "'response'"},
      {"timeouts not an object", "icmp://127.0.0.1", R"({"timeouts": 5})", true, "'response'"},
      {"a response limit of none", "icmp://127.0.0.1", R"({"timeouts": {"response": 0}})", false,
       RESPONSE_INVALID},
      {"a response limit as text", "icmp://127.0.0.1", R"({"timeouts": {"response": "2"}})", false,
       RESPONSE_INVALID},
      {"thresholds not an object", "icmp://127.0.0.1", R"({"alert_thresholds": 5})", false,
       THRESHOLDS_NOT_OBJECT},
      {"loss without warning", "icmp://127.0.0.1",
       R"({"alert_thresholds": {"loss_percent": {"critical": 5}}})", true, "'warning'"},
      {"loss as text", "icmp://127.0.0.1",
       R"({"alert_thresholds": {"loss_percent": {"warning": "x", "critical": 5}}})", false,
       LOSS_INVALID},
      {"round trip without critical", "icmp://[::1]",
       R"({"alert_thresholds": {"round_trip_time": {"warning": 1}}})", true, "'critical'"},
      {"round trip critical as text", "icmp://127.0.0.1",
       R"({"alert_thresholds": {"round_trip_time": {"warning": 1, "critical": "slow"}}})", false,
       ROUND_TRIP_INVALID},
      {"round trip not an object", "icmp://127.0.0.1",
       R"({"alert_thresholds": {"round_trip_time": 3}})", true, "'warning'"},
  };
  IcmpCheck check;
  inside([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const Value request = endpoint_record(c.endpoint, c.patch);
      const Value profile = patched(icmp_profile(), c.profile_patch);
      // Both handlers compare the flag as well as the text, so the right words in the wrong type
      // of exception still fail.
      try {
        check.perform_single_check(request, profile);
        ADD_FAILURE() << "no error raised";
      } catch (const MissingEntry& e) {
        EXPECT_TRUE(c.missing);
        EXPECT_EQ(e.what(), c.what);
      } catch (const InvalidArgument& e) {
        EXPECT_FALSE(c.missing);
        EXPECT_EQ(e.what(), c.what);
      }
      // What raises is what zelkorctl validate names.
      EXPECT_FALSE(check.problems(request, profile).found.empty());
    }
  });
  EXPECT_EQ(packets("iptables", "OUTPUT"), 0);
  EXPECT_EQ(packets("ip6tables", "OUTPUT"), 0);
  // The rules count what a check sends.
  inside([&] {
    EXPECT_EQ(run(check, endpoint_record("icmp://127.0.0.1")).rc, 0);
    EXPECT_EQ(run(check, endpoint_record("icmp://[::1]")).rc, 0);
  });
  // One run per family with the profile's count of 3. Without this step, the zeros above could
  // also come from rules that match nothing. Replies leave through the same chain but are not echo
  // requests, so they do not add to the count.
  EXPECT_EQ(packets("iptables", "OUTPUT"), 3);
  EXPECT_EQ(packets("ip6tables", "OUTPUT"), 3);
}

// Every third reply dropped: each check of three requests loses exactly its first, 33.3 %.
TEST_F(IcmpInPrivateNetwork, LossIsRatedAgainstItsThresholdsAndBeforeTheRoundTrip) {
  // The rule drops replies 0, 3, 6 and so on. Each run brings exactly three replies per family, so
  // the next run starts at a dropped one again. A case with another count would shift the pattern
  // for all the cases after it.
  drop_replies({"--mode", "nth", "--every", "3", "--packet", "0"});
  struct Case {
    const char* name;
    const char* thresholds;
    int rc;
    const char* text;
  };
  const char* LOST = "1 of 3 echo requests lost";
  // The loss is 33.3 %, so 20 and 30 are exceeded while 40, 50 and 60 are not. The worse status
  // wins whichever measure gives it; when both give the same status, the text names the loss.
  const std::vector<Case> cases = {
      {"no thresholds", "{}", 0, ANSWERED_2},
      {"loss below its warning", R"({"loss_percent": {"warning": 40, "critical": 60}})", 0,
       ANSWERED_2},
      {"loss above its warning", R"({"loss_percent": {"warning": 20, "critical": 50}})", 1, LOST},
      {"loss above its critical", R"({"loss_percent": {"warning": 10, "critical": 30}})", 2, LOST},
      {"loss and round trip both warning: the loss is named",
       R"({"loss_percent": {"warning": 20, "critical": 50},
           "round_trip_time": {"warning": 0, "critical": 10}})",
       1, LOST},
      {"a critical round trip over a warning loss",
       R"({"loss_percent": {"warning": 20, "critical": 50},
           "round_trip_time": {"warning": 0, "critical": 0}})",
       2, RTT_CRITICAL},
      {"a critical loss over a warning round trip",
       R"({"loss_percent": {"warning": 10, "critical": 30},
           "round_trip_time": {"warning": 0, "critical": 10}})",
       2, LOST},
      {"round trip alone, with a loss", R"({"round_trip_time": {"warning": 0, "critical": 10}})", 1,
       RTT_WARNING},
  };
  IcmpCheck check;
  inside([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      for (const char* host : {"icmp://127.0.0.1", "icmp://[::1]"}) {
        SCOPED_TRACE(host);
        // The first request's reply is dropped: the check waits out its limit.
        const std::string patch = std::string(R"({"timeouts": {"response": 1},
          "alert_thresholds": )") +
                                  c.thresholds + "}";
        // Eight cases for two families make 16 runs that each wait out the limit of 1 s, about 16
        // s in all and well inside the bound of 120 s that the job has.
        const CheckResult r = run(check, endpoint_record(host, patch));
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_TRUE(matches(r.rc_text, c.text)) << r.rc_text;
        const Value res = r.probe->to_value(*r.endpoint);
        EXPECT_EQ(res["sent"], 3);
        EXPECT_EQ(res["received"], 2);
        EXPECT_DOUBLE_EQ(res["loss_percent"].get<double>(), 100.0 / 3);
        EXPECT_TRUE(res["rtt_avg"].is_number());
        // The result code counts the two replies and stays 2 in each case, even where rc is 0.
        EXPECT_EQ(r.probe->result_code(), 2);
      }
    }
  });
}

// No reply at all is status 2 whatever the thresholds; nothing of a round trip is measured.
TEST_F(IcmpInPrivateNetwork, EveryReplyLostIsCritical) {
  drop_replies({});
  IcmpCheck check;
  inside([&] {
    for (const char* host : {"icmp://127.0.0.1", "icmp://[::1]"}) {
      // No loss can exceed thresholds of 100, so a status 2 with them can come only from the lack
      // of any reply. The bare object shows the same without thresholds.
      for (const char* thresholds :
           {"{}", R"({"loss_percent": {"warning": 100, "critical": 100}})"}) {
        SCOPED_TRACE(std::string(host) + " " + thresholds);
        const CheckResult r = run(check, endpoint_record(host, std::string(R"({"timeouts":
          {"response": 0.3}, "alert_thresholds": )") + thresholds + "}"));
        expect_all_lost(r, 3, "3 of 3 echo requests lost");
      }
    }
  });
}

// Addresses routed into the loopback that no one holds: the requests leave, nothing answers.
TEST_F(IcmpInPrivateNetwork, AnAddressThatNeverAnswersLosesEveryRequest) {
  // The routes let the kernel accept the packets, so sending succeeds and the expected text gives
  // no reason after the loss. Both networks are reserved for documentation.
  net_->must({"ip", "route", "add", "192.0.2.0/24", "dev", "lo"});
  net_->must({"ip", "-6", "route", "add", "2001:db8::/64", "dev", "lo"});
  IcmpCheck check;
  inside([&] {
    for (const char* host : {"icmp://192.0.2.7", "icmp://[2001:db8::7]"}) {
      SCOPED_TRACE(host);
      const CheckResult r =
          run(check, endpoint_record(host, R"({"count": 4, "timeouts": {"response": 0.3}})"));
      expect_all_lost(r, 4, "4 of 4 echo requests lost");
    }
  });
}

// An address without a route: the kernel refuses every request, and the text says why.
TEST_F(IcmpInPrivateNetwork, AnAddressWithoutARouteNamesTheSendError) {
  IcmpCheck check;
  const int fds = open_fd_count();
  inside([&] {
    for (const char* host : {"icmp://198.51.100.7", "icmp://[2001:db8:1::7]"}) {
      SCOPED_TRACE(host);
      const CheckResult r = run(check, endpoint_record(host));
      // The helper also expects sent to be 3: a request the kernel refused still counts as sent
      // and as lost. The reason in brackets is the system's own text for the error.
      expect_all_lost(r, 3, "3 of 3 echo requests lost (sending failed: Network is unreachable)");
    }
  });
  EXPECT_EQ(open_fd_count(), fds);
}

// In a namespace without a name server, a name that /etc/hosts does not hold cannot resolve.
TEST_F(IcmpInPrivateNetwork, ANameThatDoesNotResolveIsCriticalWithNothingMeasured) {
  IcmpCheck check;
  inside([&] {
    const CheckResult r = run(check, endpoint_record("icmp://no-such-host.invalid"));
    EXPECT_EQ(r.rc, 2);
    // Only the start is compared, because the reason after the colon comes from the resolver and
    // can differ between systems.
    EXPECT_TRUE(r.rc_text.starts_with("The name no-such-host.invalid could not be resolved: "))
        << r.rc_text;
    const Value res = r.probe->to_value(*r.endpoint);
    EXPECT_TRUE(res["address"].is_null());
    EXPECT_EQ(res["sent"], 0);
    // No request was tried, so the loss is null and not 100 %, and no field is measured. This
    // keeps a name failure apart from a host that does not answer.
    EXPECT_TRUE(res["loss_percent"].is_null());
    EXPECT_TRUE(measured_names(r).empty());
  });
}

// Fifty checks at once, half of all replies dropped: every check counts only replies to its own
// requests, so the answered add up to exactly the replies that got through. With raw sockets
// every socket sees every reply; with datagram sockets the kernel sorts them.
TEST_F(IcmpInPrivateNetwork, FiftyConcurrentChecksCountOnlyTheirOwnReplies) {
  drop_replies({"--mode", "nth", "--every", "2", "--packet", "0"});
  constexpr int CHECKS = 50;
  // The request below spells the same 4 in its JSON, so the two must be changed together.
  constexpr int COUNT = 4;
  struct Case {
    const char* name;
    const char* range;  // net.ipv4.ping_group_range inside
    bool net_raw;
  };
  const std::vector<Case> cases = {
      {"raw sockets", "1 0", true},
      {"datagram sockets", "0 2147483647", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(net_->write_sysctl("ipv4/ping_group_range", c.range));
    // A new instance for each case, so that nothing it learned about usable sockets under the
    // previous permissions carries over.
    IcmpCheck check;
    // Sized before the threads start, so each one writes its own slot without a lock and no slot
    // moves. All of them share the one check object.
    std::vector<std::optional<CheckResult>> results(CHECKS);
    inside(
        [&] {
          // The threads must be started within the job: on Linux a new thread takes over the
          // network namespace and the capabilities of the thread that creates it.
          std::vector<std::thread> workers;
          for (int i = 0; i < CHECKS; ++i) {
            // The index is captured by value because the loop changes it while the threads run.
            // Even ones ping over IPv4 and odd ones over IPv6.
            workers.emplace_back([&, i] {
              const char* host = i % 2 == 0 ? "icmp://127.0.0.1" : "icmp://[::1]";
              results[i] = run(check, endpoint_record(host, R"({"count": 4, "spacing": 0.01,
                "timeouts": {"response": 2}})"));
            });
          }
          for (auto& w : workers) w.join();
        },
        c.net_raw);
    int answered_v4 = 0, answered_v6 = 0;
    for (int i = 0; i < CHECKS; ++i) {
      ASSERT_TRUE(results[i].has_value());
      const Value res = results[i]->probe->to_value(*results[i]->endpoint);
      EXPECT_EQ(res["sent"], COUNT) << results[i]->rc_text;
      // Which checks lose replies depends on how the threads interleave, so a single check has
      // only an upper limit and the totals carry the proof.
      EXPECT_LE(res["received"].get<int>(), COUNT);
      (i % 2 == 0 ? answered_v4 : answered_v6) += res["received"].get<int>();
    }
    // Per family, 25 checks of 4 requests bring 100 replies, of which every second is dropped: 50
    // remain. A reply counted by two checks would push the sum above that. As 100 is even, the
    // rule's counter is back at its start for the second case.
    EXPECT_EQ(answered_v4, CHECKS / 2 * COUNT / 2);
    EXPECT_EQ(answered_v6, CHECKS / 2 * COUNT / 2);
  }
}

// Datagram sockets where the group range admits the process, raw ones where it has CAP_NET_RAW.
TEST_F(IcmpInPrivateNetwork, EitherKindOfSocketWillDo) {
  struct Case {
    const char* name;
    const char* range;
    bool net_raw;
  };
  // The range names the lowest and the highest group admitted. "1 0" has its ends reversed and so
  // admits none, "0 0" admits group 0 alone, and the widest one admits all. Each row leaves at
  // least one kind of socket open to the process.
  const std::vector<Case> cases = {
      {"raw, the group range excluding every group", "1 0", true},
      {"datagram, without CAP_NET_RAW", "0 2147483647", false},
      {"datagram, the range just the process's group", "0 0", false},
      {"either, the kind that worked first is kept", "0 2147483647", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(net_->write_sysctl("ipv4/ping_group_range", c.range));
    IcmpCheck check;
    inside(
        [&] {
          // An empty list means that a socket could be opened under these permissions, which the
          // echoes below then confirm for both families.
          EXPECT_TRUE(check.startup_warnings().empty());
          for (const char* host : {"icmp://127.0.0.1", "icmp://[::1]"}) {
            SCOPED_TRACE(host);
            const CheckResult r = run(check, endpoint_record(host, R"({"packet_size": 1000})"));
            EXPECT_EQ(r.rc, 0) << r.rc_text;
            expect_all_answered(r, 3);
          }
        },
        c.net_raw);
  }
}

// Without CAP_NET_RAW and outside the group range no socket opens: the start-up warning and every
// check name the reason. Each check asks again, so a capability or range granted later counts
// from the next check on, on the same instance.
TEST_F(IcmpInPrivateNetwork, WithoutPermissionEveryCheckNamesTheReasonUntilGranted) {
  // One instance serves the whole test on purpose, since it must notice each change of permission.
  // The group range is not written before the first job, so the test relies on the "1 0" a new
  // namespace starts with.
  IcmpCheck check;
  const std::string warning = std::string("no ICMP socket can be opened: ") + NO_PERMISSION_REASON +
                              "; until one can, each such check gives status 2 with this reason";
  const int fds = open_fd_count();
  inside(
      [&] {
        EXPECT_EQ(check.startup_warnings(), std::vector<std::string>{warning});
        for (const char* family : {"ICMP", "ICMPv6"}) {
          SCOPED_TRACE(family);
          const bool v4 = std::string_view(family) == "ICMP";
          const CheckResult r =
              run(check, endpoint_record(v4 ? "icmp://127.0.0.1" : "icmp://[::1]"));
          EXPECT_EQ(r.rc, 2);
          EXPECT_EQ(r.rc_text,
                    std::string("No ") + family + " socket can be opened: " + NO_PERMISSION_REASON);
          const Value res = r.probe->to_value(*r.endpoint);
          // The address is already in the record although no socket could be opened, so resolving
          // comes first. With nothing sent there is no loss to measure either.
          EXPECT_EQ(res["address"], v4 ? "127.0.0.1" : "::1");
          EXPECT_EQ(res["sent"], 0);
          EXPECT_TRUE(measured_names(r).empty());
        }

        // The capability comes back: the next check uses a raw socket.
        ASSERT_TRUE(test::set_net_raw(true));
        EXPECT_TRUE(check.startup_warnings().empty());
        EXPECT_EQ(run(check, endpoint_record("icmp://127.0.0.1")).rc, 0);
        // Taking the capability away again must bring back status 2, so an earlier success may not
        // be remembered as a lasting permission.
        ASSERT_TRUE(test::set_net_raw(false));
        EXPECT_EQ(run(check, endpoint_record("icmp://127.0.0.1")).rc, 2);
      },
      false);

  // The group range comes to include the process: the next check uses a datagram socket.
  ASSERT_TRUE(net_->write_sysctl("ipv4/ping_group_range", "0 0"));
  // The job still runs without CAP_NET_RAW, so only the widened range can explain the success.
  // Putting the range back afterwards must make the same check fail again.
  inside([&] { EXPECT_EQ(run(check, endpoint_record("icmp://[::1]")).rc, 0); }, false);
  ASSERT_TRUE(net_->write_sysctl("ipv4/ping_group_range", "1 0"));
  inside([&] { EXPECT_EQ(run(check, endpoint_record("icmp://[::1]")).rc, 2); }, false);
  // Runs that failed to open a socket and runs that succeeded must both leave no descriptor
  // behind.
  EXPECT_EQ(open_fd_count(), fds);
}

}  // namespace
}  // namespace zelkor
