#include "daemon/membership.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>

#include "common/value.h"
#include "daemon/health.h"

namespace zelkor {

namespace {

// The standard 64-bit FNV-1a parameters. Members of a group must hash alike, or two could claim
// the same name and none another.
constexpr std::uint64_t FNV_OFFSET = 14695981039346656037ULL;
constexpr std::uint64_t FNV_PRIME = 1099511628211ULL;

std::uint64_t fnv1a(std::uint64_t h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= FNV_PRIME;
  }
  return h;
}

// FNV-1a alone spreads its last bytes poorly over the high bits; the mixer evens that out.
std::uint64_t splitmix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The hash state after the name and the separator: shared by every member's score of a name.
std::uint64_t name_state(std::string_view name) {
  // The zero byte keeps "ab" + "c" apart from "a" + "bc". Its length is given because a plain "\0"
  // literal would convert to an empty view.
  return fnv1a(fnv1a(FNV_OFFSET, name), std::string_view("\0", 1));
}

// FNV-1a works byte by byte, so each member's hash goes on from the saved state and the name is
// hashed once. The first member is read unchecked, hence the list must not be empty.
std::size_t owner_from_state(std::uint64_t state, std::span<const std::string> members) {
  std::size_t best = 0;
  std::uint64_t best_score = splitmix64(fnv1a(state, members[0]));
  for (std::size_t i = 1; i < members.size(); ++i) {
    std::uint64_t score = splitmix64(fnv1a(state, members[i]));
    if (score > best_score) {
      best = i;
      best_score = score;
    }
  }
  return best;
}

// 30.0 seconds become 30000. A span of 0.0004 seconds rounds to 0 and is raised to 1, since Redis
// refuses an expiry of zero.
std::int64_t to_millis(Seconds span) {
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::llround(span.count() * 1000.0)));
}

// Writes the lease unless another run holds it: 1 when written, else the other's value.
constexpr std::string_view RENEW_SCRIPT =
    "local v = redis.call('GET', KEYS[1]) "
    "if v and v ~= ARGV[1] then return v end "
    "redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2]) return 1";
// Replaces the lease only while it still holds the value read (a gone holder's).
constexpr std::string_view TAKE_OVER_SCRIPT =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then "
    "redis.call('SET', KEYS[1], ARGV[2], 'PX', ARGV[3]) return 1 end return 0";
// Deletes the lease only while it holds this run's value.
constexpr std::string_view DELETE_SCRIPT =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end "
    "return 0";

// "HOST pid N" of a lone daemon's roster name "{host}:{pid}".
std::string daemon_text(const std::string& name) {
  const auto colon = name.rfind(':');
  if (colon == std::string::npos) return name;
  return fmt::format("{} pid {}", name.substr(0, colon), name.substr(colon + 1));
}

}  // namespace

std::uint64_t rendezvous_score(std::string_view name, std::string_view member) {
  return splitmix64(fnv1a(name_state(name), member));
}

std::size_t rendezvous_owner(std::string_view name, std::span<const std::string> members) {
  return owner_from_state(name_state(name), members);
}

std::string lease_key_stem(std::string_view prefix, std::string_view group) {
  return fmt::format("{}:group:{}:member:", prefix, group);
}

std::string roster_key(std::string_view prefix, std::string_view group) {
  return fmt::format("{}:group:{}:members", prefix, group);
}

std::vector<std::string> live_members(std::span<const std::string> roster,
                                      const std::vector<bool>& leases, const std::string& self) {
  // Self is in even when its lease is missing, so the result is never empty. With self "b", roster
  // c, b, a and only the lease of a gone, the list grows to b, c, b and ends as b, c.
  std::vector<std::string> members{self};
  for (std::size_t i = 0; i < roster.size() && i < leases.size(); ++i) {
    if (leases[i] && !roster[i].empty()) members.push_back(roster[i]);
  }
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  return members;
}

std::string group_line(std::string_view group, std::span<const std::string> members) {
  return fmt::format("Group {}: {} members, {}", group, members.size(), fmt::join(members, ", "));
}

NameFilter owned_names(std::vector<std::string> members, std::string self) {
  // The filter holds its own list, shared between its copies, so a later change to the caller's
  // members does not reach it.
  auto list = std::make_shared<const std::vector<std::string>>(std::move(members));
  const auto it = std::find(list->begin(), list->end(), self);
  // If self were not listed, this would equal the list size, and with two or more members the
  // filter would match no name.
  const std::size_t own = static_cast<std::size_t>(it - list->begin());
  if (list->size() == 1) return [](std::string_view) { return true; };
  return [list, own](std::string_view name) {
    return owner_from_state(name_state(name), *list) == own;
  };
}

std::string host_name() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
    std::snprintf(host, sizeof host, "localhost");
  }
  return host;
}

std::string default_instance() { return fmt::format("{}:{}", host_name(), ::getpid()); }

std::string daemon_lease_stem(std::string_view prefix) { return fmt::format("{}:daemon:", prefix); }

std::string daemon_roster_key(std::string_view prefix) { return fmt::format("{}:daemons", prefix); }

std::string lease_value(const LeaseHolder& holder) {
  return Value{{"run", holder.run}, {"host", holder.host}, {"pid", holder.pid}}.dump();
}

std::optional<LeaseHolder> parse_lease(std::string_view value) {
  const Value v = Value::parse(value, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  const auto run = v.find("run");
  const auto host = v.find("host");
  const auto pid = v.find("pid");
  if (run == v.end() || host == v.end() || pid == v.end() || !run->is_string() ||
      !host->is_string() || !pid->is_number_integer()) {
    return std::nullopt;
  }
  return LeaseHolder{.run = run->get<std::string>(),
                     .host = host->get<std::string>(),
                     .pid = pid->get<long long>()};
}

std::string holder_text(std::string_view value) {
  if (auto h = parse_lease(value)) return fmt::format("host {} pid {}", h->host, h->pid);
  return fmt::format(
      "value {}", Value(std::string(value)).dump(-1, ' ', false, Value::error_handler_t::replace));
}

std::string new_run_id() {
  std::random_device source;
  std::string out;
  for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", static_cast<std::uint32_t>(source()));
  return out;
}

std::optional<std::string> lease_fault(long long pttl_ms, Seconds lease_ttl) {
  if (pttl_ms == -1) return "has no expiry";
  if (pttl_ms > to_millis(lease_ttl)) {
    return fmt::format("expires in {:.0f} seconds, later than the lease time of {:g} seconds",
                       static_cast<double>(pttl_ms) / 1000.0, lease_ttl.count());
  }
  return std::nullopt;
}

bool holder_gone(const LeaseHolder& other, const LeaseHolder& self) {
  if (other.host != self.host) return false;
  if (other.pid == self.pid) return true;
  return other.pid <= 0 || (::kill(static_cast<pid_t>(other.pid), 0) != 0 && errno == ESRCH);
}

Membership::Membership(MembershipOptions opts)
    : opts_(std::move(opts)),
      stem_(lone() ? daemon_lease_stem(opts_.prefix) : lease_key_stem(opts_.prefix, opts_.group)),
      roster_key_(lone() ? daemon_roster_key(opts_.prefix) : roster_key(opts_.prefix, opts_.group)),
      lease_key_(stem_ + opts_.instance),
      lease_conn_(RedisConnOptions{.host = opts_.host,
                                   .port = opts_.port,
                                   .connect_timeout = opts_.connect_timeout,
                                   .command_timeout = opts_.command_timeout}),
      view_conn_(RedisConnOptions{.host = opts_.host,
                                  .port = opts_.port,
                                  .connect_timeout = opts_.connect_timeout,
                                  .command_timeout = opts_.command_timeout}),
      self_{.run = new_run_id(), .host = host_name(), .pid = ::getpid()},
      value_(lease_value(self_)),
      known_{opts_.instance} {}

// Destroying a std::thread that is still joinable would end the process.
Membership::~Membership() { stop_renewing(); }

std::string Membership::_label() const {
  return lone() ? std::string("Daemon lease") : fmt::format("Group {}", opts_.group);
}

std::string Membership::conflict() const {
  std::lock_guard lock(mutex_);
  return conflict_;
}

void Membership::_set_conflict(std::string other) {
  std::string before;
  {
    std::lock_guard lock(mutex_);
    if (conflict_ == other) return;
    before = std::exchange(conflict_, other);
  }
  if (!other.empty()) {
    opts_.logger->error(
        "{}: instance {} is held by another daemon ({}); this daemon (host {} pid {}) takes no "
        "part until it is alone",
        _label(), opts_.instance, holder_text(other), self_.host, self_.pid);
    if (opts_.health) {
      opts_.health->set_lease_conflict(fmt::format("instance {} is held by another daemon ({})",
                                                   opts_.instance, holder_text(other)));
    }
  } else if (!before.empty()) {
    opts_.logger->info("{}: instance {} is this daemon's again", _label(), opts_.instance);
    if (opts_.health) opts_.health->set_lease_conflict(std::nullopt);
  }
}

void Membership::_renew() {
  // In no group one connection serves the renewals and the passes: a connection per master
  // fewer for what is only a warning.
  std::unique_lock shared(conn_mutex_, std::defer_lock);
  if (lone()) shared.lock();
  try {
    const auto r = lease_conn_.eval(RENEW_SCRIPT, lease_key_,
                                    {value_, std::to_string(to_millis(opts_.lease_ttl))});
    if (r.text) {
      _set_conflict(*r.text);
      return;
    }
    _set_conflict("");
    // Named again at every renewal: another member may have struck this one off while its
    // lease was away.
    lease_conn_.sadd(roster_key_, opts_.instance);
    renewal_failed_ = false;
  } catch (const std::exception& e) {
    if (lone()) {
      // Only a warning rests on it: once per outage of the state store, not at every tick.
      if (!renewal_failed_) {
        opts_.logger->warn("State store lease renewal of {} failed: {}", opts_.instance, e.what());
      }
      renewal_failed_ = true;
    } else {
      opts_.logger->warn("Group {}: lease renewal of {} failed: {}", opts_.group, opts_.instance,
                         e.what());
    }
  }
}

ClaimOutcome Membership::claim(const std::function<bool(Seconds)>& wait) {
  const std::string ms = std::to_string(to_millis(opts_.lease_ttl));
  // Without a renewal the other lease runs out within the lease time; a renewal shows sooner.
  const SteadyTime deadline =
      steady_after(clock_->steady(), opts_.lease_ttl + opts_.renew_interval);
  std::optional<std::string> seen;
  long long seen_left = 0;
  try {
    for (;;) {
      const auto r = lease_conn_.eval(RENEW_SCRIPT, lease_key_, {value_, ms});
      if (!r.text) {
        lease_conn_.sadd(roster_key_, opts_.instance);
        return {};
      }
      const std::string other = *r.text;
      const auto holder = parse_lease(other);
      if (holder && holder_gone(*holder, self_)) {
        if (lease_conn_.eval(TAKE_OVER_SCRIPT, lease_key_, {other, value_, ms}).integer == 1) {
          lease_conn_.sadd(roster_key_, opts_.instance);
          return {};
        }
        continue;  // changed meanwhile: look again
      }
      // A live process of this host, a lease that never runs out, a new holder or a renewal:
      // another daemon uses this name.
      const long long left = lease_conn_.pttl(lease_key_);
      if ((holder && holder->host == self_.host) || lease_fault(left, opts_.lease_ttl) ||
          (seen && (*seen != other || left > seen_left)) || clock_->steady() >= deadline) {
        return {.claim = Claim::held, .other = other};
      }
      if (!seen) {
        opts_.logger->info(
            "{}: instance {} is held by another daemon ({}); waiting for its lease to run out or "
            "be renewed",
            _label(), opts_.instance, holder_text(other));
      }
      seen = other;
      seen_left = left;
      const Seconds step = std::min(Seconds(0.25), Seconds(static_cast<double>(left) / 1000.0));
      if (wait(std::max(step, Seconds(0.01)))) return {.claim = Claim::interrupted};
    }
  } catch (const std::exception&) {
    // join() says so, and the renewals try again.
    return {};
  }
}

void Membership::_renewal_loop() {
  const auto interval = std::chrono::duration_cast<SteadyTime::duration>(opts_.renew_interval);
  SteadyTime next = clock_->steady() + interval;
  std::unique_lock lock(mutex_);
  for (;;) {
    // True means a stop was asked for, false that the tick is due.
    if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
    // Redis is called without the mutex, so a slow renewal does not block the setting of the stop
    // flag.
    lock.unlock();
    _renew();
    // Ticks keep to the schedule and do not drift by the time a renewal takes. With a 10 second
    // interval, a renewal begun at 10 and hung until 35 gives 20, which is raised to 35: one
    // renewal at once, not two late ones.
    next += interval;
    // After a renewal that hung for longer than a tick, the next one is due now, not a burst.
    next = std::max(next, clock_->steady());
    lock.lock();
  }
}

void Membership::join() {
  if (renewer_.joinable()) return;
  // Runs before the thread exists, so lease_conn_ has one user at a time.
  _renew();
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  renewer_ = std::thread([this] { _renewal_loop(); });
}

void Membership::stop_renewing() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the notice cannot fall between the loop's check of the flag and its
    // wait. The join below still waits for a renewal under way.
    stopping_ = true;
  }
  wake_.notify_all();
  if (renewer_.joinable()) renewer_.join();
}

void Membership::leave() {
  stop_renewing();
  try {
    // Only this run's lease: a daemon that took the name meanwhile keeps it and its place.
    if (lease_conn_.eval(DELETE_SCRIPT, lease_key_, {value_}).integer == 1) {
      lease_conn_.srem(roster_key_, opts_.instance);
    }
  } catch (const std::exception& e) {
    // It expires on its own; the others take the share a lease time later.
    opts_.logger->warn("{}: cannot delete the lease of {}: {}", _label(), opts_.instance, e.what());
  }
}

std::vector<std::string> Membership::_read_members() {
  std::unique_lock shared(conn_mutex_, std::defer_lock);
  if (lone()) shared.lock();
  RedisClusterWrapper& conn = lone() ? lease_conn_ : view_conn_;
  const auto roster = conn.smembers(roster_key_);
  std::vector<std::string> keys;
  keys.reserve(roster.size());
  for (const auto& m : roster) keys.push_back(stem_ + m);
  const auto replies = conn.get_many(keys);
  std::vector<RedisBatchCommand> ttls(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) ttls[i] = {{"PTTL", keys[i]}, 2};
  const auto left = conn.write_many(ttls);
  std::vector<bool> alive(roster.size());
  for (std::size_t i = 0; i < roster.size(); ++i) {
    alive[i] = replies[i].value.has_value() && !replies[i].error;
    if (alive[i] && roster[i] != opts_.instance && left[i].answered && !left[i].error) {
      // A lease that never runs out would keep a share (or a warning) for ever. Members write
      // the lease time of the build unless told otherwise; the longer of it and ours bounds.
      if (auto fault = lease_fault(left[i].integer, std::max(opts_.lease_ttl, LEASE_TTL_DEFAULT))) {
        opts_.logger->warn("{}: the lease {} {}; it is not counted as a member", _label(), keys[i],
                           *fault);
        alive[i] = false;
        continue;
      }
    }
    // A member whose lease expired is struck off; it names itself again if it comes back.
    if (!alive[i] && roster[i] != opts_.instance) conn.srem(roster_key_, roster[i]);
  }
  return live_members(roster, alive, opts_.instance);
}

NameFilter Membership::plan() {
  if (lone()) {
    try {
      known_ = _read_members();
      others_.clear();
      for (const auto& m : known_) {
        if (m == opts_.instance) continue;
        others_.push_back(daemon_text(m));
        opts_.logger->warn(
            "Another daemon ({}) uses this state store without a group; both send alerts for "
            "the same endpoints",
            others_.back());
      }
      if (opts_.health) opts_.health->set_other_daemons(others_);
    } catch (...) {
      // Only a warning is at stake; the next pass looks again.
    }
    return NameFilter();
  }
  if (!conflict().empty()) return [](std::string_view) { return false; };
  try {
    try {
      known_ = _read_members();
    } catch (const std::exception& e) {
      opts_.logger->warn("Group {}: cannot read the members, going on with {}: {}", opts_.group,
                         fmt::join(known_, ", "), e.what());
    }
    if (!reported_ || *reported_ != known_) {
      opts_.logger->info("{}", group_line(opts_.group, known_));
      reported_ = known_;
    }
    return owned_names(known_, opts_.instance);
  } catch (...) {
    // Out of memory at worst: checking everything beats checking nothing.
    return NameFilter();
  }
}

}  // namespace zelkor
