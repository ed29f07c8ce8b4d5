// The HTTP check's probe record: its record form, key by key in its order, and what it gives the
// measurement (its result code, its time and its own numbers in their order); the JSON
// conditions' markers only where the request has json_checks.

#include "checks/http_probe.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "checks/check_result.h"
#include "common/value.h"

namespace zelkor {
namespace {

// Fills HttpProbe objects by hand, without making a request, and checks what they pass on: the
// record built by to_value, and the result code, elapsed time and named numbers meant for the
// measurement. Records are compared as dumped text, so the order of the keys counts as well as
// their values. Optional readings add their keys only when they are set, whereas
// content_check_results is written in each record, as null when there are no markers.
TEST(HttpProbeTest, RecordFormAndMeasuredFields) {
  struct Case {
    const char* name;
    long status;
    // When not empty, this text takes the place of the numeric status under "rc".
    std::string internal_code;
    // The positive patterns' markers come first, then the negative ones: {{true, false}, {true}}
    // is written as ["P", "F"] and ["P"].
    std::optional<PatternMarkers> content;
    std::optional<double> days;
    std::optional<PhaseTimes> phases;
    const char* record;  // JSON, in its key order
    // The rows with an internal code have status 0 and expect 0 here, so the text code is seen
    // only in the record.
    std::int64_t result_code;
    // Expected in this order, under the same names as in the record: the certificate's days, then
    // the four phases.
    std::vector<std::pair<std::string, double>> measured;
  };
  // tls is zero on purpose: tls_time must still be written, since the phases appear because they
  // are set, not because of their values.
  const PhaseTimes phases{.dns = 0.001, .connect = 0.002, .tls = 0.0, .first_byte = 0.25};
  const Case cases[] = {
      {"a status",
       200,
       "",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       R"({"url": "https://a.example/", "start": 10.0, "end": 10.5, "rc": 200,
           "content_check_results": null, "elapsed_time": 0.5})",
       200,
       {}},
      {"an internal code in place of the status",
       0,
       "Too_many_redirects",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       R"({"url": "https://a.example/", "start": 10.0, "end": 10.5, "rc": "Too_many_redirects",
           "content_check_results": null, "elapsed_time": 0.5})",
       0,
       {}},
      {"content markers",
       503,
       "",
       PatternMarkers{{true, false}, {true}},
       std::nullopt,
       std::nullopt,
       R"({"url": "https://a.example/", "start": 10.0, "end": 10.5, "rc": 503,
           "content_check_results": {"positive": ["P", "F"], "negative": ["P"]},
           "elapsed_time": 0.5})",
       503,
       {}},
      {"the certificate's days",
       200,
       "",
       std::nullopt,
       12.5,
       std::nullopt,
       R"({"url": "https://a.example/", "start": 10.0, "end": 10.5, "rc": 200,
           "content_check_results": null, "elapsed_time": 0.5, "certificate_expiry_days": 12.5})",
       200,
       {{"certificate_expiry_days", 12.5}}},
      {"the phases, after an internal code",
       0,
       "Connection_refused",
       std::nullopt,
       std::nullopt,
       phases,
       R"({"url": "https://a.example/", "start": 10.0, "end": 10.5, "rc": "Connection_refused",
           "content_check_results": null, "elapsed_time": 0.5, "dns_time": 0.001,
           "connect_time": 0.002, "tls_time": 0.0, "first_byte_time": 0.25})",
       0,
       {{"dns_time", 0.001},
        {"connect_time", 0.002},
        {"tls_time", 0.0},
        {"first_byte_time", 0.25}}},
      {"both readings: the days first",
       200,
       "",
       PatternMarkers{{}, {false}},
       200.25,
       phases,
       R"({"url": "https://a.example/", "start": 10.0, "end": 10.5, "rc": 200,
           "content_check_results": {"positive": [], "negative": ["F"]}, "elapsed_time": 0.5,
           "certificate_expiry_days": 200.25, "dns_time": 0.001, "connect_time": 0.002,
           "tls_time": 0.0, "first_byte_time": 0.25})",
       200,
       {{"certificate_expiry_days", 200.25},
        {"dns_time", 0.001},
        {"connect_time", 0.002},
        {"tls_time", 0.0},
        {"first_byte_time", 0.25}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::HttpProbe probe;
    // 10.0, 10.5 and 0.5 have exact binary forms, so the dumps and the plain equality on the
    // elapsed time need no tolerance. The elapsed time is set separately, not worked out from
    // start and end.
    probe.start = 10.0;
    probe.end = 10.5;
    probe.status = c.status;
    probe.internal_code = c.internal_code;
    probe.content = c.content;
    probe.elapsed = 0.5;
    probe.certificate_expiry_days = c.days;
    probe.phases = c.phases;
    const Value record = probe.to_value("https://a.example/");
    // Parsing and dumping the expected text removes its line breaks and indentation but keeps its
    // key order.
    EXPECT_EQ(record.dump(), Value::parse(c.record).dump());
    EXPECT_EQ(probe.result_code(), c.result_code);
    EXPECT_EQ(probe.elapsed_time(), 0.5);
    std::vector<MeasuredField> fields;
    probe.measured_fields(fields);
    std::vector<std::pair<std::string, double>> measured;
    // Pairs can be compared as a whole list, names, values and order together.
    for (const auto& f : fields) measured.emplace_back(f.name, f.value);
    EXPECT_EQ(measured, c.measured);
  }
}

TEST(HttpProbeTest, JsonCheckResultsOnlyWhenAsked) {
  struct Case {
    const char* name;
    // This flag alone decides whether json_check_results is in the record. Once asked, missing
    // markers are written as null and an empty list as [], so "none ran" and "there were none to
    // run" stay apart.
    bool asked;
    std::optional<std::vector<bool>> held;
    // Set on the probe in two rows, but the expected records have no key for it.
    std::optional<std::string> failure;
    const char* record;
  };
  const Case cases[] = {
      {"not asked", false, std::nullopt, std::nullopt,
       R"({"url": "https://a.example/", "start": 10.0, "end": 10.5, "rc": 200,
           "content_check_results": null, "elapsed_time": 0.5})"},
      {"asked, none ran", true, std::nullopt, "The body is not JSON: ...",
       R"({"url": "https://a.example/", "start": 10.0, "end": 10.5, "rc": 200,
           "content_check_results": null, "json_check_results": null, "elapsed_time": 0.5})"},
      {"asked, markers", true, std::vector<bool>{true, false}, "/a does not exist",
       R"({"url": "https://a.example/", "start": 10.0, "end": 10.5, "rc": 200,
           "content_check_results": null, "json_check_results": ["P", "F"],
           "elapsed_time": 0.5})"},
      {"asked, an empty list", true, std::vector<bool>{}, std::nullopt,
       R"({"url": "https://a.example/", "start": 10.0, "end": 10.5, "rc": 200,
           "content_check_results": null, "json_check_results": [], "elapsed_time": 0.5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::HttpProbe probe;
    probe.start = 10.0;
    probe.end = 10.5;
    probe.status = 200;
    probe.elapsed = 0.5;
    probe.json_asked = c.asked;
    probe.json_held = c.held;
    probe.json_failure = c.failure;
    EXPECT_EQ(probe.to_value("https://a.example/").dump(), Value::parse(c.record).dump());
    std::vector<MeasuredField> fields;
    probe.measured_fields(fields);
    // Markers are not numbers, so they add nothing to the measurement; the days and the phases are
    // left unset here.
    EXPECT_TRUE(fields.empty());
  }
}

}  // namespace
}  // namespace zelkor
