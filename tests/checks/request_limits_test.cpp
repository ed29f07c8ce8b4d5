/*
 * Checks how limits set too high in a check's configuration are found and brought down to their
 * bounds. limits_above_bounds judges the profile with the endpoint record laid over it and lists
 * each excess with its value and source. with_limits_at_bounds takes that list with the same two
 * records and gives back the endpoint record with the bounds in place. An excess in the profile is
 * thus overridden from the endpoint's side.
 */
#include "checks/request_limits.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zelkor {
namespace {

// A null second key means the limit sits at the top level, so its path is "retries" and not
// "timeouts/response". The excesses are expected in the order of this table.
const RequestLimit LIMITS[] = {{"retries", nullptr, 100},
                               {"timeouts", "response", 3600},
                               {"timeouts", "connect", 3600},
                               {"redirect_handling", "max_redirects", 100}};

// What the overlay would check is judged: the endpoint record's object replaces the profile's
// whole, and only values above (strictly) that are numbers count. At the bounds, the overlay's
// keys keep their order and each bounded object changes in its one key.
TEST(RequestLimits, FoundInTheOverlayAndSetAtTheirBounds) {
  struct Case {
    const char* name;
    const char* profile;
    const char* endpoint;
    std::vector<std::string> above;  // path value source
    const char* bounded;             // the endpoint record with the limits at their bounds
  };
  // Since an object is replaced whole, the profile's connect of 5000 is neither reported nor
  // copied once the endpoint has its own timeouts. For the same reason a bounded object from the
  // profile is added to the endpoint record with both its keys.
  const Case cases[] = {
      {"at the bounds",
       R"({"retries": 100, "timeouts": {"response": 3600}})",
       R"({"endpoint": "x", "redirect_handling": {"max_redirects": 100}})",
       {},
       R"({"endpoint":"x","redirect_handling":{"max_redirects":100}})"},
      {"the profile's",
       R"({"retries": 100.5, "timeouts": {"response": 86400, "connect": 3600.5}})",
       R"({"endpoint": "x"})",
       {"retries 100.5 profile", "timeouts/response 86400 profile",
        "timeouts/connect 3600.5 profile"},
       R"({"endpoint":"x","retries":100,"timeouts":{"response":3600,"connect":3600}})"},
      {"an endpoint's object under a profile within bounds",
       R"({"timeouts": {"response": 30, "connect": 5000}})",
       R"({"endpoint": "x", "timeouts": {"response": 1e300}})",
       {"timeouts/response 1e+300 endpoint"},
       R"({"endpoint":"x","timeouts":{"response":3600}})"},
      {"an endpoint's object keeps its other keys",
       R"({"redirect_handling": {"max_redirects": 3}})",
       R"({"redirect_handling": {"max_redirects": 1e9, "follow": false}, "endpoint": "x"})",
       {"redirect_handling/max_redirects 1000000000.0 endpoint"},
       R"({"redirect_handling":{"max_redirects":100,"follow":false},"endpoint":"x"})"},
      {"text and objects are left to the check type",
       R"({"timeouts": {"response": "86400", "connect": {"x": 1e9}}})",
       R"({"redirect_handling": "lots", "retries": "1000"})",
       {},
       R"({"redirect_handling":"lots","retries":"1000"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Value profile = Value::parse(c.profile);
    const Value endpoint = Value::parse(c.endpoint);
    const auto above = limits_above_bounds(profile, endpoint, LIMITS);
    std::vector<std::string> got;
    for (const auto& a : above) {
      got.push_back(fmt::format("{} {} {}", limit_path(a.limit), a.value.dump(),
                                a.from_endpoint ? "endpoint" : "profile"));
    }
    EXPECT_EQ(got, c.above);
    // Compared as written text, because equality of values could miss a changed key order or 100
    // turned into 100.0.
    EXPECT_EQ(with_limits_at_bounds(profile, endpoint, above).dump(), c.bounded);
  }
}

// A whole bound is written as 3600 and not 3600.0, while 0.5 has to stay a float to keep its
// value.
TEST(BoundValue, AnIntegerWhenWhole) {
  EXPECT_TRUE(bound_value(3600).is_number_integer());
  EXPECT_EQ(bound_value(3600).dump(), "3600");
  EXPECT_TRUE(bound_value(0.5).is_number_float());
  EXPECT_EQ(bound_value(0.5).dump(), "0.5");
}

}  // namespace
}  // namespace zelkor
