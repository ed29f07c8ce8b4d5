#pragma once
// Reading a check request into a check type's typed request. Each key is read once: what it
// holds, or the fault the check raises when it meets the key unusable (MissingEntry or
// InvalidArgument with the text the check has always raised). The fault is kept until the probe
// reaches that key, so an error comes at the same moment of a probe as ever. Beside it the
// reader notes, in operators' words, what is wrong, which zelkorctl validate lists. Pure; one
// reader belongs to one parse.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.h"

namespace zelkor {

// What reading a key of the check request raises.
struct RequestFault {
  enum class Kind { missing, invalid };  // MissingEntry, InvalidArgument
  Kind kind = Kind::missing;
  std::string text;

  // MissingEntry "'key'", as a lookup of an absent key raises it.
  static RequestFault missing_key(std::string_view key);
  static RequestFault invalid(std::string text);
  [[noreturn]] void raise() const;
};

// A value read from the check request, or the fault that reading it raises.
template <typename T>
class Field {
 public:
  Field() = default;
  Field(T value) : value_(std::move(value)) {}  // NOLINT: a field is its value
  Field(RequestFault fault) : fault_(std::move(fault)) {}

  // The value; raises the fault when there is one.
  const T& get() const {
    if (fault_) fault_->raise();
    return value_;
  }
  bool ok() const { return !fault_; }
  const std::optional<RequestFault>& fault() const { return fault_; }

 private:
  T value_{};
  std::optional<RequestFault> fault_;
};

class RequestReader {
 public:
  using Path = std::initializer_list<const char*>;

  explicit RequestReader(const Value& req) : req_(req) {}

  const Value& request() const { return req_; }

  // The value at the path as a check looks it up: the fault names the first key that is not
  // there, or under which there is no object. Unless `noted` is false, the same is noted as
  // "a/b is missing" or "a must be an object".
  Field<const Value*> need(Path path, bool noted = true);
  // An optional key: null, with nothing noted, when it or an object above it is absent.
  const Value* optional(Path path) const;

  // Text at the path: "a must be text".
  void text(Path path);
  // A value at the path that `ok` takes: "a must be <want>".
  void value(Path path, bool (*ok)(const Value&), std::string_view want);
  void value_at(const Value& v, std::string_view where, bool (*ok)(const Value&),
                std::string_view want);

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

// Rules shared by the parsers.
bool is_number(const Value& v);

}  // namespace zelkor
