#pragma once
// The review of a check request behind each handler's problems(): it walks the keys the check
// reads, as the check reads them, and notes in operators' words what is missing or of the wrong
// kind. The rules themselves are the checks' own (their parsers and validators, passed in); this
// only words and gathers what they refuse. One object belongs to one call.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "checks/regex.h"
#include "common/value.h"

namespace zelkor {

class RequestReview {
 public:
  using Path = std::initializer_list<const char*>;

  explicit RequestReview(const Value& req) : req_(req) {}

  // The value at the path, or null after noting why there is none ("a/b is missing", "a must be
  // an object").
  const Value* at(Path path);
  // An optional key: null, with nothing noted, when it or an object above it is absent.
  const Value* optional(Path path) const;

  void present(Path path) { (void)at(path); }
  // Text at the path: "a must be text".
  void text(Path path);
  // A value at the path that `ok` takes: "a must be <want>".
  void value(Path path, bool (*ok)(const Value&), std::string_view want);
  void value_at(const Value& v, std::string_view where, bool (*ok)(const Value&),
                std::string_view want);
  // An array of patterns that compile in `mode`, through the thread's pattern cache.
  void patterns(const Value& v, std::string_view where, Regex::Mode mode);

  void note(std::string text);
  // What was noted, each text once, in the order first noted.
  std::vector<std::string> take() { return std::move(found_); }

  static std::string join(Path path);

 private:
  const Value& req_;
  std::vector<std::string> found_;
};

// A value as problem texts quote it: JSON, with bytes that are not UTF-8 as U+FFFD.
std::string quoted(const Value& v);
// A URL as problem texts quote it: without its password, as a JSON string.
std::string quoted_url(std::string_view url);

// Rules shared by the reviews.
bool is_number(const Value& v);

}  // namespace zelkor
