#include "checks/url.h"

#include <gtest/gtest.h>

#include <string>

namespace zelkor {
namespace {

TEST(BrowserUrlTest, EncodesWhatABrowserEncodesInPathQueryAndFragment) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"blank in the query", "http://h:8080/p?a=b,c d", "http://h:8080/p?a=b,c%20d"},
      {"every listed ASCII byte", "http://h/\"<>^`{|}", "http://h/%22%3C%3E%5E%60%7B%7C%7D"},
      {"non-ASCII bytes, one by one", "http://h/caf\xC3\xA9?n=\xFF", "http://h/caf%C3%A9?n=%FF"},
      {"fragment", "https://h/p#a b", "https://h/p#a%20b"},
      {"query without a path", "http://h?x y", "http://h?x%20y"},
      {"existing escapes stay", "http://h/a%20b?x=%7B%zz", "http://h/a%20b?x=%7B%zz"},
      {"reserved and other bytes stay", "http://h/a\\b[c]?d=e&f=g;h!$'()*+,",
       "http://h/a\\b[c]?d=e&f=g;h!$'()*+,"},
      {"control characters stay", "http://h/a\tb\x01\x7F", "http://h/a\tb\x01\x7F"},
      {"authority stays", "http://us er@ba d\xC3\xA9:80/x y", "http://us er@ba d\xC3\xA9:80/x%20y"},
      {"IPv6 literal stays", "http://[::1]:80/a b", "http://[::1]:80/a%20b"},
      {"no path at all", "http://h:80", "http://h:80"},
      {"relative path", "/to a|b", "/to%20a%7Cb"},
      {"relative query", "?q=a b", "?q=a%20b"},
      {"network path", "//other host/a b", "//other host/a%20b"},
      {"a word with a blank is no scheme", "a b:c", "a%20b:c"},
      {"scheme without authority", "mailto:a b@h", "mailto:a%20b@h"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(browser_url(c.text), c.want);
  }
}

}  // namespace
}  // namespace zelkor
