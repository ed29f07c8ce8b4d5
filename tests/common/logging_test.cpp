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
  const std::regex line(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[(DEBUG|INFO|WARNING|ERROR)\] zelkord - .*)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_NE(lines[0].find("[DEBUG] zelkord - d 1"), std::string::npos);
  EXPECT_NE(lines[2].find("[WARNING] zelkord - w"), std::string::npos);
}

TEST(Logging, ControlCharactersNeverBreakALine) {
  auto cap = test::capture_logger();
  cap.logger->info("{} state changed rc=2",
                   "endpoint:a\nb\r\x01"
                   "c\\d\xc2\x9b"
                   "31m");
  auto lines = cap.sink->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("endpoint:a\\nb\\r\\x01c\\\\d\\u009b31m state changed rc=2"),
            std::string::npos)
      << lines[0];
}

TEST(Logging, EscapeTable) {
  using namespace std::string_literals;
  struct Case {
    const char* label;
    std::string in, out;
  };
  const Case cases[] = {
      {"plain text", "endpoint:web", "endpoint:web"},
      {"line ends and tab", "a\nb\r\tc", "a\\nb\\r\\tc"},
      {"other C0 controls", "\x01\x1b[2J"s, "\\x01\\x1b[2J"},
      {"NUL", "a\0b"s, "a\\x00b"},
      {"DEL", "\x7f", "\\x7f"},
      {"backslash", "C:\\dir", "C:\\\\dir"},
      // A name holding a backslash and an n must not look like an escaped line feed.
      {"literal backslash-n", "a\\nb", "a\\\\nb"},
      {"U+009B (CSI)",
       "x\xc2\x9b"
       "31my",
       "x\\u009b31my"},
      {"U+0080", "\xc2\x80", "\\u0080"},
      {"U+0085 (NEL)",
       "a\xc2\x85"
       "b",
       "a\\u0085b"},
      {"U+009F", "\xc2\x9f", "\\u009f"},
      {"U+00A0 is no control", "\xc2\xa0", "\xc2\xa0"},
      {"letters with C1-range continuation bytes",
       "Gr\xc3\xbc\xc3\x9f"
       "e \xe2\x82\xac",
       "Gr\xc3\xbc\xc3\x9f"
       "e \xe2\x82\xac"},
      {"four-byte character", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"stray C1 byte",
       "a\x9b"
       "b",
       "a\\x9bb"},
      {"overlong two-byte CSI", "\xc1\x9b", "\xc1\\x9b"},
      {"overlong three-byte NEL", "\xe0\x82\x85", "\xe0\\x82\\x85"},
      {"lead byte cut off at the end", "a\xc2", "a\xc2"},
      {"lead byte before a line feed", "\xc2\n", "\xc2\\n"},
      {"other invalid bytes", "\xff\xfe\xa0", "\xff\xfe\xa0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(escape_text(c.in), c.out);
  }
}

TEST(Logging, LevelFromEnvironment) {
  struct Case {
    const char* value;
    spdlog::level::level_enum want;
  } cases[] = {{nullptr, spdlog::level::info},
               {"", spdlog::level::info},
               {"0", spdlog::level::debug},
               {"yes", spdlog::level::debug}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value)
      ::setenv("DEBUG", c.value, 1);
    else
      ::unsetenv("DEBUG");
    EXPECT_EQ(level_from_env(), c.want);
  }
  ::unsetenv("DEBUG");
}

}  // namespace
}  // namespace zelkor
