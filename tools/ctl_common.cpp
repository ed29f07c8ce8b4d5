/*
 * Turns stored values, times and counts into text for an operator, and an operator's short
 * endpoint name into a full record name, keeping no state between calls.
 */
#include <ctime>

#include "common/text.h"
#include "zelkorctl.h"

namespace zelkor::ctl {

Value displayable(const Value& v) {
  // Bytes that are not valid UTF-8 stay binary. Objects and arrays are rebuilt as copies, with the
  // same rule applied at each depth.
  if (v.is_binary()) {
    std::string bytes = bytes_of(v);
    return valid_utf8(bytes) ? Value(std::move(bytes)) : v;
  }
  if (v.is_object()) {
    Value out = Value::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = displayable(it.value());
    return out;
  }
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& e : v) out.push_back(displayable(e));
    return out;
  }
  return v;
}

std::string json_text(const Value& v, int indent) {
  // Invalid UTF-8 is replaced here, where dump's default would throw.
  return v.dump(indent, ' ', false, Value::error_handler_t::replace);
}

std::string local_time(const Value& epoch_seconds) {
  if (!epoch_seconds.is_number()) return "-";
  const double secs = epoch_seconds.get<double>();
  // Written as a negated test so that NaN, which fails both comparisons, gives "-" too.
  if (!(secs >= 0 && secs < 253402300800.0)) return "-";  // before 1970 or after year 9999
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return "-";
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) return "-";
  return buf;
}

std::string endpoint_name(std::string_view name) {
  constexpr std::string_view group = "endpoint:";
  if (name.substr(0, group.size()) == group) return std::string(name);
  return std::string(group) + std::string(name);
}

std::string count_of(std::size_t n, std::string_view noun) {
  std::string out = std::to_string(n) + " " + std::string(noun);
  if (n != 1) out += 's';
  return out;
}

}  // namespace zelkor::ctl
