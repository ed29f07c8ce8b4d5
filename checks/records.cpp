#include "checks/records.h"

#include <fmt/format.h>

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

std::string shown_endpoint(const Value& record) {
  return text_of(
      redact_url_value(record.is_object() ? record.value("endpoint", Value()) : Value()));
}

}  // namespace zelkor
