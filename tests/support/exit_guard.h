#pragma once
// Sets the daemon's exit flag when a test leaves its scope, also through a failed ASSERT, so a
// thread body still running ends and a std::async future's destructor never waits for ever.
// Declare it after the futures it protects: it must run first.

#include "daemon/run_state.h"

namespace zelkor::test {

struct ExitOnScopeEnd {
  ExitFlag& exit;
  ~ExitOnScopeEnd() { exit.set(); }
};

}  // namespace zelkor::test
