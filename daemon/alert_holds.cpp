/*
 * Decides for a check result whether its change of status goes out as an alert or is held back by
 * a silence, a maintenance window or a CRITICAL dependency. HoldsReader brings the silences and
 * the names of held endpoints from the state store into AlertHolds through refresh, and decide
 * weighs results against them and against the result's own request. A held change leaves a record
 * of the status last sent; once no hold applies, the current status is compared with it. The sets
 * and maps are kept under lock_, with atomic counts beside them for quick checks without it.
 */
#include "daemon/alert_holds.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "common/errors.h"
#include "common/telemetry.h"
#include "daemon/run_state.h"
#include "store/serializer.h"
#include "store/store_redis.h"

namespace zelkor {

namespace {

// The pointer leads into result.request, so it is good only while that result lives unchanged.
// Null covers both a missing key and a request that is not an object.
const Value* request_key(const CheckResult& result, const char* key) {
  if (!result.request.is_object()) return nullptr;
  auto it = result.request.find(key);
  return it == result.request.end() ? nullptr : &*it;
}

// What a silence shows of an endpoint it holds.
AlertHold silence_hold(const Silence& s) {
  return {.by = "silence", .reason = s.id + ": " + s.reason, .until = s.ends};
}

// A time for a log line or a note: "2027-01-03 18:00 UTC".
std::string shown_time(double secs) {
  // Fractions of a second are dropped: 90.7 gives "1970-01-01 00:01:30 UTC". gmtime_r fills the
  // caller's own tm, so threads share no buffer.
  const auto t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

}  // namespace

// silences_ starts as an empty list, not as null, because its readers dereference it without a
// check and may run before the first refresh.
AlertHolds::AlertHolds(Logger logger, std::shared_ptr<Clock> clock)
    : logger_(std::move(logger)),
      clock_(clock ? std::move(clock) : system_clock()),
      silences_(std::make_shared<const std::vector<Silence>>()) {}

std::shared_ptr<const std::vector<Silence>> AlertHolds::_silences() const {
  std::lock_guard g(lock_);
  return silences_;
}

// Collects into locals first and swaps them in at the end, so a failed read leaves the earlier
// silences and held names as they were. `given` names the records to read in place of a listing of
// the group. Without with_held, held_ is left alone.
void AlertHolds::refresh(Store& store, bool with_held, const std::vector<std::string>* given) {
  std::vector<Silence> silences;
  std::set<std::string, std::less<>> held;
  std::vector<std::string> bad;
  try {
    std::vector<std::string> names = given ? *given : store.keys(SILENCE_GROUP);
    std::vector<StoreRead> reads = store.get_many(names);
    for (std::size_t i = 0; i < reads.size(); ++i) {
      if (reads[i].error || !reads[i].value) continue;  // gone since the listing, or not JSON
      auto parsed = parse_silence(*reads[i].value);
      if (auto* s = std::get_if<Silence>(&parsed)) {
        silences.push_back(std::move(*s));
      } else {
        // The problem is part of the text that keys warned_, so a record that turns bad in another
        // way is warned of again within the same cycle.
        bad.push_back(fmt::format("{} ({})", names[i], std::get<std::string>(parsed)));
      }
    }
    if (with_held) {
      for (const auto& name : store.keys(HELD_GROUP)) {
        if (auto endpoint = endpoint_of_held(name)) held.insert(std::move(*endpoint));
      }
    }
  } catch (const std::exception& e) {
    read_failed(e.what());
    return;
  }
  if (read_failing_) logger_->info("Silences read again");
  read_failing_ = false;
  const double now = epoch_seconds(clock_->wall());
  std::size_t active = 0;
  std::vector<const Silence*> new_ones;
  {
    std::lock_guard g(lock_);
    for (const auto& s : silences) {
      if (!s.active(now)) continue;
      ++active;
      // new_cycle empties warned_ but not announced_, so an id is logged as in force only the
      // first time it is found active.
      if (announced_.insert(s.id).second) new_ones.push_back(&s);
    }
    for (const auto& b : bad) {
      // lock_ is already held here, so warned_ is used directly; _warn_once would take the lock a
      // second time.
      if (!warned_.insert("silence " + b).second) continue;
      logger_->warn("Silence record ignored: {}", b);
    }
    if (with_held) {
      // Names this daemon holds itself stay known until it releases them.
      for (const auto& [name, note] : notes_) held.insert(name);
      held_ = std::move(held);
      held_count_ = held_.size();
    }
    // True for silences that have not begun yet as well: one may become active before the next
    // read, and _hold_for skips the list when this is false.
    any_silence_ = !silences.empty();
    // Moving the vector hands over its buffer, so the pointers in new_ones still lead to the same
    // silences in the log loop below.
    silences_ = std::make_shared<const std::vector<Silence>>(std::move(silences));
    active_ = active;
    for (const auto* s : new_ones) {
      logger_->info("Silence {} in force until {}: {}", s->id, shown_time(s->ends), s->reason);
    }
  }
  if (auto* t = telemetry()) t->silences_active(active);
}

// Logs only the first failure in a row; refresh clears the flag once a read succeeds.
void AlertHolds::read_failed(const std::string& why) {
  if (!read_failing_) {
    logger_->warn("Silences not read: {}; the silences last read stay in force", why);
  }
  read_failing_ = true;
}

void AlertHolds::new_cycle() {
  std::lock_guard g(lock_);
  warned_.clear();
}

std::size_t AlertHolds::silences_active() const { return active_.load(); }

// Answers from memory, without the store. A note left by decide comes first; the silences are
// searched only for an endpoint that has none, so a new silence shows before the endpoint's next
// check.
EndpointNotes AlertHolds::notes(std::string_view name) const {
  EndpointNotes out;
  if (notes_count_.load() == 0 && !any_silence_.load()) return out;
  const double now = epoch_seconds(clock_->wall());
  std::lock_guard g(lock_);
  if (auto it = notes_.find(std::string(name)); it != notes_.end()) {
    // A hold whose end has passed is over, though its endpoint's next check is still to come.
    if (!it->second.until || *it->second.until > now) out.held = it->second;
    return out;
  }
  const std::string n(name);
  for (const auto& s : *silences_) {
    if (s.active(now) && s.matches(n, "")) {
      out.held = silence_hold(s);
      break;
    }
  }
  return out;
}

void AlertHolds::_note(const std::string& name, const std::optional<AlertHold>& hold) {
  std::lock_guard g(lock_);
  if (hold) {
    notes_[name] = *hold;
  } else {
    notes_.erase(name);
  }
  notes_count_ = notes_.size();
}

void AlertHolds::_warn_once(const std::string& text) {
  {
    std::lock_guard g(lock_);
    if (!warned_.insert(text).second) return;
  }
  logger_->warn("{}", text);
}

// Remembers the latest depends_on by endpoint, for _dependency to follow. A result without a
// usable one must erase the older entry, so the quick return is taken only when no entry exists at
// all.
void AlertHolds::_learn_dependency(const std::string& name, const CheckResult& result) {
  const Value* dep = request_key(result, "depends_on");
  if (dep == nullptr && dependencies_.load() == 0) return;
  std::lock_guard g(lock_);
  if (dep != nullptr && !depends_on_problem(*dep)) {
    depends_on_[name] = dependency_name(dep->get<std::string>());
  } else {
    depends_on_.erase(name);
  }
  dependencies_ = depends_on_.size();
}

// Walks upwards from the first parent, over at most DEPENDENCY_DEPTH endpoints, and reports the
// nearest CRITICAL one. It goes on after finding it, because a loop further up still cancels the
// hold. With A on B and B on C, where only C is CRITICAL, the hold of A names C.
std::optional<AlertHolds::Found> AlertHolds::_dependency(Store& state, const std::string& name,
                                                         const std::string& first) {
  std::vector<std::string> chain{name};
  std::string next = first;
  std::optional<std::string> critical;
  for (int depth = 0; depth < DEPENDENCY_DEPTH && !next.empty(); ++depth) {
    if (std::find(chain.begin(), chain.end(), next) != chain.end()) {
      // A loop would hold every member of it for good: the whole chain counts for nothing.
      // Named from its smallest member, so that each loop is one line whoever meets it.
      std::vector<std::string> loop(std::find(chain.begin(), chain.end(), next), chain.end());
      // For A on B, B on C and C on B, the chain is A, B, C and the next name is B, so the loop is
      // B, C. Someone entering at C collects C, B, which is rotated to B, C: both give "B -> C ->
      // B" and warned_ drops the second.
      std::rotate(loop.begin(), std::min_element(loop.begin(), loop.end()), loop.end());
      std::string text = "Dependency loop ignored:";
      for (const auto& n : loop) text += " " + n + " ->";
      _warn_once(text + " " + loop.front());
      return std::nullopt;
    }
    chain.push_back(next);
    std::optional<Value> rec;
    try {
      // An endpoint without a record does not count as CRITICAL, but the walk continues if
      // depends_on_ knows its parent. Other store errors pass up to decide.
      rec = state.get(next);
    } catch (const MissingEntry&) {
    }
    std::string after;
    {
      std::lock_guard g(lock_);
      if (auto it = depends_on_.find(next); it != depends_on_.end()) after = it->second;
    }
    if (rec && rec->is_object()) {
      if (!critical) {
        auto st = rec->find("state");
        if (st != rec->end() && st->is_number() && st->get<double>() == 2) critical = next;
      }
      if (after.empty()) {
        // Checked by another member: its record's request names what it depends on.
        auto data = rec->find("data");
        if (data != rec->end() && data->is_object()) {
          auto req = data->find("req");
          if (req != data->end() && req->is_object()) {
            auto d = req->find("depends_on");
            if (d != req->end() && !depends_on_problem(*d)) {
              after = dependency_name(d->get<std::string>());
            }
          }
        }
      }
    }
    // Ends the walk and keeps what was found so far. Left in place, the name would be met again in
    // chain and the hold dropped as a loop.
    if (after == next) after.clear();  // a profile's depends_on that names its own endpoint
    next = after;
  }
  if (!critical) return std::nullopt;
  return Found{
      .hold = {.by = "dependency", .reason = *critical, .until = std::nullopt},
      .log_line = fmt::format("Alert held: {} depends on {}, which is CRITICAL", name, *critical),
      .reason = HoldReason::dependency};
}

// The first match wins, in the order silence, maintenance window, dependency; only the last reads
// the store, and it is left out when `dependency` is false. A malformed maintenance or depends_on
// value is warned of and holds nothing.
std::optional<AlertHolds::Found> AlertHolds::_hold_for(Store& state, const std::string& name,
                                                       const CheckResult& result, bool dependency) {
  const double now = epoch_seconds(clock_->wall());
  // Made only for a hold that is found: this runs for every result while any silence is read.
  auto what = [&] { return fmt::format("{} rc={} ({})", name, result.rc, result.rc_text); };
  if (any_silence_.load()) {
    const std::string url = result.endpoint.value_or("");
    for (const auto& s : *_silences()) {
      if (!s.active(now) || !s.matches(name, url)) continue;
      return Found{.hold = silence_hold(s),
                   .log_line = fmt::format("Alert held by silence {}: {}", s.id, what()),
                   .reason = HoldReason::silence};
    }
  }
  if (const Value* m = request_key(result, "maintenance")) {
    auto parsed = parse_maintenance(*m);
    if (const auto* bad = std::get_if<std::string>(&parsed)) {
      _warn_once(fmt::format("{}: maintenance ignored: {}", name, *bad));
    } else {
      for (const auto& w : std::get<std::vector<MaintenanceWindow>>(parsed)) {
        if (auto end = window_end(w, clock_->wall())) {
          return Found{
              .hold = {.by = "maintenance", .reason = w.text(), .until = epoch_seconds(*end)},
              .log_line = fmt::format("Alert held by maintenance window: {}", what()),
              .reason = HoldReason::maintenance};
        }
      }
    }
  }
  if (!dependency) return std::nullopt;
  const Value* dep = request_key(result, "depends_on");
  if (dep == nullptr) return std::nullopt;
  if (auto problem = depends_on_problem(*dep)) {
    _warn_once(fmt::format("{}: {}; ignored", name, *problem));
    return std::nullopt;
  }
  const std::string parent = dependency_name(dep->get<std::string>());
  if (parent == name) return std::nullopt;  // a profile's depends_on naming its own endpoint
  return _dependency(state, name, parent);
}

// Stores the held status first and updates held_ and the notes only after that worked, so memory
// does not claim a hold that the store lacks. Returns false: the change is not sent now.
bool AlertHolds::_holds_change(Store& state, const std::string& name, const Found& found,
                               const Value& previous) {
  const std::string key = held_name(name);
  Value rec = object_with_room(5);
  rec["rc"] = previous;
  rec["by"] = found.hold.by;
  rec["reason"] = found.hold.reason;
  rec["until"] = found.hold.until ? Value(*found.hold.until) : Value();
  rec["since"] = epoch_seconds(clock_->wall());
  // The status last sent is the one before the first held change; later ones keep it.
  if (!state.set_new(key, rec)) {
    std::optional<Value> there = state.get(key);
    if (there && there->is_object() && there->contains("rc")) {
      rec["rc"] = (*there)["rc"];
      if (there->contains("since")) rec["since"] = (*there)["since"];
    }
    // The exception ends in decide's catch, which lets the alert go out; holding it without a
    // record would lose it.
    if (!state.set(key, rec)) throw RedisError("the held status was not stored");
  }
  {
    std::lock_guard g(lock_);
    held_.insert(name);
    held_count_ = held_.size();
  }
  _note(name, found.hold);
  logger_->info("{}", found.log_line);
  if (auto* t = telemetry()) t->alert_held(found.reason);
  return false;
}

// Ends a hold and tells whether an event is due. With rc 0 stored, a result at 2 gives true and a
// result at 0 gives false, however often the status changed in between.
bool AlertHolds::_release(Store& state, const std::string& name, const CheckResult& result,
                          Observation seen) {
  const std::string key = held_name(name);
  std::optional<Value> held;
  try {
    held = state.get(key);
  } catch (const MissingEntry&) {
  }
  auto forget = [&] {
    std::lock_guard g(lock_);
    held_.erase(name);
    held_count_ = held_.size();
    notes_.erase(name);
    notes_count_ = notes_.size();
  };
  if (!held) {
    // held_ can list a name that has no record, since refresh adds all noted endpoints to it. Then
    // nothing was held back and the result's own change decides.
    forget();
    return seen != Observation::unchanged;
  }
  // A record without a numeric rc counts as different, so in doubt an event is due.
  const Value last = held->is_object() && held->contains("rc") ? (*held)["rc"] : Value();
  const bool differs = !(last.is_number() && last.get<double>() == result.rc);
  // The event goes before the key: should the store fail between them, the next check sends
  // nothing twice, as the status then equals the one sent.
  if (differs) {
    logger_->info("Alert released: {} rc={} ({})", name, result.rc, result.rc_text);
  } else {
    logger_->debug("Alert released without an event: {} is back at rc={}", name, result.rc);
  }
  try {
    state.del(key);
  } catch (const MissingEntry&) {
  }
  forget();
  return differs;
}

// Returns true when an event is to go out for this result. Runs for unchanged results too, as a
// hold may have ended while the status stayed the same and the held change is then due.
bool AlertHolds::decide(Store& state, const WorkItem& item, const CheckResult& result,
                        Observation seen, const Value& previous) {
  const bool changed = seen != Observation::unchanged;
  const std::string& name = item.name;
  _learn_dependency(name, result);
  // Only tells whether a hold is possible, from memory and the request. If it is not, and nothing
  // is held or noted, the result passes without the lock or the store.
  const bool may_hold = any_silence_.load() || request_key(result, "maintenance") != nullptr ||
                        request_key(result, "depends_on") != nullptr;
  if (!may_hold && held_count_.load() == 0 && notes_count_.load() == 0) {
    return changed;  // nothing is or was held
  }
  bool known;
  {
    std::lock_guard g(lock_);
    known = held_.contains(name);
  }
  if (!may_hold && !known) {
    if (notes_count_.load() > 0) _note(name, std::nullopt);
    if (!changed) return false;
    // Another member may have held this endpoint's changes before it came here.
    return _release(state, name, result, seen);
  }
  try {
    // The dependency costs reads of the state store: asked only where an event hangs on it.
    const bool ask_parents = changed || known;
    std::optional<Found> found = _hold_for(state, name, result, ask_parents);
    if (found) {
      if (changed) return _holds_change(state, name, *found, previous);
      // An unchanged status writes no record: there is nothing to send later, and the note alone
      // shows the hold.
      if (known || found->reason != HoldReason::dependency) _note(name, found->hold);
      return false;
    }
    if (!known && !changed) {
      if (notes_count_.load() > 0) _note(name, std::nullopt);
      return false;
    }
    return _release(state, name, result, seen);
  } catch (const std::exception& e) {
    // A failure in this block counts in favour of sending: a change goes out even if a hold might
    // have applied, and an unchanged status stays quiet.
    logger_->warn("Alert hold of {} not decided ({}): its alert goes out as without a hold", name,
                  e.what());
    return changed;
  }
}

std::function<EndpointNotes(std::string_view name)> holds_notes(const RunState& state) {
  // The function keeps its own copy of state.holds and does not refer to state afterwards.
  return [holds = state.holds](std::string_view name) { return holds->notes(name); };
}

namespace {

// The state store's JSON records over another store's connection: what the reads need of it.
class SharedConnection final : public Store {
 public:
  // Holds a reference to the connection, so its owner must outlive this object. Names are given
  // and returned without the prefix: with prefix "p", the group "g" is searched as "p:g:*" and the
  // key "p:g:a" comes back as "g:a".
  SharedConnection(RedisClusterWrapper& conn, std::string prefix)
      : conn_(conn), head_(std::move(prefix) + ":") {}
  bool set(std::string_view, const Value&) override { throw InvalidArgument("read only"); }
  std::int64_t exists(std::string_view name) override {
    return conn_.exists(head_ + std::string(name));
  }
  std::int64_t del(std::string_view) override { throw InvalidArgument("read only"); }
  std::optional<Value> get(std::string_view name) override {
    auto raw = conn_.get(head_ + std::string(name));
    // An empty reply counts as no record, and absence is returned as nullopt here, not thrown as
    // MissingEntry.
    if (!raw || raw->empty()) return std::nullopt;
    return json_serializer()->decode(*raw);
  }
  std::vector<std::string> keys(std::string_view group) override {
    std::vector<std::string> out;
    for (auto& key : conn_.keys(head_ + std::string(group) + ":*")) {
      if (key.starts_with(head_)) out.push_back(key.substr(head_.size()));
    }
    return out;
  }
  std::vector<StoreRead> get_many(std::span<const std::string> names) override {
    std::vector<std::string> keys;
    keys.reserve(names.size());
    for (const auto& n : names) keys.push_back(head_ + n);
    std::vector<StoreRead> out;
    for (auto& reply : conn_.get_many(keys)) {
      StoreRead read;
      try {
        if (reply.error) throw RedisReplyError(*reply.error);
        if (reply.value && !reply.value->empty())
          read.value = json_serializer()->decode(*reply.value);
      } catch (...) {
        // The error is kept with its own entry, so one undecodable record does not spoil the rest;
        // refresh skips that entry.
        read.error = std::current_exception();
      }
      out.push_back(std::move(read));
    }
    return out;
  }

 private:
  RedisClusterWrapper& conn_;
  std::string head_;
};

}  // namespace

HoldsReader::HoldsReader(AlertHolds& holds, const StoreSettings& state_store,
                         RedisStore* check_store, std::shared_ptr<Clock> clock, Seconds every)
    : holds_(holds),
      state_store_(state_store),
      check_store_(check_store),
      clock_(clock ? std::move(clock) : system_clock()),
      every_(every) {}

HoldsReader::~HoldsReader() = default;

void HoldsReader::_read(bool held) {
  try {
    if (!store_) {
      const std::string index = state_store_.prefix + ":" + std::string(SILENCE_INDEX);
      // With the same host and port, the check store's connection is reused and only the key
      // prefix differs. check_store_ may be null, and then a connection is opened here.
      if (check_store_ && check_store_->host() == state_store_.host &&
          check_store_->port() == state_store_.port) {
        store_ = std::make_unique<SharedConnection>(check_store_->conn(), state_store_.prefix);
        index_ = [conn = &check_store_->conn(), index] { return conn->smembers(index); };
      } else {
        auto own = std::make_unique<RedisStore>(RedisStoreOptions{.host = state_store_.host,
                                                                  .port = state_store_.port,
                                                                  .prefix = state_store_.prefix,
                                                                  .serializer = json_serializer()});
        // The pointer stays good after the move below, which moves the unique_ptr and not the
        // RedisStore. index_ depends on store_: after a reset it is set again before its next
        // call.
        index_ = [conn = &own->conn(), index] { return conn->smembers(index); };
        store_ = std::move(own);
      }
    }
    if (held) {
      // The listing at each pass: every silence record, however it was written.
      listed_ = store_->keys(SILENCE_GROUP);
      holds_.refresh(*store_, true, &listed_);
    } else {
      // Between passes: the ids zelkorctl indexed, and those the last listing found.
      std::set<std::string> names(listed_.begin(), listed_.end());
      for (const auto& id : index_()) names.insert(silence_name(id));
      const std::vector<std::string> read(names.begin(), names.end());
      holds_.refresh(*store_, false, &read);
    }
  } catch (const std::exception& e) {
    // A failed listing or index read ends here too, while refresh deals with its own read errors.
    // Dropping store_ makes the next read open it anew.
    holds_.read_failed(e.what());  // the store could not even be opened
    store_.reset();
  }
  // Set after a failure as well, so a store that is down is tried again only after every_ or at
  // the next pass.
  next_read_ = steady_after(clock_->steady(), every_);
}

void HoldsReader::at_pass() {
  // Must come before the read, so that records still bad are warned of again, once for each pass.
  holds_.new_cycle();
  _read(true);
}

// Meant to be called again after each returned sleep: it reads when due and shortens the sleep to
// end at the next read. With 60 s asked and 12 s left it returns 12 s. The floor of 1 ms keeps a
// caller from spinning when the remainder is zero or negative.
Seconds HoldsReader::between(Seconds sleep) {
  if (clock_->steady() >= next_read_) _read(false);
  const Seconds left = std::chrono::duration_cast<Seconds>(next_read_ - clock_->steady());
  return std::max(Seconds(0.001), std::min(sleep, left));
}

}  // namespace zelkor
