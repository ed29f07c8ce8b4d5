/*
 * Examines a check request path by path and gathers the problems as sentences in found_, going on
 * after each one. Required values are fetched by at(), which notes where a path breaks and returns
 * null, so its callers stay silent on null. Values that may be absent are fetched by optional(),
 * which notes nothing.
 */
#include "checks/request_review.h"

#include <fmt/format.h>

#include <algorithm>

#include "checks/pattern_cache.h"
#include "checks/url.h"

namespace zelkor {

const Value* RequestReview::at(Path path) {
  const Value* v = &req_;
  std::string where;
  for (const char* key : path) {
    // Tests the value the previous key led to: for timeouts/response with a number under timeouts,
    // the note names timeouts, the part to correct.
    if (!where.empty() && !v->is_object()) {
      note(fmt::format("{} must be an object", where));
      return nullptr;
    }
    where += where.empty() ? key : fmt::format("/{}", key);
    auto it = v->find(key);
    if (it == v->end()) {
      note(fmt::format("{} is missing", where));
      return nullptr;
    }
    v = &*it;
  }
  return v;
}

const Value* RequestReview::optional(Path path) const {
  const Value* v = &req_;
  for (const char* key : path) {
    if (!v->is_object()) return nullptr;
    auto it = v->find(key);
    if (it == v->end()) return nullptr;
    v = &*it;
  }
  return v;
}

void RequestReview::text(Path path) {
  if (const Value* v = at(path); v && !v->is_string()) {
    note(fmt::format("{} must be text", join(path)));
  }
}

void RequestReview::value(Path path, bool (*ok)(const Value&), std::string_view want) {
  if (const Value* v = at(path)) value_at(*v, join(path), ok, want);
}

void RequestReview::value_at(const Value& v, std::string_view where, bool (*ok)(const Value&),
                             std::string_view want) {
  if (!ok(v)) note(fmt::format("{} must be {}", where, want));
}

void RequestReview::patterns(const Value& v, std::string_view where, Regex::Mode mode) {
  if (!v.is_array()) {
    note(fmt::format("{} must be an array of patterns", where));
    return;
  }
  // A bad entry does not end the loop, so one pass reports the faults of the whole array by index.
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_string()) {
      note(fmt::format("{}[{}] must be text", where, i));
      continue;
    }
    try {
      (void)compiled_pattern(v[i].get_ref<const std::string&>(), mode);
    } catch (const InvalidPatternError& e) {
      note(fmt::format("{}[{}] {} does not compile: {}", where, i, quoted(v[i]), e.what()));
    }
  }
}

void RequestReview::note(std::string text) {
  // A missing object is met once per key under it; it is one problem.
  if (std::find(found_.begin(), found_.end(), text) == found_.end()) {
    found_.push_back(std::move(text));
  }
}

std::string RequestReview::join(Path path) {
  std::string s;
  for (const char* k : path) s += s.empty() ? k : fmt::format("/{}", k);
  return s;
}

// The replace handler puts U+FFFD for invalid UTF-8, where the default one would throw while a
// problem is being reported.
std::string quoted(const Value& v) {
  return v.dump(-1, ' ', false, Value::error_handler_t::replace);
}

// The password goes before quoting, so the text can be put into a note.
std::string quoted_url(std::string_view url) { return quoted(Value(redact_url(url))); }

bool is_number(const Value& v) { return v.is_number(); }

}  // namespace zelkor
