#include "daemon/schedule.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace zelkor {

namespace {

constexpr std::uint64_t FNV_OFFSET = 14695981039346656037ULL;
constexpr std::uint64_t FNV_PRIME = 1099511628211ULL;

std::uint64_t splitmix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::int64_t floor_mod(std::int64_t a, std::int64_t m) {
  const std::int64_t r = a % m;
  return r < 0 ? r + m : r;
}

WallTime wall_of_ms(std::int64_t ms) { return wall_at(static_cast<double>(ms) / 1000.0); }

// The control block of a queued item: it holds the item while the queue or a worker does, with
// the due times of this one queueing, and takes its name out of the schedule's items in flight
// when the worker lets go of it.
struct QueuedWithTimes {
  std::shared_ptr<const QueuedCheck> item;
  DueTimes times;
  std::function<void(std::string_view)> landed;  // empty for an item the schedule does not track
  void operator()(const QueuedCheck*) noexcept {
    if (landed) landed(item->name);
    item.reset();
  }
};

}  // namespace

std::uint64_t spread_hash(std::string_view name) {
  std::uint64_t h = FNV_OFFSET;
  for (unsigned char c : name) {
    h ^= c;
    h *= FNV_PRIME;
  }
  return splitmix64(h);
}

std::int64_t spread_offset_ms(std::string_view name, std::int64_t interval_ms) {
  return static_cast<std::int64_t>(spread_hash(name) % static_cast<std::uint64_t>(interval_ms));
}

std::int64_t moment_at_or_after(std::int64_t at_ms, std::int64_t interval_ms,
                                std::int64_t offset_ms) {
  return at_ms + floor_mod(offset_ms - at_ms, interval_ms);
}

std::int64_t epoch_ms(WallTime t) {
  return static_cast<std::int64_t>(std::floor(epoch_seconds(t) * 1000.0));
}

std::shared_ptr<const QueuedCheck> with_due_times(std::shared_ptr<const QueuedCheck> item,
                                                  const DueTimes& times) {
  const QueuedCheck* p = item.get();
  return std::shared_ptr<const QueuedCheck>(p, QueuedWithTimes{std::move(item), times, {}});
}

const DueTimes* due_times(const std::shared_ptr<const QueuedCheck>& queued) {
  const auto* held = std::get_deleter<QueuedWithTimes>(queued);
  return held ? &held->times : nullptr;
}

Schedule::Packed::Packed(std::string_view name, std::span<const std::uint8_t> record)
    : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(8 + name.size() + record.size())) {
  const auto n = static_cast<std::uint32_t>(name.size());
  const auto r = static_cast<std::uint32_t>(record.size());
  std::memcpy(bytes_.get(), &n, 4);
  std::memcpy(bytes_.get() + 4, &r, 4);
  std::memcpy(bytes_.get() + 8, name.data(), n);
  if (r > 0) std::memcpy(bytes_.get() + 8 + n, record.data(), r);
}

std::string_view Schedule::Packed::name() const {
  std::uint32_t n = 0;
  std::memcpy(&n, bytes_.get(), 4);
  return {reinterpret_cast<const char*>(bytes_.get() + 8), n};
}

std::span<const std::uint8_t> Schedule::Packed::record() const {
  std::uint32_t n = 0, r = 0;
  std::memcpy(&n, bytes_.get(), 4);
  std::memcpy(&r, bytes_.get() + 4, 4);
  return {bytes_.get() + 8 + n, r};
}

Schedule::Schedule(ScheduleOptions opts)
    : opts_(opts),
      period_ms_(std::max<std::int64_t>(1, std::llround(opts.period.count() * 1000))) {}

void Schedule::begin_pass(WallTime now, bool grouped) {
  if (++pass_ >= PASSED_OVER) pass_ = 1;
  pass_start_ms_ = epoch_ms(now);
  grouped_ = grouped;
  first_listing_ = !listed_before_;
  others_.clear();
}

void Schedule::note_other(std::string_view name) {
  others_.push_back(spread_hash(name));
  passed_over(name);
}

void Schedule::passed_over(std::string_view name) {
  if (const auto at = find_index(name); at && entries_[*at].seen != GONE) {
    entries_[*at].seen = PASSED_OVER;
  }
}

Arrival Schedule::arrival_of(std::string_view name) const {
  if (!grouped_) return Arrival::appeared;
  if (first_listing_) return others_.empty() ? Arrival::appeared : Arrival::joined;
  return std::binary_search(prev_others_.begin(), prev_others_.end(), spread_hash(name))
             ? Arrival::moved
             : Arrival::appeared;
}

std::int64_t Schedule::first_due(std::string_view name, std::int64_t interval, Arrival arrival,
                                 std::int64_t now) const {
  // With the spread, the moments are the same in every member: the first one after the member
  // that had the endpoint let go of it. Without it, the moments are this daemon's own: one
  // interval after that member's last check at the earliest.
  const std::int64_t from = arrival == Arrival::joined ? now + period_ms_ + JOIN_MARGIN_MS : now;
  if (opts_.spread) return moment_at_or_after(from, interval, spread_offset_ms(name, interval));
  return arrival == Arrival::appeared ? now : from + interval;
}

std::int64_t Schedule::after(const Entry& e, std::int64_t now) const {
  // Moments missed while it waited are skipped, on the same grid.
  const std::int64_t interval = interval_of(e);
  return e.due_ms + (std::max<std::int64_t>(0, now - e.due_ms) / interval + 1) * interval;
}

void Schedule::count_held(Entry& e) {
  if (e.held == held_round_) return;
  e.held = held_round_;
  ++held_count_;
}

std::shared_ptr<const QueuedCheck> Schedule::queued_item(const Entry& e, const DueTimes& times) {
  auto item = std::make_shared<QueuedCheck>();
  item->name.assign(e.packed.name());
  const auto record = e.packed.record();
  item->record.assign(record.begin(), record.end());
  const QueuedCheck* p = item.get();
  {
    std::lock_guard hold(in_flight_->lock);
    in_flight_->names.insert(p->name);
  }
  // Shared with the item: the schedule may be gone by the time a worker takes it.
  auto flight = in_flight_;
  auto landed = [flight](std::string_view name) {
    std::lock_guard hold(flight->lock);
    flight->names.erase(name);
  };
  return std::shared_ptr<const QueuedCheck>(p, QueuedWithTimes{std::move(item), times, landed});
}

Decision Schedule::offer(std::string name, const Value& record,
                         std::optional<std::int64_t> own_interval_ms, bool busy, WallTime at) {
  const std::int64_t now = epoch_ms(at);
  const auto own = static_cast<std::uint32_t>(own_interval_ms.value_or(0));
  const auto found = find_index(name);
  if (!opts_.spread && own == 0) {
    // Checked at every pass, as it always was: nothing of it is kept between passes.
    if (found) entries_[*found].seen = GONE;
    if (busy) {
      ++held_count_;
      return {.held_back = true};
    }
    auto item = pack_work_item(std::move(name), record);
    if (!times_at_passes_) return {.queue = std::move(item)};
    return {.queue = with_due_times(std::move(item),
                                    {.due = wall_of_ms(now),
                                     .next_due = wall_of_ms(pass_start_ms_ + period_ms_),
                                     .interval = Seconds(period_ms_ / 1000.0),
                                     .fits = false})};
  }
  scratch_.clear();
  Value::to_msgpack(record, scratch_);
  Entry* e = nullptr;
  if (found) {
    e = &entries_[*found];
    // An item of the earlier record still at work is the schedule's no longer: it holds the
    // endpoint back by its name until it is done.
    if (!std::ranges::equal(e->packed.record(), scratch_)) e->packed = Packed(name, scratch_);
    const std::uint32_t was_interval = e->interval_ms;
    e->interval_ms = own;
    const std::int64_t interval = interval_of(*e);
    if (was_interval != own) {
      // A new interval: its own moments with the spread; without, one new interval after the
      // last moment, or now when that has passed.
      const std::int64_t last = e->due_ms - (was_interval != 0 ? was_interval : period_ms_);
      e->due_ms = opts_.spread ? moment_at_or_after(now, interval, spread_offset_ms(name, interval))
                               : std::max(now, last + interval);
    } else if (e->due_ms > now + interval + period_ms_ + JOIN_MARGIN_MS) {
      // The time of day went back: the moments start again from now.
      e->due_ms =
          opts_.spread ? moment_at_or_after(now, interval, spread_offset_ms(name, interval)) : now;
    }
  } else {
    const Arrival arrival = arrival_of(name);
    entries_.push_back({.packed = Packed(name, scratch_), .interval_ms = own});
    e = &entries_.back();
    e->due_ms = first_due(name, interval_of(*e), arrival, now);
  }
  e->seen = pass_;
  if (e->due_ms > now) return {};
  const std::int64_t due = e->due_ms;
  e->due_ms = after(*e, now);
  if (busy) {
    count_held(*e);
    return {.held_back = true};
  }
  return {.queue = queued_item(*e, {.due = wall_of_ms(due),
                                    .next_due = wall_of_ms(e->due_ms),
                                    .interval = Seconds(interval_of(*e) / 1000.0),
                                    .fits = true})};
}

bool Schedule::on_own_time(std::string_view name) const { return find_index(name).has_value(); }

void Schedule::held_unread() { ++held_count_; }

void Schedule::end_pass(bool complete) {
  std::erase_if(entries_,
                [&](const Entry& e) { return e.seen == GONE || (complete && e.seen != pass_); });
  // A pass cut short keeps what it passed over, as it keeps what it did not read.
  for (Entry& e : entries_) {
    if (e.seen == PASSED_OVER) e.seen = pass_;
  }
  rebuild_index();
  rebuild_heap();
  // A pass without the group's split (the members could not be planned) says nothing of who
  // had what: the last one that did stands.
  if (grouped_) {
    std::sort(others_.begin(), others_.end());
    prev_others_.swap(others_);
  }
  others_.clear();
  others_.shrink_to_fit();
  listed_before_ = true;
  if (++held_round_ == 0) held_round_ = 1;
  held_count_ = 0;
}

std::size_t Schedule::take_due(
    WallTime at, const std::function<bool(std::string_view)>& running,
    const std::function<void(std::shared_ptr<const QueuedCheck>)>& queue) {
  const std::int64_t now = epoch_ms(at);
  std::vector<std::uint32_t> due;
  while (!heap_.empty() && heap_.front().due_ms <= now) {
    std::pop_heap(heap_.begin(), heap_.end(), heap_before);
    const HeapSlot slot = heap_.back();
    heap_.pop_back();
    const Entry& e = entries_[slot.index];
    // Checked at every pass since the running pass read it (that pass queued it), or read and
    // found not to be checked: the pass's end settles it.
    if (e.seen == GONE || e.seen == PASSED_OVER) continue;
    if (e.due_ms != slot.due_ms) {
      // The running pass read it and moved its moment (queued it, or gave it a new interval).
      heap_.push_back({e.due_ms, slot.index});
      std::push_heap(heap_.begin(), heap_.end(), heap_before);
      continue;
    }
    due.push_back(slot.index);
  }
  if (due.empty()) return 0;
  // What the schedule queued is looked at for the whole batch before the running items are: a
  // worker registers an item as running before it lets go of the queued one, so an item is
  // always seen in one place or the other.
  std::vector<bool> flying(due.size());
  {
    std::lock_guard hold(in_flight_->lock);
    for (std::size_t i = 0; i < due.size(); ++i) {
      flying[i] = in_flight_->names.contains(entries_[due[i]].packed.name());
    }
  }
  std::size_t queued = 0;
  for (std::size_t i = 0; i < due.size(); ++i) {
    Entry& e = entries_[due[i]];
    const std::int64_t was_due = e.due_ms;
    e.due_ms = after(e, now);
    if (flying[i] || running(e.packed.name())) {
      count_held(e);
    } else {
      queue(queued_item(e, {.due = wall_of_ms(was_due),
                            .next_due = wall_of_ms(e.due_ms),
                            .interval = Seconds(interval_of(e) / 1000.0),
                            .fits = true}));
      ++queued;
    }
    heap_.push_back({e.due_ms, due[i]});
    std::push_heap(heap_.begin(), heap_.end(), heap_before);
  }
  return queued;
}

std::optional<WallTime> Schedule::next_due() const {
  if (heap_.empty()) return std::nullopt;
  return wall_of_ms(heap_.front().due_ms);
}

std::optional<ScheduledEndpoint> Schedule::find(std::string_view name) const {
  auto shown = [this](const Entry& e) {
    return ScheduledEndpoint{Seconds(interval_of(e) / 1000.0), wall_of_ms(e.due_ms)};
  };
  if (const auto at = find_index(name); at && entries_[*at].seen != GONE) {
    return shown(entries_[*at]);
  }
  // Offered in this pass and not indexed yet.
  for (auto it = entries_.rbegin(); it != entries_.rend() && it->seen == pass_; ++it) {
    if (it->packed.name() == name) return shown(*it);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> Schedule::find_index(std::string_view name) const {
  if (entries_.empty() || slots_.empty()) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t s = std::hash<std::string_view>{}(name)&mask;; s = (s + 1) & mask) {
    const std::uint32_t at = slots_[s];
    if (at == 0) return std::nullopt;
    if (entries_[at - 1].packed.name() == name) return at - 1;
  }
}

void Schedule::rebuild_index() {
  // At most half full, so that a probe ends after a slot or two.
  const std::size_t want = std::bit_ceil(std::max<std::size_t>(16, entries_.size() * 2));
  std::vector<std::uint32_t>(want, 0).swap(slots_);
  const std::size_t mask = want - 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    std::size_t s = std::hash<std::string_view>{}(entries_[i].packed.name()) & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = static_cast<std::uint32_t>(i + 1);
  }
}

void Schedule::rebuild_heap() {
  heap_.resize(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    heap_[i] = {entries_[i].due_ms, static_cast<std::uint32_t>(i)};
  }
  heap_.shrink_to_fit();
  std::make_heap(heap_.begin(), heap_.end(), heap_before);
}

}  // namespace zelkor
