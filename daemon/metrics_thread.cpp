#include "daemon/metrics_thread.h"

#include <cmath>
#include <limits>

#include "checks/url.h"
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

constexpr const char* OPTIONAL_FIELDS[] = {"certificate_expiry_days", "dns_time", "connect_time",
                                           "tls_time", "first_byte_time"};

}  // namespace

ServiceCheckMetric build_service_check_metric(const ResultEntry& entry) {
  const Value& result = *entry.result;
  const Value& req = need(result, "req");
  const Value& res = need(result, "res");
  ServiceCheckMetric m;
  m.tags = {
      {"hostname", metric_value(need(req, "alert_hostname"))},
      {"endpoint", metric_value(redact_url_value(need(*entry.item->config, "endpoint")))},
      {"check_profile", metric_value(need(req, "_type"))},
  };
  // A text code names an internal failure of the HTTP probe; it is written as 0.
  const auto rc = res.find("rc");
  if (rc != res.end() && rc->is_number_integer()) {
    const MetricValue code = metric_value(*rc);
    if (const auto* i = std::get_if<std::int64_t>(&code)) m.result_code = *i;
  }
  const Value& elapsed = need(res, "elapsed_time");
  if (!elapsed.is_number()) throw InvalidArgument("elapsed_time is not a number");
  m.elapsed_time = elapsed.get<double>();
  // InfluxDB cannot store nan or inf, and would reject the whole batch for it.
  if (!std::isfinite(m.elapsed_time)) throw InvalidArgument("elapsed_time is not a finite number");
  m.fields = {
      {"alert_state", metric_value(need(result, "rc"))},
      {"result_code", m.result_code},
      {"elapsed_time", m.elapsed_time},
  };
  // Opt-in readings of the HTTP check, present in the probe record only when asked for.
  for (const char* key : OPTIONAL_FIELDS) {
    const auto it = res.find(key);
    if (it != res.end() && it->is_number() && std::isfinite(it->get<double>())) {
      m.fields.emplace_back(key, it->get<double>());
    }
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

void metrics_thread(Config& config) {
  log_thread_started(config.logger, "Metrics");
  std::optional<MetricsDispatcher> dispatcher;
  if (config.metrics) {
    try {
      dispatcher.emplace(metrics_client_options(*config.metrics, config.logger), config.logger,
                         config.clock);
    } catch (const std::exception& e) {
      config.logger->error("Metrics client cannot be created, metrics are dropped: {}", e.what());
    }
  } else {
    config.logger->error("No metrics settings, metrics are dropped");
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
  HealthBeat beat(config.health.get(), "metrics");
  consume_batches(config, config.metric_queue, beat, METRIC_BATCH_PAUSE,
                  {.entry = submit, .idle = flush, .stop = finish});
}

}  // namespace zelkor
