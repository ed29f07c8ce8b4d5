/*
 * Checks a tracker that keeps a record of state, data and three times for an object id in a
 * key-value store, judging it by its return values, by what it raises and by what the store holds
 * afterwards. The fixture runs its case tables over an in-memory store and a Redis one, with a
 * fake clock that the tests advance by hand. Store wrappers placed between tracker and back end
 * log calls, refuse writes or change a record in the middle of an operation. Several tests hold
 * the single call observe against exists followed by add or update, down to the stored bytes. The
 * fixture's server lives through a whole case table, so a case has to begin with fresh_backend to
 * be rid of earlier records.
 */
#include "store/statetracker.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "common/errors.h"
#include "store/serializer.h"
#include "store/store_dictionary.h"
#include "store/store_redis.h"
#include "support/fake_clock.h"
#include "support/redis_server.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;

// Both texts are compared in full with what the tracker raises, so a change of wording in the
// tracker has to be made here as well.
const std::string NOT_TRACKED = "That object id is not being tracked";
const std::string ALREADY_TRACKED = "That object id is already being tracked";
// The quarter second is exact in a double, and so are sums such as T0 + 10 or T0 + 180.5. That is
// why stored times can be compared with EXPECT_EQ and pinned as bytes further down.
constexpr double T0 = 1700000000.25;

// Passes every call on and notes its name, so tests can see which store calls an operation makes.
class RecordingStore : public Store {
 public:
  explicit RecordingStore(std::shared_ptr<Store> inner) : inner_(std::move(inner)) {}
  // The comma operator runs note first and then yields the inner store's result, so a call is
  // logged even when the inner store raises.
  bool set(std::string_view n, const Value& v) override { return note("set"), inner_->set(n, v); }
  bool set_new(std::string_view n, const Value& v) override {
    return note("set_new"), inner_->set_new(n, v);
  }
  std::optional<Value> get(std::string_view n) override { return note("get"), inner_->get(n); }
  std::int64_t exists(std::string_view n) override { return note("exists"), inner_->exists(n); }
  std::int64_t del(std::string_view n) override { return note("del"), inner_->del(n); }
  std::vector<std::string> keys(std::string_view g) override {
    return note("keys"), inner_->keys(g);
  }

  // Public so that a test can clear the calls made by its own setup and then compare the rest,
  // order included.
  std::vector<std::string> calls;

 private:
  void note(const char* what) { calls.emplace_back(what); }
  std::shared_ptr<Store> inner_;
};

// Turns the outcome of f into a string so that one EXPECT_EQ checks both that InvalidArgument was
// raised and its message. Another exception type is not caught here and fails the test. The
// message is copied into the returned string before the exception object goes away.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const InvalidArgument& e) {
    return e.what();
  }
  return "no error";
}

// Builds a nested check result whose shape depends on rc. With 0 the inner rc is 200 and the
// content checks are an object; otherwise the inner rc is 503, the content checks are null and a
// top-level elapsed_time is added. Replacing one result with the other therefore shows up leftover
// or merged fields, not just changed values.
Value http_result(int rc) {
  Value r = Value::object();
  r["log"] = Value::array();
  r["rc"] = rc;
  r["rc_text"] = rc == 0 ? "OK" : "HTTP status 503 not in successful";
  r["req"] = {
      {"profile_name", "http-default"},
      {"_type", "zelkor:http:1"},
      {"alert_hostname", "prod-websites"},
      {"alert_thresholds", {{"response_time", {{"critical", 10}, {"warning", 5.5}}}}},
      {"timeouts", {{"response", 30}}},
      {"return_codes", {{"successful", {200, 302}}}},
      {"redirect_handling",
       {{"follow", true}, {"leave_domain", false}, {"leave_fqdn", true}, {"max_redirects", 30}}},
      {"content_checks", {{"negative", {"maintenance"}}, {"positive", Value::array()}}},
      {"endpoint", "https://www.example.org/Straße"},
      {"check_profile", "http-default"}};
  // The non-ASCII letter in the URL and times such as 1700000000.1, which a double can only
  // approximate, have to come back from the store unaltered.
  r["res"] = {{"url", "https://www.example.org/Straße"},
              {"start", 1700000000.1},
              {"end", 1700000001.35},
              {"rc", rc == 0 ? 200 : 503},
              {"content_check_results",
               rc == 0 ? Value{{"positive", Value::array()}, {"negative", {"P"}}} : Value(nullptr)},
              {"elapsed_time", 1.25}};
  if (rc != 0) r["elapsed_time"] = 0.0;
  return r;
}

// The counterpart with byte strings inside nested arrays. An encoding that turned them into text
// would fail expect_same. The outer rc is 1 while the inner one is 0, so the two cannot be mixed
// up unnoticed.
Value tcp_result() {
  Value res = Value::object();
  res["endpoint"] = "tcp://db.example.org:5432";
  res["banner_check_results"] = {{"positive", {bytes_value("P")}},
                                 {"negative", {bytes_value("F")}}};
  res["start"] = 1700000000.5;
  res["rc"] = 0;
  res["end"] = 1700000000.5625;
  res["elapsed_time"] = 0.0625;
  Value r = Value::object();
  r["log"] = Value::array();
  r["rc"] = 1;
  r["rc_text"] = "connect time above warning";
  r["req"] = {{"endpoint", "tcp://db.example.org:5432"}, {"banner_check", 1}};
  r["res"] = res;
  return r;
}

// Equal and stored in the same form: dump() tells 5.0 from 5 and text from byte strings.
void expect_same(const Value& got, const Value& want) {
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.dump(), want.dump());
}

// The tracker's cases run over both back ends: the in-memory store and a real redis-server.
class StateTrackerTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The server starts only for the "redis" parameter. Elsewhere in the fixture and its tests a
  // null server means the in-memory back end. GoogleTest builds a new fixture for each test, so
  // the server is shared by the cases of one test but not between tests.
  void SetUp() override {
    if (GetParam() == "redis") server = std::make_unique<test::RedisServer>();
  }

  // Gives a store without records: a new object in memory, or the shared server after flushall.
  // The flush empties the whole server, so it also clears keys that an earlier case wrote under
  // another prefix through backend_beside.
  std::shared_ptr<Store> fresh_backend() {
    if (!server) return std::make_shared<DictionaryStore>();
    server->flushall();
    return std::make_shared<RedisStore>(
        RedisStoreOptions{.port = server->port(), .prefix = "state"});
  }
  // Another key space beside the fresh one (on the same server), not emptied.
  std::shared_ptr<Store> backend_beside(const std::string& prefix) {
    if (!server) return std::make_shared<DictionaryStore>(DictionaryStoreOptions{.prefix = prefix});
    return std::make_shared<RedisStore>(
        RedisStoreOptions{.port = server->port(), .prefix = prefix});
  }

  std::unique_ptr<test::RedisServer> server;
  // Shared with the trackers under test, so advancing it here moves the time they record and
  // measure against.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(T0);
};

// The parameter doubles as the suffix of the test name, as in
// Backends/StateTrackerTest.Operations/redis. GoogleTest accepts only letters, digits and
// underscores there, so a new back end name has to keep to these.
INSTANTIATE_TEST_SUITE_P(Backends, StateTrackerTest, ::testing::Values("dictionary", "redis"),
                         [](const auto& info) { return info.param; });

// What a case works on. The case table is built before the tracker exists, so these are passed in
// instead of captured. The references are valid for one pass of the loop. The store is the
// tracker's own back end, which lets a case read the record without going through the tracker.
struct Env {
  StateTracker& t;
  FakeClock& clock;
  Store& store;
};

// Runs a table of independent scenarios, each on an empty store with the clock at T0. An ASSERT
// inside a case returns from that lambda only, so the remaining cases still run.
TEST_P(StateTrackerTest, Operations) {
  const std::string id = "endpoint:web";
  struct Case {
    const char* name;
    std::function<void(Env&)> run;
  } cases[] = {
      {"add writes the whole record, fields in order",
       [&](Env& e) {
         e.t.add(id, 0, Value{{"rc", 0}});
         EXPECT_TRUE(e.t.exists(id));
         auto rec = e.store.get(id);
         ASSERT_TRUE(rec);
         std::vector<std::string> fields;
         for (const auto& [k, v] : rec->items()) fields.push_back(k);
         EXPECT_EQ(fields, (std::vector<std::string>{"id", "track_start", "last_change",
                                                     "last_touched", "state", "data"}));
         // The id is kept as a byte string, not as text, and expect_same tells the two apart.
         expect_same((*rec)["id"], bytes_value(id));
         for (const char* f : {"track_start", "last_change", "last_touched"}) {
           EXPECT_TRUE((*rec)[f].is_number_float()) << f;
           EXPECT_EQ((*rec)[f].get<double>(), T0) << f;
         }
         expect_same((*rec)["state"], 0);
         expect_same((*rec)["data"], Value{{"rc", 0}});
       }},
      {"add without data stores null; durations start at 0",
       [&](Env& e) {
         e.t.add(id, 2);
         expect_same(e.t.get_data(id), nullptr);
         EXPECT_EQ(e.t.current_duration(id).count(), 0.0);
         EXPECT_EQ(e.t.last_touched_duration(id).count(), 0.0);
         // Nothing touches the record after add, so both durations grow together: the clock stands
         // at T0 + 7.5, both times at T0.
         e.clock.advance(Seconds(7.5));
         EXPECT_DOUBLE_EQ(e.t.current_duration(id).count(), 7.5);
         EXPECT_DOUBLE_EQ(e.t.last_touched_duration(id).count(), 7.5);
       }},
      {"state defaults to null",
       [&](Env& e) {
         e.t.add(id);
         expect_same(e.t.current_state(id), nullptr);
         // Leaving out the state counts as null here too, so this is no change, while the 0 in the
         // next call differs from null.
         EXPECT_FALSE(e.t.update(id));
         EXPECT_TRUE(e.t.update(id, 0));
       }},
      {"same state: only last_touched moves, data kept although given",
       [&](Env& e) {
         e.t.add(id, 0, "first");
         e.clock.advance(10s);
         // An unchanged state returns false and drops the data offered with it. Only last_touched
         // moves to T0 + 10, which gives a current duration of 10 and a last-touched duration of
         // 0.
         EXPECT_FALSE(e.t.update(id, 0, "second"));
         expect_same(e.t.get_data(id), "first");
         EXPECT_DOUBLE_EQ(e.t.current_duration(id).count(), 10);
         EXPECT_EQ(e.t.last_touched_duration(id).count(), 0.0);
         auto rec = e.store.get(id);
         EXPECT_EQ((*rec)["track_start"].get<double>(), T0);
       }},
      {"new state without data: state and times move, data stays",
       [&](Env& e) {
         e.t.add(id, 0, "first");
         e.clock.advance(10s);
         // Here the data argument is left out, which means keep what is stored. last_change and
         // last_touched both move to T0 + 10, while track_start stays at T0.
         EXPECT_TRUE(e.t.update(id, 2));
         expect_same(e.t.current_state(id), 2);
         expect_same(e.t.get_data(id), "first");
         EXPECT_EQ(e.t.current_duration(id).count(), 0.0);
         EXPECT_EQ(e.t.last_touched_duration(id).count(), 0.0);
         auto rec = e.store.get(id);
         EXPECT_EQ((*rec)["track_start"].get<double>(), T0);
         EXPECT_EQ((*rec)["last_change"].get<double>(), T0 + 10);
       }},
      {"new state with data null sets data to null",
       [&](Env& e) {
         e.t.add(id, 0, "first");
         // An explicit null is data like other values and replaces "first". It must not be treated
         // as a left-out argument, which would keep "first".
         EXPECT_TRUE(e.t.update(id, 1, Value(nullptr)));
         expect_same(e.t.get_data(id), nullptr);
       }},
      {"new state with data replaces data",
       [&](Env& e) {
         e.t.add(id, 0, http_result(0));
         EXPECT_TRUE(e.t.update(id, 2, http_result(2)));
         expect_same(e.t.get_data(id), http_result(2));
       }},
      {"states compared by value",
       [&](Env& e) {
         e.t.add(id, 0);
         EXPECT_FALSE(e.t.update(id, 0));
         // A signed and an unsigned zero are the same state, so the integer type a caller happens
         // to use does not count as a change.
         EXPECT_FALSE(e.t.update(id, Value(0u)));
         EXPECT_TRUE(e.t.update(id, 2));
         EXPECT_FALSE(e.t.update(id, 2));
         EXPECT_TRUE(e.t.update(id, Value{{"a", 1}}));
         EXPECT_FALSE(e.t.update(id, Value{{"a", 1}}));
         // At this point the stored state is the object, not the number 2, so this checks a change
         // from object to text.
         EXPECT_TRUE(e.t.update(id, "2"));
       }},
      {"add of a tracked id is refused and changes nothing",
       [&](Env& e) {
         e.t.add(id, 0, "first");
         // The whole record is kept for comparison because the clock moves on before the second
         // add. A refused add that still refreshed last_touched would show up as a difference.
         auto before = e.store.get(id);
         e.clock.advance(5s);
         EXPECT_EQ(error_of([&] { e.t.add(id, 2, "second"); }), ALREADY_TRACKED);
         expect_same(*e.store.get(id), *before);
       }},
      {"an untracked id is refused by every operation and nothing is written",
       [&](Env& e) {
         // The operations run one after another on the same empty store, with a check after each
         // that the id is still unknown. An operation that created a record before raising would
         // be caught under its own name.
         const std::pair<const char*, std::function<void()>> ops[] = {
             {"update", [&] { e.t.update(id, 1, "d"); }},
             {"current_state", [&] { e.t.current_state(id); }},
             {"current_duration", [&] { e.t.current_duration(id); }},
             {"last_touched_duration", [&] { e.t.last_touched_duration(id); }},
             {"set_data", [&] { e.t.set_data(id, "d"); }},
             {"get_data", [&] { e.t.get_data(id); }},
             {"remove", [&] { e.t.remove(id); }},
         };
         for (const auto& [op, f] : ops) {
           SCOPED_TRACE(op);
           EXPECT_EQ(error_of(f), NOT_TRACKED);
           EXPECT_FALSE(e.t.exists(id));
         }
       }},
      {"set_data moves no time",
       [&](Env& e) {
         e.t.add(id, 0, "first");
         e.clock.advance(3s);
         // Replacing the data is neither a change of state nor a sighting, so both durations keep
         // counting from T0 and read 3.
         e.t.set_data(id, Value{{"note", "x"}});
         expect_same(e.t.get_data(id), Value{{"note", "x"}});
         EXPECT_DOUBLE_EQ(e.t.current_duration(id).count(), 3);
         EXPECT_DOUBLE_EQ(e.t.last_touched_duration(id).count(), 3);
         expect_same(e.t.current_state(id), 0);
       }},
      {"remove, then add starts a new record",
       [&](Env& e) {
         e.t.add(id, 2, "old");
         e.clock.advance(100s);
         e.t.remove(id);
         EXPECT_FALSE(e.t.exists(id));
         e.t.add(id, 0);
         expect_same(e.t.get_data(id), nullptr);
         // The start is the time of the second add, T0 + 100. Together with the null data above it
         // shows that nothing of the removed record is carried over.
         EXPECT_EQ((*e.store.get(id))["track_start"].get<double>(), T0 + 100);
       }},
      {"ids are kept apart",
       [&](Env& e) {
         e.t.add("endpoint:a", 0);
         e.t.add("endpoint:b", 2);
         // Only the first id goes from 0 to 2. The second already holds 2, so the next line
         // returns false, and each answer comes from its own record.
         EXPECT_TRUE(e.t.update("endpoint:a", 2));
         EXPECT_FALSE(e.t.update("endpoint:b", 2));
         EXPECT_EQ(e.store.keys("endpoint").size(), 2u);
       }},
      {"a full HTTP and TCP check result survive as data",
       [&](Env& e) {
         e.t.add("endpoint:http", 2, http_result(2));
         e.t.add("endpoint:tcp", 1, tcp_result());
         expect_same(e.t.get_data("endpoint:http"), http_result(2));
         expect_same(e.t.get_data("endpoint:tcp"), tcp_result());
         EXPECT_TRUE(e.t.get_data("endpoint:tcp")["res"]["banner_check_results"]["positive"][0]
                         .is_binary());
         // The state is 1 in both, so the HTTP result is ignored. The TCP result still makes a
         // full trip through the store when the touched record is written back, and its byte
         // strings must survive that too.
         EXPECT_FALSE(
             e.t.update("endpoint:tcp", 1, http_result(0)));  // read, touched, written back
         expect_same(e.t.get_data("endpoint:tcp"), tcp_result());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock belongs to the fixture and earlier cases leave it advanced, by 100 seconds in one
    // of them. The expected times are counted from T0, so it is set back before the tracker is
    // made.
    clock->set_wall(T0);
    auto backend = fresh_backend();
    StateTracker t({.state_backend = backend, .clock = clock});
    Env env{t, *clock, *backend};
    c.run(env);
  }
}

TEST_P(StateTrackerTest, ABrokenRecordCountsAsNotTracked) {
  const std::string id = "endpoint:broken";
  // The records range from a bare number to one that lacks a single field. The last has no data
  // key at all, which is different from data stored as null: that is a valid record, as add
  // without data writes it.
  struct Case {
    const char* name;
    Value record;
  } cases[] = {
      {"not an object", 5},
      {"empty object", Value::object()},
      {"lacking its times", {{"id", bytes_value(id)}, {"state", 0}, {"data", nullptr}}},
      {"time not a number",
       {{"id", bytes_value(id)},
        {"track_start", "x"},
        {"last_change", 1.0},
        {"last_touched", 1.0},
        {"state", 0},
        {"data", nullptr}}},
      {"lacking data",
       {{"id", bytes_value(id)},
        {"track_start", 1.0},
        {"last_change", 1.0},
        {"last_touched", 1.0},
        {"state", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = fresh_backend();
    // Written straight to the store, because the tracker itself would not produce such a record.
    backend->set(id, c.record);
    StateTracker t({.state_backend = backend, .clock = clock});
    // exists looks only for the key and not at the record's shape, so it says true where the
    // operations that read the record refuse it.
    EXPECT_TRUE(t.exists(id));
    EXPECT_EQ(error_of([&] { t.update(id, 1); }), NOT_TRACKED);
    EXPECT_EQ(error_of([&] { t.current_state(id); }), NOT_TRACKED);
    EXPECT_EQ(error_of([&] { t.current_duration(id); }), NOT_TRACKED);
    EXPECT_EQ(error_of([&] { t.set_data(id, 1); }), NOT_TRACKED);
    EXPECT_EQ(error_of([&] { t.observe(id, 1, "d"); }), NOT_TRACKED);
    expect_same(*backend->get(id), c.record);  // left as it was
    // add goes by existence alone, so a broken record blocks it. remove does not read the record
    // either, which makes remove followed by add the way out.
    EXPECT_EQ(error_of([&] { t.add(id, 1); }), ALREADY_TRACKED);
    t.remove(id);  // what is there can still be cleared away
    EXPECT_FALSE(t.exists(id));
  }
}

// The worker's one-call observation against what exists, then add or update wrote: the same
// outcome and the same stored bytes at every step.
TEST_P(StateTrackerTest, ObserveWritesWhatAddAndUpdateWrite) {
  const std::string id = "endpoint:web";
  // The advance, in seconds, is applied before the step is observed.
  struct Step {
    double advance;
    Value state;
    Value data;
  };
  // The steps of a case build on one another. In the third, state 0 with "a" is a first sight, an
  // unsigned 0 with "b" is unchanged and keeps "a", and the text "0" with "c" is a change that
  // stores "c".
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"first sight, unchanged, worse, recovered",
       {{0, 0, http_result(0)},
        {180, 0, http_result(0)},
        {180.5, 2, http_result(2)},
        {180, 2, http_result(2)},
        {0.25, 0, http_result(0)}}},
      {"unchanged state keeps the first data", {{0, 1, tcp_result()}, {180, 1, http_result(0)}}},
      {"states compared by value", {{0, 0, "a"}, {1, Value(0u), "b"}, {1, "0", "c"}}},
      {"null data and null state", {{0, nullptr, nullptr}, {3, nullptr, "x"}, {3, 1, nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock->set_wall(T0);
    // This has to come before the second store is filled, since on Redis it flushes the server
    // that both prefixes live on.
    auto old_store = fresh_backend();
    auto new_store = backend_beside("observed");
    StateTracker old_way({.state_backend = old_store, .clock = clock});
    StateTracker new_way({.state_backend = new_store, .clock = clock});
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& s = c.steps[i];
      // Advanced once per step for both trackers, which share this clock. Their times are then
      // equal and the records can match byte for byte.
      clock->advance(Seconds(s.advance));
      // The outcome is worked out from the separate calls: no record means first sight, otherwise
      // the result of update decides between changed and unchanged.
      Observation expected = Observation::first_sight;
      if (old_way.exists(id)) {
        expected =
            old_way.update(id, s.state, s.data) ? Observation::changed : Observation::unchanged;
      } else {
        old_way.add(id, s.state, s.data);
      }
      EXPECT_EQ(new_way.observe(id, s.state, s.data), expected);
      // On Redis the bytes under the two prefixes are read directly from the server. The in-memory
      // store is read through get, so there both records are encoded first, which also brings out
      // differences in number type or field order.
      if (server) {
        EXPECT_EQ(server->raw_get("observed:" + id), server->raw_get("state:" + id));
      } else {
        EXPECT_EQ(default_serializer()->encode(*new_store->get(id)),
                  default_serializer()->encode(*old_store->get(id)));
      }
    }
  }
}

// Makes binary values readable in a failure message and keeps a missing key apart from an empty
// value, which gives an empty string. The bytes are taken as unsigned and padded to two digits, so
// 0x0a becomes "0a".
std::string hex(const std::optional<std::string>& bytes) {
  if (!bytes) return "(none)";
  std::string out;
  for (unsigned char c : *bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Pins the exact stored form, so that records already in a Redis server stay readable and
// comparable. A change in field order, number width or text encoding fails here even if the
// tracker can still read its own output.
TEST(StateTracker, ObservedRecordsInTheirStoredBytes) {
  test::RedisServer server;
  auto clock = std::make_shared<FakeClock>(T0);
  StateTracker t({.state_backend = std::make_shared<RedisStore>(
                      RedisStoreOptions{.port = server.port(), .prefix = "state"}),
                  .clock = clock});
  // The part of the record that is the same after each step, since neither the id nor track_start
  // moves once the record exists.
  const std::string head =
      "86a26964c40c656e64706f696e743a776562ab747261636b5f7374617274cb41d954fc40100000";
  // The advances add up, so the steps happen at T0, T0 + 180.5 and T0 + 360.5. The last line of
  // bytes is the same in the first two rows: the state is still 2, so "still down" is not stored
  // and the first data stays.
  struct Step {
    double advance;
    int state;
    Value data;
    Observation outcome;
    std::string bytes;  // after the record's id and track_start
  } steps[] = {
      {0, 2, Value{{"rc", 2}, {"rc_text", "down"}}, Observation::first_sight,
       "ab6c6173745f6368616e6765cb41d954fc40100000ac6c6173745f746f7563686564cb41d954fc40100000"
       "a5737461746502a46461746182a2726302a772635f74657874a4646f776e"},
      {180.5, 2, Value{{"rc", 2}, {"rc_text", "still down"}}, Observation::unchanged,
       "ab6c6173745f6368616e6765cb41d954fc40100000ac6c6173745f746f7563686564cb41d954fc6d300000"
       "a5737461746502a46461746182a2726302a772635f74657874a4646f776e"},
      {180, 0, Value{{"rc", 0}, {"rc_text", "OK"}}, Observation::changed,
       "ab6c6173745f6368616e6765cb41d954fc9a300000ac6c6173745f746f7563686564cb41d954fc9a300000"
       "a5737461746500a46461746182a2726300a772635f74657874a24f4b"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.advance);
    clock->advance(Seconds(s.advance));
    EXPECT_EQ(t.observe("endpoint:web", s.state, s.data), s.outcome);
    EXPECT_EQ(hex(server.raw_get("state:endpoint:web")), head + s.bytes);
  }
}

// A record that another MessagePack writer wrote (float32 times, fixext and short ints in other
// forms, in its data too) is written back by observe exactly as update, which decodes it whole,
// writes it: unchanged, and then with a change of state.
TEST(StateTracker, ObserveWritesBackOtherWritersRecordsAsUpdateDoes) {
  test::RedisServer server;
  auto clock = std::make_shared<FakeClock>(T0);
  auto store = [&](const char* prefix) {
    return std::make_shared<RedisStore>(RedisStoreOptions{.port = server.port(), .prefix = prefix});
  };
  StateTracker observed({.state_backend = store("observed"), .clock = clock});
  StateTracker updated({.state_backend = store("updated"), .clock = clock});
  Value data = http_result(2);
  // 1.5 and the 0.5 used for the times below fit a float32 without loss, unlike the 1700000000.1
  // that http_result puts here. That is what lets the other writer choose the shorter form.
  data["res"]["start"] = 1.5;
  data["res"]["marker"] = Value::binary({9}, 1);
  const Value record = {{"id", bytes_value("endpoint:web")},
                        {"track_start", 0.5},
                        {"last_change", 0.5},
                        {"last_touched", 0.5},
                        {"state", 2},
                        {"data", data}};
  const auto raw = Value::to_msgpack(record);
  const std::string bytes(raw.begin(), raw.end());
  ASSERT_NE(default_serializer()->encode(record), bytes);  // written in other forms indeed
  for (const char* key : {"observed:endpoint:web", "updated:endpoint:web"}) {
    server.raw_set(key, bytes);
  }
  // The record holds state 2, so the first pass is unchanged and the second a change. Only the
  // first pass reads the other writer's bytes; the second starts from what the first wrote back.
  for (int state : {2, 0}) {
    SCOPED_TRACE(state);
    clock->advance(Seconds(180));
    const bool changed = updated.update("endpoint:web", state, http_result(state));
    EXPECT_EQ(observed.observe("endpoint:web", state, http_result(state)),
              changed ? Observation::changed : Observation::unchanged);
    EXPECT_EQ(hex(server.raw_get("observed:endpoint:web")),
              hex(server.raw_get("updated:endpoint:web")));
  }
}

// Gives every get its answer, but lets something else happen right after the first one.
class AfterFirstGetStore : public Store {
 public:
  AfterFirstGetStore(std::shared_ptr<Store> inner, std::function<void()> then)
      : inner_(std::move(inner)), then_(std::move(then)) {}
  bool set(std::string_view n, const Value& v) override { return inner_->set(n, v); }
  bool set_new(std::string_view n, const Value& v) override { return inner_->set_new(n, v); }
  std::optional<Value> get(std::string_view n) override {
    auto v = inner_->get(n);
    // The callback is taken out of then_ before it runs, so it happens once and a get made from
    // within it cannot start it again. The value was read before this point, so the caller is
    // handed what the store held before the callback changed it.
    if (then_) std::exchange(then_, nullptr)();
    return v;
  }
  std::int64_t exists(std::string_view n) override { return inner_->exists(n); }
  std::int64_t del(std::string_view n) override { return inner_->del(n); }
  std::vector<std::string> keys(std::string_view g) override { return inner_->keys(g); }

 private:
  std::shared_ptr<Store> inner_;
  std::function<void()> then_;
};

// Plays out the race in a fixed order: this tracker's get finds nothing, the other one then
// creates the record with state 2, and this tracker's write comes last. Because observe creates
// records with set_new, that write is refused instead of replacing the other's record.
TEST(StateTracker, OfTwoTrackersRacingOnANewIdOnlyOneCreatesIt) {
  test::RedisServer server;
  auto open = [&] {
    return std::make_shared<RedisStore>(
        RedisStoreOptions{.port = server.port(), .prefix = "state"});
  };
  auto clock = std::make_shared<FakeClock>(T0);
  // Has its own store object on the same server and prefix. It is declared before t because the
  // callback held by t's store refers to it.
  StateTracker other({.state_backend = open(), .clock = clock});
  // The other tracker creates the record between this one's read and its write.
  StateTracker t(
      {.state_backend = std::make_shared<AfterFirstGetStore>(
           open(),
           [&] { EXPECT_EQ(other.observe("endpoint:a", 2, "theirs"), Observation::first_sight); }),
       .clock = clock});
  EXPECT_EQ(error_of([&] { t.observe("endpoint:a", 0, "mine"); }), ALREADY_TRACKED);
  expect_same(other.get_data("endpoint:a"), "theirs");
  expect_same(other.current_state("endpoint:a"), 2);
  // And the loser goes on with the winner's record.
  EXPECT_EQ(t.observe("endpoint:a", 0, "mine"), Observation::changed);
}

// Answers writes as a store that did not take them would, once told to.
class RefusingStore : public DictionaryStore {
 public:
  // Only set is replaced, while a first observe writes with set_new. The "observe a new id" row
  // therefore depends on the base class's set_new reaching this set.
  bool set(std::string_view name, const Value& value) override {
    return refuse ? false : DictionaryStore::set(name, value);
  }
  // Starts out false so that a test can store its first record before writes are refused.
  bool refuse = false;
};

// A write that returns false without raising must not pass for success. Each writing operation
// runs against a store that refuses, including an unchanged update, which writes only a new
// last_touched.
TEST(StateTracker, AWriteTheStoreDidNotTakeRaisesAStoreError) {
  const std::pair<const char*, std::function<void(StateTracker&)>> ops[] = {
      {"add", [](StateTracker& t) { t.add("endpoint:new", 1); }},
      {"update", [](StateTracker& t) { t.update("endpoint:a", 2, "d"); }},
      {"update unchanged", [](StateTracker& t) { t.update("endpoint:a", 0, "d"); }},
      {"set_data", [](StateTracker& t) { t.set_data("endpoint:a", "d"); }},
      {"observe", [](StateTracker& t) { t.observe("endpoint:a", 2, "d"); }},
      {"observe a new id", [](StateTracker& t) { t.observe("endpoint:new", 2, "d"); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    auto clock = std::make_shared<FakeClock>(T0);
    auto store = std::make_shared<RefusingStore>();
    StateTracker t({.state_backend = store, .clock = clock});
    t.add("endpoint:a", 0, "first");
    const Value before = *store->get("endpoint:a");
    store->refuse = true;
    clock->advance(10s);
    // Written out in place of EXPECT_THROW so that the message is checked too. The type is
    // RedisError although the store here is in memory.
    try {
      op(t);
      ADD_FAILURE() << "no error";
    } catch (const RedisError& e) {
      EXPECT_STREQ(e.what(), "The record of that object id was not stored");
    }
    // Neither the existing record nor its times have moved, and the operations on the new id left
    // no record behind.
    expect_same(*store->get("endpoint:a"), before);
    EXPECT_FALSE(store->exists("endpoint:new"));
  }
}

// A record that vanishes between exists and get (deleted by someone else).
class VanishingStore : public DictionaryStore {
 public:
  // exists is not overridden, so the tracker's first check still finds the record, and it is gone
  // by the time its content is asked for.
  std::optional<Value> get(std::string_view name) override {
    DictionaryStore::del(name);
    return DictionaryStore::get(name);  // MissingEntry, as the in-memory store says
  }
  std::int64_t del(std::string_view name) override {
    // The first call removes the record. The second returns what the base class answers for a name
    // that is no longer there, as if someone else had deleted it first.
    DictionaryStore::del(name);
    return DictionaryStore::del(name);
  }
};

TEST(StateTracker, ARecordThatVanishesMidwayCountsAsNotTracked) {
  auto store = std::make_shared<VanishingStore>();
  store->set("endpoint:a", Value{{"state", 0}});
  StateTracker t({.state_backend = store});
  EXPECT_EQ(error_of([&] { t.update("endpoint:a", 1); }), NOT_TRACKED);
  // The failed update above has really deleted the record through get, so it is stored again for
  // the remove.
  store->set("endpoint:a", Value{{"state", 0}});
  EXPECT_EQ(error_of([&] { t.remove("endpoint:a"); }), NOT_TRACKED);
}

TEST(StateTracker, RedisSpecificRecordsAndFailures) {
  test::RedisServer server;
  auto store =
      std::make_shared<RedisStore>(RedisStoreOptions{.port = server.port(), .prefix = "state"});
  StateTracker t({.state_backend = store});
  // Emptied by something else: exists finds it, get gives nothing.
  server.raw_set("state:endpoint:empty", "");
  EXPECT_EQ(error_of([&] { t.update("endpoint:empty", 1); }), NOT_TRACKED);
  EXPECT_EQ(error_of([&] { t.observe("endpoint:empty", 1, "d"); }), NOT_TRACKED);
  // Both refusals leave the key as it was.
  EXPECT_EQ(server.raw_get("state:endpoint:empty"), "");
  // Undecodable bytes are a back-end failure and pass through unchanged.
  server.raw_set("state:endpoint:garbage", "\xc1\xc1");
  // Bytes that cannot be decoded are not reported as an untracked id. A caller that answers "not
  // tracked" by adding a record would otherwise hide the damage.
  EXPECT_THROW(t.update("endpoint:garbage", 1), SerializerError);
  EXPECT_THROW(t.observe("endpoint:garbage", 1, "d"), SerializerError);
  EXPECT_EQ(server.raw_get("state:endpoint:garbage"), "\xc1\xc1");
  // The record lives under {prefix}:{id} in the default encoding.
  t.add("endpoint:web", 0);
  auto raw = server.raw_get("state:endpoint:web");
  ASSERT_TRUE(raw);
  EXPECT_EQ(default_serializer()->decode(*raw)["id"], bytes_value("endpoint:web"));
  // A tracker made later (a restarted daemon) goes on with the stored record.
  StateTracker again({.state_backend = std::make_shared<RedisStore>(
                          RedisStoreOptions{.port = server.port(), .prefix = "state"})});
  EXPECT_TRUE(again.exists("endpoint:web"));
  // The stored state is 0, so a false result shows that the new tracker compared against the
  // record in Redis and not against a memory of its own.
  EXPECT_FALSE(again.update("endpoint:web", 0));
}

TEST(StateTracker, StoreCallsPerOperation) {
  // Lists the exact store calls, in order, as each is a round trip on Redis. observe takes two
  // where exists plus update would take more, and an unchanged observation still ends in a set
  // because last_touched moves. An extra call added to the tracker fails here.
  struct Case {
    const char* name;
    std::function<void(StateTracker&)> op;
    std::vector<std::string> calls;
  } cases[] = {
      {"exists", [](StateTracker& t) { t.exists("k"); }, {"exists"}},
      {"add", [](StateTracker& t) { t.add("new", 1); }, {"exists", "set"}},
      {"update same", [](StateTracker& t) { t.update("k", 0); }, {"exists", "get", "set"}},
      {"update changed", [](StateTracker& t) { t.update("k", 1, 5); }, {"exists", "get", "set"}},
      {"current_state", [](StateTracker& t) { t.current_state("k"); }, {"exists", "get"}},
      {"current_duration", [](StateTracker& t) { t.current_duration("k"); }, {"exists", "get"}},
      {"last_touched_duration",
       [](StateTracker& t) { t.last_touched_duration("k"); },
       {"exists", "get"}},
      {"set_data", [](StateTracker& t) { t.set_data("k", 1); }, {"exists", "get", "set"}},
      {"get_data", [](StateTracker& t) { t.get_data("k"); }, {"exists", "get"}},
      {"remove", [](StateTracker& t) { t.remove("k"); }, {"exists", "del"}},
      {"refused add",
       [](StateTracker& t) { EXPECT_THROW(t.add("k"), InvalidArgument); },
       {"exists"}},
      {"refused update",
       [](StateTracker& t) { EXPECT_THROW(t.update("none"), InvalidArgument); },
       {"exists"}},
      {"observe first sight", [](StateTracker& t) { t.observe("new", 1, 5); }, {"get", "set_new"}},
      {"observe same", [](StateTracker& t) { t.observe("k", 0, 5); }, {"get", "set"}},
      {"observe changed", [](StateTracker& t) { t.observe("k", 1, 5); }, {"get", "set"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<RecordingStore>(std::make_shared<DictionaryStore>());
    StateTracker t({.state_backend = store});
    t.add("k", 0);
    // Drops the exists and set logged by the add above, which gives every case a record "k" with
    // state 0 to work on.
    store->calls.clear();
    c.op(t);
    EXPECT_EQ(store->calls, c.calls);
  }
}

// Two trackers made without options share nothing, so an id added to one stays unknown to the
// other.
TEST(StateTracker, WithoutABackEndItKeepsItsOwnInMemoryStore) {
  StateTracker a;
  StateTracker b;
  a.add("endpoint:x", 1);
  auto* mem = dynamic_cast<DictionaryStore*>(&a.impl());
  // The cast gives null if the default store is of another type, and the test has to stop there,
  // before mem is used.
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(mem->prefix(), "store");
  EXPECT_EQ(mem->keys("endpoint"), (std::vector<std::string>{"endpoint:x"}));
  EXPECT_FALSE(b.exists("endpoint:x"));
  // The system clock when none is given: fresh records are close to now.
  EXPECT_LT(a.current_duration("endpoint:x").count(), 5.0);
  EXPECT_GE(a.current_duration("endpoint:x").count(), 0.0);
}

TEST(StateTrackerObserve, TheChangeIsToldBeforeItsRecordIsWrittenAndOnlyForAChange) {
  auto store = std::make_shared<DictionaryStore>();
  // The same store and tracker serve the whole test, so the cases below depend on their order.
  StateTracker tracker({.state_backend = store, .clock = std::make_shared<FakeClock>()});
  auto nothing = [] { return Value("data"); };
  // The in-memory store tells of a missing record by raising.
  auto stored_state = [&](const char* name) -> std::optional<int> {
    // Reads the record past the tracker and gives nullopt both for an empty result and for
    // MissingEntry, so it can be used before the record exists.
    try {
      if (auto rec = store->get(name)) return (*rec)["state"].get<int>();
    } catch (const MissingEntry&) {
    }
    return std::nullopt;
  };
  struct Case {
    const char* label;
    int state;
    Observation seen;
    std::optional<int> stored_when_told;  // the record's state at the call; none: no record
    bool told;
  } cases[] = {
      {"first sight", 0, Observation::first_sight, std::nullopt, true},
      {"unchanged", 0, Observation::unchanged, {}, false},
      {"changed", 2, Observation::changed, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bool told = false;
    std::optional<int> stored;
    // The last argument is called from inside observe, and reading the store there shows what had
    // been written by then. On the change from 0 to 2 it must still find 0, and on first sight no
    // record at all.
    const Observation seen = tracker.observe("endpoint:a", Value(c.state), nothing, nullptr, [&] {
      told = true;
      stored = stored_state("endpoint:a");
    });
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(told, c.told);
    if (c.told) EXPECT_EQ(stored, c.stored_when_told);
  }
  // What the call raises ends the observation with nothing written: the change is seen again.
  const auto fail = [] { throw RedisError("the announcement could not be written"); };
  // The record still holds state 2 when the call raises, so observing 1 stores nothing. The same
  // observation at the end, without the failing call, is reported as changed again, so the
  // announcement is not lost.
  EXPECT_THROW(tracker.observe("endpoint:a", Value(1), nothing, nullptr, fail), RedisError);
  EXPECT_EQ(stored_state("endpoint:a"), 2);
  // The same for an id not seen before: a failed announcement must not leave a record, or the next
  // observation would no longer be a first sight.
  EXPECT_THROW(tracker.observe("endpoint:b", Value(1), nothing, nullptr, fail), RedisError);
  EXPECT_EQ(stored_state("endpoint:b"), std::nullopt);
  EXPECT_EQ(tracker.observe("endpoint:a", Value(1), nothing), Observation::changed);
}

}  // namespace
}  // namespace zelkor
