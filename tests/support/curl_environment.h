#pragma once
// Including this header gives a test program libcurl's global set-up before the first test and
// its clean-up after the last, as the daemon's main does once before any thread starts.

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace zelkor::test {

class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { curl_global_init(CURL_GLOBAL_DEFAULT); }
  void TearDown() override { curl_global_cleanup(); }
};

// An inline variable: registered once per program, whichever files include the header.
[[maybe_unused]] inline const auto* const curl_environment =
    ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

}  // namespace zelkor::test
