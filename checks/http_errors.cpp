/*
 * Forms error codes without whitespace; each blank becomes its own underscore, so two in a row
 * give two.
 */
#include "checks/http_errors.h"

#include <cctype>

namespace zelkor::http {

std::string underscore_blanks(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // The cast matters: isspace is undefined for negative values.
    if (std::isspace(static_cast<unsigned char>(c))) c = '_';
  }
  return out;
}

std::string failure_code(std::string_view kind, std::string_view message) {
  std::string s(kind);
  s += ' ';
  s.append(message);
  return underscore_blanks(s);
}

}  // namespace zelkor::http
