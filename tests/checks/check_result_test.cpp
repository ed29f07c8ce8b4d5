#include "checks/check_result.h"

#include <gtest/gtest.h>

#include "support/fake_handler.h"

namespace zelkor {
namespace {

// A probe record that repeats the endpoint it is handed, as the TCP type's does.
class EndpointProbe final : public ProbeRecord {
 public:
  Value to_value(const std::string& endpoint) const override { return {{"endpoint", endpoint}}; }
  std::int64_t result_code() const override { return 0; }
  double elapsed_time() const override { return 0.0; }
};

// The record form is what the state store, zelkorctl and the recorded outputs hold: the keys'
// order is part of it.
TEST(CheckResultToValue, KeysInTheRecordsOrder) {
  CheckResult r = test::result_of(1, "slow", {{"endpoint", "http://h/"}}, {{"rc", 200}});
  EXPECT_EQ(
      r.to_value().dump(),
      R"({"log":[],"rc":1,"rc_text":"slow","req":{"endpoint":"http://h/"},"res":{"rc":200}})");
  r.elapsed_time = 0.5;
  EXPECT_EQ(r.to_value().dump(),
            R"({"log":[],"rc":1,"rc_text":"slow","req":{"endpoint":"http://h/"},"res":{"rc":200},)"
            R"("elapsed_time":0.5})");
}

// Every reader of a result sees the endpoint URL without its password: the request record, the
// result's `endpoint` and the probe record that repeats it.
TEST(MakeCheckResult, WritesTheEndpointWithoutItsPassword) {
  struct Case {
    const char* what;
    Value request;
    Value want_request;
    std::optional<std::string> want_endpoint;
  };
  const Value bytes_url = bytes_value("http://u:pw@h/");
  const std::vector<Case> cases = {
      {"a password",
       {{"endpoint", "http://u:pw@h/"}, {"alert_hostname", "a"}},
       {{"endpoint", "http://u:***@h/"}, {"alert_hostname", "a"}},
       "http://u:***@h/"},
      {"no password: unchanged",
       {{"endpoint", "tcp://h:1"}},
       {{"endpoint", "tcp://h:1"}},
       "tcp://h:1"},
      {"a byte string",
       {{"endpoint", bytes_url}},
       {{"endpoint", bytes_value("http://u:***@h/")}},
       std::nullopt},
      {"a number", {{"endpoint", 5}}, {{"endpoint", 5}}, std::nullopt},
      {"no endpoint", {{"x", "http://u:pw@h/"}}, {{"x", "http://u:pw@h/"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CheckResult r =
        make_check_result(2, "down", c.request, std::make_unique<EndpointProbe>());
    EXPECT_EQ(r.request, c.want_request);
    EXPECT_EQ(r.request.dump(), c.want_request.dump());
    EXPECT_EQ(r.endpoint, c.want_endpoint);
    const Value v = r.to_value();
    EXPECT_EQ(v["req"], c.want_request);
    EXPECT_EQ(v["res"]["endpoint"], c.want_endpoint.value_or(""));
  }
}

TEST(PatternMarkers, FailuresAndBothForms) {
  struct Case {
    std::vector<bool> positive, negative;
    bool positive_failed, negative_failed;
    const char* text;
  };
  const Case cases[] = {
      {{}, {}, false, false, R"({"positive":[],"negative":[]})"},
      {{true, true}, {true}, false, false, R"({"positive":["P","P"],"negative":["P"]})"},
      {{true, false}, {true}, true, false, R"({"positive":["P","F"],"negative":["P"]})"},
      {{true}, {false, true}, false, true, R"({"positive":["P"],"negative":["F","P"]})"},
      {{false}, {false}, true, true, R"({"positive":["F"],"negative":["F"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const PatternMarkers m{c.positive, c.negative};
    EXPECT_EQ(m.positive_failed(), c.positive_failed);
    EXPECT_EQ(m.negative_failed(), c.negative_failed);
    EXPECT_EQ(m.any_failed(), c.positive_failed || c.negative_failed);
    EXPECT_EQ(m.to_value(false).dump(), c.text);
    // The byte form holds the same markers as one-byte byte strings, never as text.
    const Value bytes = m.to_value(true);
    Value want = Value::parse(c.text);
    for (auto& side : want) {
      for (auto& marker : side) marker = bytes_value(marker.get<std::string>());
    }
    EXPECT_EQ(bytes, want);
  }
}

TEST(StatusName, TheThreeCodesAndTheRest) {
  const std::pair<int, const char*> cases[] = {
      {0, "OK"}, {1, "WARNING"}, {2, "CRITICAL"}, {3, "UNKNOWN(3)"}, {-1, "UNKNOWN(-1)"}};
  for (const auto& [rc, want] : cases) EXPECT_EQ(status_name(rc), want) << rc;
}

}  // namespace
}  // namespace zelkor
