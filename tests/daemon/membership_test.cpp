// Group membership: the rendezvous hash pinned to fixed values, even shares and minimal moves,
// the roster and the leases as read (glob characters kept literal), and several members over one
// real redis-server: a clean split, a member that dies, an orderly leave, a state store that goes
// away, and schedulers that together queue every endpoint once.

#include "daemon/membership.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <map>
#include <set>

#include "store/serializer.h"
#include "store/store_redis.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/redis_server.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> endpoint_names(int n) {
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back("endpoint:site-" + std::to_string(i));
  return names;
}

// The member that owns each name.
std::vector<std::string> owners(const std::vector<std::string>& names,
                                const std::vector<std::string>& members) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(members[rendezvous_owner(n, members)]);
  return out;
}

TEST(Rendezvous, ScoresArePinned) {
  // The same on every machine and build: members of one group built apart must agree.
  struct Case {
    std::string name, member;
    std::uint64_t score;
  } cases[] = {
      {"", "", 0x25fc6dd36ce04b20ULL},
      {"endpoint:web", "a", 0x1798f340b4503310ULL},
      {"endpoint:web", "b", 0xbee3eb1f930716aaULL},
      {"endpoint:web", "host-1:4242", 0x844db10981105a07ULL},
      {"endpoint:mail", "host-1:4242", 0x78154416b8e4b104ULL},
      {"endpoint:\xc3\xa9t\xc3\xa9", "zelkor-2", 0x29484f3747e35acbULL},
      // The separator keeps the two parts apart.
      {"ab", "c", 0x9291f5e7171dc35aULL},
      {"a", "bc", 0x82a144826e72d59eULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.member);
    EXPECT_EQ(rendezvous_score(c.name, c.member), c.score);
  }
}

TEST(Rendezvous, SharesAreEvenAndOnlyTheLeaversNamesMove) {
  const auto names = endpoint_names(30'000);
  const std::vector<std::string> three = {"host-a:101", "host-b:202", "host-c:303"};
  std::map<std::string, int> share;
  for (const auto& o : owners(names, three)) ++share[o];
  for (const auto& m : three) {
    SCOPED_TRACE(m);
    EXPECT_GE(share[m], 8'500);
    EXPECT_LE(share[m], 11'500);
  }

  const std::vector<std::string> four = {"host-a:101", "host-b:202", "host-c:303", "host-d:404"};
  const auto before = owners(names, four);
  for (std::size_t leaver = 0; leaver < four.size(); ++leaver) {
    SCOPED_TRACE(four[leaver]);
    auto rest = four;
    rest.erase(rest.begin() + static_cast<long>(leaver));
    const auto after = owners(names, rest);
    std::size_t moved = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (before[i] == four[leaver]) {
        ++moved;
        EXPECT_NE(after[i], four[leaver]);
      } else {
        ASSERT_EQ(after[i], before[i]) << names[i];
      }
    }
    EXPECT_GT(moved, 0u);
  }
}

TEST(Rendezvous, OwnedNamesFollowTheOwner) {
  const std::vector<std::string> members = {"a", "b", "c"};
  const auto names = endpoint_names(300);
  std::vector<NameFilter> filters;
  for (const auto& m : members) filters.push_back(owned_names(members, m));
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    for (std::size_t i = 0; i < members.size(); ++i) {
      EXPECT_EQ(filters[i](n), members[rendezvous_owner(n, members)] == members[i]);
    }
  }
  auto alone = owned_names({"a"}, "a");
  for (const auto& n : names) EXPECT_TRUE(alone(n));
}

TEST(LeaseKeys, KeysAndLiveMembers) {
  EXPECT_EQ(lease_key_stem("t:state", "eu"), "t:state:group:eu:member:");
  EXPECT_EQ(roster_key("t:state", "eu"), "t:state:group:eu:members");
  struct Parse {
    std::string label;
    std::vector<std::string> roster;
    std::vector<bool> leases;
    std::vector<std::string> members;
  } parses[] = {
      {"self added when its lease is missing", {"b", "c"}, {true, true}, {"a", "b", "c"}},
      {"sorted, each once", {"c", "a", "c"}, {true, true, true}, {"a", "c"}},
      {"member names keep their colons", {"host:12"}, {true}, {"a", "host:12"}},
      {"a member whose lease has gone is no member", {"b", "c"}, {false, true}, {"a", "c"}},
      {"an empty name is no member", {""}, {true}, {"a"}},
  };
  for (const auto& p : parses) {
    SCOPED_TRACE(p.label);
    EXPECT_EQ(live_members(p.roster, p.leases, "a"), p.members);
  }
  const std::vector<std::string> three = {"a", "b", "c"};
  EXPECT_EQ(group_line("eu", three), "Group eu: 3 members, a, b, c");
}

TEST(LeaseKeys, DefaultInstanceNamesHostAndProcess) {
  const std::string id = default_instance();
  EXPECT_TRUE(id.ends_with(":" + std::to_string(::getpid()))) << id;
  EXPECT_GT(id.size(), std::to_string(::getpid()).size() + 1) << id;
}

// Members over one real redis-server, each with its own captured log.
struct Group {
  test::RedisServer redis;
  std::map<std::string, test::CapturedLogger> logs;

  std::unique_ptr<Membership> member(const std::string& instance, double ttl = 30.0,
                                     double renew = 10.0, const std::string& group = "g",
                                     const std::string& prefix = "t:state") {
    logs.emplace(instance, test::capture_logger());
    return std::make_unique<Membership>(MembershipOptions{.host = redis.host(),
                                                          .port = redis.port(),
                                                          .prefix = prefix,
                                                          .group = group,
                                                          .instance = instance,
                                                          .lease_ttl = Seconds(ttl),
                                                          .renew_interval = Seconds(renew),
                                                          .connect_timeout = 1s,
                                                          .command_timeout = 1s,
                                                          .logger = logs.at(instance).logger});
  }
  std::vector<std::string> messages(const std::string& instance) {
    return logs.at(instance).sink->messages();
  }
  bool lease_exists(const Membership& m) const { return redis.raw_get(m.lease_key()).has_value(); }
};

// For every name, which of the filters keep it; each name must be kept by exactly one.
void expect_one_owner_each(const std::vector<std::string>& names,
                           const std::vector<NameFilter>& filters) {
  std::vector<std::size_t> kept(filters.size());
  for (const auto& n : names) {
    std::size_t holders = 0;
    for (std::size_t i = 0; i < filters.size(); ++i) {
      if (filters[i](n)) {
        ++holders;
        ++kept[i];
      }
    }
    ASSERT_EQ(holders, 1u) << n;
  }
  for (std::size_t i = 0; i < filters.size(); ++i) EXPECT_GT(kept[i], 0u) << "filter " << i;
}

TEST(Membership, ThreeMembersSplitAndTheSurvivorsTakeOverADeadOne) {
  Group g;
  auto a = g.member("a"), b = g.member("b"), c = g.member("c", /*ttl=*/2.0, /*renew=*/0.1);
  a->join();
  b->join();
  c->join();
  const auto names = endpoint_names(3'000);
  expect_one_owner_each(names, {a->plan(), b->plan(), c->plan()});
  for (const char* m : {"a", "b", "c"}) {
    SCOPED_TRACE(m);
    EXPECT_EQ(g.messages(m), std::vector<std::string>{"INFO Group g: 3 members, a, b, c"});
  }
  auto pttl = g.redis.command({"PTTL", a->lease_key()}).integer;
  EXPECT_GT(pttl, 25'000);
  EXPECT_LE(pttl, 30'000);
  // The lease names the run that holds it and where it lives.
  const auto held = parse_lease(g.redis.raw_get(a->lease_key()).value_or(""));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->host, host_name());
  EXPECT_EQ(held->pid, ::getpid());
  EXPECT_EQ(held->run.size(), 32u);

  // c renews while it lives: the time left on its lease runs down and goes up again.
  long long low = g.redis.command({"PTTL", c->lease_key()}).integer;
  EXPECT_TRUE(test::wait_until(
      [&] {
        const long long now = g.redis.command({"PTTL", c->lease_key()}).integer;
        low = std::min(low, now);
        return now > low + 30;
      },
      10s));

  // c dies without a word (as under SIGKILL): its lease runs out and a and b take every name.
  c->stop_renewing();
  ASSERT_TRUE(test::wait_until([&] { return !g.lease_exists(*c); }, 10s));
  expect_one_owner_each(names, {a->plan(), b->plan()});
  EXPECT_EQ(g.messages("a").back(), "INFO Group g: 2 members, a, b");
  EXPECT_EQ(g.messages("b").back(), "INFO Group g: 2 members, a, b");
  // Unchanged lists are not logged again.
  a->plan();
  EXPECT_EQ(g.messages("a").size(), 2u);
  // The dead member is struck off the roster; the passes read the roster and the leases of the
  // members named there, never a scan of the key space.
  auto roster = g.redis.command({"SMEMBERS", roster_key("t:state", "g")});
  std::vector<std::string> named;
  for (const auto& e : roster.elements) named.push_back(e.str);
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(g.redis.command({"INFO", "commandstats"}).str.find("cmdstat_keys"), std::string::npos);
}

TEST(Membership, AnOrderlyLeaveHandsTheShareOverAtTheNextPass) {
  Group g;
  auto a = g.member("a"), b = g.member("b"), c = g.member("c");
  a->join();
  b->join();
  c->join();
  const auto names = endpoint_names(3'000);
  expect_one_owner_each(names, {a->plan(), b->plan(), c->plan()});

  // With the release renewal interval the thread is asleep for 10 s; leaving must not wait it out.
  auto left = std::async(std::launch::async, [&] { c->leave(); });
  ASSERT_EQ(left.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(g.lease_exists(*c));
  expect_one_owner_each(names, {a->plan(), b->plan()});
  EXPECT_EQ(g.messages("a").back(), "INFO Group g: 2 members, a, b");

  // A member that joins later takes its share from the others at their next pass.
  auto d = g.member("d");
  d->join();
  expect_one_owner_each(names, {a->plan(), b->plan(), d->plan()});
  EXPECT_EQ(g.messages("b").back(), "INFO Group g: 3 members, a, b, d");
}

TEST(Membership, GlobCharactersInNamesMatchOnlyThemselves) {
  struct Case {
    std::string prefix, group;
  } cases[] = {
      {"t:state", "g*"}, {"t:state", "g?"}, {"t:state", "[gx]"}, {"t*", "g"}, {"t:st\\ate", "g\\"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix + " / " + c.group);
    Group g;
    auto self = g.member("self[1]", 30, 10, c.group, c.prefix);
    // Leases a glob would have matched: other groups and prefixes that fit the pattern.
    g.redis.raw_set("t:state:group:gx:member:other", "other");
    g.redis.raw_set("t:state:group:g:member:other", "other");
    g.redis.raw_set("tx:group:g:member:other", "other");
    g.redis.raw_set("t:state:group:x:member:other", "other");
    self->join();
    auto peer = g.member("peer*", 30, 10, c.group, c.prefix);
    peer->join();
    self->plan();
    EXPECT_EQ(g.messages("self[1]"),
              std::vector<std::string>{
                  "INFO " + escape_text("Group " + c.group + ": 2 members, peer*, self[1]")});
  }
}

TEST(Membership, AStateStoreAwayKeepsTheLastListAndTheLeaseComesBack) {
  Group g;
  auto a = g.member("a", /*ttl=*/5.0, /*renew=*/0.1), b = g.member("b");
  a->join();
  b->join();
  const auto names = endpoint_names(600);
  auto before = a->plan();

  g.redis.stop();
  // A member that has never read the list goes on alone; one that has keeps its last list.
  auto fresh = g.member("fresh");
  auto alone = fresh->plan();
  for (const auto& n : endpoint_names(50)) EXPECT_TRUE(alone(n));
  EXPECT_EQ(g.messages("fresh").size(), 2u);
  EXPECT_TRUE(g.messages("fresh")[0].starts_with(
      "WARNING Group g: cannot read the members, going on with fresh: "))
      << g.messages("fresh")[0];
  EXPECT_EQ(g.messages("fresh")[1], "INFO Group g: 1 members, fresh");

  for (int pass = 0; pass < 2; ++pass) {
    auto during = a->plan();
    for (const auto& n : names) ASSERT_EQ(during(n), before(n)) << n;
  }
  std::size_t warnings = 0;
  for (const auto& m : g.messages("a")) {
    warnings += m.starts_with("WARNING Group g: cannot read the members, going on with a, b: ");
  }
  EXPECT_EQ(warnings, 2u);  // once per pass

  // The renewal fails while the server is away, says so, and writes the lease again once it
  // is back (the restarted server has lost every key).
  ASSERT_TRUE(test::wait_until(
      [&] {
        for (const auto& m : g.messages("a")) {
          if (m.starts_with("WARNING Group g: lease renewal of a failed: ")) return true;
        }
        return false;
      },
      10s));
  g.redis.start();
  ASSERT_TRUE(test::wait_until([&] { return g.lease_exists(*a); }, 10s));
  a->leave();
  EXPECT_FALSE(g.lease_exists(*a));
}

TEST(Membership, LeasesOnEveryMasterOfAClusterAreListed) {
  test::RedisCluster cluster;
  const std::string stem = lease_key_stem("t:state", "g");
  std::vector<std::string> ids;
  std::vector<test::CapturedLogger> logs;
  std::vector<std::unique_ptr<Membership>> members;
  for (int n = 0; n < test::RedisCluster::NODES; ++n) {
    // Each lease on another master, each member entering the cluster through another node.
    ids.push_back(cluster.key_on_node(n, stem + "m").substr(stem.size()));
    logs.push_back(test::capture_logger());
    members.push_back(
        std::make_unique<Membership>(MembershipOptions{.port = cluster.port(n),
                                                       .prefix = "t:state",
                                                       .group = "g",
                                                       .instance = ids.back(),
                                                       .logger = logs.back().logger}));
    members.back()->join();
  }
  auto sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  const auto names = endpoint_names(600);
  expect_one_owner_each(names, {members[0]->plan(), members[1]->plan(), members[2]->plan()});
  for (std::size_t i = 0; i < members.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    EXPECT_EQ(logs[i].sink->messages(),
              std::vector<std::string>{"INFO " + group_line("g", sorted)});
  }
  members[0]->leave();
  EXPECT_FALSE(cluster.node(0).raw_get(members[0]->lease_key()));
  expect_one_owner_each(names, {members[1]->plan(), members[2]->plan()});
}

TEST(Membership, SchedulersQueueDisjointSharesThatCoverEveryEndpoint) {
  Group g;
  RedisStore seed({.host = g.redis.host(),
                   .port = g.redis.port(),
                   .prefix = "t:checks",
                   .serializer = json_serializer()});
  std::set<std::string> all;
  for (int i = 0; i < 300; ++i) {
    const std::string name = "endpoint:site-" + std::to_string(i);
    seed.set(name, Value{{"endpoint", "http://site-" + std::to_string(i) + "/"},
                         {"check_profile", "web"}});
    all.insert(name);
  }
  std::vector<std::unique_ptr<Membership>> members;
  for (const char* m : {"a", "b", "c"}) {
    members.push_back(g.member(m));
    members.back()->join();
  }
  std::set<std::string> seen;
  for (auto& m : members) {
    SCOPED_TRACE(m->options().instance);
    auto log = test::capture_logger();
    RunState state({.logger = log.logger});
    RedisStore store({.host = g.redis.host(),
                      .port = g.redis.port(),
                      .prefix = "t:checks",
                      .serializer = json_serializer()});
    Scheduler scheduler(scheduler_of(state), store, {}, [&m] { return m->plan(); });
    auto out = scheduler.run_cycle();
    EXPECT_GT(out.queued, 50u);
    EXPECT_LT(out.queued, 150u);
    while (auto item = state.work_queue.take(std::chrono::milliseconds(0))) {
      EXPECT_TRUE(seen.insert((*item)->name).second) << (*item)->name << " queued twice";
    }
  }
  EXPECT_EQ(seen, all);
}

}  // namespace
}  // namespace zelkor
