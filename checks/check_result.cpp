/*
 * Assembles the outcome of a check and turns it into record form. make_check_result cleans the
 * request's endpoint before storing it, so to_value and the key lookups read from the stored
 * request and need no redaction of their own. The probe writes its own part of the record, and
 * PatternMarkers gives the pattern outcomes for a record to include.
 */
#include "checks/check_result.h"

#include <fmt/format.h>

#include <algorithm>

#include "checks/url.h"

namespace zelkor {

namespace {

// A side without patterns has no false entry, so it counts as not failed.
bool has_failed(const std::vector<bool>& side) {
  return std::find(side.begin(), side.end(), false) != side.end();
}

// The pointer refers into the record itself, so it lasts only while that record is alive and
// unmodified. A key present with a null value still gives a non-null pointer.
const Value* find_key(const Value& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

}  // namespace

bool PatternMarkers::positive_failed() const { return has_failed(positive); }
bool PatternMarkers::negative_failed() const { return has_failed(negative); }
bool PatternMarkers::any_failed() const { return positive_failed() || negative_failed(); }

Value PatternMarkers::to_value(bool as_bytes) const {
  static const Value P = "P", F = "F";
  static const Value P_BYTES = bytes_value("P"), F_BYTES = bytes_value("F");
  auto side = [&](const std::vector<bool>& marks) {
    Value out = Value::array();
    for (bool held : marks) out.push_back(as_bytes ? (held ? P_BYTES : F_BYTES) : (held ? P : F));
    return out;
  };
  Value v = object_with_room(2);
  v["positive"] = side(positive);
  v["negative"] = side(negative);
  return v;
}

Value CheckResult::to_value() const {
  Value r = object_with_room(elapsed_time ? 6 : 5);
  r["log"] = Value::array();
  r["rc"] = rc;
  r["rc_text"] = rc_text;
  r["req"] = request;
  // An endpoint that was not text reaches the probe as an empty string.
  r["res"] = probe ? probe->to_value(endpoint.value_or(std::string())) : Value();
  if (elapsed_time) r["elapsed_time"] = *elapsed_time;
  return r;
}

const Value* CheckResult::alert_hostname() const { return find_key(request, "alert_hostname"); }

const Value* CheckResult::check_type() const { return find_key(request, "_type"); }

CheckResult make_check_result(int rc, std::string rc_text, Value request,
                              std::unique_ptr<const ProbeRecord> probe) {
  CheckResult r{.rc = rc, .rc_text = std::move(rc_text), .probe = std::move(probe)};
  // The password of an endpoint URL serves the request alone; everything the result reaches
  // (state record, alert, measurement, zelkorctl, the admin server) sees the URL without it.
  if (request.is_object()) {
    // Edits the by-value request in place, so this must come before the move into the result
    // below.
    if (auto it = request.find("endpoint"); it != request.end()) {
      if (it->is_string()) {
        auto& url = it->get_ref<std::string&>();
        r.endpoint = redact_url(url);
        if (*r.endpoint != url) url = *r.endpoint;
      } else {
        *it = redact_url_value(*it);
      }
    }
  }
  r.request = std::move(request);
  return r;
}

std::string status_name(int rc) {
  switch (rc) {
    case 0:
      return "OK";
    case 1:
      return "WARNING";
    case 2:
      return "CRITICAL";
    default:
      // A code outside 0 to 2 keeps its number: 3 gives UNKNOWN(3).
      return fmt::format("UNKNOWN({})", rc);
  }
}

}  // namespace zelkor
