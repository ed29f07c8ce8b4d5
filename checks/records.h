#pragma once
// The records that carry one check to a worker: work items as the scheduler queues them, and the
// overlay that turns a profile and an endpoint record into a check request. Pure functions;
// records are never changed after they are built, so they are shared between threads without
// locks.

#include <cstdint>
#include <memory>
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

// The shallow overlay: the profile's keys in its order, then the endpoint record's; a key already
// present keeps its place and takes the endpoint record's value.
Value overlay(const Value& profile, const Value& endpoint);

// The value under `key` of an object; MissingEntry naming the key when absent or not an object.
const Value& need(const Value& record, std::string_view key);

// True when the record is an object holding a non-empty text under `key`.
bool has_nonempty_text(const Value& record, std::string_view key);

// "Enabled": an endpoint record (an object) with no `enabled` key, or a value that equals true.
bool endpoint_enabled(const Value& record);

// The endpoint URL of an endpoint record as every output writes it (without its password), for
// log lines about a record; "null" when it has none, as a value is shown.
std::string shown_endpoint(const Value& record);

}  // namespace zelkor
