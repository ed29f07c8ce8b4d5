#include "daemon/alert_outbox.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "report/brelvan_event.h"
#include "store/serializer.h"

namespace zelkor {

namespace {

// A text of an entry in a log line: a hostile entry may hold megabytes.
std::string cut_for_log(std::string_view text) {
  constexpr std::size_t MAX = 100;
  if (text.size() <= MAX) return std::string(text);
  return std::string(text.substr(0, MAX)) + "...";
}

std::string bytes(std::size_t n) { return n == 1 ? "1 byte" : fmt::format("{} bytes", n); }

std::string packet_problem(const KeptAlert& a) {
  return fmt::format("{} rc={} ({}) has a packet of {}, not {}", cut_for_log(a.name), a.rc,
                     cut_for_log(a.rc_text), bytes(a.packet.size()), BRELVAN_EVENT_PACKET_SIZE);
}

// The entries of one load that cannot be sent: counted, the first few found (the newest) named.
struct BadEntries {
  std::size_t count = 0;
  std::vector<std::string> named;  // newest first

  void note(std::size_t index, const std::string& why) {
    ++count;
    if (named.size() < OUTBOX_BAD_NAMED) named.push_back(fmt::format("index {}: {}", index, why));
  }

  std::string line() const {
    std::string list;
    for (auto it = named.rbegin(); it != named.rend(); ++it) {
      if (!list.empty()) list += "; ";
      list += *it;
    }
    if (count == 1) return "Alert outbox: dropping an entry that is not a kept alert: " + list;
    if (count == named.size()) {
      return fmt::format("Alert outbox: dropping {} entries that are not kept alerts: {}", count,
                         list);
    }
    return fmt::format(
        "Alert outbox: dropping {} entries that are not kept alerts; the newest {}: {}", count,
        named.size(), list);
  }
};

}  // namespace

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

std::variant<KeptAlert, std::string> check_kept_entry(std::string_view entry) {
  std::optional<KeptAlert> a = decode_kept_alert(entry);
  if (!a) return fmt::format("does not decode as a kept alert ({})", bytes(entry.size()));
  // Anything but one whole event would shift the receiver's framing for every later one.
  if (a->packet.size() != BRELVAN_EVENT_PACKET_SIZE) return packet_problem(*a);
  return std::move(*a);
}

std::string announced_list_name(const std::string& outbox_list) {
  return outbox_list + ":announced";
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
  if (alert.packet.size() != BRELVAN_EVENT_PACKET_SIZE) {
    logger_->warn("Alert outbox: not keeping an alert that cannot be sent: {}",
                  packet_problem(alert));
    return;
  }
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

void AlertOutbox::_load() {
  // What an earlier run kept is older than anything kept since this one started, all of which
  // is still to be written (nothing kept before the load counts as in the list). Of the list the
  // newest alerts are kept, as many as leave room for those; the list is read from its end, a
  // window at a time, so neither a long list nor one of junk is ever held whole.
  const std::size_t length = list_->length();
  const std::size_t room = capacity_ - std::min(capacity_, kept_.size());
  std::deque<KeptAlert> earlier;
  BadEntries bad;
  std::size_t unread = length;  // entries [0, unread) are not read
  while (unread > 0 && earlier.size() < room) {
    // No more than could still be kept, should every entry be an alert.
    const std::size_t want = std::min(OUTBOX_LOAD_WINDOW, room - earlier.size());
    const std::size_t start = unread > want ? unread - want : 0;
    std::vector<std::string> window = list_->read(start, unread - start);
    if (window.size() != unread - start) {
      throw std::runtime_error("the outbox list changed while it was read");
    }
    for (std::size_t i = window.size(); i-- > 0 && earlier.size() < room;) {
      auto checked = check_kept_entry(window[i]);
      if (auto* a = std::get_if<KeptAlert>(&checked)) {
        earlier.push_front(std::move(*a));
      } else {
        bad.note(start + i, std::get<std::string>(checked));
      }
      unread = start + i;
    }
  }
  if (unread > 0) {
    logger_->warn("Alert outbox held {} entries above its bound of {}; the oldest were dropped",
                  unread, capacity_);
  }
  if (bad.count > 0) logger_->warn("{}", bad.line());
  kept_.insert(kept_.begin(), std::make_move_iterator(earlier.begin()),
               std::make_move_iterator(earlier.end()));
  if (bad.count == 0) {
    to_drop_ += unread;
  } else {
    // Positions in the list would no longer match; it is written again whole.
    stale_ = length;
    to_drop_ = 0;
    unsynced_ = kept_.size();
  }
  loaded_ = true;
}

void AlertOutbox::_release() {
  while (!releases_.empty()) {
    list_->forget_announced(releases_.back());  // a failure raises; the rest wait
    releases_.pop_back();
  }
}

void AlertOutbox::sync(SteadyTime now) {
  if (!list_) {
    to_drop_ = 0;
    unsynced_ = 0;
    releases_.clear();
    return;
  }
  if (loaded_ && to_drop_ == 0 && unsynced_ == 0 && stale_ == 0 && releases_.empty()) return;
  if (store_failed_ && now < store_retry_at_) return;
  try {
    if (!loaded_) _load();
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
    if (stale_ + to_drop_ > 0) {
      list_->drop_front(stale_ + to_drop_);
      stale_ = 0;
      to_drop_ = 0;
    }
    // Only now that the list holds them: a crash before would find them in neither list.
    _release();
    if (store_failed_) logger_->info("Alert outbox: the state store answers again");
    store_failed_ = false;
  } catch (const std::exception& e) {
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
