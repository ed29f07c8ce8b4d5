/*
 * Checks how a JSON configuration turns into a settings object, and how it is refused. The tests
 * take one valid document, change a copy of it, and pass it to parse_settings together with a file
 * name that reappears in the messages; the file tests go through load_settings with paths in a
 * temporary directory. Unusable input must surface as a ConfigError whose text names the file and,
 * for a bad key, its section/key path. Keys the reader does not know are no error: they are
 * collected in unknown_keys and the parse succeeds. Much of the work is table-driven, with a fresh
 * document built per row so that no edit carries over into the next.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/process.h"

namespace zelkor {
namespace {

// The valid baseline. It has no store or alerting ports and no tuning or admin section, so that
// defaults and absent optionals can be observed. The order of the sections matters too: the
// unknown-key test expects its messages in document order, so moving metrics ahead of check_store
// would change that result.
const char* const GOOD = R"({
  "check_store": {"host": "127.0.0.1", "prefix": "checks"},
  "state_store": {"host": "127.0.0.1", "prefix": "state"},
  "alerting": {"host": "alerts.local", "ssl_cert": "/c.pem", "ssl_key": "/k.pem"},
  "metrics": {"host": "127.0.0.1", "port": 8086, "dbname": "mon", "write_uri": "/write"}
})";

// Parses anew on every call, so a caller may edit the result freely without affecting other cases.
Value good() { return Value::parse(GOOD); }

// Reads the baseline first, where omitted keys must show as defaults or empty optionals, then the
// same document with those keys filled in, to prove that the defaults give way to the given
// values.
TEST(Settings, DefaultsAndOptionalKeys) {
  auto s = parse_settings(good(), "z.conf");
  EXPECT_EQ(s.check_store.host, "127.0.0.1");
  EXPECT_EQ(s.check_store.prefix, "checks");
  // The baseline gives no port for the stores or for alerting, so these numbers come from the
  // reader. The metrics port further down is different: 8086 stands in the document.
  EXPECT_EQ(s.check_store.port, 6379);
  EXPECT_EQ(s.state_store.port, 6379);
  EXPECT_EQ(s.alerting.port, 5011);
  EXPECT_FALSE(s.alerting.ssl_cacert.has_value());
  EXPECT_FALSE(s.alerting.outbox.has_value());
  EXPECT_FALSE(s.worker_threads.has_value());
  EXPECT_FALSE(s.group.has_value());
  EXPECT_FALSE(s.instance.has_value());
  EXPECT_EQ(s.metrics.port, 8086);
  EXPECT_FALSE(s.metrics.phase_timings);
  EXPECT_FALSE(s.metrics.buffer_lines);
  EXPECT_FALSE(s.metrics.retry_after);

  auto doc = good();
  doc["check_store"]["port"] = 7000;
  doc["state_store"]["port"] = 7001;
  doc["alerting"]["port"] = 6000;
  doc["alerting"]["ssl_cacert"] = "/ca.pem";
  doc["alerting"]["outbox"] = 500;
  // A float with no fraction counts as a whole number: 8.0 is read as 8, while the refusal table
  // below rejects 2.5 for the same key.
  doc["tuning"] = {{"worker_threads", 8.0}, {"group", "eu-west"}, {"instance", "mon-1"}};
  doc["metrics"]["phase_timings"] = true;
  // 400 and, on the next line, 300 sit exactly on the limits: the refusal table rejects 399 for
  // buffer_lines and 301 for retry_after. Together they pin both limits as inclusive.
  doc["metrics"]["buffer_lines"] = 400;
  doc["metrics"]["retry_after"] = 300;
  doc["unknown"] = "ignored";
  s = parse_settings(doc, "z.conf");
  EXPECT_EQ(s.check_store.port, 7000);
  EXPECT_EQ(s.state_store.port, 7001);
  EXPECT_EQ(s.alerting.port, 6000);
  EXPECT_EQ(s.alerting.ssl_cacert.value(), "/ca.pem");
  EXPECT_EQ(s.alerting.outbox.value(), 500);
  EXPECT_EQ(s.worker_threads.value(), 8);
  EXPECT_EQ(s.group.value(), "eu-west");
  EXPECT_EQ(s.instance.value(), "mon-1");
  EXPECT_TRUE(s.metrics.phase_timings);
  EXPECT_EQ(s.metrics.buffer_lines, std::optional<long long>(400));
  EXPECT_EQ(s.metrics.retry_after, std::optional<long long>(300));
  // An unknown key does not stop the parse, and it stays readable through raw.
  EXPECT_EQ(s.raw["unknown"], "ignored");
}

// Covers the accepted side of tuning/period, with both ends of its range, 10 and 3600, and the
// fallback to 180. The values just outside, 9 and 3601, are in the refusal table.
TEST(Settings, ThePeriodAndTheSpread) {
  auto s = parse_settings(good(), "z.conf");
  EXPECT_EQ(s.period, 180);
  EXPECT_FALSE(s.spread);
  // The last row has a tuning section without a period: the default of 180 must apply per key, not
  // just when the whole section is absent.
  struct Case {
    Value tuning;
    long long period;
    bool spread;
  } cases[] = {
      {{{"period", 10}}, 10, false},
      {{{"period", 3600.0}}, 3600, false},
      {{{"period", 60}, {"spread", true}}, 60, true},
      {{{"spread", false}}, 180, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tuning.dump());
    auto doc = good();
    doc["tuning"] = c.tuning;
    // The baseline has no admin section, and without one s.admin would have no value to inspect
    // for the pass period below.
    doc["admin"] = {{"listen", "127.0.0.1:0"}};
    s = parse_settings(doc, "z.conf");
    EXPECT_EQ(s.period, c.period);
    EXPECT_EQ(s.spread, c.spread);
    // What /healthz expects of the passes.
    EXPECT_EQ(s.admin.value().pass_period, Seconds(static_cast<double>(c.period)));
  }
}

// Makes one change per row to a valid document and compares the complete message, so a change to
// the wording or to a range in the reader has to be matched here.
TEST(Settings, EveryUnusableKeyIsRefusedWithFileAndKey) {
  struct Case {
    std::string json_pointer;  // what to change
    Value value;               // null with erase=true removes the key
    // Tells a missing key from one that is present but null. With erase set, the key goes and the
    // message is "is missing"; a null value with erase false stays in the document and fails the
    // type check, as for metrics/phase_timings.
    bool erase;
    std::string message;
  };
  // Numeric limits are probed one step outside the range, such as 399 and 1000001 for 400 to
  // 1000000. Other rows hold the reader to strict types: the text "6379" is not converted to a
  // port, true is not taken as a number, and 1 is not taken as true. The tuning rows set the whole
  // section, since the baseline has none.
  const std::vector<Case> cases = {
      {"/check_store", Value(), true, "z.conf: check_store is missing"},
      {"/state_store", Value(), true, "z.conf: state_store is missing"},
      {"/check_store", "x", false, "z.conf: check_store must be an object"},
      {"/check_store/host", Value(), true, "z.conf: check_store/host is missing"},
      {"/state_store/prefix", Value(), true, "z.conf: state_store/prefix is missing"},
      {"/check_store/host", 5, false, "z.conf: check_store/host must be text"},
      {"/check_store/port", "6379", false,
       "z.conf: check_store/port must be a whole number from 1 to 65535"},
      {"/check_store/port", 70000, false,
       "z.conf: check_store/port must be a whole number from 1 to 65535"},
      {"/alerting", Value(), true, "z.conf: alerting is missing"},
      {"/alerting/ssl_key", Value(), true, "z.conf: alerting/ssl_key is missing"},
      {"/alerting/ssl_cert", "", false, "z.conf: alerting/ssl_cert must not be empty"},
      {"/alerting/ssl_cacert", false, false, "z.conf: alerting/ssl_cacert must be text"},
      {"/alerting/outbox", 0, false,
       "z.conf: alerting/outbox must be a whole number from 1 to 1000000"},
      {"/alerting/outbox", 2.5, false,
       "z.conf: alerting/outbox must be a whole number from 1 to 1000000"},
      {"/alerting/outbox", "100", false,
       "z.conf: alerting/outbox must be a whole number from 1 to 1000000"},
      {"/alerting/outbox", true, false,
       "z.conf: alerting/outbox must be a whole number from 1 to 1000000"},
      {"/metrics", Value(), true, "z.conf: metrics is missing"},
      {"/metrics/port", "8086", false,
       "z.conf: metrics/port must be a whole number from 1 to 65535"},
      {"/metrics/dbname", Value(), true, "z.conf: metrics/dbname is missing"},
      {"/metrics/write_uri", "", false, "z.conf: metrics/write_uri must not be empty"},
      {"/metrics/phase_timings", 1, false, "z.conf: metrics/phase_timings must be true or false"},
      {"/metrics/phase_timings", "true", false,
       "z.conf: metrics/phase_timings must be true or false"},
      {"/metrics/phase_timings", nullptr, false,
       "z.conf: metrics/phase_timings must be true or false"},
      {"/metrics/buffer_lines", 399, false,
       "z.conf: metrics/buffer_lines must be a whole number from 400 to 1000000"},
      {"/metrics/buffer_lines", 1'000'001, false,
       "z.conf: metrics/buffer_lines must be a whole number from 400 to 1000000"},
      {"/metrics/retry_after", 4, false,
       "z.conf: metrics/retry_after must be a whole number from 5 to 300"},
      {"/metrics/retry_after", 301, false,
       "z.conf: metrics/retry_after must be a whole number from 5 to 300"},
      {"/tuning", 3, false, "z.conf: tuning must be an object"},
      {"/tuning", Value{{"worker_threads", 0}}, false,
       "z.conf: tuning/worker_threads must be a whole number from 1 to 1000000000"},
      {"/tuning", Value{{"worker_threads", 2.5}}, false,
       "z.conf: tuning/worker_threads must be a whole number from 1 to 1000000000"},
      {"/tuning", Value{{"worker_threads", "4"}}, false,
       "z.conf: tuning/worker_threads must be a whole number from 1 to 1000000000"},
      {"/tuning", Value{{"worker_threads", -3}}, false,
       "z.conf: tuning/worker_threads must be a whole number from 1 to 1000000000"},
      {"/tuning", Value{{"group", ""}}, false, "z.conf: tuning/group must not be empty"},
      {"/tuning", Value{{"group", 7}}, false, "z.conf: tuning/group must be text"},
      {"/tuning", Value{{"group", nullptr}}, false, "z.conf: tuning/group must be text"},
      {"/tuning", Value{{"group", Value::array({"a"})}}, false,
       "z.conf: tuning/group must be text"},
      {"/tuning", Value{{"instance", ""}}, false, "z.conf: tuning/instance must not be empty"},
      {"/tuning", Value{{"group", "g"}, {"instance", false}}, false,
       "z.conf: tuning/instance must be text"},
      {"/tuning", Value{{"period", 9}}, false,
       "z.conf: tuning/period must be a whole number from 10 to 3600"},
      {"/tuning", Value{{"period", 3601}}, false,
       "z.conf: tuning/period must be a whole number from 10 to 3600"},
      {"/tuning", Value{{"period", 30.5}}, false,
       "z.conf: tuning/period must be a whole number from 10 to 3600"},
      {"/tuning", Value{{"period", "60"}}, false,
       "z.conf: tuning/period must be a whole number from 10 to 3600"},
      {"/tuning", Value{{"period", -60}}, false,
       "z.conf: tuning/period must be a whole number from 10 to 3600"},
      {"/tuning", Value{{"period", nullptr}}, false,
       "z.conf: tuning/period must be a whole number from 10 to 3600"},
      {"/tuning", Value{{"spread", 1}}, false, "z.conf: tuning/spread must be true or false"},
      {"/tuning", Value{{"spread", "true"}}, false, "z.conf: tuning/spread must be true or false"},
      {"/tuning", Value{{"spread", nullptr}}, false, "z.conf: tuning/spread must be true or false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json_pointer + " " + c.value.dump());
    auto doc = good();
    Value::json_pointer ptr(c.json_pointer);
    if (c.erase) {
      // Erasing needs the containing object and the last part of the pointer. For
      // /check_store/host that is check_store and "host"; for /check_store the parent is the empty
      // pointer, which means the whole document.
      doc[ptr.parent_pointer()].erase(ptr.back());
    } else {
      // Indexing by pointer creates a key that is not there yet, which rows such as
      // /alerting/outbox and /tuning rely on.
      doc[ptr] = c.value;
    }
    try {
      parse_settings(doc, "z.conf");
      // Reached when nothing was thrown. The failure is non-fatal, so the remaining rows still
      // run.
      ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// A key the reader does not know leaves the start alone but is named, with the known key nearest
// to it; so is a section it does not know, without its keys.
TEST(Settings, UnknownKeysAreNamedWithTheNearestKnownOne) {
  struct Case {
    std::string label;
    std::function<void(Value&)> edit;
    // The complete expected list, in order; an empty one means that nothing may be reported.
    std::vector<std::string> unknown;
  };
  const std::vector<Case> cases = {
      {"none", [](Value&) {}, {}},
      {"every optional key the reader knows",
       [](Value& d) {
         d["check_store"]["port"] = 1;
         d["state_store"]["port"] = 1;
         d["tuning"] = {{"worker_threads", 2},
                        {"group", "g"},
                        {"instance", "i"},
                        {"period", 60},
                        {"spread", true}};
         d["alerting"]["port"] = 1;
         d["alerting"]["ssl_cacert"] = "/ca.pem";
         d["alerting"]["outbox"] = 10;
         d["metrics"]["phase_timings"] = true;
         d["admin"] = {{"listen", "127.0.0.1:0"}, {"stuck_after", 60}};
       },
       {}},
      {"a misspelt optional key",
       [](Value& d) {
         d["tuning"] = {{"worker_thread", 4}};
       },
       {"z.conf: unknown key tuning/worker_thread, did you mean tuning/worker_threads?"}},
      {"keys of several sections, in the file's order",
       [](Value& d) {
         // The edits are deliberately not in document order. check_store precedes metrics in the
         // baseline and admin is appended last, so the messages must come as check_store, metrics,
         // admin.
         d["metrics"]["phase_timing"] = true;
         d["check_store"]["prefx"] = "x";
         d["admin"] = {{"listen", "127.0.0.1:0"}, {"stuck_afer", 60}};
       },
       {"z.conf: unknown key check_store/prefx, did you mean check_store/prefix?",
        "z.conf: unknown key metrics/phase_timing, did you mean metrics/phase_timings?",
        "z.conf: unknown key admin/stuck_afer, did you mean admin/stuck_after?"}},
      {"a section the reader does not know, and a key near nothing",
       [](Value& d) {
         // The misspelt section is reported once, and the worker_threads inside it is not
         // mentioned. Being added before owner and tuning, it is also listed before them.
         d["tunning"] = {{"worker_threads", 4}};
         d["owner"] = "ops";
         d["alerting"]["password"] = "x";
         // The suggestion may come from another section: phase_timings is unknown under tuning,
         // but matches a key known under metrics.
         d["tuning"] = {{"phase_timings", true}};
       },
       {"z.conf: unknown key alerting/password",
        "z.conf: unknown key tunning, did you mean tuning?", "z.conf: unknown key owner",
        "z.conf: unknown key tuning/phase_timings, did you mean metrics/phase_timings?"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Value doc = good();
    c.edit(doc);
    const DaemonSettings s = parse_settings(doc, "z.conf");
    EXPECT_EQ(s.unknown_keys, c.unknown);
  }
  // The example the package installs holds nothing the reader does not know.
  const auto example = load_settings(std::string(ZELKOR_SOURCE_DIR) + "/dist/zelkord.conf.example");
  // Calling front() on an empty list would be undefined, but the streamed text is evaluated just
  // when the expectation fails, and then the list has an entry.
  EXPECT_TRUE(example.unknown_keys.empty()) << example.unknown_keys.front();
}

// Covers what can go wrong before single keys are looked at: an unreadable file, text that is not
// JSON, and valid JSON whose top level is not an object.
TEST(Settings, FileFailures) {
  test::TempDir dir;
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nothing: no file
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"absent.conf", std::nullopt, "absent.conf: cannot read the configuration file"},
      {"bad.conf", std::string("{\"check_store\": "), "bad.conf: not valid JSON"},
      {"array.conf", std::string("[1, 2]"), "array.conf: the configuration must be a JSON object"},
      {"empty.conf", std::string(""), "empty.conf: not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is formed whether or not the file gets written, so the absent case has a path with
    // nothing behind it.
    std::string path = dir.file(c.name);
    if (c.content) dir.write(c.name, *c.content);
    try {
      load_settings(path);
      ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
      // rfind with position 0 can match just at the start, so a result of 0 means "begins with".
      // Comparing the beginning leaves room for further detail after it. The message must carry
      // the path as passed in, directory included.
      EXPECT_EQ(std::string(e.what()).rfind(dir.path() + "/" + c.message_start, 0), 0u) << e.what();
    }
  }
  // The counterpart to the failures: the baseline text, written to the same directory, loads and
  // yields its values.
  auto s = load_settings(dir.write("good.conf", GOOD));
  EXPECT_EQ(s.metrics.dbname, "mon");
}

}  // namespace
}  // namespace zelkor
