#pragma once
// The check types built into the daemon, in one list: the daemon, zelkorctl check and zelkorctl
// validate register these, and the telemetry counts checks by their names. A new type is one
// unit in this room and one line in builtin_check_types().

#include <memory>
#include <string>
#include <vector>

#include "checks/check_handler.h"
#include "common/value.h"

namespace zelkor {

// What the configuration file sets for the built-in types.
struct CheckTypeOptions {
  bool phase_timings = false;  // metrics/phase_timings: the HTTP check times its phases
};

std::vector<std::shared_ptr<const CheckHandler>> builtin_check_types(
    const CheckTypeOptions& options = {});

// A stored check result (a state record's data) with every URL it carries written without its
// password: the request's endpoint and the URL keys of every built-in type's probe record. For
// records stored before the results were written so; a result of today comes back unchanged.
void redact_result_record(Value& data);

}  // namespace zelkor
