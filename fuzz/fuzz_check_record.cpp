// A check store record through validation and the overlay: the input is JSON text, either
// {"profile": ..., "endpoint": ...} or an endpoint record alone (with a fixed profile). The profile
// goes through the lenient registration, the record through the enabled test and the check
// dispatch with a handler that overlays and answers at once. Only the daemon's own error types may
// leave; anything else (a type error of the JSON library, a crash) is a finding.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "checks/check_registry.h"
#include "checks/records.h"
#include "common/errors.h"
#include "support/fake_handler.h"

namespace {

using namespace zelkor;

class OverlayHandler final : public CheckHandler {
 public:
  const std::string& _type() const override { return type_; }
  CheckOutcome perform_single_check(const Value& request, const Value& profile,
                                    const StopToken& = {}) const override {
    Value req = overlay(profile, request);
    // Every key of the endpoint record wins; the profile's keys keep their place.
    for (auto it = request.begin(); it != request.end(); ++it) {
      if (req.at(it.key()) != it.value()) std::abort();
    }
    if (req.size() < profile.size()) std::abort();
    return test::result_of(0, "ok", std::move(req), Value::object());
  }

 private:
  std::string type_ = "zelkor:http:1";
};

Logger quiet_logger() {
  static Logger l = make_logger(spdlog::level::off);
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Value doc = Value::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return 0;
  Value profile = {{"profile_name", "web"}, {"_type", "zelkor:http:1"}, {"retries", 0}};
  Value endpoint = doc;
  if (doc.is_object() && doc.contains("profile") && doc.contains("endpoint")) {
    profile = doc["profile"];
    endpoint = doc["endpoint"];
  }
  CheckRegistry checks;
  checks.add_check_handler(std::make_shared<OverlayHandler>());
  checks.add_or_update_check_profile(profile);
  try {
    checks.add_check_profile(profile);
  } catch (const InvalidArgument&) {
  }
  // Retries are the profile's business; a huge count with an always-normal handler is one call.
  if (endpoint.is_object()) endpoint_enabled(endpoint);
  try {
    const Dispatched out = checks.dispatch(endpoint, {.log = quiet_logger().get()});
    if (const auto* result = std::get_if<std::shared_ptr<const CheckResult>>(&out)) {
      if ((*result)->rc != 0 || !(*result)->request.is_object()) std::abort();
    }
  } catch (const InvalidArgument&) {
  } catch (const MissingEntry&) {
  }
  return 0;
}
