#pragma once
// The alert outbox: alert events whose delivery failed, kept oldest first and sent again before
// any newer event once the alert server answers, with a back-off from 5 s to 60 s. They live in a
// list in the state store, so a restart of the daemon loses none; while the state store is away
// too they are kept in memory (at most `capacity`) and written to the list once it is back.
// What an earlier run left in the list is loaded once, newest first in windows of
// OUTBOX_LOAD_WINDOW entries, until `capacity` alerts are found: older entries are dropped unread
// with one summary warning, and entries that are no kept alert (or carry a packet that is not
// exactly one event) with one warning naming them, so that every alert kept is one the server
// can take. Decisions only: the alert dispatcher owns it, calls it from its one thread with
// "now", and does the sending itself. No locks.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/clock.h"
#include "common/logging.h"

namespace zelkor {

inline constexpr Seconds OUTBOX_RETRY_FIRST{5};
inline constexpr Seconds OUTBOX_RETRY_MAX{60};
// How often a state store that failed is tried again.
inline constexpr Seconds OUTBOX_STORE_RETRY{5};
// Entries read from the list per command while loading it.
inline constexpr std::size_t OUTBOX_LOAD_WINDOW = 256;
// Bad entries named in the one warning of a load; the rest are counted.
inline constexpr std::size_t OUTBOX_BAD_NAMED = 5;

struct KeptAlert {
  std::string name;  // the work item's name, for the log lines
  std::int64_t rc = 0;
  std::string rc_text;
  std::string packet;  // as first built, so its time stamp is that of the first attempt
};

// One kept alert as an entry of the list (a MessagePack map), and back; nothing for an entry
// that is not one.
std::string encode_kept_alert(const KeptAlert& alert);
std::optional<KeptAlert> decode_kept_alert(std::string_view entry);
// The same, with why an entry cannot be sent: it does not decode, or its packet is not exactly
// one event's. The text names the alert where the entry has one.
std::variant<KeptAlert, std::string> check_kept_entry(std::string_view entry);

// With the outbox, each alert is put in this list (beside the outbox's own, under the state
// prefix) before the state record that tells of the change is written, and leaves it once it is
// delivered or the outbox's list holds it; what a killed daemon left there is sent at the next
// start.
std::string announced_list_name(const std::string& outbox_list);

// The list in the state store, oldest entry first. Failures raise (the store's errors).
class OutboxList {
 public:
  virtual ~OutboxList() = default;
  virtual std::size_t length() = 0;
  // Up to `count` entries from index `start` on.
  virtual std::vector<std::string> read(std::size_t start, std::size_t count) = 0;
  virtual void append(const std::vector<std::string>& entries) = 0;
  virtual void drop_front(std::size_t count) = 0;
  // Takes one entry from the announced list (see announced_list_name).
  virtual void forget_announced(const std::string& entry) { (void)entry; }
};

class AlertOutbox {
 public:
  // `list` null: kept in memory only (tests).
  AlertOutbox(std::size_t capacity, std::unique_ptr<OutboxList> list, Logger logger);

  bool empty() const { return kept_.empty(); }
  std::size_t size() const { return kept_.size(); }
  // Something is kept and its next attempt is due.
  bool due(SteadyTime now) const { return !kept_.empty() && now >= retry_at_; }
  const KeptAlert& oldest() const { return kept_.front(); }

  // Keeps an alert behind the others: one whose first delivery failed, or a newer one that must
  // wait for those kept before it. When full, the oldest is dropped with a warning. One whose
  // packet is not an event's is not kept (a warning names it).
  void keep(KeptAlert alert);
  // The oldest went out: it is dropped, and the next one may go at once.
  void delivered();
  // The oldest could not be delivered: the next attempt waits, 5 s at first, doubling to 60 s.
  void failed(SteadyTime now);

  // Brings the list up to date: loads what an earlier run kept (once, before anything newer),
  // appends the new entries, then drops the delivered ones (so a crash in between sends an alert
  // twice rather than never). A failing store is logged once per outage and tried again at most
  // every OUTBOX_STORE_RETRY; memory holds the rest meanwhile.
  void sync(SteadyTime now);
  // The list holds every alert kept (or there is no list): an alert kept so far can no longer
  // be lost by a crash.
  bool all_in_list() const { return !list_ || (loaded_ && !store_failed_ && unsynced_ == 0); }
  // An announced entry to take from the announced list once the list holds every kept alert
  // (at the next sync that leaves it so).
  void release_announced(std::string entry) { releases_.push_back(std::move(entry)); }
  // The same without waiting for the store's retry time: for the orderly stop.
  void sync_now(SteadyTime now) {
    store_retry_at_ = SteadyTime{};
    sync(now);
  }

 private:
  void _load();
  void _release();
  void _drop_oldest(const char* why);

  std::size_t capacity_;
  std::unique_ptr<OutboxList> list_;
  Logger logger_;
  std::deque<KeptAlert> kept_;
  std::size_t unsynced_ = 0;  // the newest entries of kept_ that the list does not hold yet
  std::size_t to_drop_ = 0;   // entries at the list's front that are delivered or dropped
  // Entries at the very front, ahead of those, that count for nothing: a list loaded with bad
  // entries is written again whole behind them and they go once that is done.
  std::size_t stale_ = 0;
  bool loaded_ = false;
  bool store_failed_ = false;
  SteadyTime store_retry_at_{};
  SteadyTime retry_at_{};
  Seconds backoff_ = OUTBOX_RETRY_FIRST;
  std::vector<std::string> releases_;  // announced entries kept here, to take from that list
};

}  // namespace zelkor
