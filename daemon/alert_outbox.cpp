/*
 * Keeps undelivered alerts in a deque, oldest first, and mirrors it into a stored list. Adding and
 * removing alerts changes only memory and two counters: how many of the newest entries the list
 * lacks, and how many at its front are gone from memory. sync() later turns those counters into
 * one trim and one append, so store errors stay inside it.
 */
#include "daemon/alert_outbox.h"

#include <algorithm>
#include <exception>

#include "store/serializer.h"

namespace zelkor {

std::string encode_kept_alert(const KeptAlert& alert) {
  Value v = object_with_room(4);
  v["name"] = bytes_value(alert.name);
  v["rc"] = alert.rc;
  v["rc_text"] = alert.rc_text;
  v["packet"] = bytes_value(alert.packet);
  return default_serializer()->encode(v);
}

// An exception while decoding or reading a field also gives nullopt, so one bad entry cannot stop
// the load.
std::optional<KeptAlert> decode_kept_alert(std::string_view entry) {
  try {
    Value v = default_serializer()->decode(entry);
    if (!v.is_object() || !v.contains("rc") || !v["rc"].is_number_integer()) return std::nullopt;
    KeptAlert alert{.name = bytes_of(v.at("name")),
                    .rc = v["rc"].get<std::int64_t>(),
                    .rc_text = bytes_of(v.at("rc_text")),
                    .packet = bytes_of(v.at("packet"))};
    return alert;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Capacity is at least 1, so a full outbox has a front entry to drop. Without a list there is
// nothing to load.
AlertOutbox::AlertOutbox(std::size_t capacity, std::unique_ptr<OutboxList> list, Logger logger)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      list_(std::move(list)),
      logger_(std::move(logger)),
      loaded_(list_ == nullptr) {}

void AlertOutbox::_drop_oldest(const char* why) {
  const KeptAlert& a = kept_.front();
  logger_->warn("{}, dropping the oldest kept alert: {} rc={} ({})", why, a.name, a.rc, a.rc_text);
  // The newest `unsynced_` entries are the ones the list lacks; the oldest is one of them only
  // when the list holds none of the kept alerts.
  if (unsynced_ == kept_.size()) {
    --unsynced_;
  } else {
    ++to_drop_;
  }
  kept_.pop_front();
}

void AlertOutbox::keep(KeptAlert alert) {
  if (kept_.size() >= capacity_) _drop_oldest("Alert outbox full");
  kept_.push_back(std::move(alert));
  ++unsynced_;
}

// With 3 kept and 1 unsynced, the oldest is in the list, so to_drop_ rises to 1. With all 3
// unsynced, it was never written and unsynced_ falls to 2.
void AlertOutbox::delivered() {
  if (kept_.empty()) return;
  if (unsynced_ == kept_.size()) {
    --unsynced_;
  } else {
    ++to_drop_;
  }
  kept_.pop_front();
  backoff_ = OUTBOX_RETRY_FIRST;
  retry_at_ = SteadyTime{};
}

void AlertOutbox::failed(SteadyTime now) {
  // The current delay is used before it doubles, so repeated failures wait 5, 10, 20, 40, then 60
  // s.
  retry_at_ = steady_after(now, backoff_);
  backoff_ = std::min(backoff_ * 2, OUTBOX_RETRY_MAX);
}

void AlertOutbox::sync(SteadyTime now) {
  if (!list_) {
    to_drop_ = 0;
    unsynced_ = 0;
    return;
  }
  // Until the load has succeeded, sync goes on even with nothing pending, to fetch earlier alerts.
  if (loaded_ && to_drop_ == 0 && unsynced_ == 0) return;
  if (store_failed_ && now < store_retry_at_) return;
  try {
    if (!loaded_) {
      // What an earlier run kept is older than anything kept since this one started, all of
      // which is still to be written (nothing kept before the load counts as in the list).
      const auto entries = list_->read_all();
      std::deque<KeptAlert> earlier;
      bool clean = true;
      for (const auto& entry : entries) {
        if (auto a = decode_kept_alert(entry)) {
          earlier.push_back(std::move(*a));
        } else {
          logger_->warn("Alert outbox: dropping an entry that is not a kept alert");
          clean = false;
        }
      }
      // Inserting in front leaves unsynced_ right, as it counts from the back.
      kept_.insert(kept_.begin(), std::make_move_iterator(earlier.begin()),
                   std::make_move_iterator(earlier.end()));
      if (!clean) {
        // Positions in the list would no longer match; it is written again whole.
        list_->drop_front(entries.size());
        unsynced_ = kept_.size();
      }
      loaded_ = true;
      while (kept_.size() > capacity_) _drop_oldest("Alert outbox full");
    }
    if (to_drop_ > 0) {
      list_->drop_front(to_drop_);
      // Reset only after the call returns; if it throws, the count stays for the next attempt.
      to_drop_ = 0;
    }
    if (unsynced_ > 0) {
      std::vector<std::string> entries;
      entries.reserve(unsynced_);
      for (auto it = kept_.end() - static_cast<std::ptrdiff_t>(unsynced_); it != kept_.end();
           ++it) {
        entries.push_back(encode_kept_alert(*it));
      }
      list_->append(entries);
      unsynced_ = 0;
    }
    if (store_failed_) logger_->info("Alert outbox: the state store answers again");
    store_failed_ = false;
  } catch (const std::exception& e) {
    // Only the first failure of an outage warns; later ones just move the retry time.
    if (!store_failed_) {
      logger_->warn(
          "Alert outbox: the state store cannot be written, alerts are kept in memory: {}",
          e.what());
    }
    store_failed_ = true;
    store_retry_at_ = steady_after(now, OUTBOX_STORE_RETRY);
  }
}

}  // namespace zelkor
