/*
 * Compares the built-in check types with a fixed list of five type strings, and runs result
 * records through the redaction, comparing each with the record expected afterwards. The masking
 * covers the endpoint under req and the endpoint or url under res; records without a password, or
 * of another shape, must come through unchanged. Both tests call the functions directly and start
 * no target.
 */
#include "checks/check_types.h"

#include <gtest/gtest.h>

namespace zelkor {
namespace {

// The daemon, zelkorctl and the telemetry register and count the types in this order.
TEST(BuiltinCheckTypes, EveryTypeOnceInItsOrder) {
  std::vector<std::string> types;
  for (const auto& t : builtin_check_types()) types.push_back(t->_type());
  // Comparing whole vectors makes a missing, added, repeated or moved type fail alike.
  EXPECT_EQ(types, (std::vector<std::string>{"zelkor:http:1", "zelkor:tcp:1", "zelkor:dns:1",
                                             "zelkor:icmp:1", "zelkor:tls:1"}));
}

TEST(RedactResultRecord, TheUrlsOfBothTypesRecords) {
  struct Case {
    const char* what;
    Value result;
    Value want;
  };
  const std::vector<Case> cases = {
      {"http",
       {{"rc", 0},
        {"rc_text", "ok"},
        {"req", {{"endpoint", "http://u:pw@h/"}, {"alert_hostname", "a"}}},
        {"res", {{"url", "http://u:pw@h/"}, {"rc", 200}}}},
       {{"rc", 0},
        {"rc_text", "ok"},
        {"req", {{"endpoint", "http://u:***@h/"}, {"alert_hostname", "a"}}},
        {"res", {{"url", "http://u:***@h/"}, {"rc", 200}}}}},
      {"tcp, probe record holding the endpoint",
       {{"req", {{"endpoint", "tcp://u:pw@h:1"}}}, {"res", {{"endpoint", "tcp://u:pw@h:1"}}}},
       {{"req", {{"endpoint", "tcp://u:***@h:1"}}}, {"res", {{"endpoint", "tcp://u:***@h:1"}}}}},
      {"no password: unchanged",
       {{"req", {{"endpoint", "http://h/"}}}, {"res", {{"url", "http://h/"}}}},
       {{"req", {{"endpoint", "http://h/"}}}, {"res", {{"url", "http://h/"}}}}},
      {"not a check result", Value::array({1, 2}), Value::array({1, 2})},
      {"req and res of the wrong kind", {{"req", "x"}, {"res", 3}}, {{"req", "x"}, {"res", 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The redaction changes its argument in place, so it gets a copy of the case's record.
    Value r = c.result;
    redact_result_record(r);
    EXPECT_EQ(r, c.want);
    EXPECT_EQ(r.dump(), c.want.dump());  // keys keep their order
  }
}

}  // namespace
}  // namespace zelkor
