/*
 * Turns finished check results into service_check lines for InfluxDB and pins when those lines are
 * written, kept or dropped. The helpers build a result and wrap it in a ResultEntry; the
 * dispatcher makes a line of it in on_entry, writes or re-enables in on_idle, and makes a last
 * attempt in on_stop. A scripted HTTP server supplies the replies and a fake clock the time, so a
 * back-off of 300 seconds passes at once. The later tests run the same steps on a real thread fed
 * through the metric queue, where the exit flag and the queue wait decide which step comes next.
 * The last one writes to a real influxd and reads the rows back.
 */
#include "daemon/metrics_thread.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <mutex>

#include "checks/http_probe.h"
#include "common/errors.h"
#include "support/fake_clock.h"
#include "support/fake_handler.h"
#include "support/influxd.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;

using Result = std::shared_ptr<const CheckResult>;

// The metric's tags are taken from here. The check_profile tag follows _type and not profile_name:
// the expected tags below say zelkor:http:1 although profile_name is web.
Value request_of(std::string type, std::string endpoint) {
  return {{"alert_hostname", "mon1"},
          {"_type", std::move(type)},
          {"profile_name", "web"},
          {"endpoint", std::move(endpoint)}};
}

// A result whose probe record holds these rc and elapsed_time.
Result check_result(int rc, Value probe_rc, Value elapsed, std::string type = "zelkor:http:1",
                    std::string endpoint = "http://site/") {
  // The two codes are separate: rc becomes the alert_state field and probe_rc the result_code
  // field. probe_rc is a Value so that a case can pass text, as in check_result(2,
  // "ConnectionError", 1.5), which is expected to give alert_state 2 and result_code 0.
  return std::make_shared<const CheckResult>(
      test::result_of(rc, "text", request_of(std::move(type), std::move(endpoint)),
                      {{"rc", std::move(probe_rc)}, {"elapsed_time", std::move(elapsed)}}));
}

// A result of the HTTP check with its own opt-in readings.
Result http_result(int rc, long status, double elapsed, std::optional<double> expiry_days,
                   std::optional<PhaseTimes> phases, std::string endpoint) {
  // Readings left as nullopt add no field to the metric, while a reading of 0 does: a dns phase of
  // 0 is expected as dns_time 0.0.
  auto probe = std::make_unique<http::HttpProbe>();
  probe->status = status;
  probe->elapsed = elapsed;
  probe->certificate_expiry_days = expiry_days;
  probe->phases = phases;
  return std::make_shared<const CheckResult>(make_check_result(
      rc, "text", request_of("zelkor:http:1", std::move(endpoint)), std::move(probe)));
}

// The endpoint is read from the result before the result is moved into the entry, so the config
// has to be built first. The result must not be null. The fallback address serves results that
// carry no endpoint.
ResultEntry entry_of(std::string name, Result result) {
  Value config = {{"endpoint", result->endpoint.value_or("http://site/")},
                  {"check_profile", "web"}};
  return {std::make_shared<const WorkItem>(
              WorkItem{std::move(name), std::make_shared<const Value>(std::move(config))}),
          std::move(result)};
}

// The elapsed time has seven decimals so that the log line shows its rounding to six: 0.1234567 is
// logged as 0.123457.
ResultEntry ok_entry(const std::string& name = "endpoint:a") {
  return entry_of(name, check_result(0, 200, 0.1234567));
}

// ---------------------------------------------------------------------------------------------
// The measurement of one check result

TEST(ServiceCheckMetric, TagsAndFieldsFromTheResult) {
  // The expected fields state their types as well as their values: the two codes are 64-bit
  // integers and the readings are doubles, so an integer elapsed time of 3 must come out as 3.0.
  struct Case {
    const char* what;
    Result result;
    MetricPairs tags;
    MetricPairs fields;
  };
  // A whole-number probe code passes through as result_code; text and fractions do not.
  // "ConnectionError" and 200.5 both become 0, so a result_code of 0 alone does not tell a failed
  // request from a TCP check that returned 0, and alert_state has to be read with it.
  const Case cases[] = {
      {"HTTP reply",
       check_result(0, 200, 0.25),
       {{"hostname", "mon1"}, {"endpoint", "http://site/"}, {"check_profile", "zelkor:http:1"}},
       {{"alert_state", std::int64_t{0}},
        {"result_code", std::int64_t{200}},
        {"elapsed_time", 0.25}}},
      {"HTTP request failed: text code",
       check_result(2, "ConnectionError", 1.5, "zelkor:http:1", "http://down/"),
       {{"hostname", "mon1"}, {"endpoint", "http://down/"}, {"check_profile", "zelkor:http:1"}},
       {{"alert_state", std::int64_t{2}}, {"result_code", std::int64_t{0}}, {"elapsed_time", 1.5}}},
      {"TCP refused",
       check_result(2, 2, 0.001, "zelkor:tcp:1", "tcp://db:5432"),
       {{"hostname", "mon1"}, {"endpoint", "tcp://db:5432"}, {"check_profile", "zelkor:tcp:1"}},
       {{"alert_state", std::int64_t{2}},
        {"result_code", std::int64_t{2}},
        {"elapsed_time", 0.001}}},
      {"integer elapsed time",
       check_result(1, 0, 3, "zelkor:tcp:1", "tcp://db:5432"),
       {{"hostname", "mon1"}, {"endpoint", "tcp://db:5432"}, {"check_profile", "zelkor:tcp:1"}},
       {{"alert_state", std::int64_t{1}}, {"result_code", std::int64_t{0}}, {"elapsed_time", 3.0}}},
      {"fractional probe code",
       check_result(0, 200.5, 0.5),
       {{"hostname", "mon1"}, {"endpoint", "http://site/"}, {"check_profile", "zelkor:http:1"}},
       {{"alert_state", std::int64_t{0}}, {"result_code", std::int64_t{0}}, {"elapsed_time", 0.5}}},
      {"opt-in readings, in their order, as floats",
       http_result(1, 200, 0.5, 12.5,
                   PhaseTimes{.dns = 0, .connect = 0.02, .tls = 0.03, .first_byte = 0.4},
                   "https://site/"),
       {{"hostname", "mon1"}, {"endpoint", "https://site/"}, {"check_profile", "zelkor:http:1"}},
       {{"alert_state", std::int64_t{1}},
        {"result_code", std::int64_t{200}},
        {"elapsed_time", 0.5},
        {"certificate_expiry_days", 12.5},
        {"dns_time", 0.0},
        {"connect_time", 0.02},
        {"tls_time", 0.03},
        {"first_byte_time", 0.4}}},
      {"the certificate's days alone",
       http_result(0, 200, 0.5, 200.25, std::nullopt, "https://site/"),
       {{"hostname", "mon1"}, {"endpoint", "https://site/"}, {"check_profile", "zelkor:http:1"}},
       {{"alert_state", std::int64_t{0}},
        {"result_code", std::int64_t{200}},
        {"elapsed_time", 0.5},
        {"certificate_expiry_days", 200.25}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto m = build_service_check_metric(entry_of("n", c.result));
    EXPECT_EQ(m.tags, c.tags);
    EXPECT_EQ(m.fields, c.fields);
  }
}

// A result without a host name or with an elapsed time that is not finite yields no metric at all,
// but an exception. The dispatcher relies on this to drop such an entry with a warning, as
// BadEntryIsLoggedAndDropped shows.
TEST(ServiceCheckMetric, UnusableResultsRaise) {
  Value no_host = request_of("zelkor:http:1", "http://site/");
  no_host.erase("alert_hostname");
  const Result cases[] = {std::make_shared<const CheckResult>(test::result_of(
                              0, "text", no_host, {{"rc", 200}, {"elapsed_time", 0.1}})),
                          check_result(0, 200, std::numeric_limits<double>::quiet_NaN())};
  for (const auto& result : cases) {
    SCOPED_TRACE(result->to_value().dump());
    EXPECT_ANY_THROW(build_service_check_metric(entry_of("n", result)));
  }
}

// ---------------------------------------------------------------------------------------------
// The back-off decision on a fake clock

struct Dispatch {
  // The order of the members matters: the dispatcher is built from the server's port, the logger
  // and the clock, so it must stay declared after them. 204 is the status InfluxDB itself gives
  // for a successful write.
  test::ScriptedHttpServer server{204};
  test::CapturedLogger log = test::capture_logger();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // The write path is given without a leading slash here and with one in the Thread fixture below;
  // the requests are expected at /write.
  MetricsDispatcher d{
      metrics_client_options(
          {.host = "127.0.0.1", .port = server.port(), .dbname = "metrics", .write_uri = "write"},
          log.logger),
      log.logger, clock};

  // Fails a flush of one kept line with 500: back-off from now, logs cleared.
  void enter_back_off() {
    // Without a line in the batch the idle flush would have nothing to write and could not fail.
    // Afterwards one line is still queued and one request has been counted, which the tests must
    // allow for. A failed ASSERT here leaves only this helper, not the calling test.
    d.on_entry(ok_entry("endpoint:kept"));
    server.push_statuses({500});
    d.on_idle();
    ASSERT_FALSE(d.metrics_enabled());
    log.sink->clear();
  }
};

TEST(MetricsDispatcher, StartsEnabledWithRetryAtTheStart) {
  Dispatch t;
  EXPECT_TRUE(t.d.metrics_enabled());
  EXPECT_EQ(t.d.metrics_retry(), t.clock->wall());
  EXPECT_EQ(t.server.request_count(), 0u);  // creation contacts nobody
}

TEST(MetricsDispatcher, BackOffTable) {
  // The rules in short: an entry is queued while enabled and dropped in back-off, and an idle wait
  // flushes while enabled and may end a back-off. The end is strict: after a failure at T the
  // retry time is T + 300 s, so idle at exactly 300 changes nothing and idle at 300.001
  // re-enables. That idle does not flush as well; the kept line waits for the next one.
  enum class Event { entry, idle };
  struct Row {
    const char* what;
    bool in_back_off;
    double advance;  // seconds after the failure (or the start)
    Event event;
    int status;  // the server's reply to a write in this step
    bool enabled_after;
    std::size_t requests;  // made in this step
    std::size_t queued_after;
    std::vector<std::string> logs;
  };
  const std::string disabled = "ERROR Metrics submission has been disabled for 300 seconds";
  const Row rows[] = {
      {"enabled, entry: submitted",
       false,
       0,
       Event::entry,
       204,
       true,
       0,
       1,
       {"DEBUG Submitting Metric: endpoint:a rc=200 elapsed_time=0.123457"}},
      {"enabled, idle: flushed",
       false,
       0,
       Event::idle,
       204,
       true,
       1,
       0,
       {"DEBUG Flushing Metrics"}},
      {"enabled, idle, flush fails: back-off, the line kept",
       false,
       0,
       Event::idle,
       500,
       false,
       1,
       1,
       {"DEBUG Flushing Metrics", "ERROR Failed to submit measurements! rc=500", disabled}},
      {"back-off, entry: dropped", true, 400, Event::entry, 204, false, 0, 1, {}},
      {"back-off, idle before the retry time", true, 299, Event::idle, 204, false, 0, 1, {}},
      {"back-off, idle at the retry time", true, 300, Event::idle, 204, false, 0, 1, {}},
      {"back-off, idle after the retry time: enabled, no flush",
       true,
       300.001,
       Event::idle,
       204,
       true,
       0,
       1,
       {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Dispatch t;
    if (r.in_back_off) t.enter_back_off();
    // Counted after the back-off is set up, since the failed write that caused it is a request
    // too.
    const std::size_t before = t.server.request_count();
    // An enabled dispatcher needs a line to flush. The back-off rows already hold the one kept by
    // enter_back_off, which is why they end with one line queued.
    if (!r.in_back_off && r.event == Event::idle) t.d.on_entry(ok_entry());
    t.log.sink->clear();
    t.clock->advance(Seconds(r.advance));
    // Rows that make no request leave this status unused. It cannot reach the next row, which has
    // its own server.
    t.server.push_statuses({r.status});
    if (r.event == Event::entry) {
      t.d.on_entry(ok_entry());
    } else {
      t.d.on_idle();
    }
    EXPECT_EQ(t.d.metrics_enabled(), r.enabled_after);
    EXPECT_EQ(t.server.request_count() - before, r.requests);
    EXPECT_EQ(t.d.client().queued_metrics().size(), r.queued_after);
    EXPECT_EQ(t.log.sink->messages(), r.logs);
  }
}

TEST(MetricsDispatcher, FailureSetsRetryFromNow) {
  Dispatch t;
  // The clock is moved first so that a retry time counted from the creation of the dispatcher
  // would differ by 1000 seconds from one counted from the failure.
  t.clock->advance(1000s);
  t.enter_back_off();
  EXPECT_EQ(t.d.metrics_retry(), t.clock->wall() + METRIC_BACKOFF);
}

TEST(MetricsDispatcher, FourHundredthEntryWritesAndItsFailureBacksOff) {
  Dispatch t;
  // The batch is written when it reaches 400 lines, without waiting for an idle moment, so 399
  // entries must cause no request.
  for (int i = 0; i < 399; ++i) t.d.on_entry(ok_entry());
  EXPECT_EQ(t.server.request_count(), 0u);
  t.server.push_statuses({503});
  t.log.sink->clear();
  // This write happens inside on_entry, so back-off can start there as well as in on_idle. The log
  // has no "Flushing Metrics" line, which belongs to the idle flush.
  t.d.on_entry(ok_entry("endpoint:last"));
  EXPECT_EQ(t.server.request_count(), 1u);
  EXPECT_FALSE(t.d.metrics_enabled());
  EXPECT_EQ(t.d.client().queued_metrics().size(), 400u);  // the line just submitted stays
  EXPECT_EQ(t.log.sink->messages(),
            (std::vector<std::string>{
                "DEBUG Submitting Metric: endpoint:last rc=200 elapsed_time=0.123457",
                "ERROR Failed to submit measurements! rc=503",
                "ERROR Metrics submission has been disabled for 300 seconds"}));
}

TEST(MetricsDispatcher, EntriesKeepItInBackOffAndTheKeptBatchGoesAfterReEnabling) {
  Dispatch t;
  t.d.on_entry(ok_entry("endpoint:1"));
  t.d.on_entry(ok_entry("endpoint:2"));
  t.server.push_statuses({500});
  t.d.on_idle();
  ASSERT_FALSE(t.d.metrics_enabled());
  // Entries keep coming long after the retry time: still in back-off, all dropped.
  for (int i = 0; i < 10; ++i) {
    // Ten steps of 100 s end 1000 s after the failure, far beyond the 300 s. Entries do not look
    // at the retry time, so under a steady stream with no idle wait the back-off lasts on.
    t.clock->advance(100s);
    t.d.on_entry(ok_entry("endpoint:dropped"));
  }
  EXPECT_FALSE(t.d.metrics_enabled());
  t.d.on_idle();  // re-enables only
  EXPECT_TRUE(t.d.metrics_enabled());
  EXPECT_EQ(t.server.request_count(), 1u);
  t.d.on_idle();  // writes the kept batch
  auto reqs = t.server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The clock has moved 1000 s between the two writes and the bodies are still equal: a line keeps
  // the time of its submission and is not stamped again when it is resent.
  EXPECT_EQ(reqs[1].body, reqs[0].body);
  EXPECT_EQ(reqs[1].body.find("dropped"), std::string::npos);
  EXPECT_EQ(reqs[1].path, "/write");
  EXPECT_TRUE(t.d.client().queued_metrics().empty());
}

TEST(MetricsDispatcher, LineCarriesTheSubmissionTimeInMicroseconds) {
  Dispatch t;
  // The fraction is cut, not rounded: 0.1234567 s is 123456.7 microseconds and the line ends in
  // 123456. A double of this size has steps of about 0.24 microseconds, fine enough for the test
  // to tell the two apart.
  t.clock->set_wall(1'700'000'000.1234567);
  t.d.on_entry(entry_of("endpoint:x",
                        check_result(2, "Timeout", 0.5, "zelkor:http:1", "http://h/p?a=1,b=2 c")));
  ASSERT_EQ(t.d.client().queued_metrics().size(), 1u);
  // Commas, equals signs and spaces in a tag value need a backslash in the line protocol; a bare
  // one would end the tag early or split it. The doubled backslashes in this literal are single
  // ones in the line.
  EXPECT_EQ(t.d.client().queued_metrics().front(),
            "service_check,hostname=mon1,endpoint=http://h/p?a\\=1\\,b\\=2\\ c,"
            "check_profile=zelkor:http:1 alert_state=2,result_code=0,elapsed_time=0.5 "
            "1700000000123456");
}

TEST(MetricsDispatcher, BadEntryIsLoggedAndDropped) {
  Dispatch t;
  // Removing the host name makes the metric builder throw. The dispatcher must catch that, since
  // one bad entry may neither end the thread nor start a back-off.
  Value no_host = request_of("zelkor:http:1", "http://site/");
  no_host.erase("alert_hostname");
  t.d.on_entry(
      entry_of("endpoint:bad", std::make_shared<const CheckResult>(test::result_of(
                                   0, "text", no_host, {{"rc", 200}, {"elapsed_time", 0.1}}))));
  t.d.on_entry(
      entry_of("endpoint:slow", check_result(0, 200, std::numeric_limits<double>::infinity())));
  t.d.on_entry(ok_entry("endpoint:good"));
  EXPECT_TRUE(t.d.metrics_enabled());
  EXPECT_EQ(t.d.client().queued_metrics().size(), 1u);
  auto msgs = t.log.sink->messages();
  // Two warnings and the debug line of the good entry, which shows that submission goes on after
  // the bad ones.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_TRUE(msgs[0].starts_with("WARNING Metric for endpoint:bad dropped: ")) << msgs[0];
  EXPECT_NE(msgs[0].find("alert_hostname"), std::string::npos) << msgs[0];
  EXPECT_EQ(msgs[1],
            "WARNING Metric for endpoint:slow dropped: elapsed_time is not a finite number");
}

TEST(MetricsDispatcher, FinalFlushAtTheStop) {
  // Each case plays the end of the thread: one last idle wait, then the stop. The final flush
  // writes only if the dispatcher is enabled by then and still holds lines. With a back-off and an
  // advance of 301 s, on_idle re-enables without writing and on_stop sends the kept line, one
  // request in all; with an advance of 10 s neither writes.
  struct Case {
    const char* what;
    bool back_off_before;  // in back-off before the last idle wait
    double advance;
    int idle_status;       // reply to a flush in the last idle wait
    int final_status;      // reply to the final flush
    std::size_t requests;  // in the last idle wait and the stop together
    std::size_t queued_after;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {"enabled: the idle flush emptied the batch, nothing more",
       false,
       0,
       204,
       204,
       1,
       0,
       {"DEBUG Flushing Metrics"}},
      {"re-enabled in that wait: the final flush writes the kept batch",
       true,
       301,
       204,
       204,
       1,
       0,
       {}},
      {"still in back-off: no final flush", true, 10, 204, 204, 0, 1, {}},
      {"into back-off in that wait: no final flush",
       false,
       0,
       500,
       204,
       1,
       1,
       {"DEBUG Flushing Metrics", "ERROR Failed to submit measurements! rc=500",
        "ERROR Metrics submission has been disabled for 300 seconds"}},
      {"the final flush fails: logged",
       true,
       301,
       204,
       500,
       1,
       1,
       {"ERROR Final metrics flush failed, unwritten metrics are lost: "
        "Failed to submit measurements! rc=500"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Dispatch t;
    if (c.back_off_before) t.enter_back_off();
    t.d.on_entry(ok_entry());  // dropped when in back-off
    t.log.sink->clear();
    const std::size_t before = t.server.request_count();
    t.clock->advance(Seconds(c.advance));
    // The replies are used up in order, so the idle status is queued only if the idle wait will
    // write. Otherwise the final flush would receive it: in the last case it would get 204 instead
    // of 500 and would not fail.
    const bool flushes_in_wait = !c.back_off_before;
    if (flushes_in_wait) t.server.push_statuses({c.idle_status});
    t.server.push_statuses({c.final_status});
    t.d.on_idle();
    t.d.on_stop();
    EXPECT_EQ(t.server.request_count() - before, c.requests);
    EXPECT_EQ(t.d.client().queued_metrics().size(), c.queued_after);
    EXPECT_EQ(t.log.sink->messages(), c.logs);
  }
}

// ---------------------------------------------------------------------------------------------
// The thread around it, through the real queue

struct Thread {
  // The server, the log and the clock come before the state because the constructor builds the
  // state and the settings from them.
  test::ScriptedHttpServer server{204};
  test::CapturedLogger log = test::capture_logger();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::optional<RunState> state;
  std::optional<MetricsSettings> metrics;
  std::future<void> done;

  // The queue wait decides whether idle steps occur. With 20 ms the thread soon goes idle and
  // flushes; with 60 s no idle flush comes within a test, so whatever is written comes from the
  // final flush.
  explicit Thread(bool with_settings = true, std::chrono::milliseconds queue_wait = 20ms) {
    if (with_settings) {
      metrics = MetricsSettings{
          .host = "127.0.0.1", .port = server.port(), .dbname = "metrics", .write_uri = "/write"};
    }
    state.emplace(RunStateOptions{.logger = log.logger, .clock = clock, .queue_wait = queue_wait});
  }
  // The exit flag has to be set before the members are destroyed: a future from std::async blocks
  // in its destructor until its thread ends, and the thread uses the queue inside state.
  ~Thread() { stop(); }
  // The lambda copies m, which is gone once start returns. The copy still points at the queue in
  // state, so state must outlive the thread.
  void start() {
    MetricsThread m{
        .basics = state->basics(), .metric_queue = &state->metric_queue, .metrics = metrics};
    done = std::async(std::launch::async, [m] { metrics_thread(m); });
  }
  // May be called again after a successful stop: get() leaves the future invalid, so the later
  // call from the destructor returns at once. get() also rethrows whatever ended the thread.
  bool stop() {
    if (!done.valid()) return true;
    state->set_exit();
    const bool ended = done.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(ended);
    if (ended) done.get();
    return ended;
  }
};

TEST(MetricsThread, SubmitsEntriesAndFlushesWhenIdle) {
  Thread t;
  // Both queued before the start, so that no idle wait can fall between them.
  t.state->metric_queue.put(ok_entry("endpoint:1"));
  t.state->metric_queue.put(ok_entry("endpoint:2"));
  t.start();
  ASSERT_TRUE(t.server.wait_for_requests(1, 10s));
  auto reqs = t.server.requests();
  // One newline means two lines in a single request, with none after the last.
  EXPECT_EQ(std::count(reqs[0].body.begin(), reqs[0].body.end(), '\n'), 1);
  EXPECT_TRUE(reqs[0].body.starts_with("service_check,hostname=mon1,"));
  ASSERT_TRUE(t.stop());
  auto msgs = t.log.sink->messages();
  ASSERT_FALSE(msgs.empty());
  EXPECT_TRUE(msgs[0].starts_with("INFO [tid=")) << msgs[0];
  EXPECT_TRUE(msgs[0].ends_with("] Metrics thread started")) << msgs[0];
  EXPECT_TRUE(
      t.log.sink->contains("DEBUG Submitting Metric: endpoint:1 rc=200 elapsed_time=0.123457"));
  EXPECT_TRUE(t.log.sink->contains("DEBUG Flushing Metrics"));
}

TEST(MetricsThread, StopAfterAnEntryEndsWithoutSubmittingOrFlushing) {
  Thread t;
  // The flag is up before the thread starts, so the entry is taken from the queue and dropped
  // unsubmitted. Nothing is held at that point, and the final flush makes no request.
  t.state->set_exit();
  t.state->metric_queue.put(ok_entry());
  t.start();
  ASSERT_EQ(t.done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(t.server.request_count(), 0u);
  EXPECT_FALSE(t.log.sink->contains("DEBUG Flushing Metrics"));
  EXPECT_EQ(t.state->metric_queue.size(), 0u);
}

TEST(MetricsThread, StopAfterAnEntryWritesTheLinesHeldButNotTheEntry) {
  Thread t(true, 60s);  // no idle wait comes before the stop
  t.start();
  t.state->metric_queue.put(
      entry_of("endpoint:held", check_result(0, 200, 0.5, "zelkor:http:1", "http://held/")));
  // The stop must not overtake the first entry, so the test waits for the log to show that its
  // line is held.
  ASSERT_TRUE(test::wait_until(
      [&] {
        return t.log.sink->contains(
            "DEBUG Submitting Metric: endpoint:held rc=200 elapsed_time=0.500000");
      },
      10s));
  // The flag goes up before the second entry is queued. That entry ends the 60 s wait, and the
  // thread must find the flag set when it wakes, or the late entry would be submitted as well.
  t.state->set_exit();
  t.state->metric_queue.put(
      entry_of("endpoint:late", check_result(0, 200, 0.5, "zelkor:http:1", "http://late/")));
  ASSERT_EQ(t.done.wait_for(10s), std::future_status::ready);
  t.done.get();
  auto reqs = t.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body,
            "service_check,hostname=mon1,endpoint=http://held/,check_profile=zelkor:http:1 "
            "alert_state=0,result_code=200,elapsed_time=0.5 1700000000000000");
  EXPECT_FALSE(
      t.log.sink->contains("DEBUG Submitting Metric: endpoint:late rc=200 elapsed_time=0.500000"));
}

TEST(MetricsThread, EntriesTakenTogetherAreSubmittedInQueueOrder) {
  Thread t;
  for (int i = 1; i <= 5; ++i) {
    t.state->metric_queue.put(entry_of(
        "endpoint:" + std::to_string(i),
        check_result(0, 200, 0.5, "zelkor:http:1", "http://site-" + std::to_string(i) + "/")));
  }
  t.start();
  ASSERT_TRUE(t.server.wait_for_requests(1, 10s));
  const std::string body = t.server.requests()[0].body;
  // Each search starts where the last one matched, so an endpoint written ahead of its turn is not
  // found and the test fails.
  std::size_t at = 0;
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    const auto found = body.find("endpoint=http://site-" + std::to_string(i) + "/", at);
    ASSERT_NE(found, std::string::npos) << body;
    at = found;
  }
}

// Runs a function on every message logged, on the logging thread.
class CallbackSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CallbackSink(std::function<void(const std::string&)> f) : f_(std::move(f)) {}

 protected:
  // The payload is the bare message without the level, so callbacks match "Submitting Metric: ..."
  // and not "DEBUG ...". It is not null-terminated, hence the copy by size. base_sink holds its
  // mutex during this call, so a callback that logged through the same sink would deadlock.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    f_(std::string(msg.payload.data(), msg.payload.size()));
  }
  // base_sink declares this pure virtual; nothing is buffered here.
  void flush_() override {}

 private:
  std::function<void(const std::string&)> f_;
};

TEST(MetricsThread, TheExitFlagIsReadBeforeEachEntryOfABatch) {
  // The callback runs on the metrics thread in the middle of the first submission, which puts the
  // stop between the first and second entry without any timing. The sink is added before the start
  // because a logger's sink list is not guarded against logging from another thread.
  Thread t(true, 60s);
  // The stop comes while the first of three entries taken together is submitted.
  t.state->logger->sinks().push_back(std::make_shared<CallbackSink>([&](const std::string& m) {
    if (m.starts_with("Submitting Metric: endpoint:first ")) t.state->set_exit();
  }));
  for (const char* name : {"first", "second", "third"}) {
    t.state->metric_queue.put(
        entry_of(std::string("endpoint:") + name,
                 check_result(0, 200, 0.5, "zelkor:http:1", std::string("http://") + name + "/")));
  }
  t.start();
  ASSERT_EQ(t.done.wait_for(10s), std::future_status::ready);
  t.done.get();
  // The one submitted is written by the final flush; the two behind it are dropped.
  auto reqs = t.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body,
            "service_check,hostname=mon1,endpoint=http://first/,check_profile=zelkor:http:1 "
            "alert_state=0,result_code=200,elapsed_time=0.5 1700000000000000");
  EXPECT_FALSE(t.log.sink->contains(
      "DEBUG Submitting Metric: endpoint:second rc=200 elapsed_time=0.500000"));
}

TEST(MetricsThread, WithoutSettingsTheQueueIsStillDrained) {
  // Without settings there is nowhere to write, but the thread must go on taking entries, or the
  // queue would grow for as long as results arrive.
  Thread t(false);
  t.start();
  for (int i = 0; i < 5; ++i) t.state->metric_queue.put(ok_entry());
  EXPECT_TRUE(test::wait_until([&] { return t.state->metric_queue.size() == 0; }, 10s));
  ASSERT_TRUE(t.stop());
  EXPECT_TRUE(t.log.sink->contains("ERROR No metrics settings, metrics are dropped"));
}

TEST(MetricsThread, WritesToARealInfluxd) {
  test::Influxd influxd;
  influxd.create_database("metrics");
  test::CapturedLogger log = test::capture_logger();
  RunState state({.logger = log.logger, .queue_wait = 20ms});
  const MetricsThread m{
      .basics = state.basics(),
      .metric_queue = &state.metric_queue,
      .metrics = MetricsSettings{
          .host = "127.0.0.1", .port = influxd.port(), .dbname = "metrics", .write_uri = "write"}};
  // m is captured by reference here, unlike in the fixture, because it lives in this function and
  // is declared before the future, which is therefore destroyed first.
  auto done = std::async(std::launch::async, [&] { metrics_thread(m); });
  state.metric_queue.put(entry_of(
      "endpoint:web",
      check_result(2, "ConnectionError", 0.75, "zelkor:http:1", "http://web/x?a=1,b=2 c")));
  state.metric_queue.put(
      entry_of("endpoint:db", check_result(0, 0, 0.002, "zelkor:tcp:1", "tcp://db:5432")));
  std::vector<Value> rows;
  // An EXPECT, so that a timeout still reaches set_exit below. Returning here would destroy the
  // future, which would wait for a thread that nobody has told to stop.
  EXPECT_TRUE(test::wait_until(
      [&] {
        rows = influxd.select("metrics", "SELECT * FROM service_check");
        return rows.size() == 2;
      },
      10s));
  state.set_exit();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  done.get();
  ASSERT_EQ(rows.size(), 2u);
  std::map<std::string, Value> by_endpoint;
  // Keyed by endpoint so that the checks do not depend on the order of the rows.
  for (const auto& r : rows) by_endpoint[r["endpoint"].get<std::string>()] = r;
  // The key has no backslashes: the escapes belong to the line protocol, and influxd stores the
  // plain value.
  const Value& web = by_endpoint.at("http://web/x?a=1,b=2 c");
  EXPECT_EQ(web["check_profile"], "zelkor:http:1");
  EXPECT_EQ(web["hostname"], "mon1");
  EXPECT_EQ(web["alert_state"], 2);
  EXPECT_EQ(web["result_code"], 0);
  EXPECT_EQ(web["elapsed_time"], 0.75);
  const Value& db = by_endpoint.at("tcp://db:5432");
  EXPECT_EQ(db["check_profile"], "zelkor:tcp:1");
  EXPECT_EQ(db["alert_state"], 0);
  EXPECT_EQ(db["result_code"], 0);
}

}  // namespace
}  // namespace zelkor
