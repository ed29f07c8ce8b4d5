// The body of a response as text for the content checks: the declared charset, bytes that do not
// decode, and the cap on the text's size.

#include "checks/http_text.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>

namespace zelkor {
namespace {

TEST(HttpBodyTest, CharsetsAndDecoding) {
  struct Case {
    const char* content_type;
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {"text/html", "plain ascii", "plain ascii"},
      {"", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"text/html; charset=ISO-8859-1", "caf\xe9", "caf\xc3\xa9"},
      {"text/html;charset=\"windows-1252\"", "\x80 5", "\xe2\x82\xac 5"},
      {"text/plain; format=flowed; Charset=utf-16le", std::string("a\0b\0", 4), "ab"},
      {"text/html; charset=utf-8", "bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"text/html", "cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},
      {"text/html; charset=x-no-such-charset", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"text/html; charset=../../evil//TRANSLIT", "abc", "abc"},
      {"text/html; charset=us-ascii", "abc", "abc"},
      {"text/html; charset=shift_jis", "\x82\xa0 \xff", "\xe3\x81\x82 \xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(http::decode_body(c.body, c.content_type), c.text);
  }
  EXPECT_EQ(http::declared_charset("text/html; charset=\"UTF-8\""), "utf-8");
  EXPECT_EQ(http::declared_charset("text/html"), "");
}

TEST(HttpBodyTest, TextWithinACap) {
  struct Case {
    const char* name;
    const char* content_type;
    std::string body;
    std::size_t max;
    std::optional<std::string> text;  // nothing: longer than max
  };
  const std::string latin1(100'000, '\xe9');
  const Case cases[] = {
      {"valid at the cap", "text/html", "exact", 5, "exact"},
      {"valid over the cap", "text/html", "exact", 4, std::nullopt},
      {"a replaced byte at the cap", "text/html", "a\xff", 4, "a\xef\xbf\xbd"},
      {"a replaced byte over the cap", "text/html", "a\xff", 3, std::nullopt},
      {"converted at the cap", "text/html; charset=ISO-8859-1", "\xe9\xe9", 4, "\xc3\xa9\xc3\xa9"},
      {"converted over the cap", "text/html; charset=ISO-8859-1", "\xe9\xe9", 3, std::nullopt},
      {"converted far over the cap", "text/html; charset=ISO-8859-1", latin1, 1000, std::nullopt},
      {"invalid far over the cap", "text/html", std::string(100'000, '\xff'), 1000, std::nullopt},
      {"a byte order mark only", "text/plain; charset=UTF-16", "\xff\xfe", 10, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string storage;
    auto text = http::body_text(c.body, c.content_type, c.max, storage);
    ASSERT_EQ(text.has_value(), c.text.has_value());
    if (text) {
      EXPECT_EQ(*text, *c.text);
    }
    // Finding out that a text is too long never takes much more than the cap.
    EXPECT_LE(storage.capacity(), c.max + 64);
  }
  // Valid UTF-8 is searched where it lies, without a copy.
  const std::string page = "caf\xc3\xa9 ouvert";
  std::string storage;
  auto text = http::body_text(page, "text/html; charset=utf-8", 1000, storage);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->data(), page.data());
}

}  // namespace
}  // namespace zelkor
