/*
 * Checks that ParsedUri accepts or refuses a text, that uri_part gives back its pieces as written,
 * and that one object can be parsed into repeatedly or filled by uriparser itself.
 */
#include "checks/parsed_uri.h"

#include <gtest/gtest.h>

#include <string>

namespace zelkor {
namespace {

TEST(ParsedUri, PartsOfParsedAndRefusedTexts) {
  struct Case {
    std::string text;
    bool parsed;
    std::string scheme, host, port;
  };
  // Absent parts read as empty strings, host case is kept and IPv6 brackets are dropped. The last
  // text is refused because a scheme cannot start with a digit.
  const Case cases[] = {
      {"http://Example.ORG:8080/p?q#f", true, "http", "Example.ORG", "8080"},
      {"tcp://127.0.0.1:25", true, "tcp", "127.0.0.1", "25"},
      {"https://[::1]/", true, "https", "::1", ""},
      {"/relative/path", true, "", "", ""},
      {"", true, "", "", ""},
      {"http://bad host/", false, "", "", ""},
      {"http://h:port/", false, "", "", ""},
      {"127.0.0.1:25", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ParsedUri uri;
    ASSERT_EQ(uri.parse(c.text), c.parsed);
    if (!c.parsed) continue;
    EXPECT_EQ(uri_part(uri->scheme), c.scheme);
    EXPECT_EQ(uri_part(uri->hostText), c.host);
    EXPECT_EQ(uri_part(uri->portText), c.port);
  }
}

TEST(ParsedUri, OneObjectParsesAgainAndFillsAsATarget) {
  ParsedUri uri;
  ASSERT_TRUE(uri.parse("http://first.example/a"));
  // A refused parse in between must not spoil the object for the next one.
  ASSERT_FALSE(uri.parse("http://bad host/"));
  ASSERT_TRUE(uri.parse("http://second.example/b"));
  EXPECT_EQ(uri_part(uri->hostText), "second.example");

  ParsedUri base, ref, out;
  ASSERT_TRUE(base.parse("http://h.example/dir/page"));
  ASSERT_TRUE(ref.parse("../up?x=1"));
  ASSERT_EQ(uriAddBaseUriExA(out.get(), ref.get(), base.get(), URI_RESOLVE_STRICTLY), URI_SUCCESS);
  EXPECT_EQ(uri_part(out->hostText), "h.example");
  EXPECT_EQ(uri_part(out->query), "x=1");
}

}  // namespace
}  // namespace zelkor
