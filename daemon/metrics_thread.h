#pragma once
// The metrics dispatcher: turns every queued check result into one "service_check" measurement
// for its own InfluxdbClient, flushes the batch whenever the queue is idle, and after a failed
// write stops all metric writing for METRIC_BACKOFF. MetricsDispatcher holds that decision
// (enabled or in back-off, and until when) as calls per queue outcome, with "now" from a Clock;
// metrics_thread is the thin loop of timed takes around it, taking entries in batches. One
// thread owns both; no locks. Opt-in: the pause keeps lines (up to a bound) and writes them in
// batches once writes resume, and the first pause is shorter, doubling at each further failure.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/logging.h"
#include "daemon/run_state.h"
#include "report/influxclient.h"
#include "settings/settings.h"

namespace zelkor {

inline constexpr const char* METRIC_MEASUREMENT_NAME = "service_check";
inline constexpr std::chrono::seconds METRIC_BACKOFF{300};

// The tags and fields of one check result, in their order: hostname, endpoint (the endpoint URL
// without its password), check_profile; alert_state, result_code (the probe's own status code,
// 0 when it ended with an internal code), elapsed_time, then the check type's own numbers (for
// the HTTP check certificate_expiry_days, dns_time, connect_time, tls_time and first_byte_time,
// where measured) as floats, those that are finite.
// MissingEntry for an absent key, InvalidArgument when elapsed_time is not a finite number.
struct ServiceCheckMetric {
  MetricPairs tags;
  MetricPairs fields;
  std::int64_t result_code = 0;
  double elapsed_time = 0.0;
};
ServiceCheckMetric build_service_check_metric(const ResultEntry& entry);

class Health;

// How a pause after a failed write behaves.
struct MetricPauses {
  // Lines kept while paused (the oldest dropped beyond it, counted as overflow) and written in
  // batches of INFLUXDBCLIENT_FLUSH_LEN once writes resume; none: entries taken while paused are
  // dropped.
  std::optional<std::size_t> buffer_lines;
  // The first pause, doubled at each further failure in a row up to METRIC_BACKOFF; none: every
  // pause lasts METRIC_BACKOFF.
  std::optional<Seconds> retry_after;
};

class MetricsDispatcher {
 public:
  MetricsDispatcher(InfluxdbClientOptions client_options, Logger logger,
                    std::shared_ptr<Clock> clock, MetricPauses pauses = {},
                    Health* health = nullptr);

  // An entry was taken: submitted when enabled (which may write the batch at 400 lines), else
  // dropped. An entry that cannot be turned into a measurement is logged and dropped.
  void on_entry(const ResultEntry& entry);
  // An idle wait: flush when enabled; in back-off, enable again once metrics_retry has passed.
  void on_idle();
  // The stop, noticed after an idle wait or after taking an entry (which is then dropped): the
  // final flush of the batch when enabled.
  void on_stop();

  bool metrics_enabled() const { return metrics_enabled_; }
  WallTime metrics_retry() const { return metrics_retry_; }
  const InfluxdbClient& client() const { return client_; }

 private:
  void _back_off(const std::string& failure);
  // A write (or a flush with nothing to write) went through.
  void _written();
  void _flush();
  // One write of what is kept: with a buffer, a batch of it; otherwise all of it.
  void _write_kept();

  MetricPauses pauses_;
  Health* health_;
  InfluxdbClient client_;
  Logger logger_;
  std::shared_ptr<Clock> clock_;
  bool metrics_enabled_ = true;
  WallTime metrics_retry_{};
  int failures_ = 0;            // in a row
  bool health_paused_ = false;  // told to the health until a write goes through
};

// The client options the daemon gives: host, port, database and write path from the settings.
InfluxdbClientOptions metrics_client_options(const MetricsSettings& settings, Logger logger);
MetricPauses metric_pauses(const MetricsSettings& settings);

// The thread's pause after a batch while entries come faster than one per pause (see
// consume_batches): one wake-up per pause instead of one per entry.
inline constexpr std::chrono::milliseconds METRIC_BATCH_PAUSE{2};

// What the metrics dispatcher uses.
struct MetricsThread {
  ThreadBasics basics;
  BlockingQueue<ResultEntry>* metric_queue = nullptr;
  std::optional<MetricsSettings> metrics;  // none: the queue is drained, nothing is written
};

// The thread body; returns when it notices the exit flag. Takes everything queued at once.
void metrics_thread(const MetricsThread& m);

}  // namespace zelkor
