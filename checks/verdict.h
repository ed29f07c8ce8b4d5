#pragma once
// What the HTTP and TCP checks share in judging a record: the refusal of records they cannot
// use. The texts that differ between the checks are each check's own. Pure; safe from any thread.

#include <string>
#include <string_view>

#include "common/value.h"

namespace zelkor {

// Why a check refuses an endpoint record and its profile before it reads the check request.
enum class Refusal {
  none,
  records,   // the endpoint record or the profile is no object, or an empty one
  type,      // the profile's _type is not the check's
  endpoint,  // the endpoint record's own `endpoint` fails the check's rule
};

// Only the profile's own _type and the endpoint record's own `endpoint` are judged, never the
// overlay's; `endpoint_ok` is the check's rule for that value.
Refusal refusal(const Value& request, const Value& profile, std::string_view type,
                bool (*endpoint_ok)(const Value&));

// The operator's words for a refusal other than none: why, and `raised`, what the check raises.
std::string refusal_text(Refusal refusal, std::string_view type, std::string_view raised);

}  // namespace zelkor
