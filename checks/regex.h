#pragma once
// Content and banner patterns over PCRE2: unanchored, case-sensitive search. Text mode searches
// UTF-8 text (invalid sequences in the subject are tolerated, never an error); byte mode searches
// raw bytes. Match and depth limits keep a hostile pattern or subject from stalling a worker.
// A compiled Regex is immutable and may be searched from several threads at once.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zelkor {

// A pattern that does not compile, or a search that hit its limits.
class RegexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Regex {
 public:
  enum class Mode { text, bytes };

  // Limits on one search: backtracking steps and nesting depth (PCRE2's match and depth limits).
  static constexpr std::uint32_t MATCH_LIMIT = 10'000'000;
  static constexpr std::uint32_t DEPTH_LIMIT = 100'000;

  // Raises RegexError with PCRE2's message and the offset when the pattern does not compile.
  static Regex compile(std::string_view pattern, Mode mode);

  // True when the pattern occurs anywhere in the subject; RegexError when a limit is hit.
  bool search(std::string_view subject) const;

 private:
  struct Impl;
  explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace zelkor
