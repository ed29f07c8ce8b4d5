// URLs as the HTTP check reads them: hosts, schemes, references resolved against a base, and the
// base domain the redirect policy compares with.

#include "checks/http_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace zelkor {
namespace {

// Two kinds of "no host" stay apart: an empty string means the URL parsed but names no authority,
// nullopt means it could not be read. A host comes back lowercased, without user info, port or the
// brackets of an IPv6 address.
TEST(HttpUrlTest, HostNames) {
  struct Case {
    const char* url;
    std::optional<std::string> host;
  };
  // The rows that start with "/" or "?" carry a full URL in their query, which must not be taken
  // for the authority.
  const Case cases[] = {
      {"http://Example.COM/x", "example.com"},
      {"https://user:pw@Host.Example:8443/p?q=1", "host.example"},
      {"http://[::1]:80/", "::1"},
      {"http://127.0.0.1:8080", "127.0.0.1"},
      {"/path?next=http://a.example/", ""},
      {"?next=http://a.example/", ""},
      {"//Other.Example/x", "other.example"},
      {"http://[::1/", std::nullopt},
      {"http://bad host/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(http::url_host(c.url), c.host);
    // The request target's host, which the check takes instead, is the same.
    EXPECT_EQ(http::request_target(c.url).host, c.host.value_or(""));
  }
  EXPECT_EQ(http::url_scheme("HTTPS://a/"), "https");
  EXPECT_EQ(http::url_scheme("www.example.com/x"), "");
  EXPECT_EQ(http::url_scheme("file:///etc/passwd"), "file");
}

TEST(HttpUrlTest, ResolvesReferencesByRfc3986) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  };
  // "d" replaces only the last segment, so /b/c becomes /b/d and the base's query goes. An empty
  // reference keeps that query but drops a fragment.
  const Case cases[] = {
      {"http://a.example/b/c?q", "/x", "http://a.example/x"},
      {"http://a.example/b/c?q", "d", "http://a.example/b/d"},
      {"http://a.example/b/c?q", "../e", "http://a.example/e"},
      {"http://a.example/b/c?q", "?z", "http://a.example/b/c?z"},
      {"http://a.example/b/c?q", "", "http://a.example/b/c?q"},
      {"http://a.example/b#frag", "", "http://a.example/b"},
      {"http://a.example:81/b", "//other.example/p", "http://other.example/p"},
      {"https://a.example/b", "/x?next=http://evil.example/",
       "https://a.example/x?next=http://evil.example/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.ref);
    EXPECT_EQ(http::resolve_reference(c.base, c.ref), std::optional<std::string>(c.want));
  }
  // A reference with a raw space is refused rather than escaped.
  EXPECT_EQ(http::resolve_reference("http://a.example/", "/a b"), std::nullopt);
}

TEST(HttpUrlTest, BaseDomainIsTheLastTwoLabels) {
  // The rule only counts labels from the right, so an IPv4 address is cut like a name.
  const std::pair<const char*, const char*> cases[] = {
      {"www.example.com", "example.com"},
      {"a.b.c.example.org", "example.org"},
      {"example.com", "example.com"},
      {"localhost", "localhost"},
      {"127.0.0.1", "0.1"},
      {"", ""},
  };
  for (const auto& [host, domain] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(http::base_domain(host), domain);
  }
}

}  // namespace
}  // namespace zelkor
