/*
 * Runs alert_thread end to end and judges it by what comes out: packets decoded at a TLS receiver,
 * captured log lines, text on stderr and the length of a Redis list. Dispatcher owns the run state
 * and the thread; a test fills the alert queue, calls start(), waits for an outside sign of
 * progress, sets the exit flag and joins. The outbox tests add a Redis store and a clock that
 * moves by hand, so alerts that could not be delivered can be followed into the store and out
 * again. The last test calls check_alert_settings directly and needs no thread.
 */
#include "daemon/alert_thread.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "common/handles.h"
#include "daemon/alert_outbox.h"
#include "support/certs.h"
#include "support/fake_clock.h"
#include "support/fake_handler.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/tls_receiver.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::TlsReceiver;

// Builds what a finished check would queue. Passing nullopt leaves the key out altogether instead
// of setting an empty value, which is how the tests get an entry with no endpoint or no
// alert_hostname. The host name is set on the request value only, after the work item's config has
// been filled.
ResultEntry make_entry(const std::string& name, int rc, std::string rc_text,
                       std::optional<std::string> endpoint = "https://svc.example/health",
                       std::optional<std::string> alert_hostname = "monitor-1") {
  Value config = Value::object();
  if (endpoint) config["endpoint"] = *endpoint;
  config["check_profile"] = "web";
  Value req = config;
  if (alert_hostname) req["alert_hostname"] = *alert_hostname;
  return {std::make_shared<const WorkItem>(WorkItem{name, std::make_shared<const Value>(config)}),
          std::make_shared<const CheckResult>(
              test::result_of(rc, std::move(rc_text), std::move(req), Value::object()))};
}

// Leaves the outbox setting at its default, so a Dispatcher built from this keeps nothing in a
// store; the outbox tests set the bound themselves.
AlertSettings settings_for(int port) {
  const auto& c = test::test_certs();
  return {.host = "127.0.0.1",
          .port = port,
          .ssl_cert = c.client_cert,
          .ssl_key = c.client_key,
          .ssl_cacert = c.ca_cert};
}

// The dispatcher on its own thread, with a captured log and short queue waits.
class Dispatcher {
 public:
  // The state takes its logger from cap_, so cap_ has to be declared, and therefore built, first.
  // Without a clock argument a null pointer goes to the run state.
  explicit Dispatcher(std::optional<AlertSettings> alerting,
                      std::optional<StoreSettings> state_store = std::nullopt,
                      std::shared_ptr<Clock> clock = nullptr)
      : cap_(test::capture_logger()),
        state_({.logger = cap_.logger, .clock = std::move(clock), .queue_wait = 50ms}),
        alerting_(std::move(alerting)),
        state_store_(std::move(state_store)) {}

  // Covers a test that leaves early through a failed ASSERT: destroying a std::thread that is
  // still joinable would terminate the program. After an explicit join(), or when start() was
  // never called, the thread is not joinable and nothing happens here.
  ~Dispatcher() {
    if (thread_.joinable()) {
      state_.set_exit();
      join();
    }
  }

  RunState& state() { return state_; }
  test::CaptureSink& log() { return *cap_.sink; }

  // The new thread reads this and stop_limit when it begins, so a test has to set both before
  // start().
  const ItemsInProgress* in_progress = nullptr;
  Seconds stop_limit = ALERT_STOP_LIMIT;

  // The promise is fulfilled only after alert_thread has returned, which gives join() something it
  // can wait on with a time limit; std::thread::join() has none. The future is taken before the
  // thread is launched, so join() may follow at once.
  void start() {
    auto done = std::make_shared<std::promise<void>>();
    done_ = done->get_future();
    thread_ = std::thread([this, done] {
      alert_thread({.basics = state_.basics(),
                    .alert_queue = &state_.alert_queue,
                    .alerting = alerting_,
                    .state_store = state_store_,
                    .in_progress = in_progress,
                    .stop_limit = stop_limit});
      done->set_value();
    });
  }

  // True when the thread ended within the limit. A thread that does not end is a hang in the
  // code under test; it cannot be abandoned safely, so the test program stops.
  bool join(std::chrono::milliseconds limit = 5s) {
    // Needs an earlier start(), because until then done_ has no state to wait on.
    if (done_.wait_for(limit) != std::future_status::ready) {
      std::fprintf(stderr, "alert_thread did not end within its limit\n");
      std::abort();
    }
    // The future is ready, so only the end of the lambda remains and this cannot block for long.
    thread_.join();
    return true;
  }

  std::vector<std::string> lines_starting(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& m : cap_.sink->messages()) {
      // rfind with position 0 can match only at the very start, so this is a starts-with test that
      // does not search the rest of the line.
      if (m.rfind(prefix, 0) == 0) out.push_back(m);
    }
    return out;
  }

 private:
  // The order matters: state_ is initialized from cap_.logger. The destructor body joins the
  // thread before any member goes away, so the thread can use them all until it ends.
  test::CapturedLogger cap_;
  RunState state_;
  std::optional<AlertSettings> alerting_;
  std::optional<StoreSettings> state_store_;
  std::thread thread_;
  std::future<void> done_;
};

class AlertThreadTest : public ::testing::Test {
 protected:
  // Writing to a socket that the peer has closed raises SIGPIPE, whose default action ends the
  // process. Ignored, the write returns an error instead, so a receiver that goes away cannot kill
  // the test program.
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};

// Each queued entry has to give its own event, with no merging by name or state: the first rc 0 of
// endpoint:a is sent just like its later failure and recovery.
TEST_F(AlertThreadTest, OneEventPerEntryInQueueOrder) {
  TlsReceiver server;
  Dispatcher d(settings_for(server.port()));
  // Both values are longer than their packet fields: the text has 300 characters and 256 arrive,
  // the endpoint has 20 + 80 = 100 and 64 arrive.
  const std::string long_text(300, 't');
  const std::string long_endpoint = "https://svc.example/" + std::string(80, 'p');
  d.state().alert_queue.put(make_entry("endpoint:a", 0, "HTTP 200 OK"));  // first sight, rc 0
  d.state().alert_queue.put(make_entry("endpoint:a", 2, "Connection refused"));
  d.state().alert_queue.put(make_entry("endpoint:a", 0, "HTTP 200 OK"));  // recovery
  d.state().alert_queue.put(make_entry("endpoint:b", 1, long_text, long_endpoint));
  d.start();
  ASSERT_TRUE(server.wait_for_packets(4, 10s));
  d.state().set_exit();
  d.join();

  struct Want {
    std::uint32_t rc;
    std::string object;
    std::string data;
    // Counts the data as sent, after the cut: 11 for "HTTP 200 OK", but 256 and not 300 for the
    // long text.
    std::uint32_t datalen;
  };
  const std::vector<Want> want = {
      {0, "https://svc.example/health", "HTTP 200 OK", 11},
      {2, "https://svc.example/health", "Connection refused", 18},
      {0, "https://svc.example/health", "HTTP 200 OK", 11},
      {1, long_endpoint.substr(0, 64), long_text.substr(0, 256), 256},
  };
  const auto packets = server.packets();
  ASSERT_EQ(packets.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    const BrelvanPacket p = parse_brelvan_packet(packets[i]);
    EXPECT_EQ(p.flags, 1u);
    EXPECT_EQ(p.rc, want[i].rc);
    EXPECT_EQ(p.hostname, "monitor-1");
    EXPECT_EQ(p.objectname, want[i].object);
    EXPECT_EQ(p.data, want[i].data);
    EXPECT_EQ(p.datalen, want[i].datalen);
  }
  // The four events share one connection; a client that connected anew for each would show 4.
  EXPECT_EQ(server.connections(), 1u);

  const auto messages = d.log().messages();
  ASSERT_FALSE(messages.empty());
  // The thread id differs from run to run, so the line is checked around it. For "INFO [tid=1234]
  // Alert thread started" the head takes 10 characters and the tail 22, which leaves 36 - 32 = 4
  // for the id.
  const std::string head = "INFO [tid=", tail = "] Alert thread started";
  const std::string& first = messages[0];
  // Strictly greater, so that at least one character is left for the id. An empty id would pass
  // the digits check below, since find_first_not_of returns npos for an empty string.
  ASSERT_GT(first.size(), head.size() + tail.size()) << first;
  EXPECT_EQ(first.substr(0, head.size()), head) << first;
  EXPECT_EQ(first.substr(first.size() - tail.size()), tail) << first;
  const std::string tid = first.substr(head.size(), first.size() - head.size() - tail.size());
  EXPECT_EQ(tid.find_first_not_of("0123456789"), std::string::npos) << first;
  // The log carries the full 300 characters of the long text, although the packet holds only 256.
  EXPECT_EQ(d.lines_starting("INFO Sending alert: "),
            (std::vector<std::string>{
                "INFO Sending alert: endpoint:a rc=0 (HTTP 200 OK)",
                "INFO Sending alert: endpoint:a rc=2 (Connection refused)",
                "INFO Sending alert: endpoint:a rc=0 (HTTP 200 OK)",
                "INFO Sending alert: endpoint:b rc=1 (" + long_text + ")",
            }));
}

// The stop handles what was queued before it, the entry taken with the flag included.
TEST_F(AlertThreadTest, ExitFlagWithEntriesWaiting) {
  TlsReceiver server;
  Dispatcher d(settings_for(server.port()));
  for (int i = 0; i < 3; ++i) {
    d.state().alert_queue.put(make_entry("endpoint:x", 2, "down " + std::to_string(i)));
  }
  // The flag is set before the thread exists, so it is already up when the thread first looks at
  // its queue.
  d.state().set_exit();
  d.start();
  d.join();
  EXPECT_EQ(d.state().alert_queue.size(), 0u);
  EXPECT_EQ(d.lines_starting("INFO Sending alert").size(), 3u);
  ASSERT_TRUE(server.wait_for_packets(3, 5s));
  std::vector<std::string> texts;
  for (const auto& p : server.packets()) texts.push_back(parse_brelvan_packet(p).data);
  EXPECT_EQ(texts, (std::vector<std::string>{"down 0", "down 1", "down 2"}));
}

// A check that was running when the flag was set queues its alert later; the stop waits for it.
TEST_F(AlertThreadTest, AtTheStopTheAlertOfACheckStillRunningIsSent) {
  TlsReceiver server;
  Dispatcher d(settings_for(server.port()));
  ItemsInProgress running;
  d.in_progress = &running;
  auto item = std::make_shared<const WorkItem>(
      WorkItem{"endpoint:late", std::make_shared<const Value>(Value::object())});
  // The optional lets the test choose when the check ends: emplace registers the item as running,
  // reset ends it.
  std::optional<ItemsInProgress::Running> check;
  check.emplace(running, item);
  d.state().set_exit();
  d.start();
  // Six times the queue wait of 50 ms, so a thread that gave up on the first empty wait after the
  // flag would be gone before the alert is queued.
  std::this_thread::sleep_for(300ms);  // the check goes on for a while after the flag
  // The alert is queued before the check ends. In the other order the thread could find no check
  // running and an empty queue, and end without it.
  d.state().alert_queue.put(make_entry("endpoint:late", 2, "finished after the flag"));
  check.reset();
  d.join();
  ASSERT_TRUE(server.wait_for_packets(1, 5s));
  EXPECT_EQ(parse_brelvan_packet(server.packets()[0]).data, "finished after the flag");
}

TEST_F(AlertThreadTest, IdleThreadEndsAfterTheFlag) {
  TlsReceiver server;
  Dispatcher d(settings_for(server.port()));
  d.start();
  ASSERT_TRUE(test::wait_until([&] { return server.connections() == 1; }, 5s))
      << "the client connects when the thread starts";
  d.state().set_exit();
  // Tighter than the default 5 s: with a queue wait of 50 ms an idle thread has many chances to
  // see the flag within this time.
  d.join(2s);
}

TEST_F(AlertThreadTest, EntryThatCannotBecomeAnEventIsWarnedAndSkipped) {
  TlsReceiver server;
  Dispatcher d(settings_for(server.port()));
  // The two entries that cannot be sent stand between two good ones, so the arrival of "up" shows
  // that the thread went past them.
  auto& q = d.state().alert_queue;
  q.put(make_entry("endpoint:first", 2, "down"));
  q.put(make_entry("endpoint:nohost", 2, "down", "https://nohost.example/", std::nullopt));
  q.put(make_entry("endpoint:noendpoint", 1, "slow", std::nullopt));
  q.put(make_entry("endpoint:last", 0, "up"));
  d.start();
  // Entries are handled in queue order, so once the second packet is in, both bad entries have
  // been dealt with and the packet count below is final.
  ASSERT_TRUE(server.wait_for_packets(2, 10s));
  d.state().set_exit();
  d.join();

  const auto packets = server.packets();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(parse_brelvan_packet(packets[0]).data, "down");
  EXPECT_EQ(parse_brelvan_packet(packets[1]).data, "up");
  // The INFO line comes before the event is built, so an entry that has its texts gets it.
  EXPECT_EQ(d.lines_starting("INFO Sending alert: "),
            (std::vector<std::string>{
                "INFO Sending alert: endpoint:first rc=2 (down)",
                "INFO Sending alert: endpoint:nohost rc=2 (down)",
                "INFO Sending alert: endpoint:noendpoint rc=1 (slow)",
                "INFO Sending alert: endpoint:last rc=0 (up)",
            }));
  EXPECT_EQ(d.lines_starting("WARNING "),
            (std::vector<std::string>{
                "WARNING Alert for endpoint:nohost not sent: missing 'alert_hostname'",
                "WARNING Alert for endpoint:noendpoint not sent: missing 'endpoint'",
            }));
}

TEST_F(AlertThreadTest, UnreachableServerStillLogsEveryEntry) {
  Dispatcher d(settings_for(test::free_port()));
  d.state().alert_queue.put(make_entry("endpoint:a", 2, "down"));
  d.state().alert_queue.put(make_entry("endpoint:b", 2, "down"));
  // Has to come before start(), or a failure text written early would miss the capture.
  testing::internal::CaptureStderr();
  d.start();
  const bool both =
      test::wait_until([&] { return d.lines_starting("INFO Sending alert").size() == 2; }, 10s);
  // The client reports the second failure after its line; wait for it before stopping.
  ASSERT_TRUE(both);
  ASSERT_TRUE(test::wait_until([&] { return d.state().alert_queue.size() == 0; }, 5s));
  d.state().set_exit();
  d.join(15s);
  const std::string err = testing::internal::GetCapturedStderr();
  // Exactly one text per entry. The comparison is with the whole capture, so a connection attempt
  // that fails when the thread starts must add no text of its own.
  EXPECT_EQ(err, std::string(BRELVAN_SEND_FAILED_TEXT) + std::string(BRELVAN_SEND_FAILED_TEXT));
}

TEST_F(AlertThreadTest, ClientThatCannotBeSetUpDrainsTheQueue) {
  auto settings = settings_for(test::free_port());
  test::TempDir dir("alert-thread");
  // The path lies in the temporary directory but no file is written there, so the client's setup
  // fails on reading it and the port does not matter.
  settings.ssl_cert = dir.file("gone.pem");
  Dispatcher d(settings);
  d.state().alert_queue.put(make_entry("endpoint:a", 2, "down"));
  d.start();
  ASSERT_TRUE(test::wait_until([&] { return !d.lines_starting("WARNING").empty(); }, 5s));
  d.state().set_exit();
  d.join();
  // The setup failure is one ERROR for the thread, while the entry taken afterwards gets its own
  // WARNING with the same reason. The thread goes on emptying the queue instead of leaving it to
  // fill.
  const auto errors = d.lines_starting("ERROR ");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "ERROR Alert client cannot be set up: " + settings.ssl_cert +
                           ": cannot be read: No such file or directory");
  EXPECT_EQ(d.lines_starting("WARNING "),
            std::vector<std::string>{"WARNING Alert for endpoint:a not sent: " + settings.ssl_cert +
                                     ": cannot be read: No such file or directory"});
  EXPECT_EQ(d.state().alert_queue.size(), 0u);
}

// The outbox's peers: a state store, an alert server that is down at first, a clock that moves
// only when the test says so (the retry times and the events' time stamps).
class AlertOutboxThreadTest : public AlertThreadTest {
 protected:
  // Takes the port of the fixture's own receiver. Tests that create a receiver or a socket per
  // case overwrite the port afterwards.
  AlertSettings alerting(std::size_t outbox) {
    auto s = settings_for(server.port());
    s.outbox = static_cast<long long>(outbox);
    return s;
  }
  StoreSettings state() { return {.host = "127.0.0.1", .port = redis.port(), .prefix = "st"}; }
  // The key is the prefix "st" with ":outbox" added. Redis removes a list when its last element
  // goes, and LLEN of a key that does not exist is 0, so a drained outbox reads as 0.
  long long kept_in_store() { return redis.command({"LLEN", "st:outbox"}).integer; }
  static std::string name(int i) { return fmt::format("endpoint:{:02}", i); }
  // Queues the half-open range from..to-1. The rc cycles through 0, 1 and 2, and the text carries
  // the index; for i = 7 the entry is endpoint:07, rc 1, "text 7".
  void queue(Dispatcher& d, int from, int to) {
    for (int i = from; i < to; ++i) {
      d.state().alert_queue.put(make_entry(name(i), i % 3, "text " + std::to_string(i)));
    }
  }
  // Waits until every queued entry is logged as sent (and so failed or kept).
  static void all_taken(Dispatcher& d, std::size_t n) {
    // A failed ASSERT returns from this helper only; the calling test is marked as failed but
    // carries on with its next line.
    ASSERT_TRUE(
        test::wait_until([&] { return d.lines_starting("INFO Sending alert").size() == n; }, 20s));
  }
  // Returns the data texts in order of arrival. They are what tells the events apart, since the
  // entries made by queue() share one endpoint.
  std::vector<std::string> objects_received() {
    std::vector<std::string> out;
    for (const auto& p : server.packets()) out.push_back(parse_brelvan_packet(p).data);
    return out;
  }

  test::RedisServer redis;
  TlsReceiver server;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

TEST_F(AlertOutboxThreadTest, EveryAlertOfAnOutageArrivesOnceInQueueOrder) {
  // The port is read after the stop and fixed in the dispatcher's settings, so the later start()
  // has to listen on the same one.
  server.stop();
  // The clock stands still during the outage, so the 50 events are all built at this one time.
  const double first_built = epoch_seconds(clock->wall());
  Dispatcher d(alerting(100), state(), clock);
  queue(d, 0, 50);
  testing::internal::CaptureStderr();
  d.start();
  all_taken(d, 50);
  // The "Sending alert" line comes before the delivery attempt, so 50 lines do not yet mean 50
  // kept alerts; the store has to be asked as well.
  ASSERT_TRUE(test::wait_until([&] { return kept_in_store() == 50; }, 10s));
  EXPECT_EQ(server.packet_count(), 0u);

  // The server comes up before the clock moves. An attempt at a closed port would fail again, and
  // this test advances the clock only once.
  server.start();
  clock->advance(60s);  // the retry time, and later than every time stamp
  ASSERT_TRUE(server.wait_for_packets(50, 20s));
  ASSERT_TRUE(test::wait_until([&] { return kept_in_store() == 0; }, 10s));
  d.state().set_exit();
  d.join();
  // The failure texts of the outage are not compared here, but the capture has to be closed:
  // GoogleTest allows one stderr capture at a time.
  testing::internal::GetCapturedStderr();

  std::vector<std::string> want, resent;
  for (int i = 0; i < 50; ++i) {
    want.push_back("text " + std::to_string(i));
    resent.push_back(fmt::format("INFO Resending alert: {} rc={} (text {})", name(i), i % 3, i));
  }
  EXPECT_EQ(objects_received(), want);
  EXPECT_EQ(d.lines_starting("INFO Resending alert"), resent);
  for (const auto& p : server.packets()) {
    // An event stamped when it was resent would be 60 seconds later.
    EXPECT_EQ(parse_brelvan_packet(p).timestamp, static_cast<std::uint64_t>(first_built))
        << "a kept event carries the time it was first built";
  }
}

TEST_F(AlertOutboxThreadTest, ADaemonStartedAgainSendsWhatTheFirstOneKept) {
  server.stop();
  {
    // The inner scope ends the first dispatcher completely, so the Redis list is the only thing
    // that carries its alerts to the second one.
    Dispatcher first(alerting(100), state(), clock);
    queue(first, 0, 10);
    testing::internal::CaptureStderr();
    first.start();
    all_taken(first, 10);
    ASSERT_TRUE(test::wait_until([&] { return kept_in_store() == 10; }, 10s));
    first.state().set_exit();
    first.join();
    testing::internal::GetCapturedStderr();
  }
  server.start();
  // The clock is not advanced in this test, so the second run has to send the kept alerts without
  // waiting for a retry time.
  Dispatcher second(alerting(100), state(), clock);
  // The new alerts are queued before the thread starts, yet the ten from the store have to go out
  // ahead of them.
  queue(second, 10, 12);
  second.start();
  ASSERT_TRUE(server.wait_for_packets(12, 20s));
  second.state().set_exit();
  second.join();
  std::vector<std::string> want;
  for (int i = 0; i < 12; ++i) want.push_back("text " + std::to_string(i));
  EXPECT_EQ(objects_received(), want) << "the kept alerts first, then the new ones";
  EXPECT_EQ(second.lines_starting("INFO Resending alert").size(), 10u);
  EXPECT_EQ(second.lines_starting("INFO Sending alert").size(), 2u);
  EXPECT_EQ(kept_in_store(), 0);
}

TEST_F(AlertOutboxThreadTest, AFullOutboxDropsTheOldestWithItsWarning) {
  server.stop();
  // With a bound of 5 and 8 failed alerts, three have to go: 0, 1 and 2, each with its own
  // warning. Alerts 3 to 7 remain.
  Dispatcher d(alerting(5), state(), clock);
  queue(d, 0, 8);
  testing::internal::CaptureStderr();
  d.start();
  all_taken(d, 8);
  server.start();
  clock->advance(60s);
  ASSERT_TRUE(server.wait_for_packets(5, 20s));
  d.state().set_exit();
  d.join();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(objects_received(),
            (std::vector<std::string>{"text 3", "text 4", "text 5", "text 6", "text 7"}));
  std::vector<std::string> dropped;
  for (int i = 0; i < 3; ++i) {
    dropped.push_back(
        fmt::format("WARNING Alert outbox full, dropping the oldest kept alert: {} rc={} (text {})",
                    name(i), i % 3, i));
  }
  EXPECT_EQ(d.lines_starting("WARNING "), dropped);
}

// A well-formed event whose texts fit their fields. Only the data varies, so a test can recognize
// it on arrival.
std::string good_packet(const std::string& text) {
  return BrelvanEvent({.flags = 1,
                       .rc = 2,
                       .hostname = Value("monitor-1"),
                       .object = Value("https://svc.example/health"),
                       .data = Value(text)})
      .serialize();
}

// Encodes whatever packet it is given, whatever its length, so it serves for the good entries and
// for those of a wrong size.
std::string kept_entry(const std::string& name, const std::string& text, std::string packet) {
  return encode_kept_alert({.name = name, .rc = 2, .rc_text = text, .packet = std::move(packet)});
}

// Entries of a broken list never reach the receiver: each goes with one warning, the alerts
// around them go out whole on the same connection, and so does every later one.
TEST_F(AlertOutboxThreadTest, KeptEntriesThatAreNotOneEventAreDroppedAndTheConnectionStays) {
  struct Bad {
    std::string entry;
    std::string named;
  };
  // The first two entries cannot be decoded at all. The other three decode, and so can be named in
  // the warning, but their packets are one byte short, one byte long, and 20 << 20 = 20971520
  // bytes.
  const std::vector<Bad> bad = {
      {"", "does not decode as a kept alert (0 bytes)"},
      {"x", "does not decode as a kept alert (1 byte)"},
      {kept_entry("endpoint:p407", "short", std::string(407, 's')),
       "endpoint:p407 rc=2 (short) has a packet of 407 bytes, not 408"},
      {kept_entry("endpoint:p409", "long", std::string(409, 'l')),
       "endpoint:p409 rc=2 (long) has a packet of 409 bytes, not 408"},
      {kept_entry("endpoint:p20m", "huge", std::string(20u << 20, 'h')),
       "endpoint:p20m rc=2 (huge) has a packet of 20971520 bytes, not 408"},
  };
  std::vector<std::string> want;
  std::string named;
  std::size_t index = 0;
  // Good and bad entries alternate, so the good ones take the even indexes 0 to 8 and the bad ones
  // the odd indexes 1 to 9. Halving the even index numbers the good texts: index 6 gives "kept 3".
  for (const auto& b : bad) {
    want.push_back("kept " + std::to_string(index / 2));
    redis.command(
        {"RPUSH", "st:outbox", kept_entry("endpoint:k", want.back(), good_packet(want.back()))});
    ++index;
    redis.command({"RPUSH", "st:outbox", b.entry});
    // The index was moved on after the good entry, so it is the bad entry's place in the list; the
    // text grows as "index 1: ...; index 3: ...".
    named += fmt::format("{}index {}: {}", named.empty() ? "" : "; ", index, b.named);
    ++index;
  }
  want.push_back("kept last");
  redis.command(
      {"RPUSH", "st:outbox", kept_entry("endpoint:k", want.back(), good_packet(want.back()))});

  Dispatcher d(alerting(100), state(), clock);
  testing::internal::CaptureStderr();
  d.start();
  ASSERT_TRUE(server.wait_for_packets(want.size(), 20s));
  // Queued only after the six kept alerts have arrived, to show that the same connection still
  // serves new ones.
  queue(d, 0, 3);
  ASSERT_TRUE(server.wait_for_packets(want.size() + 3, 20s));
  ASSERT_TRUE(test::wait_until([&] { return kept_in_store() == 0; }, 10s));
  d.state().set_exit();
  d.join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no delivery failed";

  for (int i = 0; i < 3; ++i) want.push_back("text " + std::to_string(i));
  EXPECT_EQ(objects_received(), want);
  EXPECT_EQ(server.connections(), 1u) << "the connection was never torn down";
  // Events follow one another on the stream without a gap, so a packet of 407 or 409 bytes would
  // shift those behind it and leave a remainder here.
  EXPECT_EQ(server.leftover_bytes(), 0u);
  EXPECT_EQ(d.lines_starting("WARNING "),
            std::vector<std::string>{
                "WARNING Alert outbox: dropping 5 entries that are not kept alerts: " + named});
}

// What an earlier run left is loaded in windows and within the bound: the newest alerts of a
// long list, nothing of a list of junk, each with one warning instead of one per entry.
TEST_F(AlertOutboxThreadTest, ALongListIsLoadedWithinTheBoundWithOneWarning) {
  // The loop runs inside Redis, so hundreds of thousands of pushes cost one command. KEYS[1] is
  // the list, ARGV[1] the entry and ARGV[2] the count, which arrives as a string.
  const char* push_many =
      "for i = 1, tonumber(ARGV[2]) do redis.call('RPUSH', KEYS[1], ARGV[1]) end return 1";
  struct Case {
    const char* name;
    std::string filler;  // pushed `count` times, the oldest entries
    std::string count;
    int newest;  // good alerts pushed after the filler
    std::string warning;
  } cases[] = {
      {"300,000 alerts over a bound of 100", kept_entry("endpoint:old", "old", good_packet("old")),
       "299900", 100,
       "WARNING Alert outbox held 299900 entries above its bound of 100; the oldest were "
       "dropped"},
      {"300,000 entries of junk", "junk", "300000", 0,
       "WARNING Alert outbox: dropping 300000 entries that are not kept alerts; the newest 5: "
       "index 299995: does not decode as a kept alert (4 bytes); index 299996: does not decode "
       "as a kept alert (4 bytes); index 299997: does not decode as a kept alert (4 bytes); "
       "index 299998: does not decode as a kept alert (4 bytes); index 299999: does not decode "
       "as a kept alert (4 bytes)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    redis.command({"DEL", "st:outbox"});
    redis.command({"EVAL", push_many, "1", "st:outbox", k.filler, k.count});
    std::vector<std::string> want;
    for (int i = 0; i < k.newest; ++i) {
      want.push_back("kept " + std::to_string(i));
      redis.command(
          {"RPUSH", "st:outbox", kept_entry("endpoint:k", want.back(), good_packet(want.back()))});
    }
    ASSERT_EQ(kept_in_store(), 300000);
    // A receiver for each case, so that packets of the case before are not counted.
    TlsReceiver receiver;
    auto settings = alerting(100);
    settings.port = receiver.port();
    Dispatcher d(settings, state(), clock);
    d.start();
    ASSERT_TRUE(receiver.wait_for_packets(want.size(), 20s));
    // Shows that the thread still serves its queue after the load; in the junk case this is the
    // only packet to arrive.
    d.state().alert_queue.put(make_entry("endpoint:new", 1, "new"));
    want.push_back("new");
    ASSERT_TRUE(receiver.wait_for_packets(want.size(), 20s));
    ASSERT_TRUE(test::wait_until([&] { return kept_in_store() == 0; }, 10s));
    d.state().set_exit();
    d.join();
    std::vector<std::string> got;
    for (const auto& p : receiver.packets()) got.push_back(parse_brelvan_packet(p).data);
    EXPECT_EQ(got, want);
    EXPECT_EQ(d.lines_starting("WARNING "), std::vector<std::string>{k.warning});
  }
}

// The orderly stop with alerts queued: each is delivered, or with the outbox kept in the list.
TEST_F(AlertOutboxThreadTest, AtTheStopEveryQueuedAlertIsDeliveredOrKept) {
  struct Case {
    const char* name;
    std::optional<std::size_t> outbox;
    bool server_up;
  } cases[] = {
      {"no outbox, server up", std::nullopt, true},
      {"outbox, server up", 100, true},
      {"outbox, server down", 100, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    redis.command({"DEL", "st:outbox"});
    TlsReceiver receiver;
    if (!k.server_up) receiver.stop();
    // The bound comes from alerting(), which also sets the fixture's port; the next line puts this
    // case's receiver in its place.
    auto settings = k.outbox ? alerting(*k.outbox) : settings_for(receiver.port());
    settings.port = receiver.port();
    Dispatcher d(settings, state(), clock);
    testing::internal::CaptureStderr();
    d.start();
    // Queued while the thread is already running and followed at once by the flag, so the stop can
    // fall anywhere among the 20 alerts.
    queue(d, 0, 20);
    d.state().set_exit();
    d.join(20s);
    testing::internal::GetCapturedStderr();
    if (k.server_up) {
      ASSERT_TRUE(receiver.wait_for_packets(20, 10s));
    }
    // What arrived and what is in the list are joined and compared as one sequence, so an alert
    // that was lost, doubled or out of order shows up, wherever the stop fell. With the server
    // down all 20 come from the list.
    std::vector<std::string> got;
    for (const auto& p : receiver.packets()) got.push_back(parse_brelvan_packet(p).data);
    const auto list = redis.command({"LRANGE", "st:outbox", "0", "-1"});
    for (const auto& e : list.elements) got.push_back(decode_kept_alert(e.str).value().rc_text);
    std::vector<std::string> want;
    for (int i = 0; i < 20; ++i) want.push_back("text " + std::to_string(i));
    EXPECT_EQ(got, want) << "delivered, then kept, in queue order";
    EXPECT_EQ(d.lines_starting("INFO Sending alert").size(), 20u);
  }
}

// A server that takes the connection and never answers the handshake: the stop ends at its
// limit; what is left is kept in the outbox, or counted as lost in one warning without one.
TEST_F(AlertOutboxThreadTest, TheStopLimitBoundsTheLastDeliveries) {
  struct Case {
    const char* name;
    std::optional<std::size_t> outbox;
    std::string line;
    // One more than the 9 in the log line: the alert whose delivery was cut at the limit is kept
    // too, along with those still queued.
    long long kept;
  } cases[] = {
      {"outbox", 100, "INFO The stop limit of 2 s passed: 9 queued alerts are kept in the outbox",
       10},
      {"no outbox", std::nullopt,
       "WARNING The stop limit of 2 s passed: 9 queued alerts were not sent", 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    redis.command({"DEL", "st:outbox"});
    // The port has to be closed at first and free to bind later, so the number is picked here and
    // used for both.
    const int port = test::free_port();
    auto settings = k.outbox ? alerting(*k.outbox) : settings_for(port);
    settings.port = port;
    Dispatcher d(settings, state(), clock);
    // Nothing advances the fake clock in this test, so the limit has to run out in real time.
    d.stop_limit = Seconds(2);
    ItemsInProgress running;  // keeps the stop waiting until the alerts are queued
    d.in_progress = &running;
    auto item = std::make_shared<const WorkItem>(
        WorkItem{"endpoint:slow", std::make_shared<const Value>(Value::object())});
    std::optional<ItemsInProgress::Running> check;
    check.emplace(running, item);
    d.state().set_exit();
    testing::internal::CaptureStderr();
    d.start();  // the client's first attempt finds the port closed
    // An entry without a host name is warned about without a send: once that is logged the
    // stop has begun, and only then does the silent server come up.
    d.state().alert_queue.put(
        make_entry("endpoint:probe", 2, "probe", "https://p.example/", std::nullopt));
    ASSERT_TRUE(
        test::wait_until([&] { return !d.lines_starting("WARNING Alert for").empty(); }, 5s));
    // Listening without ever calling accept is enough: the kernel completes the TCP connection
    // from the backlog, and the client then waits for a handshake answer that does not come.
    UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(silent.get(), 16), 0);
    // Queued only once the socket is listening, so the first of these alerts gets a connection and
    // then hangs in the handshake.
    queue(d, 0, 10);
    d.join(15s);
    // The check stays registered until the thread has ended, so the thread cannot have stopped
    // because the last check finished; it was the limit.
    check.reset();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, std::string(BRELVAN_SEND_FAILED_TEXT)) << "one attempt, cut at the limit";
    // The nine alerts behind the first are not even tried, so they have no such line.
    EXPECT_EQ(d.lines_starting("INFO Sending alert").size(), 2u) << "the probe and the first";
    const auto lines = d.log().messages();
    EXPECT_NE(std::find(lines.begin(), lines.end(), k.line), lines.end());
    EXPECT_EQ(kept_in_store(), k.kept);
  }
}

TEST(CheckAlertSettings, NamesTheSettingAndTheFile) {
  const auto& c = test::test_certs();
  test::TempDir dir("alert-settings");
  // Begins like a PEM file but holds neither a certificate nor a key, so it serves as the unusable
  // file for each of the three settings.
  const std::string junk = dir.write("junk.pem", "-----BEGIN NOTHING-----\n");
  const std::string missing = dir.file("missing.pem");
  struct Case {
    const char* name;
    std::string cert, key;
    std::optional<std::string> cacert;
    // Only the beginning of the message is compared, so the reason after "cannot be read" may be
    // left out, as the missing key case does.
    std::string want_prefix;  // empty: accepted
  } cases[] = {
      {"usable files", c.client_cert, c.client_key, c.ca_cert, ""},
      {"usable files, default trust store", c.client_cert, c.client_key, std::nullopt, ""},
      {"missing certificate", missing, c.client_key, std::nullopt,
       "alerting/ssl_cert: " + missing + ": cannot be read: No such file or directory"},
      {"certificate not PEM", junk, c.client_key, std::nullopt,
       "alerting/ssl_cert: " + junk + ": no PEM certificate"},
      {"missing key", c.client_cert, missing, std::nullopt,
       "alerting/ssl_key: " + missing + ": cannot be read"},
      {"key not PEM", c.client_cert, junk, std::nullopt,
       "alerting/ssl_key: " + junk + ": no PEM private key"},
      {"key of another certificate", c.client_cert, c.server_key, std::nullopt,
       "alerting/ssl_key: " + c.server_key + ": the key does not match the certificate in " +
           c.client_cert},
      {"missing CA file", c.client_cert, c.client_key, missing,
       "alerting/ssl_cacert: " + missing + ": cannot be read"},
      {"CA file not PEM", c.client_cert, c.client_key, junk,
       "alerting/ssl_cacert: " + junk + ": no PEM certificate"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    AlertSettings s{.host = "127.0.0.1",
                    .port = test::free_port(),
                    .ssl_cert = k.cert,
                    .ssl_key = k.key,
                    .ssl_cacert = k.cacert};
    if (k.want_prefix.empty()) {
      EXPECT_NO_THROW(check_alert_settings(s));  // no alert server needed
      continue;
    }
    // Caught by hand instead of with EXPECT_THROW, because the message matters as well. An
    // exception of another type is not caught here and fails the test.
    try {
      check_alert_settings(s);
      ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, k.want_prefix.size()), k.want_prefix) << e.what();
    }
  }
}

}  // namespace
}  // namespace zelkor
