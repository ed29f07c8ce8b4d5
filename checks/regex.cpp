#include "checks/regex.h"

#include <fmt/format.h>

#include "common/pcre2_handles.h"

namespace zelkor {

struct Regex::Impl {
  Pcre2CodePtr code;
  Pcre2MatchContextPtr mctx;
  bool jit = false;
};

namespace {
std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return fmt::format("PCRE2 error {}", code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}
}  // namespace

Regex Regex::compile(std::string_view pattern, Mode mode) {
  std::uint32_t options = 0;
  if (mode == Mode::text) options |= PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  int err = 0;
  PCRE2_SIZE offset = 0;
  auto impl = std::make_shared<Impl>();
  impl->code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 options, &err, &offset, nullptr));
  if (!impl->code) {
    throw RegexError(fmt::format("{} at offset {}", pcre2_message(err), offset));
  }
  // JIT makes a search over a large body cheap; without it the interpreter runs the same pattern.
  impl->jit = pcre2_jit_compile(impl->code.get(), PCRE2_JIT_COMPLETE) == 0;
  impl->mctx.reset(pcre2_match_context_create(nullptr));
  pcre2_set_match_limit(impl->mctx.get(), MATCH_LIMIT);
  pcre2_set_depth_limit(impl->mctx.get(), DEPTH_LIMIT);
  return Regex(std::move(impl));
}

bool Regex::search(std::string_view subject) const {
  Pcre2MatchDataPtr md(pcre2_match_data_create_from_pattern(impl_->code.get(), nullptr));
  if (!md) throw RegexError("out of memory for match data");
  static const char EMPTY[] = "";
  const char* data = subject.data() != nullptr ? subject.data() : EMPTY;  // PCRE2 refuses NULL
  int rc = pcre2_match(impl_->code.get(), reinterpret_cast<PCRE2_SPTR>(data),
                       subject.size(), 0, 0, md.get(), impl_->mctx.get());
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  throw RegexError(pcre2_message(rc));
}

}  // namespace zelkor
