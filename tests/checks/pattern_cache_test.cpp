#include "checks/pattern_cache.h"

#include <gtest/gtest.h>

#include <thread>

namespace zelkor {
namespace {

// A thread's second call finds its own copy; another thread compiles its own, which searches
// alike.
TEST(CompiledPattern, OncePerThreadWithEqualResults) {
  const std::string pattern = "wor[ld]+";
  const Regex* first = &compiled_pattern(pattern, Regex::Mode::text);
  EXPECT_EQ(&compiled_pattern(pattern, Regex::Mode::text), first);
  const char* subjects[] = {"hello world", "hello word", "hello"};
  std::vector<bool> here, there;
  for (const char* s : subjects)
    here.push_back(compiled_pattern(pattern, Regex::Mode::text).search(s));
  bool shared = true;
  std::thread([&] {
    const Regex& other = compiled_pattern(pattern, Regex::Mode::text);
    shared = &other == first;
    for (const char* s : subjects) there.push_back(other.search(s));
  }).join();
  EXPECT_FALSE(shared);
  EXPECT_EQ(here, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(there, here);
}

// Every call with a bad pattern raises again, with what PCRE2 says of it.
TEST(CompiledPattern, ABadPatternRaisesWithPcre2sMessage) {
  std::string want;
  try {
    Regex::compile("a(b", Regex::Mode::text);
  } catch (const RegexError& e) {
    want = e.what();
  }
  ASSERT_FALSE(want.empty());
  for (int i = 0; i < 2; ++i) {
    try {
      compiled_pattern("a(b", Regex::Mode::text);
      ADD_FAILURE() << "nothing raised";
    } catch (const InvalidPatternError& e) {
      EXPECT_EQ(e.what(), want);
    }
  }
}

// A pattern kept for one mode never answers for the other: a byte that is no UTF-8 compiles
// only as bytes, and "." is one character of text but one byte of bytes.
TEST(CompiledPattern, TextAndBytesKeptApart) {
  EXPECT_NO_THROW(compiled_pattern("\xff", Regex::Mode::bytes));
  EXPECT_THROW(compiled_pattern("\xff", Regex::Mode::text), InvalidPatternError);
  EXPECT_NO_THROW(compiled_pattern("\xff", Regex::Mode::bytes));

  const std::string one_char = "^.$";
  EXPECT_TRUE(compiled_pattern(one_char, Regex::Mode::text).search("\xc3\xa9"));
  EXPECT_FALSE(compiled_pattern(one_char, Regex::Mode::bytes).search("\xc3\xa9"));
  EXPECT_TRUE(compiled_pattern(one_char, Regex::Mode::text).search("\xc3\xa9"));
}

}  // namespace
}  // namespace zelkor
