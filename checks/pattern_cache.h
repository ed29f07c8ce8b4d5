#pragma once
// The compiled content and banner patterns of each check worker. Compiling a pattern with its JIT
// code costs more than searching a page, and every check of a profile brings the same few
// patterns: each thread keeps its own compiled copies, so no lock is taken and nothing is shared,
// and the outcome of a check never depends on what is kept.

#include <string>

#include "checks/regex.h"

namespace zelkor {

// A content or banner pattern that does not compile (a search that hits its limits stays a
// RegexError).
class InvalidPatternError : public RegexError {
 public:
  using RegexError::RegexError;
};

// The pattern compiled in `mode`, from this thread's copies; InvalidPatternError with PCRE2's
// message when it does not compile. The reference is valid until the thread's next call.
const Regex& compiled_pattern(const std::string& pattern, Regex::Mode mode);

}  // namespace zelkor
