/*
 * Checks and repairs UTF-8, and lowers or compares text by ASCII case. utf8_sequence_length does
 * the decoding; the other UTF-8 functions advance by the length it returns and take 0 as an
 * invalid byte. The case functions go byte by byte.
 */
#include "common/text.h"

#include <cstdint>

namespace zelkor {

std::size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  if (b0 < 0x80) return 1;
  // c0 and c1 could only begin overlong forms, so the range starts at c2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each byte adds six bits: for e2 82 ac, cp goes from 0x2 to 0x82 to 0x20ac.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool valid_utf8(std::string_view s) {
  while (!s.empty()) {
    const std::size_t len = utf8_sequence_length(s);
    if (len == 0) return false;
    s.remove_prefix(len);
  }
  return true;
}

std::string replace_invalid_utf8(std::string_view s, std::size_t max_chars, std::size_t* kept) {
  std::size_t count = 0;
  std::size_t i = 0;
  // The common case, text that is already well-formed, is copied in one piece.
  while (i < s.size() && count < max_chars) {
    const std::size_t len = utf8_sequence_length(s.substr(i));
    if (len == 0) break;
    i += len;
    ++count;
  }
  std::string out(s.substr(0, i));
  // Goes on from the first invalid byte; count carries over, so max_chars bounds both loops
  // together.
  while (i < s.size() && count < max_chars) {
    const std::size_t len = utf8_sequence_length(s.substr(i));
    if (len == 0) {
      // Each invalid byte gets its own replacement and counts as one character, so a cut-off e2 82
      // gives two.
      out += UTF8_REPLACEMENT;
      i += 1;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
    ++count;
  }
  if (kept != nullptr) *kept = count;
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace zelkor
