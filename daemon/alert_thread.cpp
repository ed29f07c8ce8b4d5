#include "daemon/alert_thread.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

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
      : conn_({.host = store.host, .port = store.port}),
        key_(store.prefix + ":" + list),
        announced_key_(store.prefix + ":" + announced_list_name(list)) {}
  std::size_t length() override {
    // Found by looking at single entries, a few dozen at most for any length the bound allows.
    if (!has(0)) return 0;
    std::size_t present = 0;
    std::size_t absent = 1;
    while (has(absent)) {
      present = absent;
      absent *= 2;
    }
    while (absent - present > 1) {
      const std::size_t mid = present + (absent - present) / 2;
      (has(mid) ? present : absent) = mid;
    }
    return present + 1;
  }
  std::vector<std::string> read(std::size_t start, std::size_t count) override {
    if (count == 0) return {};
    return conn_.lrange(key_, static_cast<std::int64_t>(start),
                        static_cast<std::int64_t>(start + count - 1));
  }
  void append(const std::vector<std::string>& entries) override {
    for (const auto& e : entries) conn_.rpush(key_, e);
  }
  void drop_front(std::size_t count) override {
    conn_.ltrim(key_, static_cast<std::int64_t>(count), -1);
  }
  void forget_announced(const std::string& entry) override { conn_.lrem(announced_key_, 1, entry); }

  // The alerts an earlier run announced and neither delivered nor kept (it was killed) join the
  // list, the newest `bound` of them, so that they go before anything newer; a WARNING counts
  // them. The list's load checks each entry.
  void recover_announced(std::size_t bound, const Logger& logger) {
    const auto length =
        static_cast<std::size_t>(std::max<std::int64_t>(conn_.llen(announced_key_), 0));
    if (length == 0) return;
    const std::size_t keep = std::min(length, bound);
    for (std::size_t start = length - keep; start < length; start += OUTBOX_LOAD_WINDOW) {
      const std::size_t stop = std::min(length, start + OUTBOX_LOAD_WINDOW) - 1;
      const auto window = conn_.lrange(announced_key_, static_cast<std::int64_t>(start),
                                       static_cast<std::int64_t>(stop));
      std::vector<RedisBatchCommand> pushes(window.size());
      for (std::size_t i = 0; i < window.size(); ++i) pushes[i] = {{"RPUSH", key_, window[i]}, 3};
      for (const auto& r : conn_.write_many(pushes)) {
        if (!r.answered || r.error) throw RedisError(r.error.value_or("no reply"));
      }
    }
    // A crash before this sends them twice, never not at all.
    conn_.del(announced_key_);
    logger->warn(
        "Alert outbox: {} alerts announced before the daemon last ended were not delivered; they "
        "are sent again{}",
        length,
        keep < length ? fmt::format(" (the newest {}, the bound of the outbox)", keep) : "");
  }

 private:
  bool has(std::size_t index) {
    const auto i = static_cast<std::int64_t>(index);
    return !conn_.lrange(key_, i, i).empty();
  }

  RedisClusterWrapper conn_;
  std::string key_;
  std::string announced_key_;
};

std::unique_ptr<AlertOutbox> make_outbox(const AlertThread& a) {
  if (!a.alerting || !a.alerting->outbox) return nullptr;
  std::unique_ptr<OutboxList> list;
  if (a.state_store) {
    auto redis = std::make_unique<RedisOutboxList>(*a.state_store, a.alerting->outbox_list);
    try {
      redis->recover_announced(static_cast<std::size_t>(*a.alerting->outbox), a.basics.logger);
    } catch (const std::exception& e) {
      a.basics.logger->warn(
          "Alert outbox: cannot take the alerts announced before the daemon last ended, tried "
          "again at the next start: {}",
          e.what());
    }
    list = std::move(redis);
  }
  return std::make_unique<AlertOutbox>(static_cast<std::size_t>(*a.alerting->outbox),
                                       std::move(list), a.basics.logger);
}

// The thread's own state: the client, the outbox and, once the stop has begun, its deadline.
class Dispatch {
 public:
  explicit Dispatch(const AlertThread& a) : a_(a), logger_(a.basics.logger) {
    outbox_ = make_outbox(a);
    // The announced alerts of an earlier run are in the outbox's list now: the workers may
    // start.
    if (a.outbox_ready) a.outbox_ready();
    // Start-up has checked these settings; should the files have gone since, the queue is still
    // drained (so it cannot grow without bound) and the client is built again at the next entry.
    try {
      client();
    } catch (const std::exception& e) {
      logger_->error("Alert client cannot be set up: {}", e.what());
    }
  }

  void deliver(const ResultEntry& entry) {
    try {
      send(entry);
    } catch (const MissingEntry& e) {
      logger_->warn("Alert for {} not sent: missing {}", entry.item->name, e.what());
    } catch (const std::exception& e) {
      logger_->warn("Alert for {} not sent: {}", entry.item->name, e.what());
    }
    resend();
  }

  void resend() {
    if (!outbox_) return;
    try {
      resend_due();
    } catch (const std::exception& e) {
      logger_->warn("Kept alerts not sent: {}", e.what());
    }
  }

  // The orderly stop: what is queued, and what the checks still running queue, is handled as
  // before the flag until the stop limit; then what is left is kept without a send (or lost).
  void stop(std::optional<ResultEntry> taken) {
    const Clock& real = *system_clock();
    stop_by_ = steady_after(real.steady(), a_.stop_limit);
    if (client_) client_->set_deadline(stop_by_);
    if (taken) deliver(*taken);
    BlockingQueue<ResultEntry>& queue = *a_.alert_queue;
    // A worker that took its item just before the flag registers it a moment later, so the
    // items in progress are believed only after one take's wait.
    bool waited = false;
    for (;;) {
      const SteadyTime now = real.steady();
      if (now >= *stop_by_) break;
      const bool settled =
          a_.in_progress == nullptr || (waited && a_.in_progress->snapshot().empty());
      const std::chrono::milliseconds wait =
          a_.in_progress == nullptr
              ? std::chrono::milliseconds(0)
              : std::min(ALERT_STOP_TAKE,
                         std::chrono::ceil<std::chrono::milliseconds>(*stop_by_ - now));
      std::optional<ResultEntry> entry = queue.take(wait);
      if (entry) {
        deliver(*entry);
        continue;
      }
      if (settled) break;
      waited = true;
    }
    std::size_t kept = 0;
    std::size_t lost = 0;
    while (std::optional<ResultEntry> entry = queue.take(std::chrono::milliseconds(0))) {
      if (real.steady() < *stop_by_) {
        deliver(*entry);
      } else if (keep_unsent(*entry)) {
        ++kept;
      } else {
        ++lost;
      }
    }
    if (kept > 0) {
      logger_->info("The stop limit of {} s passed: {} queued alerts are kept in the outbox",
                    a_.stop_limit.count(), kept);
    }
    if (lost > 0) {
      logger_->warn("The stop limit of {} s passed: {} queued alerts were not sent",
                    a_.stop_limit.count(), lost);
    }
    // What is kept in memory only goes to the list if the store answers now.
    if (outbox_) outbox_->sync_now(a_.basics.clock->steady());
  }

 private:
  BrelvanClient& client() {
    if (!client_) {
      if (!a_.alerting) throw std::runtime_error("no alerting settings");
      BrelvanClientOptions options = alert_client_options(*a_.alerting);
      if (stop_by_) {
        // Its first attempt too stays within the stop limit.
        const auto left = *stop_by_ - system_clock()->steady();
        options.connect_timeout = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(left),
                                             std::chrono::milliseconds(1), options.connect_timeout);
      }
      client_ = std::make_unique<BrelvanClient>(std::move(options));
      if (stop_by_) client_->set_deadline(stop_by_);
    }
    return *client_;
  }

  void send(const ResultEntry& entry) {
    const CheckResult& result = *entry.result;
    const std::int64_t rc_num = result.rc;
    // Written before the send, whatever its outcome, and once per event.
    logger_->info("Sending alert: {} rc={} ({})", entry.item->name, rc_num, result.rc_text);
    BrelvanEvent event = build_alert_event(entry, a_.basics.clock);
    std::string packet;
    // The announced event is the one a crash would have sent at the next start: the same bytes.
    std::optional<KeptAlert> announced;
    if (outbox_ && entry.announced) announced = decode_kept_alert(*entry.announced);
    // Delivered or kept unless this raises: then the announcement stays for the next start.
    struct Release {
      AlertOutbox* outbox;
      const std::string* announced;
      int raising = std::uncaught_exceptions();
      ~Release() {
        if (outbox && announced && std::uncaught_exceptions() == raising) {
          outbox->release_announced(*announced);
        }
      }
    } release{outbox_.get(), entry.announced.get()};
    if (announced && announced->packet.size() == BRELVAN_EVENT_PACKET_SIZE) {
      packet = announced->packet;
    } else if (outbox_) {
      try {
        packet = event.serialize();
      } catch (const InvalidArgument&) {
        // It could never be delivered; sent as without an outbox, so the failure is reported.
      }
    }
    if (packet.empty()) {
      client().send_event(event);
      return;
    }
    KeptAlert kept{.name = entry.item->name,
                   .rc = rc_num,
                   .rc_text = result.rc_text,
                   .packet = std::move(packet)};
    // Kept alerts go first: a newer event waits behind them.
    if (!outbox_->empty()) {
      outbox_->keep(std::move(kept));
      return;
    }
    if (!client().send_packet(kept.packet)) {
      outbox_->keep(std::move(kept));
      outbox_->failed(a_.basics.clock->steady());
    }
  }

  // Sends the kept alerts whose time has come, oldest first, until one fails.
  void resend_due() {
    AlertOutbox& outbox = *outbox_;
    const Clock& clock = *a_.basics.clock;
    outbox.sync(clock.steady());
    while (outbox.due(clock.steady())) {
      const KeptAlert& kept = outbox.oldest();
      logger_->info("Resending alert: {} rc={} ({})", kept.name, kept.rc, kept.rc_text);
      if (client().send_packet(kept.packet)) {
        outbox.delivered();
      } else {
        outbox.failed(clock.steady());
      }
    }
    outbox.sync(clock.steady());
  }

  // Past the stop limit: the entry goes to the outbox unsent; false when there is none (or the
  // entry cannot become an event, which is warned as at any other time).
  bool keep_unsent(const ResultEntry& entry) {
    if (!outbox_) return false;
    try {
      std::optional<KeptAlert> announced;
      if (entry.announced) announced = decode_kept_alert(*entry.announced);
      const std::string packet =
          announced ? announced->packet : build_alert_event(entry, a_.basics.clock).serialize();
      outbox_->keep({.name = entry.item->name,
                     .rc = entry.result->rc,
                     .rc_text = entry.result->rc_text,
                     .packet = packet});
      if (entry.announced) outbox_->release_announced(*entry.announced);
      return true;
    } catch (const MissingEntry& e) {
      logger_->warn("Alert for {} not sent: missing {}", entry.item->name, e.what());
    } catch (const std::exception& e) {
      logger_->warn("Alert for {} not sent: {}", entry.item->name, e.what());
    }
    return false;
  }

  const AlertThread& a_;
  const Logger& logger_;
  std::unique_ptr<BrelvanClient> client_;
  std::unique_ptr<AlertOutbox> outbox_;
  std::optional<SteadyTime> stop_by_;
};

}  // namespace

void alert_thread(const AlertThread& a) {
  log_thread_started(a.basics.logger, "Alert");
  Dispatch dispatch(a);
  HealthBeat beat(a.basics.health, "alert");
  dispatch.resend();
  std::optional<ResultEntry> taken_at_stop;
  consume(a.basics, *a.alert_queue, beat,
          {.entry = [&](const ResultEntry& entry) { dispatch.deliver(entry); },
           .idle = [&] { dispatch.resend(); },
           .stop =
               [&](Took) {
                 auto busy = beat.busy();
                 dispatch.stop(std::move(taken_at_stop));
               },
           .last = [&](ResultEntry& entry) { taken_at_stop = std::move(entry); }});
}

}  // namespace zelkor
