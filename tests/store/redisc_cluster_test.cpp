// The Redis connection against real clusters: slot hashing, routing, redirections during a slot
// migration, failover to a replica, unserved slots, credentials, and the pipelined batch read
// (against a lone server too).

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "store/redis_slots.h"
#include "store/redisc.h"
#include "support/process.h"
#include "support/redis_server.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

// How often a server was asked a command: run, or turned away with a redirection.
long long times_asked(const test::RedisServer& server, const std::string& command) {
  // The reply has one line per command, such as
  // cmdstat_get:calls=5,usec=40,...,rejected_calls=5,...
  auto info = server.command({"INFO", "commandstats"}).str;
  auto at = info.find("cmdstat_" + command + ":");
  // A command not asked since the last reset has no line at all, which counts as zero.
  if (at == std::string::npos) return 0;
  auto line = info.substr(at, info.find("\r\n", at) - at);
  // The first match is taken. "calls=" also occurs inside "rejected_calls=", and the plain field
  // is found only because it stands first in the line.
  auto field = [&](const std::string& name) -> long long {
    auto p = line.find(name + "=");
    return p == std::string::npos ? 0 : std::stoll(line.substr(p + name.size() + 1));
  };
  // A redirected command is refused before it runs, so the server books it under rejected_calls.
  // With five keys served and five turned away, the sum is 10.
  return field("calls") + field("rejected_calls");
}

// Zeroes the counters so that the next checks count only the commands sent after this point.
void reset_stats(const test::RedisServer& server) { server.command({"CONFIG", "RESETSTAT"}); }

// Takes the server's own CLUSTER KEYSLOT as the reference, so the expected slots are not written
// down here and cannot repeat a mistake of the client's hash.
TEST(RedisKeySlot, AgreesWithTheServer) {
  EXPECT_EQ(crc16_xmodem("123456789"), 0x31C3);  // the CRC's published check value

  // CLUSTER commands are refused unless cluster mode is on. The node needs no slots of its own,
  // since KEYSLOT only computes. The bus port is picked explicitly because the default is derived
  // from the client port and might be taken.
  test::RedisServer server({"--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf",
                            "--cluster-port", std::to_string(test::free_port())});
  // Mostly edges of the hash tag rule: the text between the first { and the first } after it is
  // hashed, if it is not empty. So foo{bar}{zap} hashes bar, foo{{bar}}zap hashes {bar, and
  // foo{}{bar} is hashed whole. The binary keys carry explicit lengths because a zero byte would
  // otherwise end the literal early.
  const std::string keys[] = {
      "",
      "foo",
      "{}",
      "{}foo",
      "foo{}",
      "{a}{b}",
      "{b}{a}",
      "foo{}{bar}",
      "foo{{bar}}zap",
      "foo{bar}{zap}",
      "{user1000}.following",
      "{user1000}.followers",
      "a{b",
      "a}b{c}",
      "}{x}",
      "{",
      "}",
      "{{}}",
      std::string("bin\0\xff{\x01\x02}", 9),
      std::string("{\0}", 3),
      std::string("\xff\xfe\xfd", 3),
      "zelkor:state:endpoint:web-1",
      std::string(1000, 'k'),
  };
  for (const auto& key : keys) {
    // Prints the key with its unprintable bytes escaped, so a failing binary key can be told apart
    // in the output.
    SCOPED_TRACE(testing::PrintToString(key));
    auto r = server.command({"CLUSTER", "KEYSLOT", key});
    ASSERT_EQ(r.type, REDIS_REPLY_INTEGER) << r.str;
    EXPECT_EQ(redis_key_slot(key), r.integer);
  }
}

// The client is given one node and must find the others. What it wrote is read back straight from
// the expected node, past the client, so a routing mistake cannot hide behind an equally mistaken
// read.
TEST(RedisClusterRouting, EachCommandReachesTheMasterOfItsSlot) {
  test::RedisCluster cluster;
  RedisClusterWrapper conn({.port = cluster.port(0)});
  std::vector<std::string> keys;
  for (int i = 0; i < 150; ++i) keys.push_back("route:" + std::to_string(i));
  for (const auto& k : keys) ASSERT_TRUE(conn.set(k, "v-" + k));
  EXPECT_TRUE(conn.cluster_mode());

  long long total = 0;
  for (int n = 0; n < test::RedisCluster::NODES; ++n) {
    auto size = cluster.node(n).command({"DBSIZE"}).integer;
    EXPECT_GT(size, 0) << "node " << n;
    total += size;
  }
  // Together with the check above, this shows that the keys are spread over the masters and that
  // none was lost or stored twice.
  EXPECT_EQ(total, 150);
  for (const auto& k : keys) {
    EXPECT_EQ(cluster.node(cluster.node_of_key(k)).raw_get(k), "v-" + k);
    EXPECT_EQ(conn.get(k), "v-" + k);
    EXPECT_EQ(conn.exists(k), 1);
  }

  // Every name once, master by master in slot order.
  auto listed = conn.keys("route:*");
  ASSERT_EQ(listed.size(), keys.size());
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
            std::set<std::string>(keys.begin(), keys.end()));
  // Turns each listed name into the index of its master. Owners 0, 0, 1, 2 pass; 0, 1, 0 would
  // mean that the listing went back to an earlier master.
  std::vector<int> owners;
  for (const auto& k : listed) owners.push_back(cluster.node_of_key(k));
  EXPECT_TRUE(std::is_sorted(owners.begin(), owners.end()));

  // The other commands, on a key of every master.
  for (int n = 0; n < test::RedisCluster::NODES; ++n) {
    SCOPED_TRACE(n);
    auto& node = cluster.node(n);
    // Each kind of command gets its own prefix, because a hash command on the counter's key would
    // fail with WRONGTYPE.
    const auto counter = cluster.key_on_node(n, "count:");
    const auto hash = cluster.key_on_node(n, "hash:");
    const auto fresh = cluster.key_on_node(n, "fresh:");
    const auto expiring = cluster.key_on_node(n, "expiring:");
    EXPECT_EQ(conn.incrby(counter, 5), 5);
    EXPECT_EQ(conn.decr(counter), 4);
    EXPECT_EQ(node.raw_get(counter), "4");
    EXPECT_EQ(conn.expire(counter, 100), 1);
    // TTL is negative for a key without an expiry or a missing key, so a positive value proves
    // that the expiry was set on this node.
    EXPECT_GT(node.command({"TTL", counter}).integer, 0);
    EXPECT_EQ(conn.hset(hash, "f", "x"), 1);
    EXPECT_EQ(conn.hget(hash, "f"), "x");
    EXPECT_TRUE(conn.set_nx(fresh, "1"));
    // The second call must report false and also leave the first value in place, which the direct
    // read then confirms.
    EXPECT_FALSE(conn.set_nx(fresh, "2"));
    EXPECT_EQ(node.raw_get(fresh), "1");
    EXPECT_TRUE(conn.set_px(expiring, "e", 100000));
    EXPECT_GT(node.command({"PTTL", expiring}).integer, 0);
  }

  // Deletes the even positions, 75 of 150, so 75 names remain and keys[0] is among those gone. The
  // keys made in the loop above do not match route:* and do not disturb the count.
  for (std::size_t i = 0; i < keys.size(); i += 2) EXPECT_EQ(conn.del(keys[i]), 1);
  EXPECT_EQ(conn.keys("route:*").size(), keys.size() / 2);
  EXPECT_EQ(conn.exists(keys[0]), 0);
  // One per master: the seed's connection also serves as that master's, and none was reopened
  // along the way.
  EXPECT_EQ(conn.connections_opened(), 3u);
}

// A replica knows the slot map but does not own the slots, so the client must learn the masters
// from it and send the writes there.
TEST(RedisClusterRouting, ASeedThatIsAReplicaLeadsToTheMasters) {
  test::RedisCluster cluster({.replicas = true});
  RedisClusterWrapper conn({.port = cluster.replica(1).port()});
  std::vector<std::string> keys;
  for (int n = 0; n < test::RedisCluster::NODES; ++n) keys.push_back(cluster.key_on_node(n, "r:"));
  for (const auto& k : keys) ASSERT_TRUE(conn.set(k, k));
  for (int n = 0; n < test::RedisCluster::NODES; ++n) {
    EXPECT_EQ(cluster.node(n).raw_get(keys[static_cast<std::size_t>(n)]),
              keys[static_cast<std::size_t>(n)]);
  }
  EXPECT_EQ(conn.keys("r:*").size(), 3u);    // masters only: a replica's copy is not counted twice
  EXPECT_LE(conn.connections_opened(), 4u);  // the replica asked once, then one per master
}

// Walks one slot through a live migration in two stages. While it is half moved, the source
// answers ASK for the keys that have left, which holds for one command and must not change the
// slot map. Once ownership has passed, it answers MOVED, which must update the map. The per-server
// counters tell the two behaviours apart, since the values read would be right either way.
TEST(RedisClusterRedirections, ASlotMigratedInUseIsFollowedWithoutLosingAKey) {
  test::RedisCluster cluster;
  RedisClusterWrapper conn({.port = cluster.port(0)});
  // Only the text in the braces is hashed, so every key built on this tag shares one slot and
  // moves with it.
  const std::string tag = "{moving}";
  const int slot = cluster.slot_of(tag);
  const int src = cluster.node_of_key(tag);
  const int dst = (src + 1) % test::RedisCluster::NODES;
  auto& source = cluster.node(src);
  auto& target = cluster.node(dst);
  std::vector<std::string> keys;
  for (int i = 0; i < 10; ++i) {
    keys.push_back(tag + ":k" + std::to_string(i));
    ASSERT_TRUE(conn.set(keys.back(), "v" + std::to_string(i)));
  }
  for (int n = 0; n < test::RedisCluster::NODES; ++n) {
    ASSERT_TRUE(conn.set(cluster.key_on_node(n, "still:"), "here"));  // every master in use
  }
  // Taken after each master has been used, so a later rise can only come from a connection that
  // was opened again.
  const auto opened = conn.connections_opened();

  const auto src_id = test::RedisCluster::id_of(source);
  const auto dst_id = test::RedisCluster::id_of(target);
  // The target is prepared first. If the source were marked first, it could send clients to a node
  // that does not yet accept the slot and would send them back.
  ASSERT_FALSE(
      target.command({"CLUSTER", "SETSLOT", std::to_string(slot), "IMPORTING", src_id}).is_error());
  ASSERT_FALSE(
      source.command({"CLUSTER", "SETSLOT", std::to_string(slot), "MIGRATING", dst_id}).is_error());
  // Moves keys from up to but not including to. The empty argument is where a single key would
  // stand; with the KEYS form it must be empty. A failed assertion in here leaves only the lambda,
  // so the test itself goes on.
  auto migrate = [&](std::size_t from, std::size_t to) {
    std::vector<std::string> cmd = {"MIGRATE", "127.0.0.1", std::to_string(target.port()), "", "0",
                                    "5000",    "KEYS"};
    cmd.insert(cmd.end(), keys.begin() + static_cast<std::ptrdiff_t>(from),
               keys.begin() + static_cast<std::ptrdiff_t>(to));
    auto r = source.command(cmd);
    ASSERT_EQ(r.str, "OK");
  };
  // Moves k0 to k4 and leaves k5 to k9 at the source.
  migrate(0, 5);

  // Half moved: those are answered ASK and read at the target, the rest at the source.
  reset_stats(source);
  reset_stats(target);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(conn.get(keys[i]), "v" + std::to_string(i)) << keys[i];
  }
  EXPECT_TRUE(conn.set(tag + ":new", "fresh"));  // not at the source: created at the target
  EXPECT_EQ(times_asked(source, "get"), 10);     // the ASK left the map as it was
  EXPECT_EQ(times_asked(target, "get"), 5);
  // Five redirected reads and one redirected write. ASKING covers just the command that follows
  // it, so it has to be sent again for each.
  EXPECT_EQ(times_asked(target, "asking"), 6);
  EXPECT_EQ(times_asked(target, "set"), 1);

  // Five names are now at the source and six at the target. Comparing whole sorted lists catches a
  // missing name as well as one listed twice.
  auto listed = conn.keys(tag + ":*");
  std::sort(listed.begin(), listed.end());
  auto all = keys;
  all.push_back(tag + ":new");
  std::sort(all.begin(), all.end());
  EXPECT_EQ(listed, all);
  // The batch holds keys from both sides of the half-moved slot, so the redirected ones must be
  // followed one by one instead of ending up as errors.
  auto batch = conn.get_many(all);
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i]);
    EXPECT_FALSE(batch[i].error.has_value()) << *batch[i].error;
    EXPECT_TRUE(batch[i].value.has_value());
  }

  // The slot handed over: the first command meets MOVED, the map is refreshed, the rest go
  // straight to the new owner.
  migrate(5, 10);
  // Every master is told directly, so the test need not wait for the new owner to spread through
  // the cluster.
  for (int n = 0; n < test::RedisCluster::NODES; ++n) {
    ASSERT_FALSE(cluster.node(n)
                     .command({"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", dst_id})
                     .is_error());
  }
  reset_stats(source);
  reset_stats(target);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(conn.get(keys[i]), "v" + std::to_string(i)) << keys[i];
  }
  EXPECT_EQ(conn.get(tag + ":new"), "fresh");
  // Eleven reads were made, ten keys and the new one. Without a map refresh after the first MOVED,
  // the source would have been asked 11 times.
  EXPECT_EQ(times_asked(source, "get"), 1);
  EXPECT_EQ(times_asked(target, "get"), 11);
  // The refresh must not lose the routes of the slots that did not move.
  for (int n = 0; n < test::RedisCluster::NODES; ++n) {
    EXPECT_EQ(conn.get(cluster.key_on_node(n, "still:")), "here");
  }
  // No connection was dropped for the redirections.
  EXPECT_EQ(conn.connections_opened(), opened);
  EXPECT_EQ(opened, 3u);
}

// Stops a master and keeps using the same client object until the replica has taken over. The
// connections opened add up over the whole run: three at the start and one to the promoted replica
// make four.
TEST(RedisClusterFailover, APromotedReplicaIsFollowedWithoutARestart) {
  test::RedisCluster cluster({.replicas = true, .node_timeout_ms = 1000});
  // Short timeouts limit how long one attempt can hang on the dead master, which lets the polling
  // below try again while the vote is going on.
  RedisClusterWrapper conn({.port = cluster.port(0), .connect_timeout = 1s, .command_timeout = 2s});
  std::map<std::string, std::string> stored;
  for (int i = 0; i < 60; ++i) {
    auto key = "ha:" + std::to_string(i);
    ASSERT_TRUE(conn.set(key, "v" + std::to_string(i)));
    stored[key] = "v" + std::to_string(i);
  }
  // Everything written has reached the replicas before the master goes.
  ASSERT_TRUE(test::wait_until(
      [&] {
        for (int n = 0; n < test::RedisCluster::NODES; ++n) {
          // Equal key counts are enough here: the test only adds distinct keys, so a replica that
          // lags behind has fewer. Replication is asynchronous, and a key not yet copied would be
          // lost with the master.
          if (cluster.replica(n).command({"DBSIZE"}).integer !=
              cluster.node(n).command({"DBSIZE"}).integer) {
            return false;
          }
        }
        return true;
      },
      10s));

  cluster.node(0).stop();  // the seed itself: the map must come from the other nodes
  // Asks for every stored key on each poll and compares the values too, so a client that reaches
  // some masters but not the promoted one does not pass.
  auto all_readable = [&] {
    try {
      for (const auto& [key, value] : stored) {
        if (conn.get(key) != value) return false;
      }
      return true;
    } catch (const RedisError&) {
      return false;  // the cluster is still voting
    }
  };
  ASSERT_TRUE(test::wait_until(all_readable, 30s));

  const auto key = cluster.key_on_node(0, "after:");
  EXPECT_TRUE(conn.set(key, "written"));
  EXPECT_EQ(cluster.replica(0).raw_get(key), "written");  // the promoted replica took it
  auto listed = conn.keys("ha:*");
  // The set shows that no name is missing and the plain size that none is repeated, as would
  // happen if a node were listed under both its old and new role.
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), stored.size());
  EXPECT_EQ(listed.size(), stored.size());
  // The two masters kept, and the promoted one.
  EXPECT_EQ(conn.connections_opened(), 4u);
}

// Leaves slots 100 to 300 without an owner and runs the same steps under both coverage settings.
// The message for a lost key is the same in both; what differs is whether keys in served slots
// still work.
TEST(RedisClusterUnserved, TheErrorNamesTheSlotAndOtherSlotsAreUntouched) {
  struct Case {
    const char* name;
    bool require_full_coverage;
  } cases[] = {
      {"coverage not required: the rest works", false},
      {"coverage required: the cluster is down", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RedisCluster cluster(
        {.unserved = {{100, 300}}, .require_full_coverage = c.require_full_coverage});
    RedisClusterWrapper conn({.port = cluster.port(0)});
    const auto lost = cluster.key_in_slots(100, 300, "lost:");
    const auto kept = cluster.key_on_node(1, "kept:");
    // Built from the slot of the chosen key, so a key in slot 150 must give "No cluster node
    // serves hash slot 150".
    const auto message =
        "No cluster node serves hash slot " + std::to_string(cluster.slot_of(lost));
    try {
      conn.set(lost, "x");
      ADD_FAILURE() << "no error";
    } catch (const RedisReplyError& e) {
      EXPECT_EQ(e.what(), message);
    }
    EXPECT_THROW(conn.get(lost), RedisReplyError);

    const std::vector<std::string> batch_keys = {kept, lost};
    if (!c.require_full_coverage) {
      EXPECT_TRUE(conn.set(kept, "k"));
      EXPECT_EQ(conn.get(kept), "k");
      // One key's failure stays in its own entry, and the other key of the same call still gets
      // its value.
      auto batch = conn.get_many(batch_keys);
      EXPECT_EQ(batch[0].value, "k");
      EXPECT_EQ(batch[1].error, message);

      // Once the slots are served again the next command finds them.
      ASSERT_FALSE(cluster.node(0).command({"CLUSTER", "ADDSLOTSRANGE", "100", "300"}).is_error());
      // The nodes need a moment to agree on the new owner. Until then a set may still be refused
      // with a reply error, which counts as not yet; another kind of exception ends the test.
      ASSERT_TRUE(test::wait_until(
          [&] {
            try {
              return conn.set(lost, "back");
            } catch (const RedisReplyError&) {
              return false;
            }
          },
          10s));
      EXPECT_EQ(cluster.node(0).raw_get(lost), "back");
    } else {
      try {
        conn.set(kept, "k");
        ADD_FAILURE() << "no error";
      } catch (const RedisReplyError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("CLUSTERDOWN")) << e.what();
      }
      // The call returns instead of throwing, and the two errors differ: the served key carries
      // the server's own answer, the other the client's message about the slot.
      auto batch = conn.get_many(batch_keys);
      ASSERT_TRUE(batch[0].error.has_value());
      EXPECT_TRUE(batch[0].error->starts_with("CLUSTERDOWN")) << *batch[0].error;
      EXPECT_EQ(batch[1].error, message);
    }
  }
}

// A short listing or a batch with gaps would look as if the keys did not exist, so losing one
// master must raise an error for the whole call.
TEST(RedisClusterFailures, AMasterDownFailsTheListingAndTheBatchInsteadOfLeavingKeysOut) {
  test::RedisCluster cluster;
  RedisClusterWrapper conn({.port = cluster.port(0), .connect_timeout = 1s, .command_timeout = 2s});
  std::vector<std::string> keys;
  for (int n = 0; n < test::RedisCluster::NODES; ++n) {
    // One key per master, in node order, so keys[2] is the one that goes down with node 2.
    keys.push_back(cluster.key_on_node(n, "down:"));
    ASSERT_TRUE(conn.set(keys.back(), "v"));
  }
  // Shows the listing working first, so that the errors below can be put down to the stopped node.
  ASSERT_EQ(conn.keys("down:*").size(), 3u);
  cluster.node(2).stop();
  EXPECT_THROW(conn.keys("down:*"), RedisConnectionError);
  EXPECT_THROW(conn.get_many(keys), RedisConnectionError);
  EXPECT_THROW(conn.get(keys[2]), RedisConnectionError);
}

// The password is given once with the seed but must be presented to each node the client connects
// to, so the working case writes to every master.
TEST(RedisClusterCredentials, ThePasswordHoldsOnEveryNode) {
  test::RedisCluster cluster({.password = "s3cret"});
  struct Case {
    const char* name;
    std::string password;
    std::string error_prefix;  // empty: works
  } cases[] = {
      {"right password", "s3cret", ""},
      {"no password", "", "NOAUTH"},
      {"wrong password", "nope", "WRONGPASS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built outside the try block below, so a refused password must not surface here but on the
    // first command.
    RedisClusterWrapper conn({.port = cluster.port(0), .password = c.password});
    if (c.error_prefix.empty()) {
      std::vector<std::string> keys;
      for (int n = 0; n < test::RedisCluster::NODES; ++n) {
        keys.push_back(cluster.key_on_node(n, "cred:"));
        EXPECT_TRUE(conn.set(keys.back(), "v"));
        EXPECT_EQ(cluster.node(n).raw_get(keys.back()), "v");
      }
      EXPECT_EQ(conn.keys("cred:*").size(), 3u);
      EXPECT_EQ(conn.get_many(keys)[2].value, "v");
      EXPECT_EQ(conn.connections_opened(), 3u);
    } else {
      try {
        conn.get("k");
        ADD_FAILURE() << "no error";
      } catch (const RedisReplyError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with(c.error_prefix)) << e.what();
      }
    }
  }
}

// The batch read gives what one GET per key gives, on a lone server and on a cluster.
TEST(RedisGetMany, SameAnswersAsOneGetPerKey) {
  test::RedisServer server;
  test::RedisCluster cluster;
  struct Target {
    const char* name;
    int port;
    // An upper bound: a batch is to reuse the connections that single commands use, one for the
    // lone server and one per master for the cluster.
    std::uint64_t max_connections;
  } targets[] = {{"lone server", server.port(), 1}, {"cluster", cluster.port(0), 3}};

  enum Kind { MISSING, EMPTY, VALUE, HASH };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Kind>> keys;
  };
  // The hash stands between two plain values to show that its error does not shift or spoil the
  // answers next to it. The other cases cover the empty list, an empty value beside a missing key,
  // and names with zero bytes or hash tags.
  std::vector<Case> cases = {
      {"zero keys", {}},
      {"missing and empty", {{"gm:missing", MISSING}, {"gm:empty", EMPTY}, {"gm:a", VALUE}}},
      {"wrong type among values", {{"gm:b", VALUE}, {"gm:hash", HASH}, {"gm:c", VALUE}}},
      {"binary",
       {{std::string("gm:\0\xff", 5), VALUE}, {"gm:{tag}x", VALUE}, {"gm:{tag}y", MISSING}}},
      {"one key", {{"gm:one", VALUE}}},
  };
  // The kinds are mixed over 700 keys so that a reply matched to the wrong key shows up. The first
  // condition wins: 50 is a hash, but 150 leaves 3 when divided by 7 and is missing.
  Case many{"more keys than a window", {}};
  for (int i = 0; i < 700; ++i) {
    many.keys.emplace_back("gm:many:" + std::to_string(i), i % 7 == 3    ? MISSING
                                                           : i % 50 == 0 ? HASH
                                                                         : VALUE);
  }
  cases.push_back(many);

  for (const auto& t : targets) {
    SCOPED_TRACE(t.name);
    // Writing goes through a client of its own, so the connection count checked at the end covers
    // reading only.
    RedisClusterWrapper seeder({.port = t.port});
    RedisClusterWrapper conn({.port = t.port});
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<std::string> keys;
      for (const auto& [key, kind] : c.keys) {
        keys.push_back(key);
        // A missing key is simply not written. The names are distinct across the cases, so nothing
        // stored by an earlier one gets in the way.
        if (kind == EMPTY) seeder.set(key, "");
        if (kind == VALUE) seeder.set(key, "value of " + key);
        if (kind == HASH) seeder.hset(key, "f", "v");
      }
      auto batch = conn.get_many(keys);
      ASSERT_EQ(batch.size(), keys.size());
      for (std::size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(testing::PrintToString(keys[i]));
        const auto kind = c.keys[i].second;
        std::optional<std::string> value;
        std::optional<std::string> error;
        // The single read reports a wrong type by throwing, the batch through the error field;
        // catching the message here makes the two comparable.
        try {
          value = conn.get(keys[i]);
        } catch (const RedisReplyError& e) {
          error = e.what();
        }
        EXPECT_EQ(batch[i].value, value);
        EXPECT_EQ(batch[i].error, error);
        // Agreement alone would also hold if both ways of reading were wrong alike, so the
        // expected outcome is checked for each kind as well.
        switch (kind) {
          case MISSING:
            EXPECT_FALSE(batch[i].value.has_value());
            break;
          case EMPTY:
            EXPECT_EQ(batch[i].value, "");
            break;
          case VALUE:
            EXPECT_EQ(batch[i].value, "value of " + keys[i]);
            break;
          case HASH:
            ASSERT_TRUE(batch[i].error.has_value());
            EXPECT_TRUE(batch[i].error->starts_with("WRONGTYPE")) << *batch[i].error;
            break;
        }
      }
    }
    EXPECT_LE(conn.connections_opened(), t.max_connections);
  }
}

// A server that closes the connection in the middle of a batch: its replies outgrow the output
// limit that the test sets on it.
TEST(RedisGetMany, AConnectionLostInTheMiddleFailsTheWholeBatch) {
  test::RedisServer server;
  test::RedisCluster cluster;
  struct Target {
    const char* name;
    int port;
    // The server whose output limit is lowered: the lone one, or node 1 of the cluster.
    test::RedisServer* limited;
    bool cluster;
  } targets[] = {{"lone server", server.port(), &server, false},
                 {"cluster", cluster.port(0), &cluster.node(1), true}};
  // 256 values of 4096 bytes make 1048576 bytes, four times the limit of 262144 set below.
  const std::string big(4096, 'x');
  for (const auto& t : targets) {
    SCOPED_TRACE(t.name);
    RedisClusterWrapper conn({.port = t.port});
    std::vector<std::string> keys;
    // The first window is small; the second holds 1 MB of values.
    for (int i = 0; i < 256; ++i) {
      keys.push_back("small:" + std::to_string(i));
      conn.set(keys.back(), "s");
    }
    // Counts the keys accepted, not the numbers tried, because the cluster case skips names.
    for (int i = 0, added = 0; added < 256; ++i) {
      auto key = "big:" + std::to_string(i);
      // Keeps the big values on the limited node; spread over three masters, each would have to
      // send only about a third of them.
      if (t.cluster && cluster.node_of_key(key) != 1) continue;
      keys.push_back(key);
      conn.set(key, big);
      ++added;
    }
    ASSERT_FALSE(
        t.limited
            ->command({"CONFIG", "SET", "client-output-buffer-limit", "normal 262144 262144 0"})
            .is_error());
    // The small values come first in the batch, yet the caller gets an exception and no partial
    // result.
    EXPECT_THROW(conn.get_many(keys), RedisConnectionError);

    // Zero switches the limit off. The same client object is then used again, so it must recover
    // from the lost connection by itself and return the batch complete, from the first small value
    // to the last big one.
    ASSERT_FALSE(t.limited->command({"CONFIG", "SET", "client-output-buffer-limit", "normal 0 0 0"})
                     .is_error());
    auto batch = conn.get_many(keys);
    EXPECT_EQ(batch.front().value, "s");
    EXPECT_EQ(batch.back().value, big);
  }
}

}  // namespace
}  // namespace zelkor
