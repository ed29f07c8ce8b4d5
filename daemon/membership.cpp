/*
 * Splits names among the daemons of a group without a coordinator. A renewal thread keeps this
 * member's lease and roster entry in Redis, while plan() reads the roster, keeps the members with
 * a lease and returns a filter for the names this one owns. Daemons that read the same list reach
 * the same split, because ownership depends only on the name and the sorted members. Each member's
 * score is independent of the others, so when one leaves only its own names move. The renewal
 * thread and plan() use separate connections; the mutex guards only the stop flag.
 */
#include "daemon/membership.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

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

std::string default_instance() {
  char host[256] = {};
  // The last byte is held back and stays zero, because a host name cut to fit may come without a
  // terminator.
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
    std::snprintf(host, sizeof host, "localhost");
  }
  return fmt::format("{}:{}", host, ::getpid());
}

Membership::Membership(MembershipOptions opts)
    : opts_(std::move(opts)),
      stem_(lease_key_stem(opts_.prefix, opts_.group)),
      roster_key_(roster_key(opts_.prefix, opts_.group)),
      lease_key_(stem_ + opts_.instance),
      lease_conn_(RedisConnOptions{.host = opts_.host,
                                   .port = opts_.port,
                                   .connect_timeout = opts_.connect_timeout,
                                   .command_timeout = opts_.command_timeout}),
      view_conn_(RedisConnOptions{.host = opts_.host,
                                  .port = opts_.port,
                                  .connect_timeout = opts_.connect_timeout,
                                  .command_timeout = opts_.command_timeout}),
      known_{opts_.instance} {}

// Destroying a std::thread that is still joinable would end the process.
Membership::~Membership() { stop_renewing(); }

void Membership::_renew() {
  try {
    // The lease is written before the roster entry: a name listed without a lease could be struck
    // off by another member's plan().
    if (lease_conn_.set_px(lease_key_, opts_.instance, to_millis(opts_.lease_ttl))) {
      // Named again at every renewal: another member may have struck this one off while its
      // lease was away.
      lease_conn_.sadd(roster_key_, opts_.instance);
      return;
    }
    opts_.logger->warn("Group {}: lease renewal of {} failed: not stored", opts_.group,
                       opts_.instance);
  } catch (const std::exception& e) {
    opts_.logger->warn("Group {}: lease renewal of {} failed: {}", opts_.group, opts_.instance,
                       e.what());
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
  // Must come first: a renewal still running could write the lease again after the delete, and
  // would share the connection with this thread.
  stop_renewing();
  try {
    lease_conn_.del(lease_key_);
    lease_conn_.srem(roster_key_, opts_.instance);
  } catch (const std::exception& e) {
    // It expires on its own; the others take the share a lease time later.
    opts_.logger->warn("Group {}: cannot delete the lease of {}: {}", opts_.group, opts_.instance,
                       e.what());
  }
}

// The roster, keys, replies and alive flags are matched by index. An exception from any call here
// leaves known_ untouched, so plan() goes on with its last list.
std::vector<std::string> Membership::_read_members() {
  const auto roster = view_conn_.smembers(roster_key_);
  std::vector<std::string> keys;
  keys.reserve(roster.size());
  for (const auto& m : roster) keys.push_back(stem_ + m);
  const auto replies = view_conn_.get_many(keys);
  std::vector<bool> alive(roster.size());
  for (std::size_t i = 0; i < roster.size(); ++i) {
    alive[i] = replies[i].value.has_value() && !replies[i].error;
    // A member whose lease expired is struck off; it names itself again if it comes back.
    if (!alive[i] && roster[i] != opts_.instance) view_conn_.srem(roster_key_, roster[i]);
  }
  return live_members(roster, alive, opts_.instance);
}

NameFilter Membership::plan() {
  try {
    try {
      known_ = _read_members();
    } catch (const std::exception& e) {
      opts_.logger->warn("Group {}: cannot read the members, going on with {}: {}", opts_.group,
                         fmt::join(known_, ", "), e.what());
    }
    // An unset reported_ makes the first pass log. Failed reads leave known_ as it was, so they do
    // not repeat the group line.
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
