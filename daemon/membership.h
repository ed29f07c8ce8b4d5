#pragma once
// Group membership: daemons that share a state store and a group name split the endpoints
// between them. Each holds a lease key in the state store and its name in the group's roster (a
// set), renewed by its own thread on its own connection; once per pass the main thread reads the
// roster and the leases of those named there on a second connection (never a scan of the key
// space) and keeps the names whose rendezvous hash ranks this daemon first. The decisions (hashing,
// parsing the lease keys, noticing a change) are pure functions; Membership only does the waiting
// and the Redis calls. plan() is for the main thread alone; join/leave/stop_renewing likewise.
// A lease holds the random id of the run that wrote it, so two daemons given one instance name
// find each other; a renewal and the delete at the stop touch the lease only while it holds
// this run's id (a script, one step on the server). A daemon in no group keeps a lease of its
// own under "{prefix}:daemon:" with the same timing, so that two of them on one state store
// are noticed.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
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
// This machine's host name.
std::string host_name();

// "{prefix}:daemon:" and "{prefix}:daemons": the leases and the roster of daemons in no group.
std::string daemon_lease_stem(std::string_view prefix);
std::string daemon_roster_key(std::string_view prefix);

// What a lease holds: the run that wrote it and where that run lives.
struct LeaseHolder {
  std::string run;  // random, new at every start
  std::string host;
  long long pid = 0;
  bool operator==(const LeaseHolder&) const = default;
};
std::string lease_value(const LeaseHolder& holder);
// Nothing for a value that is not a lease of this form (one written by hand, or by an older
// build, which held the instance name).
std::optional<LeaseHolder> parse_lease(std::string_view value);
// "host H pid N", or the raw value's bytes when it is not a lease of this form.
std::string holder_text(std::string_view value);
// A fresh run id: 32 hexadecimal digits from the system's random source.
std::string new_run_id();

// Why a lease with this time left (PTTL, milliseconds) cannot be a member's; nothing when it
// can. A member writes its lease with the lease time, so it never holds more.
std::optional<std::string> lease_fault(long long pttl_ms, Seconds lease_ttl);

// A lease of the same name held by another run at start: the holder is gone (its lease may be
// taken) when it lived on this host and its process is this one or no longer exists.
bool holder_gone(const LeaseHolder& other, const LeaseHolder& self);

// The start's claim of the lease name.
enum class Claim { taken, held, interrupted };
struct ClaimOutcome {
  Claim claim = Claim::taken;
  std::string other;  // the lease's value when held by another run
};

class Health;

struct MembershipOptions {
  std::string host = "127.0.0.1";  // the state store's redis-server
  int port = 6379;
  std::string prefix;  // the state store's prefix
  std::string group;   // empty: a daemon in no group, its instance "{host}:{pid}"
  std::string instance;
  Seconds lease_ttl = LEASE_TTL_DEFAULT;
  Seconds renew_interval = RENEW_INTERVAL_DEFAULT;
  Seconds startup_wait = STARTUP_WAIT_DEFAULT;  // the caller waits this long before its first pass
  Seconds connect_timeout{3.0};
  Seconds command_timeout{5.0};
  Logger logger;
  Health* health = nullptr;  // told of a name held by another run and of other daemons
};

class Membership {
 public:
  explicit Membership(MembershipOptions opts);
  ~Membership();  // stops the renewal; the lease is left to expire
  Membership(const Membership&) = delete;
  Membership& operator=(const Membership&) = delete;

  // Takes the lease name at start: at once when it is free, holds this run's id or was left by
  // a process of this host that is gone; otherwise waits (each wait through `wait`, which
  // returns true when the daemon is to stop) until the other lease runs out (taken) or is
  // renewed (held: the ERROR is the caller's). A state store out of reach counts as taken: the
  // renewals try again.
  ClaimOutcome claim(const std::function<bool(Seconds)>& wait);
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
  // the first pass and on every change, and returns the filter of this member's names (none
  // while another run holds this member's lease). A lease without an expiry, or a longer one
  // than the lease time, is no member: a WARNING at each pass. In no group: a WARNING for each
  // other daemon in no group, and the filter of every name. Never throws.
  NameFilter plan();
  // The lease's value held by another run, as the last renewal found it; empty when none.
  std::string conflict() const;
  // In no group: the other daemons the last pass found, "HOST pid N" each.
  const std::vector<std::string>& others() const { return others_; }

  const MembershipOptions& options() const { return opts_; }
  // The lease key of this member.
  const std::string& lease_key() const { return lease_key_; }

 private:
  bool lone() const { return opts_.group.empty(); }
  // "Group G" or "Daemon lease", for log lines.
  std::string _label() const;
  void _renew();
  void _renewal_loop();
  void _set_conflict(std::string other);
  // The roster's members whose lease is there, with this one; store failures raise.
  std::vector<std::string> _read_members();

  MembershipOptions opts_;
  std::string stem_;
  std::string roster_key_;
  std::string lease_key_;
  RedisClusterWrapper
      lease_conn_;  // the renewal thread's; the caller's before start and after join
  RedisClusterWrapper
      view_conn_;  // plan()'s; in no group lease_conn_ serves both, under conn_mutex_
  std::mutex conn_mutex_;
  LeaseHolder self_;
  std::string value_;                                 // lease_value(self_)
  std::vector<std::string> known_;                    // the last list read
  std::vector<std::string> others_;                   // in no group: other daemons, last pass
  std::optional<std::vector<std::string>> reported_;  // the last list logged

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;        // guarded by mutex_
  std::string conflict_;         // guarded by mutex_
  bool renewal_failed_ = false;  // the renewal thread's
  std::thread renewer_;
  std::shared_ptr<Clock> clock_ = system_clock();  // the renewal's ticks
};

}  // namespace zelkor
