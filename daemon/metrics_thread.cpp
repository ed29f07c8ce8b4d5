/*
 * Takes check results off the metric queue, turns each into tags and fields, and passes them to an
 * InfluxDB client that writes in batches. Control comes through the callbacks that metrics_thread
 * gives to consume_batches, which lead to on_entry, on_idle and on_stop. A failed write in
 * on_entry or on_idle ends in _back_off, which turns writing off until a moment that on_idle
 * compares with the clock; _written ends the run of failures once a write succeeds. The state has
 * no lock and belongs to the one thread that makes these calls.
 */
#include "daemon/metrics_thread.h"

#include <cmath>
#include <limits>

#include "common/errors.h"
#include "common/telemetry.h"
#include "daemon/consumer.h"
#include "daemon/health.h"

namespace zelkor {

namespace {

// A record value as a measurement value: numbers stay numbers, texts and byte strings are text.
MetricValue metric_value(const Value& v) {
  // The JSON library counts an unsigned number as an integer too, so unsigned ones are left to the
  // next branch; taken here, a value above the int64 maximum would turn negative.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
    // 9223372036854775807 still fits above; 9223372036854775808 comes here and becomes a double,
    // which keeps the size but may round the last digits.
    return static_cast<double>(u);
  }
  if (v.is_number_float()) return v.get<double>();
  return text_of(v);
}

}  // namespace

ServiceCheckMetric build_service_check_metric(const ResultEntry& entry) {
  const CheckResult& result = *entry.result;
  const Value* hostname = result.alert_hostname();
  if (hostname == nullptr) throw MissingEntry("'alert_hostname'");
  if (!result.endpoint) throw MissingEntry("'endpoint'");
  const Value* type = result.check_type();
  if (type == nullptr) throw MissingEntry("'_type'");
  ServiceCheckMetric m;
  m.tags = {
      {"hostname", metric_value(*hostname)},
      {"endpoint", *result.endpoint},
      {"check_profile", metric_value(*type)},
  };
  m.result_code = result.probe->result_code();
  m.elapsed_time = result.probe->elapsed_time();
  // InfluxDB cannot store nan or inf, and would reject the whole batch for it.
  if (!std::isfinite(m.elapsed_time)) throw InvalidArgument("elapsed_time is not a finite number");
  m.fields = {
      {"alert_state", static_cast<std::int64_t>(result.rc)},
      {"result_code", m.result_code},
      {"elapsed_time", m.elapsed_time},
  };
  // Kept between calls so that its memory is reused; without the clear, the numbers of the
  // previous result would end up in this one.
  thread_local std::vector<MeasuredField> own;
  own.clear();
  result.probe->measured_fields(own);
  for (const MeasuredField& f : own) {
    // A nan or inf here costs only its own field, while one in elapsed_time gives up the whole
    // measurement.
    if (std::isfinite(f.value)) m.fields.emplace_back(f.name, f.value);
  }
  return m;
}

InfluxdbClientOptions metrics_client_options(const MetricsSettings& settings, Logger logger) {
  return {.hostname = settings.host,
          .port = settings.port,
          .dbname = settings.dbname,
          .uri = settings.write_uri,
          .logger = std::move(logger)};
}

MetricPauses metric_pauses(const MetricsSettings& settings) {
  MetricPauses p;
  if (settings.buffer_lines) p.buffer_lines = static_cast<std::size_t>(*settings.buffer_lines);
  if (settings.retry_after) p.retry_after = Seconds(static_cast<double>(*settings.retry_after));
  return p;
}

namespace {
InfluxdbClientOptions with_buffer(InfluxdbClientOptions o, const MetricPauses& p) {
  if (p.buffer_lines) {
    o.queue_max = *p.buffer_lines;
    o.overflow_warning_once = true;
  }
  return o;
}
}  // namespace

// metrics_retry_ reads the member clock_, as the parameter may have been moved from by then; this
// needs clock_ declared before metrics_retry_.
MetricsDispatcher::MetricsDispatcher(InfluxdbClientOptions client_options, Logger logger,
                                     std::shared_ptr<Clock> clock, MetricPauses pauses,
                                     Health* health)
    : pauses_(pauses),
      health_(health),
      client_(with_buffer(std::move(client_options), pauses)),
      logger_(std::move(logger)),
      clock_(clock ? std::move(clock) : system_clock()),
      metrics_retry_(clock_->wall()) {}

void MetricsDispatcher::on_entry(const ResultEntry& entry) {
  if (!metrics_enabled_ && !pauses_.buffer_lines) {  // back-off: dropped without a word
    if (auto* t = telemetry()) t->metric_lines_dropped(MetricDrop::paused, 1);
    return;
  }
  ServiceCheckMetric m;
  try {
    m = build_service_check_metric(entry);
  } catch (const std::exception& e) {
    logger_->warn("Metric for {} dropped: {}", entry.item->name, e.what());
    if (auto* t = telemetry()) t->metric_lines_dropped(MetricDrop::invalid, 1);
    return;
  }
  logger_->debug("Submitting Metric: {} rc={} elapsed_time={:.6f}", entry.item->name, m.result_code,
                 m.elapsed_time);
  // Microseconds since the epoch, taken when the entry is handled: 1.5 seconds becomes 1500000.
  const auto timestamp = static_cast<std::int64_t>(epoch_seconds(clock_->wall()) * 1'000'000.0);
  if (pauses_.buffer_lines) {
    // Kept, whether writes are paused or not; written in batches, never the whole buffer at once.
    client_.keep_measurement(METRIC_MEASUREMENT_NAME, m.fields, m.tags, timestamp);
    if (metrics_enabled_ && client_.queued_metrics().size() >= INFLUXDBCLIENT_FLUSH_LEN) _flush();
    return;
  }
  try {
    client_.submit_measurement(METRIC_MEASUREMENT_NAME, m.fields, m.tags, timestamp);
    // After a pause the submit may only have queued the line. An empty queue shows that the batch
    // was written, and only then are the failure count and the health reset.
    if (health_paused_ && client_.queued_metrics().empty()) _written();
  } catch (const std::exception& e) {
    _back_off(e.what());
  }
}

// With a buffer, a long backlog goes out one batch per call, spread over several flushes.
void MetricsDispatcher::_write_kept() {
  if (pauses_.buffer_lines) {
    client_.flush_measurements(INFLUXDBCLIENT_FLUSH_LEN);
  } else {
    client_.flush_measurements();
  }
}

void MetricsDispatcher::_flush() {
  try {
    _write_kept();
    _written();
  } catch (const std::exception& e) {
    _back_off(e.what());
  }
}

void MetricsDispatcher::_written() {
  failures_ = 0;
  if (health_paused_ && health_) health_->metric_writes_paused(false);
  health_paused_ = false;
}

void MetricsDispatcher::on_idle() {
  if (metrics_enabled_) {
    logger_->debug("Flushing Metrics");
    // Enabling writes nothing by itself and leaves failures_ as it is, so if the next write fails
    // too, a pause based on retry_after still grows.
    _flush();
  } else if (clock_->wall() > metrics_retry_) {
    metrics_enabled_ = true;  // the kept batch goes with the next idle flush
    if (auto* t = telemetry()) t->metric_writes_paused(false);
  }
}

void MetricsDispatcher::on_stop() {
  // Kept lines are tried once more even in a pause: the stop would lose them otherwise.
  if (!metrics_enabled_ && (!pauses_.buffer_lines || client_.queued_metrics().empty())) return;
  try {
    _write_kept();
  } catch (const std::exception& e) {
    logger_->error("Final metrics flush failed, unwritten metrics are lost: {}", e.what());
  }
}

void MetricsDispatcher::_back_off(const std::string& failure) {
  logger_->error("{}", failure);
  if (!client_.last_reason().empty())
    logger_->error("InfluxDB's reason: {}", client_.last_reason());
  Seconds pause = METRIC_BACKOFF;
  if (pauses_.retry_after) {
    pause = *pauses_.retry_after;
    // With retry_after at 30 seconds the pauses run 30, 60, 120, 240 and then 300: the fifth
    // failure finds failures_ at 4, doubles up to 480 and is cut to METRIC_BACKOFF. The loop stops
    // at that bound, so a long run of failures cannot make the number grow without limit.
    for (int i = 0; i < failures_ && pause < METRIC_BACKOFF; ++i) pause *= 2;
    pause = std::min<Seconds>(pause, METRIC_BACKOFF);
  }
  ++failures_;
  metrics_enabled_ = false;
  metrics_retry_ = clock_->wall() + std::chrono::duration_cast<WallTime::duration>(pause);
  if (auto* t = telemetry()) t->metric_writes_paused(true);
  // Health is told once per run of failures. health_paused_ is set even without a Health, since
  // on_entry uses it to know that a write has yet to succeed.
  if (health_ && !health_paused_) health_->metric_writes_paused(true);
  health_paused_ = true;
  logger_->error("Metrics submission has been disabled for {:g} seconds", pause.count());
}

void metrics_thread(const MetricsThread& m) {
  const Logger& logger = m.basics.logger;
  log_thread_started(logger, "Metrics");
  std::optional<MetricsDispatcher> dispatcher;
  if (m.metrics) {
    try {
      dispatcher.emplace(metrics_client_options(*m.metrics, logger), logger, m.basics.clock,
                         metric_pauses(*m.metrics), m.basics.health);
    } catch (const std::exception& e) {
      logger->error("Metrics client cannot be created, metrics are dropped: {}", e.what());
    }
  } else {
    logger->error("No metrics settings, metrics are dropped");
  }
  // Without a client the queue is still drained, so that it cannot grow without limit.
  auto submit = [&](const ResultEntry& entry) {
    if (dispatcher) dispatcher->on_entry(entry);
  };
  auto flush = [&] {
    if (dispatcher) dispatcher->on_idle();
  };
  // A stop after an entry drops it but still writes what the batch holds; a stop after an idle
  // take flushes first, as every idle take does.
  auto finish = [&](Took took) {
    if (!dispatcher) return;
    // If a pause has just run out, on_idle enables writing again and on_stop then writes the
    // batch.
    if (took == Took::nothing) dispatcher->on_idle();
    dispatcher->on_stop();
  };
  HealthBeat beat(m.basics.health, "metrics");
  consume_batches(m.basics, *m.metric_queue, beat, METRIC_BATCH_PAUSE,
                  {.entry = submit, .idle = flush, .stop = finish});
}

}  // namespace zelkor
