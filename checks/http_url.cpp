/*
 * Splits URLs with uriparser into lower-cased scheme and host, and resolves a reference against a
 * base URL. Each function parses its own input and returns owned strings, so no state is shared
 * and no call order is needed. A failed parse gives nullopt, or a fault from request_target;
 * base_domain cuts a bare host without parsing.
 */
#include "checks/http_url.h"

#include <cctype>
#include <cstring>

#include "checks/parsed_uri.h"

namespace zelkor::http {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<std::string> url_host(std::string_view url) {
  ParsedUri uri;
  if (!uri.parse(url)) return std::nullopt;
  return lower(uri_part(uri->hostText));
}

RequestTarget request_target(std::string_view url) {
  RequestTarget t;
  ParsedUri uri;
  if (!uri.parse(url)) {
    t.fault = RequestTarget::Fault::unparsable;
    return t;
  }
  t.scheme = lower(uri_part(uri->scheme));
  t.host = lower(uri_part(uri->hostText));
  // The first fault found wins; scheme and host stay filled in beside it.
  if (t.scheme.empty()) {
    t.fault = RequestTarget::Fault::no_scheme;
  } else if (t.scheme != "http" && t.scheme != "https") {
    t.fault = RequestTarget::Fault::other_scheme;
  } else if (t.host.empty()) {
    // libcurl would take a host from the path of "http:///name/": the host compared by the
    // policy must be the one that is requested.
    t.fault = RequestTarget::Fault::no_host;
  }
  return t;
}

std::optional<std::string> url_scheme(std::string_view url) {
  ParsedUri uri;
  // A URL that parses without a scheme gives an empty string, not nullopt.
  if (!uri.parse(url)) return std::nullopt;
  return lower(uri_part(uri->scheme));
}

std::optional<std::string> resolve_reference(std::string_view base, std::string_view ref) {
  ParsedUri b, r, out;
  if (!b.parse(base) || !r.parse(ref)) return std::nullopt;
  if (uriAddBaseUriExA(out.get(), r.get(), b.get(), URI_RESOLVE_STRICTLY) != URI_SUCCESS) {
    return std::nullopt;
  }
  int needed = 0;
  if (uriToStringCharsRequiredA(out.get(), &needed) != URI_SUCCESS) return std::nullopt;
  // The required count leaves out the terminating NUL, but uriToStringA's limit includes it, hence
  // the extra one in both.
  std::string text(static_cast<std::size_t>(needed) + 1, '\0');
  int written = 0;
  if (uriToStringA(text.data(), out.get(), needed + 1, &written) != URI_SUCCESS) {
    return std::nullopt;
  }
  text.resize(std::strlen(text.c_str()));
  return text;
}

std::string base_domain(std::string_view host) {
  auto last = host.rfind('.');
  if (last == std::string_view::npos) return std::string(host);
  auto prev = last == 0 ? std::string_view::npos : host.rfind('.', last - 1);
  if (prev == std::string_view::npos) return std::string(host);
  return std::string(host.substr(prev + 1));
}

}  // namespace zelkor::http
