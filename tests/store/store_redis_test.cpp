/*
 * Runs the Redis-backed store against a real server and checks its keys, encodings, errors and
 * reconnection. The fixture supplies the server; tests write through the store and read the raw
 * key, or the reverse, so that a mistake shared by set() and get() still shows. The last test
 * takes one table of steps through both store kinds and records where their answers agree and
 * where they differ.
 */
#include "store/store_redis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "common/errors.h"
#include "store/store_dictionary.h"
#include "support/redis_server.h"

namespace zelkor {
namespace {

// GoogleTest builds a new fixture for each test, so every test has its own server and starts
// without keys from another.
class RedisStoreTest : public ::testing::Test {
 protected:
  // A null serializer leaves the store with the default one, as the encoding test below confirms
  // for make("state").
  RedisStore make(std::string prefix = "store",
                  std::shared_ptr<const Serializer> serializer = nullptr) {
    return RedisStore(
        {.port = server.port(), .prefix = std::move(prefix), .serializer = std::move(serializer)});
  }

  test::RedisServer server;
};

TEST(RedisStoreFields, DefaultsAndConnectionSettings) {
  RedisStore store;
  EXPECT_EQ(store.host(), "127.0.0.1");
  EXPECT_EQ(store.port(), 6379);
  EXPECT_EQ(store.prefix(), "store");
  EXPECT_EQ(store.prefix_len(), 1u);
  // Compares addresses, not behaviour: the store must hold the shared default instance itself.
  EXPECT_EQ(&store.serializer(), default_serializer().get());

  // prefix_len counts the parts between colons, which is how many leading parts of a full key
  // belong to the prefix. "mon:checks" gives 2; "a:b:c:" gives 4 because the final colon opens an
  // empty fourth part; the empty prefix still counts as one.
  struct Case {
    const char* prefix;
    std::size_t prefix_len;
  } prefixes[] = {{"", 1}, {"store", 1}, {"mon:checks", 2}, {"a:b:c:", 4}};
  for (const auto& c : prefixes) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(RedisStore({.prefix = c.prefix}).prefix_len(), c.prefix_len);
  }

  RedisStore with_auth({.host = "redis.example", .port = 7000, .username = "u", .password = "p"});
  EXPECT_EQ(with_auth.conn_args().host, "redis.example");
  EXPECT_EQ(with_auth.conn_args().port, 7000);
  EXPECT_EQ(with_auth.conn_args().username, "u");
  EXPECT_EQ(with_auth.conn_args().password, "p");
}

TEST_F(RedisStoreTest, EmptyUserNameAndPasswordAreNotHandedOn) {
  // A server without a password refuses AUTH, so any AUTH sent would show as an error.
  RedisStore store({.port = server.port(), .username = "", .password = ""});
  EXPECT_TRUE(store.conn_args().username.empty());
  EXPECT_TRUE(store.conn_args().password.empty());
  EXPECT_TRUE(store.set("endpoint:a", 1));
  EXPECT_EQ(store.get("endpoint:a"), Value(1));
}

TEST_F(RedisStoreTest, ValuesAreStoredInTheSerializersEncoding) {
  auto store = make("state");
  Value rec = {{"id", bytes_value("endpoint:web")}, {"last_change", 1700000000.5}, {"state", 2}};
  EXPECT_TRUE(store.set("endpoint:web", rec));
  // Reading past the store proves both the full key, prefix plus colon plus name, and the exact
  // bytes under it.
  EXPECT_EQ(server.raw_get("state:endpoint:web"), default_serializer()->encode(rec));
  EXPECT_EQ(store.get("endpoint:web"), rec);

  auto checks = make("checks", json_serializer());
  server.raw_set("checks:profile:p1", R"({"profile_name": "p1", "_type": "zelkor:http:1"})");
  EXPECT_EQ(checks.get("profile:p1"), (Value{{"profile_name", "p1"}, {"_type", "zelkor:http:1"}}));
  EXPECT_TRUE(checks.set("profile:p2", Value{{"b", 1}, {"a", "ü"}}));
  // The expected text fixes three things: members keep their insertion order ("b" before "a"),
  // there are no spaces, and "ü" is written as UTF-8 and not as an escape.
  EXPECT_EQ(server.raw_get("checks:profile:p2"), "{\"b\":1,\"a\":\"ü\"}");
}

TEST_F(RedisStoreTest, MissingAndEmptyValuesGiveNothing) {
  auto store = make();
  EXPECT_EQ(store.get("endpoint:none"), std::nullopt);
  // An empty string is a real key for Redis, so exists() says 1 although get() gives nothing.
  // Callers can't use one in place of the other.
  server.raw_set("store:endpoint:empty", "");
  EXPECT_EQ(store.get("endpoint:empty"), std::nullopt);
  EXPECT_EQ(store.exists("endpoint:empty"), 1);
}

TEST_F(RedisStoreTest, FailuresPassToTheCaller) {
  auto checks = make("checks", json_serializer());
  server.raw_set("checks:endpoint:bad", "not json");
  EXPECT_THROW(checks.get("endpoint:bad"), SerializerError);

  auto state = make();
  server.raw_set("store:endpoint:bad", "\xc1");
  EXPECT_THROW(state.get("endpoint:bad"), SerializerError);

  // A hash under the name makes the server refuse the read. The test expects the server's own
  // words in the exception, with nothing added.
  server.command({"HSET", "store:endpoint:hash", "f", "v"});
  try {
    state.get("endpoint:hash");
    ADD_FAILURE() << "no error";
  } catch (const RedisReplyError& e) {
    EXPECT_STREQ(e.what(), "WRONGTYPE Operation against a key holding the wrong kind of value");
  }

  // The same store object is used on both sides of the restart, so it has to recover from a lost
  // connection by itself.
  server.stop();
  EXPECT_THROW(state.exists("endpoint:a"), RedisConnectionError);
  server.start();
  EXPECT_EQ(state.exists("endpoint:a"), 0);  // the next command works again
}

TEST_F(RedisStoreTest, KeysWithAGlobInThePrefixMatchOtherPrefixes) {
  make("store").set("endpoint:a", 1);
  // Writing uses the prefix literally, giving the key "st?re:endpoint:b". Only the search treats
  // it as a pattern: "st*" finds both prefixes, and dropping one leading part leaves "endpoint:a"
  // and "endpoint:b".
  make("st?re").set("endpoint:b", 2);
  auto names = make("st*").keys("endpoint");
  // Redis promises no order for the keys it finds, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"endpoint:a", "endpoint:b"}));
}

// The same steps over both stores; where the table gives two answers the stores differ.
TEST_F(RedisStoreTest, ContractDifferencesBetweenTheStores) {
  using Step = std::function<std::string(Store&)>;
  // Sorted and joined with commas, so that the order in which a store lists its keys does not
  // count as a difference.
  auto keys_of = [](Store& s, std::string_view group) {
    auto names = s.keys(group);
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
    return out;
  };
  // Turns a MissingEntry into plain text, so that a raised error and a returned value fit the same
  // table column. Other exceptions pass through and fail the test.
  auto outcome = [](const std::function<std::string()>& f) {
    try {
      return f();
    } catch (const MissingEntry&) {
      return std::string("MissingEntry");
    }
  };
  struct Case {
    const char* name;
    std::string prefix;
    Step step;
    std::string redis;
    std::string dictionary;
  } cases[] = {
      {"two-part prefix is stripped whole", "mon:checks",
       [&](Store& s) {
         // The full key is "mon:checks:endpoint:web"; removing just one part would leave
         // "checks:endpoint:web".
         s.set("endpoint:web", 1);
         return keys_of(s, "endpoint");
       },
       "endpoint:web", "endpoint:web"},
      {"empty prefix", "",
       [&](Store& s) {
         s.set("g:x", 1);
         return keys_of(s, "g");
       },
       "g:x", "g:x"},
      {"text and bytes name one key", "store",
       [&](Store& s) {
         // The name is written once as a character and once as its two UTF-8 bytes; both must
         // reach the same entry.
         s.set("endpoint:caf\u00e9", "v");
         return text_of(*s.get(std::string("endpoint:caf\xc3\xa9")));
       },
       "v", "v"},
      {"get of a missing name", "store",
       [&](Store& s) { return outcome([&] { return s.get("endpoint:x") ? "value" : "nothing"; }); },
       "nothing", "MissingEntry"},
      {"exists", "store",
       [&](Store& s) {
         s.set("endpoint:a", 1);
         return std::to_string(s.exists("endpoint:a")) + std::to_string(s.exists("endpoint:b"));
       },
       "10", "10"},
      {"delete of a missing name", "store",
       [&](Store& s) { return outcome([&] { return std::to_string(s.del("endpoint:x")); }); }, "0",
       "MissingEntry"},
      {"delete of a stored name", "store",
       [&](Store& s) {
         s.set("endpoint:a", 1);
         auto r = std::to_string(s.del("endpoint:a"));
         return r + std::to_string(s.exists("endpoint:a"));
       },
       "10", "10"},
      {"keys of an empty group", "store",
       [&](Store& s) {
         s.set("profile:a", 1);
         return keys_of(s, "endpoint");
       },
       "", ""},
      {"search text further on", "store",
       [&](Store& s) {
         // The full key is "store:old:store:endpoint:web". Redis matches its pattern from the
         // start of the key and passes over it; the dictionary's answer includes it, as
         // "store:endpoint:" occurs later in the key.
         s.set("old:store:endpoint:web", 1);
         s.set("endpoint:a", 1);
         return keys_of(s, "endpoint");
       },
       "endpoint:a", "endpoint:a,old:store:endpoint:web"},
      {"asterisk in the group", "store",
       [&](Store& s) {
         s.set("endpoint:a", 1);
         // Redis reads the asterisk as a wildcard, so "endpoint:a" matches too; the dictionary
         // takes it as an ordinary character.
         s.set("end*:b", 1);
         return keys_of(s, "end*");
       },
       "end*:b,endpoint:a", "end*:b"},
      {"question mark in the group", "store",
       [&](Store& s) {
         s.set("endpoint:a", 1);
         s.set("endpoin?:b", 1);
         return keys_of(s, "endpoin?");
       },
       "endpoin?:b,endpoint:a", "endpoin?:b"},
      {"bracket in the group", "store",
       [&](Store& s) {
         s.set("a:1", 1);
         // As a Redis pattern "[ab]" stands for one character, a or b. It finds "a:1" but not the
         // key that really begins with a bracket, the opposite of the dictionary's answer.
         s.set("[ab]:2", 1);
         return keys_of(s, "[ab]");
       },
       "a:1", "[ab]:2"},
      {"group must end at a separator", "store",
       [&](Store& s) {
         s.set("endpoints:a", 1);
         // Neither name has a colon straight after "endpoint": one goes on with "s", the other
         // ends there.
         s.set("endpoint", 1);
         return keys_of(s, "endpoint");
       },
       "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one server, so keys of the previous case must go first. The dictionary is
    // built anew in each round and needs no clearing.
    server.flushall();
    RedisStore redis({.port = server.port(), .prefix = c.prefix});
    DictionaryStore dict({.prefix = c.prefix});
    EXPECT_EQ(c.step(redis), c.redis);
    EXPECT_EQ(c.step(dict), c.dictionary);
  }
}

}  // namespace
}  // namespace zelkor
