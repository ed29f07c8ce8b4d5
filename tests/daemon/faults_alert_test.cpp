// The alert server misbehaving under the alert dispatcher: down, flapping, closing after every
// packet, accepting and then never reading. alert_thread runs in this process against the TLS
// test receiver with the daemon's own client settings. In every case the dispatcher keeps
// going, each entry costs a bounded wait, events arrive in queue order and none arrives twice.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "daemon/alert_thread.h"
#include "support/certs.h"
#include "support/fake_handler.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/tls_receiver.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;
using test::TlsReceiver;

// Entry i carries "e<i>" as its endpoint, which becomes the event's object name.
ResultEntry numbered_entry(int i) {
  const Value config = {{"endpoint", "e" + std::to_string(i)}, {"check_profile", "web"}};
  Value req = config;
  req["alert_hostname"] = "monitor-1";
  return {std::make_shared<const WorkItem>(
              WorkItem{"endpoint:e" + std::to_string(i), std::make_shared<const Value>(config)}),
          std::make_shared<const CheckResult>(test::result_of(2, "down", req, Value::object()))};
}

// The entry numbers of the received packets, in the order the server read them.
std::vector<int> received(const TlsReceiver& server) {
  std::vector<int> out;
  for (const auto& p : server.packets()) {
    out.push_back(std::stoi(parse_brelvan_packet(p).objectname.substr(1)));
  }
  return out;
}

// Queue order kept and nothing twice: the numbers strictly increase.
void expect_in_order_once(const std::vector<int>& got) {
  for (std::size_t i = 1; i < got.size(); ++i) {
    EXPECT_LT(got[i - 1], got[i]) << "at packet " << i;
  }
}

bool contains_all(const std::vector<int>& got, int from, int to) {
  for (int i = from; i < to; ++i) {
    if (std::find(got.begin(), got.end(), i) == got.end()) return false;
  }
  return true;
}

// The client's own failure text goes to file descriptor 2; it is kept in a file meanwhile.
class StderrToFile {
 public:
  StderrToFile() : path_(dir_.file("stderr")) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  std::size_t failures() const {
    const std::string text = test::read_file(path_);
    std::size_t n = 0;
    for (auto at = text.find(BRELVAN_SEND_FAILED_TEXT); at != std::string::npos;
         at = text.find(BRELVAN_SEND_FAILED_TEXT, at + 1)) {
      ++n;
    }
    return n;
  }

 private:
  test::TempDir dir_{"zelkor-stderr"};
  std::string path_;
  int saved_ = -1;
};

class AlertFaults : public ::testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { stop(); }

  void start(int port) {
    const auto& c = test::test_certs();
    state_ = std::make_unique<RunState>(RunStateOptions{.logger = log_.logger, .queue_wait = 50ms});
    AlertThread a{.basics = state_->basics(),
                  .alert_queue = &state_->alert_queue,
                  .alerting = AlertSettings{.host = "127.0.0.1",
                                            .port = port,
                                            .ssl_cert = c.client_cert,
                                            .ssl_key = c.client_key,
                                            .ssl_cacert = c.ca_cert}};
    done_ = std::async(std::launch::async, [a] { alert_thread(a); });
  }
  void stop() {
    if (!done_.valid()) return;
    state_->set_exit();
    ASSERT_EQ(done_.wait_for(90s), std::future_status::ready) << "alert_thread did not end";
    done_.get();
  }
  void put(int i) { state_->alert_queue.put(numbered_entry(i)); }
  // The dispatcher has logged entry i (it logs before it sends).
  bool logged(int i, std::chrono::milliseconds limit = 30s) {
    const std::string line = "INFO Sending alert: endpoint:e" + std::to_string(i) + " rc=2 (down)";
    return test::wait_until([&] { return log_.sink->contains(line); }, limit);
  }

  test::CapturedLogger log_ = test::capture_logger(spdlog::level::info);
  std::unique_ptr<RunState> state_;
  std::future<void> done_;
};

TEST_F(AlertFaults, ServerDownThenUpLosesOnlyWhatCameWhileItWasDown) {
  TlsReceiver server;
  server.stop();
  StderrToFile err;
  start(server.port());
  for (int i = 0; i < 5; ++i) put(i);
  ASSERT_TRUE(logged(4));
  ASSERT_TRUE(test::wait_until([&] { return err.failures() == 5; }, 30s));

  server.start();
  for (int i = 5; i < 10; ++i) put(i);
  ASSERT_TRUE(server.wait_for_packets(5, 20s));
  stop();
  EXPECT_EQ(received(server), (std::vector<int>{5, 6, 7, 8, 9}));
  EXPECT_EQ(err.failures(), 5u);
  // Every entry was logged once, delivered or not.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(
        log_.sink->count("INFO Sending alert: endpoint:e" + std::to_string(i) + " rc=2 (down)"),
        1u);
  }
}

TEST_F(AlertFaults, FlappingServer) {
  TlsReceiver server;
  StderrToFile err;
  start(server.port());
  int next = 0;
  // Stopped and started between bursts; some events of a burst may be lost, none doubled.
  for (int round = 0; round < 6; ++round) {
    for (int k = 0; k < 5; ++k) put(next++);
    ASSERT_TRUE(logged(next - 1));
    if (round % 2 == 0) {
      server.stop();
    } else {
      server.start();
    }
  }
  if (!server.running()) server.start();
  ASSERT_TRUE(test::wait_until([&] { return test::port_open(server.port()); }, 5s));
  const int steady_from = next;
  for (int k = 0; k < 10; ++k) put(next++);
  ASSERT_TRUE(
      test::wait_until([&] { return contains_all(received(server), steady_from, next); }, 30s));
  stop();
  expect_in_order_once(received(server));
}

TEST_F(AlertFaults, ServerClosingAfterEveryPacket) {
  TlsReceiver server;
  server.set_close_after_packet(true);
  StderrToFile err;
  start(server.port());
  // Paced like real alerts: each one after the server has closed the last connection.
  for (int i = 0; i < 10; ++i) {
    put(i);
    ASSERT_TRUE(server.wait_for_packets(static_cast<std::size_t>(i) + 1, 20s)) << i;
    ASSERT_TRUE(test::wait_until(
        [&] { return server.closed_connections() == static_cast<std::size_t>(i) + 1; }, 10s));
  }
  EXPECT_EQ(received(server), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(err.failures(), 0u);
  // A burst: an event written just before the server's close reaches the client is lost (the
  // protocol has no reply), but whatever gets through comes in order and once.
  for (int i = 10; i < 30; ++i) put(i);
  ASSERT_TRUE(logged(29));
  stop();  // the dispatcher has finished every send
  ASSERT_TRUE(
      test::wait_until([&] { return server.closed_connections() == server.connections(); }, 20s));
  const auto got = received(server);
  expect_in_order_once(got);
  EXPECT_GT(got.size(), 10u);
  EXPECT_EQ(server.leftover_bytes(), 0u);
}

TEST_F(AlertFaults, ServerThatAcceptsAndNeverReads) {
  TlsReceiver server;
  StderrToFile err;
  start(server.port());
  put(0);
  ASSERT_TRUE(server.wait_for_packets(1, 20s));
  server.set_reading(false);

  // Keep the queue fed until the socket buffers are full and one delivery has failed.
  int next = 1;
  const auto give_up = std::chrono::steady_clock::now() + 150s;
  while (err.failures() == 0 && std::chrono::steady_clock::now() < give_up) {
    while (state_->alert_queue.size() < 2000) put(next++);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(err.failures(), 1u) << "no delivery ever failed";
  server.set_reading(true);
  const int last = next;
  put(last);
  ASSERT_TRUE(
      test::wait_until([&] { return contains_all(received(server), last, last + 1); }, 90s));
  stop();

  const auto got = received(server);
  // Nothing twice; and the event that was queued last came last.
  std::vector<int> sorted = got;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end())
      << "an event came twice";
  EXPECT_EQ(got.back(), last);
  // The dispatcher was never held longer than one write limit and two connection attempts
  // (30 s + 2 x 10 s) for one entry: consecutive "Sending alert" lines are never further apart.
  double previous = -1, widest = 0;
  for (const auto& line : log_.sink->lines()) {
    if (line.find("Sending alert: ") == std::string::npos) continue;
    // "YYYY-MM-DD HH:MM:SS,mmm": seconds of the day are enough within one test.
    const double t = std::stoi(line.substr(11, 2)) * 3600 + std::stoi(line.substr(14, 2)) * 60 +
                     std::stoi(line.substr(17, 2)) + std::stoi(line.substr(20, 3)) / 1000.0;
    if (previous >= 0)
      widest = std::max(widest, t < previous ? t + 86400 - previous : t - previous);
    previous = t;
  }
  EXPECT_LT(widest, 55.0);
}

}  // namespace
}  // namespace zelkor
