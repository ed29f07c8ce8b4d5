#include "checks/http_redirect.h"

#include "checks/http_errors.h"
#include "checks/http_url.h"
#include "checks/url.h"

namespace zelkor::http {

RedirectDecision decide_redirect(long status, const std::string* location,
                                 const RedirectPolicy& policy, std::string_view current_url,
                                 std::string_view base_host) {
  using Kind = RedirectDecision::Kind;
  if (policy.listed(status)) return {Kind::stop, {}};
  if (status != 301 && status != 302 && status != 307 && status != 308) return {Kind::stop, {}};
  if (location == nullptr) return {Kind::fail, CODE_NO_LOCATION};
  // Sites send Location values with blanks and the like in them, as browsers accept them.
  const std::string target = browser_url(*location);

  if (target.find("://") != std::string::npos) {
    // A value the URL parser refuses is the site's fault: a failed check, not an error of ours.
    auto host = url_host(target);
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
