// Location handling: "<current URL>\n<Location value>" through the URL helpers and the redirect
// decision, as a site can send any bytes in a Location header.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "checks/check_http.h"
#include "checks/http_redirect.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelkor;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto cut = in.find('\n');
  const std::string base(in.substr(0, cut));
  const std::string location(cut == std::string_view::npos ? "" : in.substr(cut + 1));

  const auto base_scheme = http::url_scheme(base);
  const auto location_scheme = http::url_scheme(location);
  const auto base_host = http::url_host(base);
  if (!base_host) return 0;
  http::base_domain(*base_host);
  if (auto next = http::resolve_reference(base, location)) {
    // A relative reference against a base with a host (the only kind ever requested) resolves
    // to an absolute URL again, with a scheme the parser accepts. Without a host it need not:
    // "p:" and "/.//:h/." resolve by the letter of RFC 3986 to "p://:h/", whose "//" now reads
    // as an authority with a bad port; and neither need a reference with a scheme of its own
    // and no host, whatever the base: "t:/.//:h/." gives "t://:h/" the same way. (The check
    // then refuses the URL it would request, as it refuses any URL the parser refuses.)
    const auto scheme = http::url_scheme(*next);
    if (location_scheme && location_scheme->empty() && !base_host->empty() && base_scheme &&
        !base_scheme->empty() && (!scheme || scheme->empty())) {
      std::abort();
    }
  }
  static const Value successful = Value::array({200});
  static const Value permissive = {{"follow", true}, {"leave_fqdn", true}, {"leave_domain", true}};
  static const Value strict = {{"follow", true}, {"leave_fqdn", false}, {"leave_domain", false}};
  for (const Value* handling : {&permissive, &strict}) {
    const auto policy = http::RedirectPolicy::of(successful, *handling);
    for (long status : {200L, 301L, 302L, 303L, 307L, 308L}) {
      const auto d = http::decide_redirect(status, &location, policy, base, *base_host);
      if (d.kind == http::RedirectDecision::Kind::follow && d.value.empty()) std::abort();
    }
  }
  return 0;
}
