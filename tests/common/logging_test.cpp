#include "common/logging.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/log_capture.h"

namespace zelkor {
namespace {

TEST(Logging, LineFormatAndLevelNames) {
  auto cap = test::capture_logger();
  cap.logger->debug("d {}", 1);
  cap.logger->info("i");
  cap.logger->warn("w");
  cap.logger->error("e");
  auto lines = cap.sink->lines();
  ASSERT_EQ(lines.size(), 4u);
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[(DEBUG|INFO|WARNING|ERROR)\] zelkord - .*)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_NE(lines[0].find("[DEBUG] zelkord - d 1"), std::string::npos);
  EXPECT_NE(lines[2].find("[WARNING] zelkord - w"), std::string::npos);
}

TEST(Logging, ControlCharactersNeverBreakALine) {
  auto cap = test::capture_logger();
  cap.logger->info("{} state changed rc=2", "endpoint:a\nb\r\x01" "c\\d");
  auto lines = cap.sink->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("endpoint:a\\nb\\r\\x01c\\d state changed rc=2"), std::string::npos)
      << lines[0];
}

TEST(Logging, LevelFromEnvironment) {
  struct Case {
    const char* value;
    spdlog::level::level_enum want;
  } cases[] = {{nullptr, spdlog::level::info}, {"", spdlog::level::info},
               {"0", spdlog::level::debug}, {"yes", spdlog::level::debug}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) ::setenv("DEBUG", c.value, 1); else ::unsetenv("DEBUG");
    EXPECT_EQ(level_from_env(), c.want);
  }
  ::unsetenv("DEBUG");
}

}  // namespace
}  // namespace zelkor
