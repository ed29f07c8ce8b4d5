#pragma once
// Test support: subjects that make pattern searches expensive, for the search budget and the JIT
// stack. Header-only.

#include <cstddef>
#include <string>

namespace zelkor::test {

// Backtracks exponentially at every start position over backtracking_bait().
inline constexpr const char* BACKTRACKING_PATTERN = R"((\w+\s?)+$)";

// Runs of `word` letters cut by '.', which \s? cannot cross: no run reaches the end, so every
// split of every run is tried from every position, each well inside the match limit. 16 KiB of
// 21-letter runs takes BACKTRACKING_PATTERN tens of seconds.
inline std::string backtracking_bait(std::size_t bytes, std::size_t word = 21) {
  const std::string run = std::string(word, 'a') + '.';
  std::string text;
  text.reserve(bytes + run.size());
  while (text.size() + run.size() <= bytes) text += run;
  text.append(bytes - text.size(), '.');
  return text;
}

// "abab..." of n characters and a closing "!": (a|b)*! takes one JIT stack frame per character.
inline std::string alternating_run(std::size_t n) {
  std::string text;
  text.reserve(n + 1);
  for (std::size_t i = 0; i < n; ++i) text += i % 2 == 0 ? 'a' : 'b';
  return text + '!';
}

}  // namespace zelkor::test
