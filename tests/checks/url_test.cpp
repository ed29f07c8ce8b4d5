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

// ---- redact_url: the text of a URL in every output ----

TEST(UrlRedact, PasswordsAreReplacedAndTheUserNameKept) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"http://user:secret@host/", "http://user:***@host/"},
      {"https://user:secret@host:8443/p/q?x=1#top", "https://user:***@host:8443/p/q?x=1#top"},
      {"HTTP://User:Secret@Host", "HTTP://User:***@Host"},
      {"http://:secret@host/", "http://:***@host/"},  // a password without a user name
      {"http://user:p%40ss%3Aw%2Fd@host/", "http://user:***@host/"},
      {"http://user:a:b:c@host/", "http://user:***@host/"},  // the first ":" starts it
      {"http://user:p@ss@host/", "http://user:***@host/"},   // a stray "@" hides all of it
      {"http://user:secret@[::1]:8080/", "http://user:***@[::1]:8080/"},
      {"tcp://svc:secret@127.0.0.1:25", "tcp://svc:***@127.0.0.1:25"},
      {"svn+ssh.x-y://u:secret@h/", "svn+ssh.x-y://u:***@h/"},
      {"http://user:secret@host?q=u:p@h", "http://user:***@host?q=u:p@h"},
      {"http://user:secret@host#u:p@h", "http://user:***@host#u:p@h"},
      // Once redacted, it stays as it is: records written either way show one text.
      {"http://user:***@host/", "http://user:***@host/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redact_url(c.url), c.shown);
  }
}

TEST(UrlRedact, UrlsWithoutAPasswordAreKeptByteForByte) {
  const char* const cases[] = {
      "",
      "http://host/",
      "http://host:8080/path",
      "http://user@host/",  // a user name alone
      "http://user@host:8080/",
      "http://user:@host/",  // an empty password
      "http://host/users/a:b@c",
      "http://host/?next=http://u:p@x/",
      "http://host?u:p@h",
      "http://host#u:p@h",
      "http:/user:secret@host/",    // no authority
      "user:secret@host:80",        // no scheme, no authority
      "://user:secret@host/",       // no scheme
      "1http://user:secret@host/",  // a scheme begins with a letter
      "ht tp://user:secret@host/",  // nor holds a blank
      "http://user:pa/ss@host/",    // "/" ends the authority: "pa" is a port, not a password
      "mailto:user:secret@example.com",
      "http://\xff\xfe:x\x01",
  };
  for (const char* url : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(redact_url(url), url);
  }
}

TEST(UrlRedact, ValuesKeepTheirKind) {
  EXPECT_EQ(redact_url_value(Value("http://u:secret@h/")), Value("http://u:***@h/"));
  const Value bytes = redact_url_value(bytes_value("tcp://u:secret@h:1"));
  ASSERT_TRUE(bytes.is_binary());
  EXPECT_EQ(bytes_of(bytes), "tcp://u:***@h:1");
  for (const Value& v : {Value(), Value(5), Value(true), Value::array({"http://u:p@h/"}),
                         Value{{"url", "http://u:p@h/"}}, Value("http://h/")}) {
    SCOPED_TRACE(v.dump());
    EXPECT_EQ(redact_url_value(v), v);
  }
}

}  // namespace
}  // namespace zelkor
