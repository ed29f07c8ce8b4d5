#include "daemon/alert_thread.h"

#include <fmt/format.h>

#include <memory>

#include "checks/records.h"
#include "checks/url.h"
#include "common/errors.h"
#include "daemon/alert_outbox.h"
#include "daemon/consumer.h"
#include "daemon/health.h"
#include "store/redisc.h"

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
                       .object = redact_url_value(need(*entry.item->config, "endpoint")),
                       .data = need(result, "rc_text"),
                       .clock = std::move(clock)});
}

namespace {

// The outbox's list: one Redis list under the state prefix, on its own connection.
class RedisOutboxList final : public OutboxList {
 public:
  RedisOutboxList(const StoreSettings& store, const std::string& list)
      : conn_({.host = store.host, .port = store.port}), key_(store.prefix + ":" + list) {}
  std::vector<std::string> read_all() override { return conn_.lrange(key_, 0, -1); }
  void append(const std::vector<std::string>& entries) override {
    for (const auto& e : entries) conn_.rpush(key_, e);
  }
  void drop_front(std::size_t count) override {
    conn_.ltrim(key_, static_cast<std::int64_t>(count), -1);
  }

 private:
  RedisClusterWrapper conn_;
  std::string key_;
};

std::unique_ptr<AlertOutbox> make_outbox(const Config& config) {
  if (!config.alerting || !config.alerting->outbox) return nullptr;
  std::unique_ptr<OutboxList> list;
  if (config.state_store) {
    list = std::make_unique<RedisOutboxList>(*config.state_store, config.alerting->outbox_list);
  }
  return std::make_unique<AlertOutbox>(static_cast<std::size_t>(*config.alerting->outbox),
                                       std::move(list), config.logger);
}

BrelvanClient& ensure_client(Config& config, std::unique_ptr<BrelvanClient>& client) {
  if (!client) {
    if (!config.alerting) throw std::runtime_error("no alerting settings");
    client = std::make_unique<BrelvanClient>(alert_client_options(*config.alerting));
  }
  return *client;
}

void send_alert(Config& config, std::unique_ptr<BrelvanClient>& client, AlertOutbox* outbox,
                const ResultEntry& entry) {
  const Value& result = *entry.result;
  const Value& rc = need(result, "rc");
  const Value& rc_text = need(result, "rc_text");
  const std::int64_t rc_num = whole_number(rc, "Result rc");
  // Written before the send, whatever its outcome, and once per event.
  config.logger->info("Sending alert: {} rc={} ({})", entry.item->name, rc_num, text_of(rc_text));
  BrelvanEvent event = build_alert_event(entry, config.clock);
  std::string packet;
  if (outbox) {
    try {
      packet = event.serialize();
    } catch (const InvalidArgument&) {
      // It could never be delivered; sent as without an outbox, so the failure is reported.
    }
  }
  if (packet.empty()) {
    ensure_client(config, client).send_event(event);
    return;
  }
  KeptAlert kept{.name = entry.item->name,
                 .rc = rc_num,
                 .rc_text = text_of(rc_text),
                 .packet = std::move(packet)};
  // Kept alerts go first: a newer event waits behind them.
  if (!outbox->empty()) {
    outbox->keep(std::move(kept));
    return;
  }
  if (!ensure_client(config, client).send_packet(kept.packet)) {
    outbox->keep(std::move(kept));
    outbox->failed(config.clock->steady());
  }
}

// Sends the kept alerts whose time has come, oldest first, until one fails.
void resend_due(Config& config, std::unique_ptr<BrelvanClient>& client, AlertOutbox& outbox) {
  outbox.sync(config.clock->steady());
  while (outbox.due(config.clock->steady())) {
    const KeptAlert& a = outbox.oldest();
    config.logger->info("Resending alert: {} rc={} ({})", a.name, a.rc, a.rc_text);
    if (ensure_client(config, client).send_packet(a.packet)) {
      outbox.delivered();
    } else {
      outbox.failed(config.clock->steady());
    }
  }
  outbox.sync(config.clock->steady());
}

}  // namespace

void alert_thread(Config& config) {
  log_thread_started(config.logger, "Alert");
  std::unique_ptr<BrelvanClient> client;
  // Start-up has checked these settings; should the files have gone since, the queue is still
  // drained (so it cannot grow without bound) and the client is built again at the next entry.
  try {
    ensure_client(config, client);
  } catch (const std::exception& e) {
    config.logger->error("Alert client cannot be set up: {}", e.what());
  }
  const std::unique_ptr<AlertOutbox> outbox = make_outbox(config);
  auto resend = [&] {
    if (!outbox) return;
    try {
      resend_due(config, client, *outbox);
    } catch (const std::exception& e) {
      config.logger->warn("Kept alerts not sent: {}", e.what());
    }
  };
  // At the stop, what is kept in memory only goes to the list if the store answers now.
  auto keep_for_later = [&](Took) {
    if (outbox) outbox->sync_now(config.clock->steady());
  };
  auto deliver = [&](const ResultEntry& entry) {
    try {
      send_alert(config, client, outbox.get(), entry);
    } catch (const MissingEntry& e) {
      config.logger->warn("Alert for {} not sent: missing {}", entry.item->name, e.what());
    } catch (const std::exception& e) {
      config.logger->warn("Alert for {} not sent: {}", entry.item->name, e.what());
    }
    resend();
  };
  HealthBeat beat(config.health.get(), "alert");
  resend();
  consume(config, config.alert_queue, beat,
          {.entry = deliver, .idle = resend, .stop = keep_for_later});
}

}  // namespace zelkor
