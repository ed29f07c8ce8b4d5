#pragma once
// Byte-level text rules shared by every room: what counts as well-formed UTF-8 (no overlong forms,
// no surrogates, nothing above U+10FFFF), how bytes outside it are replaced, and the ASCII
// case-insensitive comparison of protocol names. Pure functions; safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace zelkor {

// U+FFFD, which stands in for each byte that does not belong to a well-formed sequence.
inline constexpr std::string_view UTF8_REPLACEMENT = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when there is none (an
// empty `s` included).
std::size_t utf8_sequence_length(std::string_view s);

// True when all of `s` is well-formed UTF-8 (NUL bytes included).
bool valid_utf8(std::string_view s);

// The first `max_chars` characters of `s` (all when max_chars is npos), with every byte that does
// not belong to a well-formed sequence replaced by one U+FFFD, which counts as one character.
// `kept`, when given, receives the number of characters in the result.
std::string replace_invalid_utf8(std::string_view s, std::size_t max_chars = std::string_view::npos,
                                 std::size_t* kept = nullptr);

// Equal when both have the same length and agree byte for byte with ASCII letters folded.
bool iequals(std::string_view a, std::string_view b);

// An ASCII letter in lower case; every other byte as it is.
inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// The text with its ASCII letters in lower case.
std::string ascii_lower(std::string_view text);

}  // namespace zelkor
