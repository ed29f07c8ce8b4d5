// The scheduling pass reading its records in windows from a real redis-server, held against the
// same Scheduler over a store that answers a batch read with one GET per name.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>

#include "common/errors.h"
#include "daemon/scheduler.h"
#include "store/serializer.h"
#include "store/store_redis.h"
#include "support/fake_clock.h"
#include "support/fake_handler.h"
#include "support/log_capture.h"
#include "support/redis_server.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

using test::FakeClock;

// Seeding and deleting build full keys as PREFIX + ":" + name and go past the store, while
// ObservedStore hands PREFIX to its RedisStore and speaks in bare names. Both sides must use this
// one value, or the pass would list nothing of what was seeded.
const std::string PREFIX = "mon:checks";

// The check store as the scheduler meets it. With `batched` off, batch reads fall back to the
// contract's default (one get per name): the reference the windowed reads are held to. The
// listing can be replayed, so that two runs see the names in one order however Redis lists them.
class ObservedStore final : public Store {
 public:
  ObservedStore(int port, bool batched)
      : inner({.port = port, .prefix = PREFIX, .serializer = json_serializer()}),
        batched(batched) {}

  RedisStore inner;
  bool batched;
  // Looked up per group: a group with no entry here is listed from Redis as usual. An entry is
  // returned as it stands, even if its names no longer exist.
  std::map<std::string, std::vector<std::string>, std::less<>> replay;  // group -> names
  std::map<std::string, std::vector<std::string>, std::less<>> listed;  // what keys returned
  // Runs after the names are taken and before the caller gets them, so a key deleted here is still
  // in the listing but gone by the time it is read.
  std::function<void(std::string_view group)> after_keys;
  // Called ahead of the read in both modes, so a hook sees the same windows whether they go out as
  // one batch or name by name.
  std::function<void(std::span<const std::string> names)> before_batch;

  bool set(std::string_view name, const Value& value) override { return inner.set(name, value); }
  std::optional<Value> get(std::string_view name) override { return inner.get(name); }
  std::int64_t exists(std::string_view name) override { return inner.exists(name); }
  std::int64_t del(std::string_view name) override { return inner.del(name); }
  // The result is noted in `listed` at each call, replacing the group's earlier entry, so after a
  // pass it holds the order that pass worked in.
  std::vector<std::string> keys(std::string_view group) override {
    auto it = replay.find(group);
    auto names = it != replay.end() ? it->second : inner.keys(group);
    listed[std::string(group)] = names;
    if (after_keys) after_keys(group);
    return names;
  }
  // The qualified Store::get_many call bypasses this override and runs the base version on this
  // object.
  std::vector<StoreRead> get_many(std::span<const std::string> names) override {
    if (before_batch) before_batch(names);
    return batched ? inner.get_many(names) : Store::get_many(names);
  }
};

// Each run owns its log, clock, registry and queue, so two runs over the same records can be
// compared without one holding back or logging for the other. The handler's type matches the
// `_type` of the seeded profiles.
struct PassRun {
  test::CapturedLogger log = test::capture_logger();
  RunState state{{.logger = log.logger, .clock = std::make_shared<FakeClock>()}};
  PassRun() {
    state.checks.add_check_handler(
        std::make_shared<test::ScriptedHandler>("zelkor:http:1", std::vector<int>{0}));
  }
  // Empties the queue: the zero wait makes take come back at once when nothing is left. A second
  // call returns nothing, so a caller that needs the items twice must keep the result.
  std::vector<std::pair<std::string, Value>> items() {
    std::vector<std::pair<std::string, Value>> out;
    while (auto item = state.work_queue.take(std::chrono::milliseconds(0))) {
      out.emplace_back((*item)->name, *unpack_work_item(**item)->config);
    }
    return out;
  }
};

// nested(3) is "[[[]]]": well-formed JSON whose only oddity is its depth.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// One record of the check store and what the pass must make of it.
struct Record {
  std::string name;
  std::string raw;  // the stored bytes
  // A `list` record is written with RPUSH, so that reading it as a string makes the server answer
  // WRONGTYPE. One that `vanishes` is stored normally and deleted by the hook from vanish().
  enum Kind { stored, list, vanishes } kind = stored;
  // For a profile an empty line means only that nothing is logged, as profiles are not queued.
  std::string line;             // the expected log line; empty: queued
  bool line_is_prefix = false;  // the reason's text is the decoder's or the server's
};

// The table pins what counts as enabled: an absent key, true, 1 and 1.0 are queued, while false,
// 0, null, "1", 2 and {} are disabled. The disabled line shows the record's endpoint value, hence
// "null" where there is none and "7" for a number.
std::vector<Record> broken_and_odd_records() {
  const std::string skip = "WARNING Skipping endpoint record ";
  const std::string off = "DEBUG Skipping check for disabled endpoint ";
  // The closing brace is left off so that a caller can append more keys: ep("on-one") +
  // R"(,"enabled":1})" is a whole object, and ep("plain") needs just "}".
  auto ep = [](const std::string& tail) {
    return R"({"endpoint":"http://h/)" + tail + R"(","check_profile":"web")";
  };
  return {
      {"endpoint:plain", ep("plain") + "}", Record::stored, ""},
      {"endpoint:on-true", ep("on-true") + R"(,"enabled":true})", Record::stored, ""},
      {"endpoint:on-one", ep("on-one") + R"(,"enabled":1})", Record::stored, ""},
      {"endpoint:on-float", ep("on-float") + R"(,"enabled":1.0})", Record::stored, ""},
      {"endpoint:odd name \xff", ep("odd") + "}", Record::stored, ""},
      {"endpoint:vanished", ep("vanished") + "}", Record::vanishes,
       skip + "endpoint:vanished: it is gone or empty"},
      {"endpoint:empty", "", Record::stored, skip + "endpoint:empty: it is gone or empty"},
      {"endpoint:not-json", "{\"endpoint\":", Record::stored, skip + "endpoint:not-json: ", true},
      {"endpoint:array", R"([{"endpoint":"http://h/"}])", Record::stored,
       skip + "endpoint:array: not a JSON object"},
      {"endpoint:number", "42", Record::stored, skip + "endpoint:number: not a JSON object"},
      {"endpoint:text", R"("http://h/")", Record::stored,
       skip + "endpoint:text: not a JSON object"},
      {"endpoint:too-deep", R"({"endpoint":"http://h/deep","x":)" + nested(600) + "}",
       Record::stored, skip + "endpoint:too-deep: ", true},
      {"endpoint:wrongtype", "a list element", Record::list, skip + "endpoint:wrongtype: WRONGTYPE",
       true},
      {"endpoint:off-false", ep("off-false") + R"(,"enabled":false})", Record::stored,
       off + "http://h/off-false"},
      {"endpoint:off-zero", ep("off-zero") + R"(,"enabled":0})", Record::stored,
       off + "http://h/off-zero"},
      {"endpoint:off-null", ep("off-null") + R"(,"enabled":null})", Record::stored,
       off + "http://h/off-null"},
      {"endpoint:off-text", ep("off-text") + R"(,"enabled":"1"})", Record::stored,
       off + "http://h/off-text"},
      {"endpoint:off-two", ep("off-two") + R"(,"enabled":2})", Record::stored,
       off + "http://h/off-two"},
      {"endpoint:off-object", ep("off-object") + R"(,"enabled":{}})", Record::stored,
       off + "http://h/off-object"},
      {"endpoint:off-no-endpoint", R"({"enabled":false})", Record::stored, off + "null"},
      {"endpoint:off-number-endpoint", R"({"endpoint":7,"enabled":false})", Record::stored,
       off + "7"},
      {"profile:web", R"({"profile_name":"web","_type":"zelkor:http:1","retries":0})",
       Record::stored, ""},
      {"profile:not-json", "{", Record::stored,
       "WARNING Skipping profile record profile:not-json: ", true},
      {"profile:wrongtype", "x", Record::list,
       "WARNING Skipping profile record profile:wrongtype: WRONGTYPE", true},
  };
}

class BatchedPass : public ::testing::Test {
 protected:
  // Writes the bytes through the raw connection, not through the store's set, because a serializer
  // could not produce the broken records. Calling it again restores what a run deleted.
  void seed(const std::vector<Record>& records) {
    RedisStore raw({.port = server.port(), .prefix = PREFIX, .serializer = json_serializer()});
    for (const auto& r : records) {
      const std::string key = PREFIX + ":" + r.name;
      // RPUSH appends to a list that is already there, so without this a second seeding would
      // leave two elements.
      raw.conn().del(key);
      if (r.kind == Record::list) {
        server.command({"RPUSH", key, r.raw});
      } else {
        raw.conn().set(key, r.raw);
      }
    }
  }
  // Deletes the records that vanish between the listing and the reads.
  std::function<void(std::string_view)> vanish(const std::vector<Record>& records) {
    // `records` is captured by reference and must outlive the store that holds the hook. Only the
    // listed group's records are deleted: dropping an endpoint while profiles are listed would
    // keep it out of the endpoint listing, and its "gone or empty" line would never be due.
    return [this, &records](std::string_view group) {
      for (const auto& r : records) {
        if (r.kind == Record::vanishes && r.name.starts_with(std::string(group) + ":")) {
          server.command({"DEL", PREFIX + ":" + r.name});
        }
      }
    };
  }

  test::RedisServer server;
};

// Runs one table through a windowed pass and a one-by-one pass, checks the first against the table
// and the second against the first. The table has 21 endpoints, so the cases cover windows of one,
// an even split (24 endpoints by 2) and a short last window (25 by 3 leaves 1, 51 by 7 leaves 2).
TEST_F(BatchedPass, WindowedReadsQueueAndReportExactlyAsOneReadPerRecord) {
  struct Case {
    std::size_t window;
    int fillers;  // plain enabled records besides the table's
  } cases[] = {
      {1, 0}, {2, 3}, {3, 4}, {7, 30}, {READ_WINDOW, 2 * static_cast<int>(READ_WINDOW) + 37}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    server.flushall();
    auto records = broken_and_odd_records();
    for (int i = 0; i < c.fillers; ++i) {
      const std::string n = std::to_string(i);
      records.push_back({"endpoint:filler-" + n,
                         R"({"endpoint":"http://f/)" + n + R"(","check_profile":"web"})"});
    }
    // Holds pointers into `records`, so the fillers must all be added before this; a later
    // push_back could move the elements.
    std::map<std::string, const Record*> by_name;
    for (const auto& r : records) by_name[r.name] = &r;

    // Windowed first; its listing is replayed to the reference run.
    seed(records);
    PassRun windowed;
    ObservedStore batched(server.port(), true);
    batched.after_keys = vanish(records);
    auto out = Scheduler(scheduler_of(windowed.state), batched, {}, {}, c.window).run_cycle();
    EXPECT_FALSE(out.interrupted);

    // Puts back the records the first run's hook deleted, so that they can vanish again under the
    // second.
    seed(records);
    PassRun serial;
    ObservedStore one_by_one(server.port(), false);
    one_by_one.after_keys = vanish(records);
    // Can be set only once the windowed run is over, since that run fills `listed`.
    one_by_one.replay = batched.listed;
    Scheduler(scheduler_of(serial.state), one_by_one, {}, {}, c.window).run_cycle();

    // What the pass must have made of the table, in the listing's order.
    std::vector<std::string> want_queued, want_lines;
    // Grows in step with want_lines, so one index serves both.
    std::vector<bool> prefix_only;
    for (const char* group : {"profile", "endpoint"}) {
      // The loop below walks the listing, so a record missing from it would drop out of the
      // expectations unnoticed; comparing the sizes first prevents that.
      ASSERT_EQ(
          batched.listed[group].size(),
          static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [&](auto& r) {
            return r.name.starts_with(std::string(group) + ":");
          })));
      for (const auto& name : batched.listed[group]) {
        const Record& r = *by_name.at(name);
        if (!r.line.empty()) {
          // The expected text goes through escape_text because the captured lines are compared in
          // their escaped form.
          want_lines.push_back(escape_text(r.line));
          prefix_only.push_back(r.line_is_prefix);
        } else if (r.name.starts_with("endpoint:")) {
          want_queued.push_back(r.name);
        }
      }
    }
    auto items = windowed.items();
    EXPECT_EQ(out.queued, want_queued.size());
    ASSERT_EQ(items.size(), want_queued.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].first, want_queued[i]);
      // The expected record is decoded afresh from the seeded bytes, independently of the store's
      // read path.
      EXPECT_EQ(items[i].second, json_serializer()->decode(by_name.at(want_queued[i])->raw));
    }
    auto lines = windowed.log.sink->messages();
    ASSERT_EQ(lines.size(), want_lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (prefix_only[i]) {
        EXPECT_TRUE(lines[i].starts_with(want_lines[i])) << lines[i];
        // A line that merely equals the prefix would pass the check above, so it must also be
        // longer.
        EXPECT_GT(lines[i].size(), want_lines[i].size()) << "no reason given: " << lines[i];
      } else {
        EXPECT_EQ(lines[i], want_lines[i]);
      }
    }
    // And the reference run agrees to the byte, items and lines alike.
    EXPECT_EQ(serial.items(), items);
    // This also fixes the reasons after the prefixes, which were so far checked only for being
    // present.
    EXPECT_EQ(serial.log.sink->messages(), lines);
  }
}

// Seven profiles in windows of three make reads of 3, 3 and 1. The good case has to come first,
// because the broken bytes stay in Redis once written.
TEST_F(BatchedPass, StartUpLoadReadsInWindowsAndStillRaisesAtTheFirstBadProfile) {
  std::vector<Record> records;
  for (int i = 0; i < 7; ++i) {
    const std::string n = std::to_string(i);
    records.push_back({"profile:p" + n,
                       R"({"profile_name":"p)" + n + R"(","_type":"zelkor:http:1","retries":0})"});
  }
  seed(records);
  struct Case {
    const char* broken;  // a profile made undecodable; nullptr: none
  } cases[] = {{nullptr}, {"profile:p4"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.broken ? c.broken : "all good");
    if (c.broken) server.raw_set(PREFIX + ":" + c.broken, "{not json");
    PassRun windowed, serial;
    ObservedStore batched(server.port(), true), one_by_one(server.port(), false);
    std::string windowed_error, serial_error;
    try {
      Scheduler(scheduler_of(windowed.state), batched, {}, {}, 3).load_profiles();
    } catch (const std::exception& e) {
      windowed_error = e.what();
    }
    // The listing is recorded before any record is read, so it is there even when the windowed
    // load threw.
    one_by_one.replay = batched.listed;
    try {
      Scheduler(scheduler_of(serial.state), one_by_one, {}, {}, 3).load_profiles();
    } catch (const std::exception& e) {
      serial_error = e.what();
    }
    EXPECT_EQ(windowed_error.empty(), c.broken == nullptr) << windowed_error;
    EXPECT_EQ(windowed_error, serial_error);
    // One INFO line per profile read, up to the bad one.
    const auto& order = batched.listed["profile"];
    std::vector<std::string> want;
    for (const auto& name : order) {
      // Profiles listed after the bad one must leave no line, even those fetched in the same
      // window. Listed in numeric order, p3, p4 and p5 would share a window: p3 is logged, p5 is
      // not.
      if (c.broken && name == c.broken) break;
      want.push_back("INFO Adding profile " + name.substr(std::string("profile:").size()));
    }
    EXPECT_EQ(windowed.log.sink->messages(), want);
    EXPECT_EQ(serial.log.sink->messages(), want);
    // The profiles before the bad one stay registered although the load threw.
    for (const auto& line : want) {
      EXPECT_TRUE(windowed.state.checks.find_profile(
          line.substr(std::string("INFO Adding profile ").size())));
    }
  }
}

// Twenty endpoints in windows of four make five reads. Losing the server before the third leaves
// the first 2 * 4 = 8 queued.
TEST_F(BatchedPass, ConnectionLostMidPassCutsTheCycleShortAndTheNextOneWorks) {
  std::vector<Record> records = {
      {"profile:web", R"({"profile_name":"web","_type":"zelkor:http:1","retries":0})"}};
  for (int i = 0; i < 20; ++i) {
    records.push_back({"endpoint:e" + std::to_string(i), R"({"endpoint":"http://e/"})"});
  }
  for (bool batched : {true, false}) {
    SCOPED_TRACE(batched ? "windowed" : "one read per record");
    server.flushall();
    seed(records);
    PassRun run;
    ObservedStore store(server.port(), batched);
    // Counts endpoint windows only: the hook tests the group first, so a profile read does not
    // advance it.
    int endpoint_batches = 0;
    store.before_batch = [&](std::span<const std::string> names) {
      // The server dies before the third window of endpoints is read.
      if (names[0].starts_with("endpoint:") && ++endpoint_batches == 3) server.stop();
    };
    Scheduler scheduler(scheduler_of(run.state), store, {}, {}, 4);
    auto out = scheduler.run_cycle();
    EXPECT_EQ(out.queued, 8u);  // the two windows read before
    // A lost connection ends the pass early but is not reported as an interrupt.
    EXPECT_FALSE(out.interrupted);
    EXPECT_GE(out.sleep_time, 1s);
    auto lines = run.log.sink->messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("WARNING Check store read failed, cycle cut short: "))
        << lines[0];

    store.before_batch = {};
    server.start();
    seed(records);
    // Throws away the eight items left from the cut cycle; still queued, their endpoints would be
    // held back and the next cycle could not queue all twenty.
    run.items();
    run.log.sink->clear();
    // The same scheduler and store are used again, so the store has to recover its connection by
    // itself.
    out = scheduler.run_cycle();
    EXPECT_EQ(out.queued, 20u);
    EXPECT_EQ(run.items().size(), 20u);
    EXPECT_TRUE(run.log.sink->messages().empty());
  }
}

// Ten endpoints in windows of four, so the stopping points fall at the start, inside and on the
// edge of windows, and at the very end.
TEST_F(BatchedPass, NoRecordIsReadOrQueuedOnceTheInterruptArrives) {
  std::vector<Record> records = {
      {"profile:web", R"({"profile_name":"web","_type":"zelkor:http:1","retries":0})"}};
  for (int i = 0; i < 10; ++i) {
    records.push_back({"endpoint:e" + std::to_string(i), R"({"endpoint":"http://e/"})"});
  }
  seed(records);
  // The interrupt arrives once `stop_after` items are queued; the next poll must see it, before
  // another record is queued. The pass reads one window ahead while it queues the last one, so
  // at most that one read may start once the interrupt is there, and none after it.
  for (std::size_t stop_after = 0; stop_after <= 10; ++stop_after) {
    SCOPED_TRACE(stop_after);
    PassRun run;
    ObservedStore store(server.port(), true);
    // Nothing takes items during the cycle, so the queue only grows and the interrupt, once there,
    // stays.
    auto arrived = [&] { return run.state.work_queue.size() >= stop_after; };
    // Atomic so that the count holds whichever thread the read ahead runs on.
    std::atomic<std::size_t> late_reads{0};
    store.before_batch = [&](std::span<const std::string>) {
      if (arrived()) ++late_reads;
    };
    auto out = Scheduler(scheduler_of(run.state), store, arrived, {}, 4).run_cycle();
    EXPECT_LE(late_reads.load(), 1u);
    // At 10 the interrupt comes with the last record already queued; nothing is left to cut off,
    // so the cycle counts as complete.
    EXPECT_EQ(out.interrupted, stop_after < 10);
    auto items = run.items();
    EXPECT_EQ(items.size(), stop_after);
    // Whatever was queued is the listing's beginning.
    const auto& order = store.listed["endpoint"];
    for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].first, order[i]);
  }
}

}  // namespace
}  // namespace zelkor
