#include "checks/url.h"

#include <algorithm>

namespace zelkor {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool needs_encoding(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (c >= 0x80) return true;
  switch (c) {
    case ' ':
    case '"':
    case '<':
    case '>':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}': return true;
    default: return false;
  }
}

// Where the path begins: after "scheme:" and after "//authority" when there is one. The
// authority ends at the first '/', '?' or '#', as RFC 3986 reads it.
std::size_t path_start(std::string_view text) {
  std::size_t i = 0;
  if (!text.empty() && is_alpha(text[0])) {
    std::size_t j = 1;
    while (j < text.size() &&
           (is_alpha(text[j]) || is_digit(text[j]) || text[j] == '+' || text[j] == '-' ||
            text[j] == '.'))
      ++j;
    if (j < text.size() && text[j] == ':') i = j + 1;
  }
  if (text.substr(i, 2) == "//") {
    i = text.find_first_of("/?#", i + 2);
    if (i == std::string_view::npos) i = text.size();
  }
  return i;
}

}  // namespace

std::string browser_url(std::string_view text) {
  const std::size_t from = path_start(text);
  std::string_view tail = text.substr(from);
  if (std::none_of(tail.begin(), tail.end(), needs_encoding)) return std::string(text);

  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out(text.substr(0, from));
  out.reserve(text.size() + 16);
  for (char ch : tail) {
    if (!needs_encoding(ch)) {
      out += ch;
      continue;
    }
    const auto c = static_cast<unsigned char>(ch);
    out += '%';
    out += HEX[c >> 4];
    out += HEX[c & 0x0F];
  }
  return out;
}

}  // namespace zelkor
