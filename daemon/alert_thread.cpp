#include "daemon/alert_thread.h"

#include <fmt/format.h>

#include <memory>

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
  const CheckResult& result = *entry.result;
  const Value* hostname = result.alert_hostname();
  if (hostname == nullptr) throw MissingEntry("'alert_hostname'");
  if (!result.endpoint) throw MissingEntry("'endpoint'");
  return BrelvanEvent({.flags = 1,
                       .rc = result.rc,
                       .hostname = *hostname,
                       .object = *result.endpoint,
                       .data = result.rc_text,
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

std::unique_ptr<AlertOutbox> make_outbox(const AlertThread& a) {
  if (!a.alerting || !a.alerting->outbox) return nullptr;
  std::unique_ptr<OutboxList> list;
  if (a.state_store) {
    list = std::make_unique<RedisOutboxList>(*a.state_store, a.alerting->outbox_list);
  }
  return std::make_unique<AlertOutbox>(static_cast<std::size_t>(*a.alerting->outbox),
                                       std::move(list), a.basics.logger);
}

BrelvanClient& ensure_client(const AlertThread& a, std::unique_ptr<BrelvanClient>& client) {
  if (!client) {
    if (!a.alerting) throw std::runtime_error("no alerting settings");
    client = std::make_unique<BrelvanClient>(alert_client_options(*a.alerting));
  }
  return *client;
}

void send_alert(const AlertThread& a, std::unique_ptr<BrelvanClient>& client, AlertOutbox* outbox,
                const ResultEntry& entry) {
  const CheckResult& result = *entry.result;
  const std::int64_t rc_num = result.rc;
  // Written before the send, whatever its outcome, and once per event.
  a.basics.logger->info("Sending alert: {} rc={} ({})", entry.item->name, rc_num, result.rc_text);
  BrelvanEvent event = build_alert_event(entry, a.basics.clock);
  std::string packet;
  if (outbox) {
    try {
      packet = event.serialize();
    } catch (const InvalidArgument&) {
      // It could never be delivered; sent as without an outbox, so the failure is reported.
    }
  }
  if (packet.empty()) {
    ensure_client(a, client).send_event(event);
    return;
  }
  KeptAlert kept{.name = entry.item->name,
                 .rc = rc_num,
                 .rc_text = result.rc_text,
                 .packet = std::move(packet)};
  // Kept alerts go first: a newer event waits behind them.
  if (!outbox->empty()) {
    outbox->keep(std::move(kept));
    return;
  }
  if (!ensure_client(a, client).send_packet(kept.packet)) {
    outbox->keep(std::move(kept));
    outbox->failed(a.basics.clock->steady());
  }
}

// Sends the kept alerts whose time has come, oldest first, until one fails.
void resend_due(const AlertThread& a, std::unique_ptr<BrelvanClient>& client, AlertOutbox& outbox) {
  const Clock& clock = *a.basics.clock;
  outbox.sync(clock.steady());
  while (outbox.due(clock.steady())) {
    const KeptAlert& kept = outbox.oldest();
    a.basics.logger->info("Resending alert: {} rc={} ({})", kept.name, kept.rc, kept.rc_text);
    if (ensure_client(a, client).send_packet(kept.packet)) {
      outbox.delivered();
    } else {
      outbox.failed(clock.steady());
    }
  }
  outbox.sync(clock.steady());
}

}  // namespace

void alert_thread(const AlertThread& a) {
  const Logger& logger = a.basics.logger;
  log_thread_started(logger, "Alert");
  std::unique_ptr<BrelvanClient> client;
  // Start-up has checked these settings; should the files have gone since, the queue is still
  // drained (so it cannot grow without bound) and the client is built again at the next entry.
  try {
    ensure_client(a, client);
  } catch (const std::exception& e) {
    logger->error("Alert client cannot be set up: {}", e.what());
  }
  const std::unique_ptr<AlertOutbox> outbox = make_outbox(a);
  auto resend = [&] {
    if (!outbox) return;
    try {
      resend_due(a, client, *outbox);
    } catch (const std::exception& e) {
      logger->warn("Kept alerts not sent: {}", e.what());
    }
  };
  // At the stop, what is kept in memory only goes to the list if the store answers now.
  auto keep_for_later = [&](Took) {
    if (outbox) outbox->sync_now(a.basics.clock->steady());
  };
  auto deliver = [&](const ResultEntry& entry) {
    try {
      send_alert(a, client, outbox.get(), entry);
    } catch (const MissingEntry& e) {
      logger->warn("Alert for {} not sent: missing {}", entry.item->name, e.what());
    } catch (const std::exception& e) {
      logger->warn("Alert for {} not sent: {}", entry.item->name, e.what());
    }
    resend();
  };
  HealthBeat beat(a.basics.health, "alert");
  resend();
  consume(a.basics, *a.alert_queue, beat,
          {.entry = deliver, .idle = resend, .stop = keep_for_later});
}

}  // namespace zelkor
