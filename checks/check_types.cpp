/*
 * Makes new handlers for the built-in check types on each call, and rewrites in place the URLs of
 * a stored result through redact_url_value. The rewriting asks those same handlers for their probe
 * URL keys, so a type added to the list has its keys covered too.
 */
#include "checks/check_types.h"

#include <algorithm>
#include <string_view>

#include "checks/check_dns.h"
#include "checks/check_http.h"
#include "checks/check_icmp.h"
#include "checks/check_tcp.h"
#include "checks/check_tls.h"
#include "checks/url.h"

namespace zelkor {

std::vector<std::shared_ptr<const CheckHandler>> builtin_check_types(
    const CheckTypeOptions& options) {
  return {
      std::make_shared<HttpCheck>(HttpCheckOptions{.phase_timings = options.phase_timings}),
      std::make_shared<TcpCheck>(),
      std::make_shared<DnsCheck>(),
      std::make_shared<IcmpCheck>(),
      std::make_shared<TlsCheck>(),
  };
}

}  // namespace zelkor

namespace zelkor {

void redact_result_record(Value& data) {
  if (!data.is_object()) return;
  // A req or res that is no object, such as null, is left as it is.
  auto redact_at = [](Value& record, const char* key) {
    if (!record.is_object()) return;
    if (auto it = record.find(key); it != record.end()) *it = redact_url_value(*it);
  };
  if (auto req = data.find("req"); req != data.end()) redact_at(*req, "endpoint");
  auto res = data.find("res");
  if (res == data.end()) return;
  // Which type wrote the record matters not: no probe key of one type holds anything but a URL
  // in another's.
  static const std::vector<const char*> keys = [] {
    std::vector<const char*> all;
    for (const auto& type : builtin_check_types()) {
      for (const char* k : type->probe_url_keys()) {
        // Compared as text, since two types may hold equal keys at different addresses.
        if (std::find_if(all.begin(), all.end(),
                         [&](const char* a) { return std::string_view(a) == k; }) == all.end()) {
          all.push_back(k);
        }
      }
    }
    // The handlers are gone by now, but the pointers stay for the whole run: the keys must be
    // static text.
    return all;
  }();
  for (const char* key : keys) redact_at(*res, key);
}

}  // namespace zelkor
