#pragma once
// URLs as the HTTP check reads them: the host and scheme the redirect policy compares, what is
// requested at all (http and https with a host), and relative references resolved by RFC 3986.
// Texts are read as they are given; browser_url (checks/url.h) comes first where a browser's
// reading is wanted. Pure; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace zelkor::http {

// The host name of a URL in lower case, without user information and port; "" when the URL has
// no authority. Nothing when the URL parser refuses the text.
std::optional<std::string> url_host(std::string_view url);

// What the check makes of a URL it is about to request (as browser_url gives it): its scheme in
// lower case, or why it is not requested; and its host as url_host gives it, whenever the URL
// parses.
struct RequestTarget {
  enum class Fault { none, unparsable, no_scheme, other_scheme, no_host };
  Fault fault = Fault::none;
  std::string scheme;
  std::string host;
};
RequestTarget request_target(std::string_view url);

// The scheme in lower case; "" when there is none; nothing when the parser refuses the text.
std::optional<std::string> url_scheme(std::string_view url);
// A reference resolved against an absolute base by RFC 3986; nothing when either is refused.
std::optional<std::string> resolve_reference(std::string_view base, std::string_view ref);

// The last two dot-separated labels of a host name (the whole name when it has one label).
std::string base_domain(std::string_view host);

}  // namespace zelkor::http
