#include "daemon/alert_thread.h"

#include <fmt/format.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>

#include "checks/records.h"
#include "common/errors.h"

namespace zelkor {

BrelvanClientOptions alert_client_options(const AlertSettings& settings) {
  return {.host = settings.host,
          .port = settings.port,
          .cert = settings.ssl_cert,
          .key = settings.ssl_key,
          .cacert = settings.ssl_cacert.value_or("")};
}

void check_alert_settings(const AlertSettings& settings) {
  try {
    make_brelvan_tls_context(settings.ssl_cert, settings.ssl_key, settings.ssl_cacert.value_or(""));
  } catch (const TlsSetupError& e) {
    const char* key = e.which() == TlsSetupError::File::cert  ? "ssl_cert"
                      : e.which() == TlsSetupError::File::key ? "ssl_key"
                                                              : "ssl_cacert";
    throw ConfigError(fmt::format("alerting/{}: {}", key, e.what()));
  }
}

BrelvanEvent build_alert_event(const ResultEntry& entry, std::shared_ptr<Clock> clock) {
  const Value& result = *entry.result;
  return BrelvanEvent({.flags = 1,
                       .rc = need(result, "rc"),
                       .hostname = need(need(result, "req"), "alert_hostname"),
                       .object = need(*entry.item->config, "endpoint"),
                       .data = need(result, "rc_text"),
                       .clock = std::move(clock)});
}

namespace {

void send_alert(Config& config, std::unique_ptr<BrelvanClient>& client, const ResultEntry& entry) {
  const Value& result = *entry.result;
  const Value& rc = need(result, "rc");
  const Value& rc_text = need(result, "rc_text");
  // Written before the send, whatever its outcome.
  config.logger->info("Sending alert: {} rc={} ({})", entry.item->name,
                      whole_number(rc, "Result rc"), text_of(rc_text));
  BrelvanEvent event = build_alert_event(entry, config.clock);
  if (!client) {
    if (!config.alerting) throw std::runtime_error("no alerting settings");
    client = std::make_unique<BrelvanClient>(alert_client_options(*config.alerting));
  }
  client->send_event(event);
}

}  // namespace

void alert_thread(Config& config) {
  config.logger->info("[tid={}] Alert thread started", static_cast<long>(::syscall(SYS_gettid)));
  std::unique_ptr<BrelvanClient> client;
  // Start-up has checked these settings; should the files have gone since, the queue is still
  // drained (so it cannot grow without bound) and the client is built again at the next entry.
  try {
    if (!config.alerting) throw std::runtime_error("no alerting settings");
    client = std::make_unique<BrelvanClient>(alert_client_options(*config.alerting));
  } catch (const std::exception& e) {
    config.logger->error("Alert client cannot be set up: {}", e.what());
  }
  for (;;) {
    auto entry = config.alert_queue.take(config.queue_wait);
    if (!entry) {
      if (config.exiting()) return;
      continue;
    }
    if (config.exiting()) return;
    try {
      send_alert(config, client, *entry);
    } catch (const MissingEntry& e) {
      config.logger->warn("Alert for {} not sent: missing {}", entry->item->name, e.what());
    } catch (const std::exception& e) {
      config.logger->warn("Alert for {} not sent: {}", entry->item->name, e.what());
    }
  }
}

}  // namespace zelkor
