/*
 * Builds and reads the daemon's JSON-like values, keeping byte strings apart from text and numbers
 * apart from booleans.
 */
#include "common/value.h"

#include <stdexcept>

namespace zelkor {

Value object_with_room(std::size_t keys) {
  Value v = Value::object();
  // get_ref reaches the object's underlying vector, whose reserve the JSON interface does not
  // offer.
  v.get_ref<Value::object_t&>().reserve(keys);
  return v;
}

Value bytes_value(std::string_view bytes) {
  return Value::binary(Value::binary_t::container_type(bytes.begin(), bytes.end()));
}

std::string bytes_of(const Value& v) {
  if (v.is_binary()) {
    const auto& b = v.get_binary();
    return std::string(b.begin(), b.end());
  }
  if (v.is_string()) return v.get<std::string>();
  throw std::invalid_argument("value is neither text nor a byte string");
}

std::string text_of(const Value& v) {
  if (v.is_string() || v.is_binary()) return bytes_of(v);
  // The replace handler matters for strings nested in arrays or objects: by default dump throws on
  // invalid UTF-8.
  return v.dump(-1, ' ', false, Value::error_handler_t::replace);
}

namespace {
bool number_equals(const Value& v, double want) {
  if (v.is_number_integer()) {
    // Integers are compared as integers, so large values are not rounded to a double first.
    return v.is_number_unsigned() ? v.get<std::uint64_t>() == static_cast<std::uint64_t>(want)
                                  : v.get<std::int64_t>() == static_cast<std::int64_t>(want);
  }
  if (v.is_number_float()) return v.get<double>() == want;
  return false;
}
}  // namespace

bool equals_true(const Value& v) {
  // The library does not class booleans as numbers, so number_equals would reject them.
  if (v.is_boolean()) return v.get<bool>();
  return number_equals(v, 1.0);
}

bool equals_false(const Value& v) {
  if (v.is_boolean()) return !v.get<bool>();
  return number_equals(v, 0.0);
}

}  // namespace zelkor
