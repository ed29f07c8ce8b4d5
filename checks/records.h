#pragma once
// The records that carry one check: work items, check results and the overlay that turns a
// profile and an endpoint record into a check request. Pure functions; records are never changed
// after they are built, so they are shared between threads without locks.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"

namespace zelkor {

// One enabled endpoint record for one cycle. `name` is the record's name in the check store, as
// a byte string; it names the endpoint's state record and the endpoint in log lines. `config`
// lives as long as the item, but no longer when it shares the item's allocation (the scheduler
// queues them so): hold the item, not `config` alone.
struct WorkItem {
  std::string name;
  std::shared_ptr<const Value> config;
};

// A work item as it waits in the work queue: the endpoint record in MessagePack. A parsed record
// takes about four times the memory of its packed bytes, and a pass may queue millions of them;
// the worker unpacks the item when it takes it, and the packed form is gone once it has.
struct QueuedCheck {
  std::string name;
  std::vector<std::uint8_t> record;
};

std::shared_ptr<const QueuedCheck> pack_work_item(std::string name, const Value& record);
// The work item with the record as it was packed, item and record in one allocation.
std::shared_ptr<const WorkItem> unpack_work_item(const QueuedCheck& queued);

// What the check workers hand to the two dispatchers; one pair on both queues shares its objects.
struct ResultEntry {
  std::shared_ptr<const WorkItem> item;
  std::shared_ptr<const Value> result;
};

// The shallow overlay: the profile's keys in its order, then the endpoint record's; a key already
// present keeps its place and takes the endpoint record's value.
Value overlay(const Value& profile, const Value& endpoint);

// A check result: log [], rc, rc_text, req, res, in that order.
Value make_check_result(int rc, std::string rc_text, Value req, Value res);

// The value under `key` of an object; MissingEntry naming the key when absent or not an object.
const Value& need(const Value& record, std::string_view key);

// True when the record is an object holding a non-empty text under `key`.
bool has_nonempty_text(const Value& record, std::string_view key);

// "Enabled": an endpoint record (an object) with no `enabled` key, or a value that equals true.
bool endpoint_enabled(const Value& record);

// Every URL a check result carries, without its password (redact_url), in place: the check
// request's `endpoint` and the probe record's `url` (HTTP) and `endpoint` (TCP).
void redact_check_result(Value& result);

// Upper bounds of the limits that a check store may set. A larger value is checked as the bound,
// so that one record can neither pin a worker for days nor hold up the stop.
inline constexpr double RETRIES_BOUND = 100;
inline constexpr double MAX_REDIRECTS_BOUND = 100;
inline constexpr double TIME_LIMIT_BOUND = 3600;  // seconds

// A number of the check request that has an upper bound: `key`, or `subkey` under `key`.
struct RequestLimit {
  const char* key;
  const char* subkey;  // null: the value of `key` itself
  double bound;
};

// The path of a limit as operators write it: "timeouts/response".
std::string limit_path(const RequestLimit& limit);

// A limit found above its bound.
struct LimitAboveBound {
  RequestLimit limit;
  Value value;                 // as found
  bool from_endpoint = false;  // the endpoint record's own value, not the profile's
};

// The limits above their bounds in the check request that the overlay of `profile` and
// `endpoint` would build, in the order of `limits`. Values that are not numbers are left to the
// handler that reads them.
std::vector<LimitAboveBound> limits_above_bounds(const Value& profile, const Value& endpoint,
                                                 std::span<const RequestLimit> limits);

// The endpoint record with those limits set to their bounds, so that its overlay on the profile
// is the check request with every limit within bounds, its keys in the same order.
Value with_limits_at_bounds(const Value& profile, const Value& endpoint,
                            const std::vector<LimitAboveBound>& above);

// A bound as a record value: an integer when it is whole.
Value bound_value(double bound);

// A status code name for operators: OK, WARNING, CRITICAL, or UNKNOWN(n).
std::string status_name(int rc);

}  // namespace zelkor
