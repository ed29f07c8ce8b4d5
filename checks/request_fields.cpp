/*
 * Walks key paths through a check request and keeps two accounts of a key it cannot use: a fault
 * for the caller to raise later, and a note in operators' words. text() and value() go through
 * need(), which has already noted an absent key, so they add a note only about a value that is
 * there. Notes gather in found_ until take() moves them out.
 */
#include "checks/request_fields.h"

#include <fmt/format.h>

#include <algorithm>

#include "checks/url.h"
#include "common/errors.h"

namespace zelkor {

RequestFault RequestFault::missing_key(std::string_view key) {
  return {Kind::missing, fmt::format("'{}'", key)};
}

RequestFault RequestFault::invalid(std::string text) { return {Kind::invalid, std::move(text)}; }

void RequestFault::raise() const {
  if (kind == Kind::missing) throw MissingEntry(text);
  throw InvalidArgument(text);
}

// The walk stops at the first unusable key. For the path a/b/c where a holds a number, the step to
// b runs at depth 1, notes "a must be an object" and returns the fault for b; where a is an object
// without b, the note is "a/b is missing". The pointer returned on success points into the
// request, so it must not outlive it.
Field<const Value*> RequestReader::need(Path path, bool noted) {
  const Value* v = &req_;
  std::size_t depth = 0;
  // The path up to and with key number `n`, as operators write it; made only for a note.
  auto where = [&](std::size_t n) {
    std::string s;
    for (const char* k : path) {
      if (n-- == 0) break;
      s += s.empty() ? k : fmt::format("/{}", k);
    }
    return s;
  };
  for (const char* key : path) {
    if (!v->is_object()) {
      if (noted) note(fmt::format("{} must be an object", where(depth)));
      return RequestFault::missing_key(key);
    }
    auto it = v->find(key);
    if (it == v->end()) {
      if (noted) note(fmt::format("{} is missing", where(depth + 1)));
      return RequestFault::missing_key(key);
    }
    v = &*it;
    ++depth;
  }
  return v;
}

// A key that holds null counts as present: the result then points to that null value and is not
// nullptr.
const Value* RequestReader::optional(Path path) const {
  const Value* v = &req_;
  for (const char* key : path) {
    if (!v->is_object()) return nullptr;
    auto it = v->find(key);
    if (it == v->end()) return nullptr;
    v = &*it;
  }
  return v;
}

void RequestReader::text(Path path) {
  if (auto v = need(path); v.ok() && !v.get()->is_string()) {
    note(fmt::format("{} must be text", join(path)));
  }
}

void RequestReader::value(Path path, bool (*ok)(const Value&), std::string_view want) {
  if (auto v = need(path); v.ok()) value_at(*v.get(), join(path), ok, want);
}

void RequestReader::value_at(const Value& v, std::string_view where, bool (*ok)(const Value&),
                             std::string_view want) {
  if (!ok(v)) note(fmt::format("{} must be {}", where, want));
}

void RequestReader::note(std::string text) {
  // A missing object is met once per key under it; it is one problem.
  if (std::find(found_.begin(), found_.end(), text) == found_.end()) {
    found_.push_back(std::move(text));
  }
}

std::string RequestReader::join(Path path) {
  std::string s;
  for (const char* k : path) s += s.empty() ? k : fmt::format("/{}", k);
  return s;
}

// With the default handler, dump() would throw on bytes that are not UTF-8.
std::string quoted(const Value& v) {
  return v.dump(-1, ' ', false, Value::error_handler_t::replace);
}

std::string quoted_url(std::string_view url) { return quoted(Value(redact_url(url))); }

bool is_number(const Value& v) { return v.is_number(); }

}  // namespace zelkor
