#include "checks/verdict.h"

#include <fmt/format.h>

#include <algorithm>

#include "checks/pattern_cache.h"
#include "checks/records.h"
#include "common/errors.h"

namespace zelkor {

Refusal refusal(const Value& request, const Value& profile, std::string_view type,
                bool (*endpoint_ok)(const Value&)) {
  if (!request.is_object() || request.empty() || !profile.is_object() || profile.empty()) {
    return Refusal::records;
  }
  auto t = profile.find("_type");
  if (t == profile.end() || !t->is_string() || t->get_ref<const std::string&>() != type) {
    return Refusal::type;
  }
  auto endpoint = request.find("endpoint");
  if (endpoint == request.end() || !endpoint_ok(*endpoint)) return Refusal::endpoint;
  return Refusal::none;
}

std::string refusal_text(Refusal refusal, std::string_view type, std::string_view raised) {
  switch (refusal) {
    case Refusal::records:
      return fmt::format(
          "the endpoint record or its profile is empty or not an object: the "
          "check raises \"{}\"",
          raised);
    case Refusal::type:
      return fmt::format("the profile's _type is not \"{}\": the check raises \"{}\"", type,
                         raised);
    case Refusal::endpoint:
    case Refusal::none:
      break;
  }
  return fmt::format("endpoint is missing or not text: the check raises \"{}\"", raised);
}

namespace {

double threshold(const Value& thresholds, std::string_view key, const char* error) {
  const Value& v = need(thresholds, key);
  if (!v.is_number()) throw InvalidArgument(error);
  return v.get<double>();
}

bool any_failed(const Value& markers, const char* side, const Value& fail) {
  auto it = markers.find(side);
  return it != markers.end() && it->is_array() &&
         std::find(it->begin(), it->end(), fail) != it->end();
}

}  // namespace

Thresholds read_thresholds(const Value& req, std::string_view name, const char* warning_error,
                           const char* critical_error) {
  const Value& thresholds = need(need(req, "alert_thresholds"), name);
  Thresholds t;
  t.warning = threshold(thresholds, "warning", warning_error);
  t.critical = threshold(thresholds, "critical", critical_error);
  return t;
}

Verdict rate(double elapsed, const Thresholds& thresholds, const Value& markers, const Value& fail,
             const VerdictTexts& texts) {
  Verdict v{0, texts.normal};
  if (elapsed > thresholds.warning) v = {1, texts.warning(elapsed, thresholds.warning)};
  if (elapsed > thresholds.critical) v = {2, texts.critical(elapsed, thresholds.critical)};
  if (!markers.is_null()) {
    if (any_failed(markers, "positive", fail)) v = {1, TEXT_POSITIVE_FAILED};
    if (any_failed(markers, "negative", fail)) v = {1, TEXT_NEGATIVE_FAILED};
  }
  return v;
}

Value run_pattern_lists(const Value& lists, std::string_view content, SearchBudget& budget,
                        const PatternRules& rules) {
  Value results = Value::object();
  for (const char* side : {"positive", "negative"}) {
    Value& markers = results[side] = Value::array();
    auto it = lists.find(side);
    if (it == lists.end()) continue;
    if (!it->is_array()) throw InvalidArgument(rules.not_array(side));
    const bool positive = side[0] == 'p';
    std::size_t index = 0;
    for (const Value& p : *it) {
      if (!p.is_string()) throw InvalidArgument(rules.not_text);
      const Regex* re = nullptr;
      try {
        re = &compiled_pattern(p.get_ref<const std::string&>(), rules.mode);
      } catch (const InvalidPatternError& e) {
        rules.failed(e, false, side, index);
        throw;
      }
      bool found = false;
      try {
        found = re->search(content, budget);
      } catch (const RegexError& e) {
        rules.failed(e, true, side, index);
        throw;
      }
      const char* marker = found == positive ? "P" : "F";
      markers.push_back(rules.byte_markers ? bytes_value(marker) : Value(marker));
      ++index;
    }
  }
  return results;
}

}  // namespace zelkor
