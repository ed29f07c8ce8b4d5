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

Field<Thresholds> read_thresholds(RequestReader& reader, const char* name,
                                  const ThresholdRules& rules, bool noted) {
  const auto warning = reader.need({"alert_thresholds", name, "warning"}, noted);
  if (noted && warning.ok() && !warning.get()->is_number()) {
    reader.note(
        fmt::format("alert_thresholds/{}/warning must be a number of {}", name, rules.unit));
  }
  const auto critical = reader.need({"alert_thresholds", name, "critical"}, noted);
  if (noted && critical.ok() && !critical.get()->is_number()) {
    reader.note(
        fmt::format("alert_thresholds/{}/critical must be a number of {}", name, rules.unit));
  }
  // The verdict looks them up in this order.
  if (!warning.ok()) return *warning.fault();
  if (!warning.get()->is_number()) return RequestFault::invalid(rules.warning_error);
  if (!critical.ok()) return *critical.fault();
  if (!critical.get()->is_number()) return RequestFault::invalid(rules.critical_error);
  return Thresholds{warning.get()->get<double>(), critical.get()->get<double>()};
}

Verdict rate(double elapsed, const Thresholds& thresholds, const PatternMarkers* markers,
             const VerdictTexts& texts) {
  Verdict v{0, texts.normal};
  if (elapsed > thresholds.warning) v = {1, texts.warning(elapsed, thresholds.warning)};
  if (elapsed > thresholds.critical) v = {2, texts.critical(elapsed, thresholds.critical)};
  if (markers != nullptr) {
    if (markers->positive_failed()) v = {1, TEXT_POSITIVE_FAILED};
    if (markers->negative_failed()) v = {1, TEXT_NEGATIVE_FAILED};
  }
  return v;
}

namespace {

PatternSide read_side(const Value& lists, const char* side, Regex::Mode mode) {
  PatternSide out;
  if (!lists.is_object()) return out;
  auto it = lists.find(side);
  if (it == lists.end()) return out;
  out.value = &*it;
  if (!it->is_array()) return out;
  out.entries.reserve(it->size());
  for (const Value& p : *it) {
    PatternEntry& e = out.entries.emplace_back();
    if (!p.is_string()) continue;
    e.text = &p.get_ref<const std::string&>();
    try {
      e.compiled = compiled_pattern(*e.text, mode);
    } catch (const InvalidPatternError& err) {
      e.compile_error = err.what();
    }
  }
  return out;
}

}  // namespace

PatternLists read_pattern_lists(const Value& lists, Regex::Mode mode) {
  return {read_side(lists, "positive", mode), read_side(lists, "negative", mode)};
}

void note_patterns(RequestReader& reader, const PatternSide& side, std::string_view where) {
  if (!side.is_array()) {
    reader.note(fmt::format("{} must be an array of patterns", where));
    return;
  }
  for (std::size_t i = 0; i < side.entries.size(); ++i) {
    const PatternEntry& e = side.entries[i];
    if (e.text == nullptr) {
      reader.note(fmt::format("{}[{}] must be text", where, i));
    } else if (!e.compiled) {
      reader.note(fmt::format("{}[{}] {} does not compile: {}", where, i, quoted(Value(*e.text)),
                              e.compile_error));
    }
  }
}

PatternMarkers run_pattern_lists(const PatternLists& lists, std::string_view content,
                                 SearchBudget& budget, const PatternRules& rules) {
  PatternMarkers markers;
  const std::pair<const char*, const PatternSide*> sides[] = {{"positive", &lists.positive},
                                                              {"negative", &lists.negative}};
  for (const auto& [name, side] : sides) {
    std::vector<bool>& marks = name[0] == 'p' ? markers.positive : markers.negative;
    if (!side->present()) continue;
    if (!side->is_array()) throw InvalidArgument(rules.not_array(name));
    const bool positive = name[0] == 'p';
    std::size_t index = 0;
    for (const PatternEntry& p : side->entries) {
      if (p.text == nullptr) throw InvalidArgument(rules.not_text);
      if (!p.compiled) {
        const InvalidPatternError e(p.compile_error);
        rules.failed(e, false, name, index);
        throw e;
      }
      bool found = false;
      try {
        found = p.compiled->search(content, budget);
      } catch (const RegexError& e) {
        rules.failed(e, true, name, index);
        throw;
      }
      marks.push_back(found == positive);
      ++index;
    }
  }
  return markers;
}

}  // namespace zelkor
