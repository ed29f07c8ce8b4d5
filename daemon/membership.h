#pragma once
// Group membership: daemons that share a state store and a group name split the endpoints
// between them. Each holds a lease key in the state store and its name in the group's roster (a
// set), renewed by its own thread on its own connection; once per pass the main thread reads the
// roster and the leases of those named there on a second connection (never a scan of the key
// space) and keeps the names whose rendezvous hash ranks this daemon first. The decisions (hashing,
// parsing the lease keys, noticing a change) are pure functions; Membership only does the waiting
// and the Redis calls. plan() is for the main thread alone; join/leave/stop_renewing likewise.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/logging.h"
#include "daemon/scheduler.h"
#include "store/redisc.h"

namespace zelkor {

inline constexpr Seconds LEASE_TTL_DEFAULT{30.0};
inline constexpr Seconds RENEW_INTERVAL_DEFAULT{10.0};
inline constexpr Seconds STARTUP_WAIT_DEFAULT{5.0};

// The rank of a member for a name: FNV-1a (64 bits) over the name, a zero byte and the member,
// finished with the splitmix64 mixer. Fixed arithmetic, so every machine and build agrees.
std::uint64_t rendezvous_score(std::string_view name, std::string_view member);

// The index of the member that ranks first for the name (the higher score; on a tie the member
// listed first). `members` must not be empty.
std::size_t rendezvous_owner(std::string_view name, std::span<const std::string> members);

// "{prefix}:group:{group}:member:", the start of every lease key of the group.
std::string lease_key_stem(std::string_view prefix, std::string_view group);
// "{prefix}:group:{group}:members", the set that names every member that holds or held a lease.
std::string roster_key(std::string_view prefix, std::string_view group);

// The live members: those of the roster whose lease is there (leases[i] tells of roster[i]),
// with `self` added: sorted, each once. An empty name is no member.
std::vector<std::string> live_members(std::span<const std::string> roster,
                                      const std::vector<bool>& leases, const std::string& self);

// "Group G: N members, A, B, C" for a sorted member list.
std::string group_line(std::string_view group, std::span<const std::string> members);

// The filter of the names that `self` owns among the members (self must be one of them).
NameFilter owned_names(std::vector<std::string> members, std::string self);

// The default identity of a member: "{host name}:{process id}".
std::string default_instance();

struct MembershipOptions {
  std::string host = "127.0.0.1";  // the state store's redis-server
  int port = 6379;
  std::string prefix;  // the state store's prefix
  std::string group;
  std::string instance;
  Seconds lease_ttl = LEASE_TTL_DEFAULT;
  Seconds renew_interval = RENEW_INTERVAL_DEFAULT;
  Seconds startup_wait = STARTUP_WAIT_DEFAULT;  // the caller waits this long before its first pass
  Seconds connect_timeout{3.0};
  Seconds command_timeout{5.0};
  Logger logger;
};

class Membership {
 public:
  explicit Membership(MembershipOptions opts);
  ~Membership();  // stops the renewal; the lease is left to expire
  Membership(const Membership&) = delete;
  Membership& operator=(const Membership&) = delete;

  // Writes the lease once, then starts the thread that renews it. A failed write is a WARNING;
  // the next renewal tries again.
  void join();
  // The orderly stop: ends the renewal thread (at once, not at its next tick) and deletes the
  // lease, so the others take this member's share at their next pass.
  void leave();
  // Ends the renewal thread and leaves the lease to expire.
  void stop_renewing();

  // Lists the live members (the last known list, or this member alone, when the state store
  // cannot be read: a WARNING), drops those whose lease has gone from the roster, logs the list at
  // the first pass and on every change, and returns the filter of this member's names. Never
  // throws.
  NameFilter plan();

  const MembershipOptions& options() const { return opts_; }
  // The lease key of this member.
  const std::string& lease_key() const { return lease_key_; }

 private:
  void _renew();
  void _renewal_loop();
  // The roster's members whose lease is there, with this one; store failures raise.
  std::vector<std::string> _read_members();

  MembershipOptions opts_;
  std::string stem_;
  std::string roster_key_;
  std::string lease_key_;
  RedisClusterWrapper
      lease_conn_;                 // the renewal thread's; the caller's before start and after join
  RedisClusterWrapper view_conn_;  // plan()'s
  std::vector<std::string> known_;                    // the last list read
  std::optional<std::vector<std::string>> reported_;  // the last list logged

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread renewer_;
  std::shared_ptr<Clock> clock_ = system_clock();  // the renewal's ticks
};

}  // namespace zelkor
