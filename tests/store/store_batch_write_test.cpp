// The store's batch writes (set_many, del_many) and its sets of names (add_to_set,
// remove_from_set, set_members) against a real redis-server and a real 3-master cluster: each
// write's outcome kept with it, an error reply belonging to its record, a connection that fails
// in the middle of a batch telling the writes it confirmed from those it may have sent and those
// it never sent; and the defaults of the contract over the in-memory store.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/errors.h"
#include "store/serializer.h"
#include "store/store_dictionary.h"
#include "store/store_redis.h"
#include "support/process.h"
#include "support/redis_server.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

std::string error_text(const StoreWrite& w) {
  try {
    std::rethrow_exception(w.error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(StoreBatchWrite, OutcomesOnALoneServerAndACluster) {
  test::RedisServer server;
  test::RedisCluster cluster;
  struct Target {
    const char* name;
    int port;
  } targets[] = {{"lone server", server.port()}, {"cluster", cluster.port(0)}};
  for (const auto& t : targets) {
    SCOPED_TRACE(t.name);
    RedisStore store({.port = t.port, .prefix = "b", .serializer = json_serializer()});
    RedisClusterWrapper raw({.port = t.port});
    raw.hset("b:endpoint:hash", "f", "v");  // SET replaces any type; SADD to it is refused

    std::vector<std::pair<std::string, Value>> records;
    for (int i = 0; i < 600; ++i) {
      records.emplace_back("endpoint:e" + std::to_string(i), Value{{"i", i}, {"ü", "✓"}});
    }
    records.emplace_back("endpoint:bad", Value(std::string("\xff")));  // no JSON text
    auto written = store.set_many(records);
    ASSERT_EQ(written.size(), records.size());
    for (std::size_t i = 0; i + 1 < records.size(); ++i) {
      ASSERT_TRUE(written[i].done) << records[i].first;
      EXPECT_EQ(store.get(records[i].first), records[i].second);
    }
    EXPECT_FALSE(written.back().done);
    EXPECT_FALSE(written.back().unanswered);
    EXPECT_TRUE(error_text(written.back()).starts_with("Value cannot be written as JSON"));
    EXPECT_EQ(store.exists("endpoint:bad"), 0);

    const std::vector<std::string> members = {"endpoint:e1", "endpoint:e2", "profile:p"};
    auto added = store.add_to_set("managed", members);
    for (const auto& w : added) EXPECT_TRUE(w.done);
    auto listed = store.set_members("managed");
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, members);
    auto refused = store.add_to_set("endpoint:hash", members);
    for (const auto& w : refused) {
      EXPECT_FALSE(w.done);
      EXPECT_FALSE(w.unanswered);
      EXPECT_TRUE(error_text(w).starts_with("WRONGTYPE")) << error_text(w);
    }
    const std::vector<std::string> unlisted = {"endpoint:e1", "endpoint:none"};
    auto removed = store.remove_from_set("managed", unlisted);
    EXPECT_TRUE(removed[0].done && removed[1].done);
    EXPECT_EQ(store.set_members("managed").size(), 2u);

    const std::vector<std::string> gone = {"endpoint:e0", "endpoint:none", "endpoint:e599"};
    auto deleted = store.del_many(gone);
    ASSERT_EQ(deleted.size(), 3u);
    EXPECT_TRUE(deleted[0].done && deleted[0].removed);
    EXPECT_TRUE(deleted[1].done && !deleted[1].removed);
    EXPECT_TRUE(deleted[2].done && deleted[2].removed);
    EXPECT_EQ(store.exists("endpoint:e0"), 0);
    EXPECT_EQ(store.exists("endpoint:e1"), 1);
    EXPECT_TRUE(store.set_many({}).empty());
  }
}

// A lone server that goes away in the middle: held by a pause once the writes are under way, then
// killed. What came back is done; the window in flight may have run; the rest was never sent.
TEST(StoreBatchWrite, AServerKilledInTheMiddleOfABatch) {
  test::RedisServer server;
  RedisStore store({.port = server.port(), .prefix = "b", .serializer = json_serializer()});
  std::vector<std::pair<std::string, Value>> records;
  for (int i = 0; i < 100000; ++i) records.emplace_back("endpoint:e" + std::to_string(i), i);
  ASSERT_TRUE(store.set("endpoint:first", 1));  // connected before the batch

  std::thread killer([&] {
    test::wait_until(
        [&] {
          auto info = server.command({"INFO", "commandstats"}).str;
          auto at = info.find("cmdstat_set:calls=");
          return at != std::string::npos && std::stoll(info.substr(at + 18)) > 1;
        },
        30s);
    server.command({"CLIENT", "PAUSE", "30000", "WRITE"});
    server.stop();
  });
  auto written = store.set_many(records);
  killer.join();
  std::size_t done = 0, unanswered = 0, unsent = 0;
  for (const auto& w : written) {
    if (w.done) {
      ++done;
    } else if (w.unanswered) {
      ++unanswered;
      EXPECT_TRUE(error_text(w).starts_with("Redis connection to 127.0.0.1:")) << error_text(w);
    } else {
      ++unsent;
    }
  }
  // In the records' order: done, then at most one window in flight, then never sent.
  for (std::size_t i = 1; i < written.size(); ++i) {
    auto rank = [](const StoreWrite& w) { return w.done ? 0 : w.unanswered ? 1 : 2; };
    ASSERT_LE(rank(written[i - 1]), rank(written[i])) << i;
  }
  EXPECT_GT(done, 0u);
  EXPECT_LE(unanswered, 256u);
  EXPECT_GT(unsent, 0u);
}

// A master out of reach fails only the writes of its slots, which were never sent; the other
// masters take theirs.
TEST(StoreBatchWrite, AClusterMasterDownLeavesTheOthersWritten) {
  test::RedisCluster cluster;
  RedisStore store({.port = cluster.port(0), .prefix = "b", .serializer = json_serializer()});
  ASSERT_TRUE(store.set("endpoint:warm", 1));  // the slot map is known
  std::vector<std::pair<std::string, Value>> records;
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) {
    names.push_back("endpoint:e" + std::to_string(i));
    records.emplace_back(names.back(), i);
  }
  cluster.node(2).stop();
  auto written = store.set_many(records);
  std::size_t on_down = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(names[i]);
    if (cluster.node_of_key("b:" + names[i]) == 2) {
      ++on_down;
      EXPECT_FALSE(written[i].done);
      EXPECT_FALSE(written[i].unanswered);
      EXPECT_TRUE(error_text(written[i]).starts_with("Redis connection to 127.0.0.1:"));
    } else {
      EXPECT_TRUE(written[i].done);
      EXPECT_EQ(store.get(names[i]), records[i].second);
    }
  }
  EXPECT_GT(on_down, 0u);
}

TEST(StoreBatchWrite, TheContractsDefaultsOverTheInMemoryStore) {
  DictionaryStore store;
  const std::vector<std::pair<std::string, Value>> records = {{"endpoint:a", 1}, {"endpoint:b", 2}};
  auto written = store.set_many(records);
  EXPECT_TRUE(written[0].done && written[1].done);
  EXPECT_EQ(store.get("endpoint:b"), Value(2));
  const std::vector<std::string> names = {"endpoint:a", "endpoint:none"};
  auto deleted = store.del_many(names);
  EXPECT_TRUE(deleted[0].done && deleted[0].removed);
  EXPECT_TRUE(deleted[1].done && !deleted[1].removed);
  EXPECT_EQ(store.exists("endpoint:a"), 0);
}

}  // namespace
}  // namespace zelkor
