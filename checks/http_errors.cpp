/*
 * Recognises a check result that ended with the stop code, and builds error codes free of
 * whitespace from plain text.
 */
#include "checks/http_errors.h"

#include <cctype>

namespace zelkor::http {

bool cut_short_by_stop(const Value& result) {
  if (!result.is_object()) return false;
  auto res = result.find("res");
  if (res == result.end() || !res->is_object()) return false;
  auto rc = res->find("rc");
  return rc != res->end() && rc->is_string() && rc->get_ref<const std::string&>() == CODE_STOPPED;
}

std::string underscore_blanks(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (std::isspace(static_cast<unsigned char>(c))) c = '_';
  }
  return out;
}

// The joining blank is replaced too: kind "a" and message "b c" give "a_b_c".
std::string failure_code(std::string_view kind, std::string_view message) {
  std::string s(kind);
  s += ' ';
  s.append(message);
  return underscore_blanks(s);
}

}  // namespace zelkor::http
