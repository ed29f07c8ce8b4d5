#pragma once
// zelkorctl: the operator tool. Each subcommand is one function that returns the exit status and
// raises for failures that end it with status 1 (an unreadable configuration, an unreachable
// Redis). All of it runs on the main thread; `receive` serves its connections from one poll loop.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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
  bool wide = false;                  // the table gains the URL and the response time
  std::string match;                  // a glob over the names; empty: every record
  std::vector<std::string> statuses;  // ok, warning, critical, unknown, ...; empty: every one
};
int run_status(const StatusOptions& opts);

struct CheckOptions {
  std::string config;
  std::string name;  // "endpoint:web", or "web" for the same
};
int run_check(const CheckOptions& opts);

struct ValidateOptions {
  std::string config;
  std::vector<std::string> paths;   // files or directories to review instead of the check store
  bool allow_unknown_keys = false;  // with paths: keys nothing reads are warnings, not problems
};
int run_validate(const ValidateOptions& opts);

struct ApplyOptions {
  std::string config;
  std::vector<std::string> paths;   // files or directories of YAML or JSON
  bool dry_run = false;             // print the plan, write nothing
  bool prune = false;               // also remove what an earlier apply wrote and the files lost
  bool allow_unknown_keys = false;  // keys nothing reads are warnings, not problems
};
int run_apply(const ApplyOptions& opts);

struct ExportOptions {
  std::string config;
  std::string format = "yaml";  // or "json"
  std::string match;            // a glob over the record names; empty: every record
};
int run_export(const ExportOptions& opts);

struct RmOptions {
  std::string config;
  std::vector<std::string> names;  // "endpoint:web", "profile:http", or "web" for endpoint:web
  bool force = false;              // remove a profile that endpoints still name
};
int run_rm(const RmOptions& opts);

struct PruneStateOptions {
  std::string config;
  bool dry_run = false;
  bool force = false;  // prune even when the check store holds no endpoint record at all
};
int run_prune_state(const PruneStateOptions& opts);

struct ReceiveOptions {
  std::string listen;  // ADDR:PORT; port 0 picks a free one
  std::string cert;
  std::string key;
  std::string cacert;
  Seconds idle_limit{600};  // without a byte, after which a connection is dropped
};
int run_receive(const ReceiveOptions& opts);

struct SilenceAddOptions {
  std::string config;
  std::vector<std::string> matches;  // globs over endpoint record names
  std::vector<std::string> urls;     // globs over endpoint URLs
  std::string for_;                  // a duration: 90m, 2h, 1d, 1h30m
  std::string until;                 // an ISO 8601 time, local unless it carries an offset
  std::string reason;
};
int run_silence_add(const SilenceAddOptions& opts);

struct SilenceListOptions {
  std::string config;
  bool json = false;
};
int run_silence_list(const SilenceListOptions& opts);

struct SilenceExpireOptions {
  std::string config;
  std::string id;
};
int run_silence_expire(const SilenceExpireOptions& opts);

// Seconds of a duration such as 90m, 2h, 1d, 1h30m, 45s; nothing when it is not one.
std::optional<double> parse_duration(std::string_view text);
// Epoch seconds of an ISO 8601 time (YYYY-MM-DDTHH:MM[:SS], then Z, an offset, or nothing for
// local time); nothing when it is not one.
std::optional<double> parse_iso_time(std::string_view text);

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

// "1 problem", "3 problems": a count and its noun, which takes an "s" unless the count is 1.
std::string count_of(std::size_t n, std::string_view noun);

}  // namespace zelkor::ctl
