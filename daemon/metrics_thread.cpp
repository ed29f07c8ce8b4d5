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
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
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
  thread_local std::vector<MeasuredField> own;
  own.clear();
  result.probe->measured_fields(own);
  for (const MeasuredField& f : own) {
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

MetricsDispatcher::MetricsDispatcher(InfluxdbClientOptions client_options, Logger logger,
                                     std::shared_ptr<Clock> clock)
    : client_(std::move(client_options)),
      logger_(std::move(logger)),
      clock_(clock ? std::move(clock) : system_clock()),
      metrics_retry_(clock_->wall()) {}

void MetricsDispatcher::on_entry(const ResultEntry& entry) {
  if (!metrics_enabled_) {  // back-off: dropped without a word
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
  const auto timestamp = static_cast<std::int64_t>(epoch_seconds(clock_->wall()) * 1'000'000.0);
  try {
    client_.submit_measurement(METRIC_MEASUREMENT_NAME, m.fields, m.tags, timestamp);
  } catch (const std::exception& e) {
    _back_off(e.what());
  }
}

void MetricsDispatcher::on_idle() {
  if (metrics_enabled_) {
    logger_->debug("Flushing Metrics");
    try {
      client_.flush_measurements();
    } catch (const std::exception& e) {
      _back_off(e.what());
    }
  } else if (clock_->wall() > metrics_retry_) {
    metrics_enabled_ = true;  // the kept batch goes with the next idle flush
    if (auto* t = telemetry()) t->metric_writes_paused(false);
  }
}

void MetricsDispatcher::on_stop() {
  if (!metrics_enabled_) return;
  try {
    client_.flush_measurements();
  } catch (const std::exception& e) {
    logger_->error("Final metrics flush failed, unwritten metrics are lost: {}", e.what());
  }
}

void MetricsDispatcher::_back_off(const std::string& failure) {
  logger_->error("{}", failure);
  metrics_enabled_ = false;
  metrics_retry_ = clock_->wall() + METRIC_BACKOFF;
  if (auto* t = telemetry()) t->metric_writes_paused(true);
  logger_->error("Metrics submission has been disabled for {} seconds", METRIC_BACKOFF.count());
}

void metrics_thread(const MetricsThread& m) {
  const Logger& logger = m.basics.logger;
  log_thread_started(logger, "Metrics");
  std::optional<MetricsDispatcher> dispatcher;
  if (m.metrics) {
    try {
      dispatcher.emplace(metrics_client_options(*m.metrics, logger), logger, m.basics.clock);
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
    if (took == Took::nothing) dispatcher->on_idle();
    dispatcher->on_stop();
  };
  HealthBeat beat(m.basics.health, "metrics");
  consume_batches(m.basics, *m.metric_queue, beat, METRIC_BATCH_PAUSE,
                  {.entry = submit, .idle = flush, .stop = finish});
}

}  // namespace zelkor
