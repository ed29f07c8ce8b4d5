// Leases that cannot be confused: the value names the run that wrote it, a name held by another
// run is found at the claim (at once on this host, by its renewal elsewhere) and at a renewal
// (the member then takes no share and /healthz says why), the stop deletes only its own lease,
// a lease without an expiry (or a longer one) is no member, and daemons in no group on one
// state store see each other. Over one real redis-server; other runs are forged leases.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "daemon/health.h"
#include "daemon/membership.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/redis_server.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

TEST(LeaseValue, ParsedFaultsAndGoneHolders) {
  const LeaseHolder h{.run = "00ff", .host = "db-1", .pid = 42};
  EXPECT_EQ(parse_lease(lease_value(h)), std::optional<LeaseHolder>(h));
  EXPECT_EQ(holder_text(lease_value(h)), "host db-1 pid 42");
  EXPECT_EQ(new_run_id().size(), 32u);
  EXPECT_NE(new_run_id(), new_run_id());

  struct Parse {
    const char* value;
    bool lease;
  } parses[] = {
      {R"({"run":"a","host":"h","pid":1})", true},
      {"m1", false},  // an older build's lease: the instance name
      {R"({"run":"a","host":"h"})", false},
      {R"({"run":"a","host":"h","pid":"1"})", false},
      {R"(["run"])", false},
      {"", false},
  };
  for (const auto& p : parses) {
    SCOPED_TRACE(p.value);
    EXPECT_EQ(parse_lease(p.value).has_value(), p.lease);
  }
  EXPECT_EQ(holder_text("m1"), R"(value "m1")");

  struct Fault {
    long long pttl;
    bool fault;
  } faults[] = {{-1, true},      {30'001, true}, {3'600'000, true},
                {30'000, false}, {1, false},     {-2, false}};
  for (const auto& f : faults) {
    SCOPED_TRACE(f.pttl);
    EXPECT_EQ(lease_fault(f.pttl, Seconds(30)).has_value(), f.fault);
  }
  EXPECT_EQ(lease_fault(-1, Seconds(30)), std::optional<std::string>("has no expiry"));

  const LeaseHolder self{.run = "b", .host = "this", .pid = ::getpid()};
  struct Gone {
    const char* label;
    LeaseHolder other;
    bool gone;
  } gones[] = {
      {"this process, an earlier run", {.run = "a", .host = "this", .pid = ::getpid()}, true},
      {"a live process of this host", {.run = "a", .host = "this", .pid = ::getppid()}, false},
      {"a process that no longer exists", {.run = "a", .host = "this", .pid = 999'999'999}, true},
      {"another host", {.run = "a", .host = "other", .pid = ::getpid()}, false},
  };
  for (const auto& g : gones) {
    SCOPED_TRACE(g.label);
    EXPECT_EQ(holder_gone(g.other, self), g.gone);
  }
}

struct Store {
  test::RedisServer redis;
  std::map<std::string, test::CapturedLogger> logs;
  std::map<std::string, std::unique_ptr<Health>> healths;

  std::unique_ptr<Membership> member(const std::string& label, const std::string& instance,
                                     const std::string& group = "g", double ttl = 30.0,
                                     double renew = 10.0) {
    logs.emplace(label, test::capture_logger());
    healths.emplace(label, std::make_unique<Health>());
    return std::make_unique<Membership>(MembershipOptions{.host = redis.host(),
                                                          .port = redis.port(),
                                                          .prefix = "t:state",
                                                          .group = group,
                                                          .instance = instance,
                                                          .lease_ttl = Seconds(ttl),
                                                          .renew_interval = Seconds(renew),
                                                          .connect_timeout = 1s,
                                                          .command_timeout = 1s,
                                                          .logger = logs.at(label).logger,
                                                          .health = healths.at(label).get()});
  }
  std::vector<std::string> messages(const std::string& label) {
    return logs.at(label).sink->messages();
  }
  std::size_t count(const std::string& label, const std::string& head) {
    std::size_t n = 0;
    for (const auto& m : messages(label)) n += m.starts_with(head);
    return n;
  }
  // A lease of another run, as another daemon would write it.
  static std::string foreign(const std::string& host = "far-away", long long pid = 4242) {
    return lease_value({.run = "feedfeedfeedfeedfeedfeedfeedfeed", .host = host, .pid = pid});
  }
  void forge(const std::string& key, const std::string& value, long long px = 0) const {
    if (px > 0) {
      redis.command({"SET", key, value, "PX", std::to_string(px)});
    } else {
      redis.command({"SET", key, value});
    }
  }
};

// A filter of every name: none at all, or one that keeps each.
bool keeps_all(const NameFilter& f) {
  if (!f) return true;
  for (int i = 0; i < 50; ++i) {
    if (!f("endpoint:e" + std::to_string(i))) return false;
  }
  return true;
}

// A wait that never sees an interrupt.
bool no_interrupt(Seconds s) {
  std::this_thread::sleep_for(s);
  return false;
}

TEST(LeaseClaim, ANameHeldByAnotherRunIsFoundAndAGoneOneIsTaken) {
  Store s;
  const std::string key = "t:state:group:g:member:m1";
  struct Case {
    const char* label;
    std::string value;  // forged before the claim; empty: none
    long long px;       // its expiry, 0: none
    bool renewed;       // the other run renews it while the claim waits
    Claim expected;
  } cases[] = {
      {"a free name", "", 0, false, Claim::taken},
      {"an earlier run of this process",
       lease_value({.run = "a", .host = host_name(), .pid = ::getpid()}), 30'000, false,
       Claim::taken},
      {"a process of this host that is gone", Store::foreign(host_name(), 999'999'999), 30'000,
       false, Claim::taken},
      {"a live process of this host", Store::foreign(host_name(), ::getppid()), 30'000, false,
       Claim::held},
      {"another host that renews its lease", Store::foreign(), 3'000, true, Claim::held},
      {"another host whose lease runs out", Store::foreign(), 600, false, Claim::taken},
      {"a lease without an expiry", Store::foreign(), 0, false, Claim::held},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    s.redis.command({"DEL", key});
    if (!c.value.empty()) s.forge(key, c.value, c.px);
    std::atomic<bool> done{false};
    std::thread renewer([&] {
      while (c.renewed && !done) {
        std::this_thread::sleep_for(300ms);
        s.forge(key, c.value, c.px);
      }
    });
    auto m = s.member("claim" + std::to_string(n++), "m1");
    const ClaimOutcome out = m->claim(no_interrupt);
    done = true;
    renewer.join();
    EXPECT_EQ(out.claim, c.expected);
    const auto now = parse_lease(s.redis.raw_get(key).value_or(""));
    if (c.expected == Claim::taken) {
      ASSERT_TRUE(now);
      EXPECT_EQ(now->pid, ::getpid());
      EXPECT_EQ(now->host, host_name());
      EXPECT_NE(s.redis.raw_get(key), std::optional<std::string>(c.value));
    } else {
      EXPECT_EQ(out.other, c.value);
      EXPECT_EQ(s.redis.raw_get(key), std::optional<std::string>(c.value));
    }
  }
}

TEST(LeaseClaim, AnInterruptEndsTheWait) {
  Store s;
  s.forge("t:state:group:g:member:m1", Store::foreign(), 30'000);
  auto m = s.member("a", "m1");
  int waits = 0;
  const ClaimOutcome out = m->claim([&](Seconds) { return ++waits == 2; });
  EXPECT_EQ(out.claim, Claim::interrupted);
  EXPECT_EQ(waits, 2);
}

TEST(LeaseRenewal, AnotherRunOnTheNameStopsTheShareAndTheStopLeavesItsLease) {
  Store s;
  auto a = s.member("a", "m1", "g", 30.0, /*renew=*/0.1);
  a->join();
  const std::string key = a->lease_key();
  ASSERT_TRUE(parse_lease(s.redis.raw_get(key).value_or("")));
  EXPECT_TRUE(s.healths.at("a")->verdict().healthy);

  // Another run takes the name (this one was frozen past its lease time, say).
  s.forge(key, Store::foreign(), 30'000);
  ASSERT_TRUE(test::wait_until(
      [&] { return s.count("a", "ERROR Group g: instance m1 is held by another daemon") > 0; },
      10s));
  EXPECT_EQ(s.messages("a").front(),
            fmt::format("ERROR Group g: instance m1 is held by another daemon (host far-away pid "
                        "4242); this daemon (host {} pid {}) takes no part until it is alone",
                        host_name(), ::getpid()));
  const NameFilter none = a->plan();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none("endpoint:e1"));
  const HealthVerdict v = s.healths.at("a")->verdict();
  EXPECT_FALSE(v.healthy);
  EXPECT_EQ(v.reasons, std::vector<std::string>{
                           "instance m1 is held by another daemon (host far-away pid 4242)"});
  // Renewals leave the other's lease alone, and the error is not repeated at each one.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(s.redis.raw_get(key), std::optional<std::string>(Store::foreign()));
  EXPECT_EQ(s.count("a", "ERROR "), 1u);

  // The other goes: this member is alone again and takes part.
  s.redis.command({"DEL", key});
  ASSERT_TRUE(test::wait_until(
      [&] { return s.count("a", "INFO Group g: instance m1 is this daemon's again") == 1; }, 10s));
  EXPECT_TRUE(s.healths.at("a")->verdict().healthy);
  EXPECT_TRUE(keeps_all(a->plan()));  // alone in the group

  // A stop deletes the lease only while it is this run's.
  s.forge(key, Store::foreign(), 30'000);
  a->leave();
  EXPECT_EQ(s.redis.raw_get(key), std::optional<std::string>(Store::foreign()));
  s.redis.command({"SADD", roster_key("t:state", "g"), "m1"});

  auto b = s.member("b", "m2");
  b->join();
  b->leave();
  EXPECT_FALSE(s.redis.raw_get(b->lease_key()));
}

TEST(LeaseRoster, ALeaseWithoutAnExpiryOrALongerOneIsNoMember) {
  Store s;
  auto a = s.member("a", "a");
  a->join();
  struct Case {
    const char* label;
    long long px;  // 0: no expiry
    const char* fault;
  } cases[] = {
      {"no expiry", 0, "has no expiry"},
      {"an hour", 3'600'000, "expires in 3600 seconds, later than the lease time of 30 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    s.forge("t:state:group:g:member:ghost", "ghost", c.px);
    s.redis.command({"SADD", roster_key("t:state", "g"), "ghost"});
    const std::size_t before = s.messages("a").size();
    for (int pass = 0; pass < 2; ++pass) {
      // Alone in the group: every name is this member's.
      EXPECT_TRUE(keeps_all(a->plan()));
    }
    const auto messages = s.messages("a");
    std::vector<std::string> fresh(messages.begin() + static_cast<std::ptrdiff_t>(before),
                                   messages.end());
    const std::string warning = fmt::format(
        "WARNING Group g: the lease t:state:group:g:member:ghost {}; it is not counted as a "
        "member",
        c.fault);
    std::vector<std::string> expected = {warning, warning};  // once per pass
    if (before == 0) expected.insert(expected.begin() + 1, "INFO Group g: 1 members, a");
    EXPECT_EQ(fresh, expected);
    // Kept on the roster, so the warning goes on while the lease is there.
    EXPECT_EQ(s.redis.command({"SISMEMBER", roster_key("t:state", "g"), "ghost"}).integer, 1);
  }
  // A real member's lease next to it still counts.
  auto b = s.member("b", "b");
  b->join();
  EXPECT_FALSE(keeps_all(a->plan()));
  EXPECT_EQ(s.messages("a").back(), "INFO Group g: 2 members, a, b");
}

TEST(LoneDaemons, EachSeesTheOtherAndGroupMembersDoNot) {
  Store s;
  auto one = s.member("one", "host-1:101", "");
  auto two = s.member("two", "host-2:202", "");
  auto member = s.member("member", "m1", "g");
  one->join();
  EXPECT_FALSE(one->plan());
  EXPECT_EQ(s.count("one", "WARNING "), 0u);
  EXPECT_EQ(one->lease_key(), "t:state:daemon:host-1:101");
  two->join();
  member->join();
  EXPECT_FALSE(two->plan());
  EXPECT_FALSE(one->plan());
  member->plan();
  constexpr const char* form =
      "WARNING Another daemon ({}) uses this state store without a group; both send alerts for "
      "the same endpoints";
  EXPECT_EQ(s.messages("one"), std::vector<std::string>{fmt::format(form, "host-2 pid 202")});
  EXPECT_EQ(s.messages("two"), std::vector<std::string>{fmt::format(form, "host-1 pid 101")});
  EXPECT_EQ(s.count("member", "WARNING "), 0u);
  EXPECT_EQ(s.healths.at("one")->verdict().other_daemons,
            std::vector<std::string>{"host-2 pid 202"});
  EXPECT_TRUE(s.healths.at("one")->verdict().healthy);

  // Once the other has stopped, nothing more is said and /healthz names nobody.
  two->leave();
  EXPECT_FALSE(one->plan());
  EXPECT_EQ(s.count("one", "WARNING "), 1u);
  EXPECT_TRUE(s.healths.at("one")->verdict().other_daemons.empty());

  // A daemon lease without an expiry is not counted as a daemon either.
  s.forge("t:state:daemon:ghost:1", "x");
  s.redis.command({"SADD", daemon_roster_key("t:state"), "ghost:1"});
  one->plan();
  EXPECT_EQ(s.messages("one").back(),
            "WARNING Daemon lease: the lease t:state:daemon:ghost:1 has no expiry; it is not "
            "counted as a member");
  EXPECT_TRUE(s.healths.at("one")->verdict().other_daemons.empty());
}

}  // namespace
}  // namespace zelkor
