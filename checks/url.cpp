#include "checks/url.h"

#include <algorithm>
#include <optional>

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
    case '}':
      return true;
    default:
      return false;
  }
}

// Where the scheme's ":" ends, 0 when there is no scheme.
std::size_t after_scheme(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return 0;
  std::size_t j = 1;
  while (j < text.size() && (is_alpha(text[j]) || is_digit(text[j]) || text[j] == '+' ||
                             text[j] == '-' || text[j] == '.'))
    ++j;
  return j < text.size() && text[j] == ':' ? j + 1 : 0;
}

struct Span {
  std::size_t first = 0, last = 0;  // [first, last)
};

// The authority: after "scheme:" and "//", up to the first '/', '?' or '#', as RFC 3986 reads
// it. Nothing when there is no "//".
std::optional<Span> authority(std::string_view text) {
  const std::size_t i = after_scheme(text);
  if (text.substr(i, 2) != "//") return std::nullopt;
  return Span{i + 2, std::min(text.find_first_of("/?#", i + 2), text.size())};
}

// Where the path begins: after "scheme:" and after "//authority" when there is one.
std::size_t path_start(std::string_view text) {
  const auto a = authority(text);
  return a ? a->last : after_scheme(text);
}

// The password of the user information; nothing when there is none or it is empty.
std::optional<Span> password(std::string_view url) {
  const auto a = authority(url);
  if (!a) return std::nullopt;
  const std::string_view auth = url.substr(a->first, a->last - a->first);
  const std::size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t colon = auth.substr(0, at).find(':');
  if (colon == std::string_view::npos || colon + 1 == at) return std::nullopt;
  return Span{a->first + colon + 1, a->first + at};
}

// The text of a value that may hold a URL: text, or a byte string's bytes.
std::optional<std::string_view> url_text(const Value& v) {
  if (v.is_string()) return std::string_view(v.get_ref<const std::string&>());
  if (v.is_binary()) {
    const auto& bytes = v.get_binary();
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  return std::nullopt;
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

std::string redact_url(std::string_view url) {
  const auto secret = password(url);
  if (!secret) return std::string(url);
  std::string out(url.substr(0, secret->first));
  out.reserve(url.size() - (secret->last - secret->first) + REDACTED_PASSWORD.size());
  out.append(REDACTED_PASSWORD);
  out.append(url.substr(secret->last));
  return out;
}

Value redact_url_value(const Value& url) {
  const auto text = url_text(url);
  if (!text || !password(*text)) return url;
  return url.is_binary() ? bytes_value(redact_url(*text)) : Value(redact_url(*text));
}

}  // namespace zelkor
