/*
 * Runs tables of inputs through the UTF-8 helpers and the case-insensitive compare and holds the
 * results against expected ones. The first table drives three functions from one row, so that
 * sequence length, validity and replacement are judged on the same bytes. The second adds a limit
 * in characters to the replacement, and the third compares pairs of texts in both directions. Rows
 * share no state, and a trace names the failing one.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace zelkor {
namespace {

using namespace std::string_literals;

// U+FFFD as bytes, and one byte that never starts a sequence.
const std::string R = "\xEF\xBF\xBD";
// A std::string, so that "a" + FF + "b" joins at run time; inside one literal \xFFb would be read
// as a single hex escape.
const std::string FF = "\xFF";

// One golden table for what counts as UTF-8: the length of the sequence at the start, whether the
// whole text is valid, and the text with each stray byte replaced.
TEST(Utf8, SequencesValidityAndReplacement) {
  struct Case {
    const char* label;
    std::string in;
    // 0 when no valid sequence starts the text, which includes the empty text.
    std::size_t first_len;  // utf8_sequence_length(in)
    std::string replaced;   // replace_invalid_utf8(in)
  };
  // A broken sequence is replaced byte by byte: ED A0 80 gives three U+FFFD. The s suffix keeps
  // what follows a NUL, which a plain literal would lose.
  const Case cases[] = {
      {"empty", "", 0, ""},
      {"ASCII", "ok", 1, "ok"},
      {"NUL is a character", "\0a"s, 1, "\0a"s},
      {"two bytes, lowest", "\xC2\x80", 2, "\xC2\x80"},
      {"two bytes, highest", "\xDF\xBF", 2, "\xDF\xBF"},
      {"three bytes", "\xE2\x82\xAC", 3, "\xE2\x82\xAC"},
      {"three bytes, lowest", "\xE0\xA0\x80", 3, "\xE0\xA0\x80"},
      {"last before the surrogates", "\xED\x9F\xBF", 3, "\xED\x9F\xBF"},
      {"first after the surrogates", "\xEE\x80\x80", 3, "\xEE\x80\x80"},
      {"four bytes", "\xF0\x9F\x98\x80", 4, "\xF0\x9F\x98\x80"},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", 4, "\xF4\x8F\xBF\xBF"},
      {"overlong two-byte NUL", "\xC0\x80", 0, R + R},
      {"overlong two-byte slash", "\xC1\xAF", 0, R + R},
      {"overlong three-byte", "\xE0\x9F\xBF", 0, R + R + R},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", 0, R + R + R + R},
      {"high surrogate", "\xED\xA0\x80", 0, R + R + R},
      {"low surrogate", "\xED\xBF\xBF", 0, R + R + R},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, R + R + R + R},
      {"F5 lead byte", "\xF5\x80\x80\x80", 0, R + R + R + R},
      {"FF byte", "a" + FF + "b", 1, "a" + R + "b"},
      {"lone continuation byte", "\x80", 0, R},
      {"cut sequence at the end", "ok\xE2\x82", 1, "ok" + R + R},
      {"lead byte then ASCII", "\xC3"s + "a", 0, R + "a"},
      {"valid after invalid", "\xFF\xC3\xA9", 0, R + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(utf8_sequence_length(c.in), c.first_len);
    // Validity needs no column of its own: a text is valid exactly when replacing leaves it as it
    // was.
    EXPECT_EQ(valid_utf8(c.in), c.replaced == c.in);
    EXPECT_EQ(replace_invalid_utf8(c.in), c.replaced);
  }
}

TEST(Utf8, CutToCharactersCountsReplacementsAsOne) {
  struct Case {
    const char* label;
    std::string in;
    std::size_t max_chars;
    std::string out;
    // Characters in the result, not bytes: two é take four bytes but count as 2.
    std::size_t kept;
  };
  const Case cases[] = {
      {"shorter than the cut", "abc", 5, "abc", 3},
      {"ASCII cut", "abcdef", 4, "abcd", 4},
      {"cut to nothing", "abc", 0, "", 0},
      {"multi-byte characters kept whole", "\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9", 2},
      {"a replaced byte is one character", FF + FF + FF + "a", 2, R + R, 2},
      {"the cut falls after a replacement", "a" + FF + "bc", 3, "a" + R + "b", 3},
      {"no cut", "a\xFF", std::string::npos, "a" + R, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // No row expects 99, so a call that leaves kept unwritten fails.
    std::size_t kept = 99;
    EXPECT_EQ(replace_invalid_utf8(c.in, c.max_chars, &kept), c.out);
    EXPECT_EQ(kept, c.kept);
  }
}

TEST(Text, IequalsFoldsAsciiLettersOnly) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", true},
      {"LOCATION", "Location", true},
      {"", "", true},
      {"charset", "charsets", false},
      {"charset", "charseT ", false},
      {"a-b", "a_b", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are no letters
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: only ASCII is folded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_EQ(iequals(c.a, c.b), c.equal);
    // The swapped call shows that the order of the arguments does not matter.
    EXPECT_EQ(iequals(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace zelkor
