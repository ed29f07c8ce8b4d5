/*
 * Decides what a redirect chain does after a response and shapes the request that follows.
 * decide_redirect gives the verdict and the next URL, after_redirect the method and whether the
 * body stays, and hop_header_lines the headers, given whether the hop stays at the endpoint's
 * origin and whether the body was dropped. No state is kept between hops, so the caller carries
 * the method, URL and dropped-body flag along.
 */
#include "checks/http_redirect.h"

#include <algorithm>
#include <cctype>

#include "checks/http_errors.h"
#include "checks/http_url.h"
#include "checks/parsed_uri.h"
#include "checks/url.h"

namespace zelkor::http {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool describes_body(std::string_view name) {
  static constexpr const char* NAMES[] = {"content-type", "content-encoding", "content-language",
                                          "content-location"};
  const std::string low = lower(name);
  return std::any_of(std::begin(NAMES), std::end(NAMES), [&](const char* n) { return low == n; });
}

}  // namespace

NextRequest after_redirect(long status, Method method) {
  // A POST answered with 302 goes on as a GET without body, while a PUT answered with 302 stays a
  // PUT; a DELETE answered with 303 becomes a GET.
  const bool to_get = ((status == 301 || status == 302) && method == Method::post) ||
                      (status == 303 && method != Method::get && method != Method::head);
  if (to_get) return {Method::get, false};
  return {method, true};
}

std::optional<std::string> url_origin(std::string_view url) {
  ParsedUri uri;
  if (!uri.parse(url)) return std::nullopt;
  const std::string scheme = lower(uri_part(uri->scheme));
  const std::string host = lower(uri_part(uri->hostText));
  if (scheme.empty() || host.empty()) return std::nullopt;
  std::string port(uri_part(uri->portText));
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  return scheme + "://" + host + ":" + port;
}

std::vector<std::string> hop_header_lines(const Request& req, bool endpoint_origin,
                                          bool body_dropped) {
  std::vector<std::string> lines;
  lines.reserve(req.headers.size());
  for (const HeaderField& h : req.headers) {
    if (h.secret && !endpoint_origin) continue;
    if (body_dropped && describes_body(h.name)) continue;
    // libcurl reads "Name:" as "leave the header out"; "Name;" sends it empty.
    std::string line(h.name);
    if (h.value.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += h.value;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

RedirectDecision decide_redirect(long status, const std::string* location,
                                 const RedirectPolicy& policy, std::string_view current_url,
                                 std::string_view base_host, Method method) {
  using Kind = RedirectDecision::Kind;
  // Asked first, so a listed 302 ends the chain as a final response, even without a Location.
  if (policy.listed(status)) return {Kind::stop, {}};
  const bool see_other = status == 303 && method != Method::get && method != Method::head;
  if (status != 301 && status != 302 && status != 307 && status != 308 && !see_other) {
    return {Kind::stop, {}};
  }
  if (location == nullptr) return {Kind::fail, CODE_NO_LOCATION};
  // Sites send Location values with blanks and the like in them, as browsers accept them.
  const std::string target = browser_url(*location);

  if (target.find("://") != std::string::npos) {
    // A value the URL parser refuses is the site's fault: a failed check, not an error of ours.
    auto host = url_host(target);
    // Tested before the flags, so a refused URL fails the check even when following is turned off.
    // The flags are then read one at a time, and a stop leaves the later ones unread.
    if (!host) return {Kind::fail, CODE_INVALID_LOCATION};
    if (policy.no_follow.get()) return {Kind::stop, {}};
    if (policy.no_leave_fqdn.get() && *host != base_host) return {Kind::stop, {}};
    if (policy.no_leave_domain.get() && host->find(base_domain(base_host)) == std::string::npos) {
      return {Kind::stop, {}};
    }
    return {Kind::follow, target};
  }
  auto next = resolve_reference(current_url, target);
  if (!next) return {Kind::fail, CODE_INVALID_LOCATION};
  return {Kind::follow, std::move(*next)};
}

}  // namespace zelkor::http
