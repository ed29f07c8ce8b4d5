#pragma once
// The schedule between passes: every enabled endpoint of the last pass that is checked on its own
// time, its name and record packed as work items are, how often it is checked and when it is next
// due. Each pass refreshes it (the scheduling cycle offers every record it reads, and the schedule
// decides whether that record is queued now); between passes the main loop takes the endpoints
// whose due moment has come.
// Decisions only: it never waits, reads no clock (every call is given the time of day) and touches
// no queue. For the main thread alone, but for the due times a queued item carries, which the
// workers read through due_times() while they hold the item.
//
// An endpoint is checked at every pass, as it always was, unless it has an interval of its own or
// tuning/spread is on: then it is checked on its own time, every interval (its own, or the period),
// and its due moments are what the pass and the main loop go by. Only those are kept between
// passes: one checked at every pass needs nothing until the next, and costs what it always did.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "checks/records.h"
#include "common/clock.h"
#include "common/value.h"

namespace zelkor {

struct ScheduleOptions {
  Seconds period{180};  // between passes; the interval of an endpoint without one of its own
  bool spread = false;  // due moments offset within the interval by the name's hash
  // Between passes the main loop wakes at most this often and queues what came due meanwhile
  // together: the workers then take their checks in bursts on busy CPUs instead of each being
  // woken for one, which costs more CPU per check than the check itself on a quiet machine. A
  // check starts up to this much after its moment.
  Seconds batch{0.1};
};

// A member that joins a group waits this long past one period before it checks what it took
// over, so that every member that had those endpoints has run its next pass and let go of them
// (a pass starts a little more than a period after the last: its profile refresh comes first).
inline constexpr std::int64_t JOIN_MARGIN_MS = 10'000;

// The hash that places an endpoint's checks within its interval: FNV-1a (64 bits) over the bytes
// of the record's name, finished with the splitmix64 mixer (FNV-1a alone spreads names that differ
// in their last bytes poorly). Fixed arithmetic: every machine, build and restart agrees.
std::uint64_t spread_hash(std::string_view name);
// The endpoint's offset within an interval: spread_hash(name) modulo the interval, milliseconds.
std::int64_t spread_offset_ms(std::string_view name, std::int64_t interval_ms);
// The first moment at or after `at_ms` (milliseconds since the Unix epoch) at which the time of
// day modulo the interval equals the offset.
std::int64_t moment_at_or_after(std::int64_t at_ms, std::int64_t interval_ms,
                                std::int64_t offset_ms);
// The time of day in whole milliseconds since the epoch (rounded down), as due moments count it.
std::int64_t epoch_ms(WallTime t);

// What a work item that the schedule queued carries besides the record.
struct DueTimes {
  WallTime due;       // the moment it was due; for an item of a pass, when the pass read it
  WallTime next_due;  // the endpoint's next due moment (checked at every pass: the next pass)
  Seconds interval;   // how often the endpoint is checked
  bool fits = false;  // no further attempt starts once next_due has come
};

// The item as it goes on the work queue, carrying its due times; the item is shared, not copied.
std::shared_ptr<const QueuedCheck> with_due_times(std::shared_ptr<const QueuedCheck> item,
                                                  const DueTimes& times);
// The due times a queued item carries; null for one queued without them.
const DueTimes* due_times(const std::shared_ptr<const QueuedCheck>& queued);

// Where an endpoint new to the schedule comes from; it decides its first due moment.
enum class Arrival {
  appeared,  // new to the check store, enabled again, or this daemon's first sight of it
  moved,     // another member of the group had it at this member's last pass: that one left
  joined,    // this member's first pass in a group with others: they may have it a period longer
};

// One endpoint as the schedule holds it.
struct ScheduledEndpoint {
  Seconds interval;  // its own, or the period
  WallTime next_due;
};

// What the schedule decided for one endpoint.
struct Decision {
  std::shared_ptr<const QueuedCheck> queue;  // to queue now (with its due times); null: nothing
  bool held_back = false;                    // due, but its last item is still queued or running
};

class Schedule {
 public:
  explicit Schedule(ScheduleOptions opts = {});

  const ScheduleOptions& options() const { return opts_; }
  // Whether the items of endpoints checked at every pass carry their due times too (the pass's
  // moment, the next pass, the period), for the admin server to show; they cost an allocation
  // each. Those checked on their own time always do.
  void carry_times_at_passes(bool carry) { times_at_passes_ = carry; }

  // A pass: begin (once the listing is in), note the names another member of the group checks,
  // offer each enabled record read in the listing's order (or count one left unread), end.
  // `grouped`: the pass has a member's share of the names.
  void begin_pass(WallTime now, bool grouped);
  void note_other(std::string_view name);
  // The record read for the endpoint; `own_interval_ms` its own interval (the endpoint record's,
  // or else its profile's), none for the period. `busy`: its last item is still queued or running.
  Decision offer(std::string name, const Value& record, std::optional<std::int64_t> own_interval_ms,
                 bool busy, WallTime now);
  // Whether the endpoint is in the schedule, checked on its own time. One that is not (checked at
  // every pass, or new) is left unread by the pass while its last item is still at work, as it
  // always was; one that is gets read, so that it is never queued later with a stale record.
  bool on_own_time(std::string_view name) const;
  // An endpoint left unread because its last item is still at work: counted held back.
  void held_unread();
  // An endpoint the pass read but does not offer (not readable, gone, not enabled): it is not
  // taken while the pass runs. Another member's (note_other) is not either.
  void passed_over(std::string_view name);
  // The distinct endpoints held back since the last pass ended (for its WARNING line).
  std::size_t held_back() const { return held_count_; }
  // Ends the pass: an endpoint that a complete pass did not offer (gone, disabled, not enabled,
  // not readable, another member's) leaves the schedule; an incomplete pass keeps the rest as it
  // was. The count of held back endpoints starts again.
  void end_pass(bool complete);

  // Between passes, and while a pass runs: the endpoints checked on their own time whose due
  // moment is at or before `now`, earliest first (while a pass runs, those of the last pass's end
  // that this pass has not queued; one it has not read yet goes with its last record). Each is
  // handed to `queue` with its due times, or held back when its last item is still queued or
  // running (`running` tells of the items the workers run; it is asked only after the schedule
  // looked at what it queued, for the whole batch). Each moves to its next due moment after `now`.
  // Returns how many were queued.
  std::size_t take_due(WallTime now, const std::function<bool(std::string_view name)>& running,
                       const std::function<void(std::shared_ptr<const QueuedCheck>)>& queue);
  // The earliest due moment of the endpoints checked on their own time; none without any.
  std::optional<WallTime> next_due() const;

  std::size_t size() const { return entries_.size(); }
  std::optional<ScheduledEndpoint> find(std::string_view name) const;

 private:
  // The name and the packed record of an endpoint in one allocation: what a million of them
  // cost between passes is mostly this. Items are made from it when they are queued.
  class Packed {
   public:
    Packed() = default;
    Packed(std::string_view name, std::span<const std::uint8_t> record);
    std::string_view name() const;
    std::span<const std::uint8_t> record() const;

   private:
    std::unique_ptr<std::uint8_t[]> bytes_;  // name length, record length (4 bytes each), both
  };

  struct Entry {
    Packed packed;
    std::int64_t due_ms = 0;        // the next due moment
    std::uint32_t interval_ms = 0;  // its own interval; 0: the period
    std::uint16_t seen =
        0;  // the pass that last offered it; GONE: leaves at end_pass; or PASSED_OVER
    std::uint16_t held = 0;  // the count of held back endpoints it was last counted in
  };

  // The names of the items the schedule queued that are still queued or being taken: an item's
  // control block takes its name out when the worker lets go of it (having registered it as
  // running first). Shared with those control blocks, which may outlive the schedule.
  struct InFlight {
    std::mutex lock;
    std::unordered_set<std::string_view> names;  // each a view of its item's own name
  };

  std::int64_t interval_of(const Entry& e) const {
    return e.interval_ms != 0 ? e.interval_ms : period_ms_;
  }
  std::int64_t first_due(std::string_view name, std::int64_t interval, Arrival arrival,
                         std::int64_t now) const;
  // The next due moment after `now` on the entry's grid.
  std::int64_t after(const Entry& e, std::int64_t now) const;
  Arrival arrival_of(std::string_view name) const;
  void count_held(Entry& e);
  // The item for the work queue, made from the entry and counted in flight until it is taken.
  std::shared_ptr<const QueuedCheck> queued_item(const Entry& e, const DueTimes& times);
  std::optional<std::uint32_t> find_index(std::string_view name) const;
  void rebuild_index();
  void rebuild_heap();
  // A place in the heap: the entry and its due moment when it was put there. A pass moves the
  // moments of the entries it offers without touching the heap; taking one whose moment has
  // moved since puts it back at its new moment, so the heap stays sound while a pass runs.
  struct HeapSlot {
    std::int64_t due_ms;
    std::uint32_t index;
  };
  static bool heap_before(const HeapSlot& a, const HeapSlot& b) {
    return a.due_ms > b.due_ms;  // a min-heap on the due moment
  }

  static constexpr std::uint16_t GONE = UINT16_MAX;
  static constexpr std::uint16_t PASSED_OVER = UINT16_MAX - 1;  // this pass read it, kept nothing

  ScheduleOptions opts_;
  std::int64_t period_ms_;
  bool times_at_passes_ = false;
  std::vector<Entry> entries_;
  // Open addressing over entries_: the entry's index + 1, 0 for a free slot; rebuilt by end_pass.
  std::vector<std::uint32_t> slots_;
  std::vector<HeapSlot> heap_;  // every entry of the last pass's end, by its due moment
  std::shared_ptr<InFlight> in_flight_ = std::make_shared<InFlight>();
  std::vector<std::uint8_t> scratch_;

  std::uint16_t pass_ = 0;  // the current pass, counted from 1 (GONE, PASSED_OVER and 0 skipped)
  std::int64_t pass_start_ms_ = 0;
  bool grouped_ = false;
  bool listed_before_ = false;              // an earlier pass listed the names
  bool first_listing_ = true;               // this pass is the first that listed them
  std::vector<std::uint64_t> others_;       // hashes of the names others checked, this pass
  std::vector<std::uint64_t> prev_others_;  // and at the last pass that listed them, sorted
  std::uint16_t held_round_ = 1;
  std::size_t held_count_ = 0;
};

}  // namespace zelkor
