#include "checks/verdict.h"

#include <fmt/format.h>

namespace zelkor {

Refusal refusal(const Value& request, const Value& profile, std::string_view type,
                bool (*endpoint_ok)(const Value&)) {
  if (!request.is_object() || request.empty() || !profile.is_object() || profile.empty()) {
    return Refusal::records;
  }
  auto t = profile.find("_type");
  if (t == profile.end() || !t->is_string() || t->get_ref<const std::string&>() != type) {
    return Refusal::type;
  }
  auto endpoint = request.find("endpoint");
  if (endpoint == request.end() || !endpoint_ok(*endpoint)) return Refusal::endpoint;
  return Refusal::none;
}

std::string refusal_text(Refusal refusal, std::string_view type, std::string_view raised) {
  switch (refusal) {
    case Refusal::records:
      return fmt::format(
          "the endpoint record or its profile is empty or not an object: the "
          "check raises \"{}\"",
          raised);
    case Refusal::type:
      return fmt::format("the profile's _type is not \"{}\": the check raises \"{}\"", type,
                         raised);
    case Refusal::endpoint:
    case Refusal::none:
      break;
  }
  return fmt::format("endpoint is missing or not text: the check raises \"{}\"", raised);
}

}  // namespace zelkor
