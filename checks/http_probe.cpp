/*
 * Turns one attempt's measurements into a record for output and a list of named numbers. Both
 * methods test the same optionals, so a certificate or phase reading that was not taken is absent
 * from both.
 */
#include "checks/http_probe.h"

namespace zelkor::http {

Value HttpProbe::to_value(const std::string& endpoint) const {
  // Six fields are present in every record; the options add one, one and four, so a full record
  // has 12. A new field needs its share here.
  Value res = object_with_room(6 + (json_asked ? 1 : 0) + (certificate_expiry_days ? 1 : 0) +
                               (phases ? 4 : 0));
  res["url"] = endpoint;
  res["start"] = start;
  res["end"] = end;
  if (has_status()) {
    res["rc"] = status;
  } else {
    res["rc"] = internal_code;
  }
  res["content_check_results"] = content ? content->to_value(false) : Value();
  if (json_asked) {
    // Stays null unless the conditions ran, which keeps "asked for, none ran" distinct from a list
    // of markers.
    Value markers;
    if (json_held) {
      markers = Value::array();
      for (bool held : *json_held) markers.push_back(held ? "P" : "F");
    }
    res["json_check_results"] = std::move(markers);
  }
  res["elapsed_time"] = elapsed;
  if (certificate_expiry_days) res["certificate_expiry_days"] = *certificate_expiry_days;
  if (phases) {
    res["dns_time"] = phases->dns;
    res["connect_time"] = phases->connect;
    res["tls_time"] = phases->tls;
    res["first_byte_time"] = phases->first_byte;
  }
  return res;
}

void HttpProbe::measured_fields(std::vector<MeasuredField>& out) const {
  if (certificate_expiry_days) out.push_back({"certificate_expiry_days", *certificate_expiry_days});
  if (phases) {
    out.push_back({"dns_time", phases->dns});
    out.push_back({"connect_time", phases->connect});
    out.push_back({"tls_time", phases->tls});
    out.push_back({"first_byte_time", phases->first_byte});
  }
}

}  // namespace zelkor::http
