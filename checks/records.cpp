#include "checks/records.h"

#include <fmt/format.h>

#include <cmath>

#include "checks/url.h"
#include "common/errors.h"

namespace zelkor {

Value overlay(const Value& profile, const Value& endpoint) {
  Value req = object_with_room((profile.is_object() ? profile.size() : 0) +
                               (endpoint.is_object() ? endpoint.size() : 0));
  if (profile.is_object()) {
    for (auto it = profile.begin(); it != profile.end(); ++it) req[it.key()] = it.value();
  }
  if (endpoint.is_object()) {
    for (auto it = endpoint.begin(); it != endpoint.end(); ++it) req[it.key()] = it.value();
  }
  return req;
}

std::shared_ptr<const QueuedCheck> pack_work_item(std::string name, const Value& record) {
  auto queued = std::make_shared<QueuedCheck>();
  queued->name = std::move(name);
  // Encoded into a buffer kept by the thread, then copied once: growing the item's own vector
  // byte by byte would cost a dozen allocations per record.
  thread_local std::vector<std::uint8_t> scratch;
  scratch.clear();
  Value::to_msgpack(record, scratch);
  queued->record.assign(scratch.begin(), scratch.end());
  return queued;
}

namespace {
// The item's `config` points into the block without owning it (owning it would keep the block
// alive for ever); it is valid for as long as the item is held.
struct ItemAndRecord {
  WorkItem item;
  Value record;
};
}  // namespace

std::shared_ptr<const WorkItem> unpack_work_item(const QueuedCheck& queued) {
  auto block = std::make_shared<ItemAndRecord>();
  // The bytes were written by pack_work_item from a parsed record: nothing to check again.
  block->record = Value::from_msgpack(queued.record);
  block->item.name = queued.name;
  block->item.config = std::shared_ptr<const Value>(std::shared_ptr<const Value>(), &block->record);
  const WorkItem* item = &block->item;
  return std::shared_ptr<const WorkItem>(std::move(block), item);
}

Value make_check_result(int rc, std::string rc_text, Value req, Value res) {
  Value r = object_with_room(6);  // and the elapsed_time that the checks add
  r["log"] = Value::array();
  r["rc"] = rc;
  r["rc_text"] = std::move(rc_text);
  r["req"] = std::move(req);
  r["res"] = std::move(res);
  return r;
}

const Value& need(const Value& record, std::string_view key) {
  if (record.is_object()) {
    auto it = record.find(key);
    if (it != record.end()) return *it;
  }
  throw MissingEntry(fmt::format("'{}'", key));
}

bool has_nonempty_text(const Value& record, std::string_view key) {
  if (!record.is_object()) return false;
  auto it = record.find(key);
  return it != record.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

bool endpoint_enabled(const Value& record) {
  auto it = record.find("enabled");
  return it == record.end() || equals_true(*it);
}

void redact_check_result(Value& result) {
  if (!result.is_object()) return;
  auto redact_at = [](Value& record, const char* key) {
    if (!record.is_object()) return;
    if (auto it = record.find(key); it != record.end()) *it = redact_url_value(*it);
  };
  if (auto req = result.find("req"); req != result.end()) redact_at(*req, "endpoint");
  if (auto res = result.find("res"); res != result.end()) {
    redact_at(*res, "url");
    redact_at(*res, "endpoint");
  }
}

namespace {
// The value the overlay would hold under `key`: the endpoint record's when it has the key.
const Value* overlaid(const Value& profile, const Value& endpoint, std::string_view key,
                      bool* from_endpoint = nullptr) {
  for (const Value* record : {&endpoint, &profile}) {
    if (!record->is_object()) continue;
    auto it = record->find(key);
    if (it == record->end()) continue;
    if (from_endpoint != nullptr) *from_endpoint = record == &endpoint;
    return &*it;
  }
  return nullptr;
}
}  // namespace

std::string limit_path(const RequestLimit& limit) {
  return limit.subkey ? fmt::format("{}/{}", limit.key, limit.subkey) : std::string(limit.key);
}

std::vector<LimitAboveBound> limits_above_bounds(const Value& profile, const Value& endpoint,
                                                 std::span<const RequestLimit> limits) {
  std::vector<LimitAboveBound> above;
  for (const RequestLimit& limit : limits) {
    bool from_endpoint = false;
    const Value* v = overlaid(profile, endpoint, limit.key, &from_endpoint);
    if (v != nullptr && limit.subkey != nullptr) {
      if (!v->is_object()) continue;
      auto it = v->find(limit.subkey);
      v = it == v->end() ? nullptr : &*it;
    }
    if (v == nullptr || !v->is_number() || !(v->get<double>() > limit.bound)) continue;
    above.push_back({limit, *v, from_endpoint});
  }
  return above;
}

Value bound_value(double bound) {
  const double whole = std::floor(bound);
  if (whole == bound && std::fabs(bound) < 9e15) return static_cast<long long>(whole);
  return bound;
}

Value with_limits_at_bounds(const Value& profile, const Value& endpoint,
                            const std::vector<LimitAboveBound>& above) {
  Value out = endpoint;
  for (const LimitAboveBound& a : above) {
    const RequestLimit& limit = a.limit;
    if (limit.subkey == nullptr) {
      out[limit.key] = bound_value(limit.bound);
      continue;
    }
    // The overlay is shallow: the whole object goes into the endpoint record, changed in one key.
    const Value* inner = overlaid(profile, out, limit.key);
    if (inner == nullptr || !inner->is_object()) continue;  // not a limit found by the search
    Value changed = *inner;
    changed[limit.subkey] = bound_value(limit.bound);
    out[limit.key] = std::move(changed);
  }
  return out;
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
      return fmt::format("UNKNOWN({})", rc);
  }
}

}  // namespace zelkor
