#pragma once
// Owners of PCRE2 handles (FreeWith, in common/handles.h); for rooms that link PCRE2.

#include <memory>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "common/handles.h"

namespace zelkor {

using Pcre2CodePtr = std::unique_ptr<pcre2_code, FreeWith<pcre2_code_free>>;
using Pcre2MatchDataPtr = std::unique_ptr<pcre2_match_data, FreeWith<pcre2_match_data_free>>;
using Pcre2MatchContextPtr =
    std::unique_ptr<pcre2_match_context, FreeWith<pcre2_match_context_free>>;
using Pcre2JitStackPtr = std::unique_ptr<pcre2_jit_stack, FreeWith<pcre2_jit_stack_free>>;

}  // namespace zelkor
