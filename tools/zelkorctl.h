#pragma once
// zelkorctl: the operator tool. Each subcommand is one function that returns the exit status and
// raises for failures that end it with status 1 (an unreadable configuration, an unreachable
// Redis). All of it runs on the main thread; `receive` serves its connections from one poll loop.

#include <stdexcept>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/value.h"

namespace zelkor::ctl {

// A failure that ends the command with status 1; what() is the message for the operator.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct StatusOptions {
  std::string config;
  bool json = false;
};
int run_status(const StatusOptions& opts);

struct CheckOptions {
  std::string config;
  std::string name;  // "endpoint:web", or "web" for the same
};
int run_check(const CheckOptions& opts);

struct ValidateOptions {
  std::string config;
};
int run_validate(const ValidateOptions& opts);

struct ReceiveOptions {
  std::string listen;  // ADDR:PORT; port 0 picks a free one
  std::string cert;
  std::string key;
  std::string cacert;
  Seconds idle_limit{600};  // without a byte, after which a connection is dropped
};
int run_receive(const ReceiveOptions& opts);

// --- helpers shared by the subcommands ---

// A copy in which every byte string that is valid UTF-8 has become text, so that it prints as
// the text it holds; other byte strings keep their binary form.
Value displayable(const Value& v);

// JSON text that never fails: invalid UTF-8 inside text becomes U+FFFD.
std::string json_text(const Value& v, int indent = -1);

// Local time "YYYY-MM-DD HH:MM:SS" of epoch seconds; "-" for anything but a number.
std::string local_time(const Value& epoch_seconds);

// The record name as the store lists it: "web" and "endpoint:web" both give "endpoint:web".
std::string endpoint_name(std::string_view name);

}  // namespace zelkor::ctl
