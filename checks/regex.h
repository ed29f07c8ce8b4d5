#pragma once
// Content and banner patterns over PCRE2: unanchored, case-sensitive search. Text mode searches
// UTF-8 text (invalid sequences in the subject are tolerated, never an error); byte mode searches
// raw bytes. Match and depth limits bound the work at one start position; a SearchBudget bounds
// all the searches of one attempt together (a deadline and a number of bytes), so that no pattern
// and subject can hold a worker past its attempt's time limit. A compiled Regex is immutable and
// may be searched from several threads at once; a SearchBudget belongs to one thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/clock.h"

namespace zelkor {

// A pattern that does not compile, or a search that hit its limits or ran out of its budget.
class RegexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the pattern searches of one attempt may spend together: the time left until a deadline,
// and subject bytes. Each search charges its subject's size before it starts. The time is spent on
// the monotonic clock, read directly at every start position (a call through a Clock would cost
// more than the search step); the caller's Clock only tells how much is left.
class SearchBudget {
 public:
  // Eight subjects at the HTTP check's body cap.
  static constexpr std::size_t MAX_BYTES = 256u * 1024 * 1024;
  // The least time a budget gives from its making, however little is left of the limit it comes
  // from: a search of an ordinary page takes microseconds and should not fail because the
  // request before it was slow.
  static constexpr double MIN_SECONDS = 1.0;

  // No deadline; only the byte cap.
  explicit SearchBudget(std::size_t max_bytes = MAX_BYTES);
  // Until `deadline` by `clock`, but at least MIN_SECONDS from now.
  SearchBudget(SteadyTime deadline, const Clock& clock, std::size_t max_bytes = MAX_BYTES);

  std::size_t bytes_left() const { return bytes_left_; }
  // True once the deadline has passed; read at every start position of a search, so cheap.
  bool past_deadline() const noexcept;

 private:
  friend class Regex;
  std::int64_t deadline_ns_;  // on CLOCK_MONOTONIC_COARSE
  std::size_t bytes_left_;
};

class Regex {
 public:
  enum class Mode { text, bytes };

  // Limits at one start position: backtracking steps and nesting depth (PCRE2's match and depth
  // limits; the depth limit binds the interpreter only).
  static constexpr std::uint32_t MATCH_LIMIT = 10'000'000;
  static constexpr std::uint32_t DEPTH_LIMIT = 100'000;
  // Each thread's stack for JIT code, as large at most as a thread's own: grows from the first
  // size up to the second as searches need it, and is kept for the thread's next searches. A
  // group repeated once per character, such as (a|b)*, takes 48 bytes per character, so runs of
  // about 170,000 characters fit.
  static constexpr std::size_t JIT_STACK_START = 32u * 1024;
  static constexpr std::size_t JIT_STACK_MAX = 8u * 1024 * 1024;

  // Raises RegexError with PCRE2's message and the offset when the pattern does not compile.
  static Regex compile(std::string_view pattern, Mode mode);

  // True when the pattern occurs anywhere in the subject. RegexError when a limit is hit or the
  // budget runs out ("time limit reached", "byte limit reached"). A search whose JIT stack is
  // too small is run once more by the interpreter, under the same budget.
  bool search(std::string_view subject, SearchBudget& budget) const;
  // The same under a budget of its own, without a deadline.
  bool search(std::string_view subject) const;

 private:
  struct Impl;
  explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace zelkor
