#include "checks/regex.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <limits>

#include "common/pcre2_handles.h"

namespace zelkor {

struct Regex::Impl {
  Pcre2CodePtr code;
  bool jit = false;
};

namespace {

constexpr std::int64_t NO_DEADLINE = std::numeric_limits<std::int64_t>::max();

std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return fmt::format("PCRE2 error {}", code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Read at every start position of a search: the coarse clock costs a few nanoseconds, and its
// tick (a few milliseconds) is far finer than any deadline.
std::int64_t coarse_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Options that PCRE2 accepts only at the very start of a pattern, as (*NAME) or (*NAME=digits).
bool start_option(std::string_view name) {
  static constexpr std::string_view NAMES =
      "|UTF|UCP|NOTEMPTY|NOTEMPTY_ATSTART|NO_AUTO_POSSESS|NO_DOTSTAR_ANCHOR|NO_JIT|NO_START_OPT"
      "|LIMIT_HEAP|LIMIT_MATCH|LIMIT_DEPTH|LIMIT_RECURSION|CR|LF|CRLF|ANYCRLF|ANY|NUL"
      "|BSR_ANYCRLF|BSR_UNICODE|";
  return !name.empty() && name.find('|') == std::string_view::npos &&
         NAMES.find(fmt::format("|{}|", name)) != std::string_view::npos;
}

// Where the budget's callout goes: after the start-of-pattern options, before everything else.
// A callout there is reached at every start position a search tries (PCRE2's start-up analysis
// looks through it, so anchoring and the first-character scan are kept), and each position's
// own work is bounded by the match limit.
std::size_t callout_offset(std::string_view pattern) {
  std::size_t at = 0;
  for (;;) {
    std::string_view rest = pattern.substr(at);
    if (!rest.starts_with("(*")) return at;
    std::size_t close = rest.find(')');
    if (close == std::string_view::npos) return at;
    std::string_view item = rest.substr(2, close - 2);
    std::string_view name = item.substr(0, item.find('='));
    if (!start_option(name)) return at;
    if (name.size() < item.size()) {
      std::string_view digits = item.substr(name.size() + 1);
      if (digits.empty() ||
          !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return at;
    }
    at += close + 1;
  }
}

pcre2_code* compile_raw(std::string_view pattern, std::uint32_t options, int& err,
                        PCRE2_SIZE& offset) {
  static const char EMPTY[] = "";
  const char* data = pattern.data() != nullptr ? pattern.data() : EMPTY;
  return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(data), pattern.size(), options, &err, &offset,
                       nullptr);
}

// Each thread's match context, with the limits, the callout and the thread's JIT stack. Only the
// callout's data changes between searches.
pcre2_match_context* thread_context() {
  struct Context {
    Pcre2MatchContextPtr mctx;
    Pcre2JitStackPtr stack;
  };
  thread_local Context ctx;
  if (!ctx.mctx) {
    Pcre2MatchContextPtr mctx(pcre2_match_context_create(nullptr));
    if (!mctx) throw RegexError("out of memory for the match context");
    pcre2_set_match_limit(mctx.get(), Regex::MATCH_LIMIT);
    pcre2_set_depth_limit(mctx.get(), Regex::DEPTH_LIMIT);
    // Without a stack of its own, JIT code runs on 32 KiB, which a long page can outgrow; if
    // none can be had, the interpreter's retry still runs such a search.
    ctx.stack.reset(pcre2_jit_stack_create(Regex::JIT_STACK_START, Regex::JIT_STACK_MAX, nullptr));
    if (ctx.stack) pcre2_jit_stack_assign(mctx.get(), nullptr, ctx.stack.get());
    ctx.mctx = std::move(mctx);
  }
  return ctx.mctx.get();
}

// The budget's callout: a search goes on until its budget's deadline has passed.
int on_callout(pcre2_callout_block*, void* budget) {
  return static_cast<const SearchBudget*>(budget)->past_deadline() ? PCRE2_ERROR_CALLOUT : 0;
}

}  // namespace

SearchBudget::SearchBudget(std::size_t max_bytes)
    : deadline_ns_(NO_DEADLINE), bytes_left_(max_bytes) {}

SearchBudget::SearchBudget(SteadyTime deadline, const Clock& clock, std::size_t max_bytes)
    : bytes_left_(max_bytes) {
  const auto left = std::max<std::chrono::nanoseconds>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Seconds(MIN_SECONDS)),
      deadline - clock.steady());
  const std::int64_t now = coarse_now_ns();
  deadline_ns_ = left.count() >= NO_DEADLINE - now ? NO_DEADLINE : now + left.count();
}

bool SearchBudget::past_deadline() const noexcept { return coarse_now_ns() >= deadline_ns_; }

Regex Regex::compile(std::string_view pattern, Mode mode) {
  std::uint32_t options = 0;
  if (mode == Mode::text) options |= PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  int err = 0;
  PCRE2_SIZE offset = 0;
  auto impl = std::make_shared<Impl>();
  const std::size_t at = callout_offset(pattern);
  std::string timed(pattern.substr(0, at));
  timed += "(?C)";
  timed.append(pattern.substr(at));
  impl->code.reset(compile_raw(timed, options, err, offset));
  if (!impl->code) {
    // The pattern as written names the error and its offset; should it compile where the timed
    // form does not, it is searched as written, bounded by the match limit alone.
    impl->code.reset(compile_raw(pattern, options, err, offset));
    if (!impl->code) throw RegexError(fmt::format("{} at offset {}", pcre2_message(err), offset));
  }
  // JIT makes a search over a large body cheap; without it the interpreter runs the same pattern.
  impl->jit = pcre2_jit_compile(impl->code.get(), PCRE2_JIT_COMPLETE) == 0;
  return Regex(std::move(impl));
}

bool Regex::search(std::string_view subject, SearchBudget& budget) const {
  if (subject.size() > budget.bytes_left_) throw RegexError("byte limit reached");
  budget.bytes_left_ -= subject.size();
  pcre2_match_context* mctx = thread_context();
  pcre2_set_callout(mctx, &on_callout, &budget);
  Pcre2MatchDataPtr md(pcre2_match_data_create_from_pattern(impl_->code.get(), nullptr));
  if (!md) throw RegexError("out of memory for match data");
  static const char EMPTY[] = "";
  const char* data = subject.data() != nullptr ? subject.data() : EMPTY;  // PCRE2 refuses NULL
  auto match = [&](std::uint32_t options) {
    return pcre2_match(impl_->code.get(), reinterpret_cast<PCRE2_SPTR>(data), subject.size(), 0,
                       options, md.get(), mctx);
  };
  int rc = match(0);
  // The interpreter keeps its backtracking on the heap, where the depth limit bounds it.
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) rc = match(PCRE2_NO_JIT);
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc == PCRE2_ERROR_CALLOUT) throw RegexError("time limit reached");
  throw RegexError(pcre2_message(rc));
}

bool Regex::search(std::string_view subject) const {
  SearchBudget budget;
  return search(subject, budget);
}

}  // namespace zelkor
