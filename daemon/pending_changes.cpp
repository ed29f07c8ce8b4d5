#include "daemon/pending_changes.h"

#include "common/telemetry.h"

namespace zelkor {

void PendingChanges::set(std::string_view name, std::optional<PendingChange> change) {
  // Most results of most endpoints have nothing pending, and had nothing before.
  if (!change && size() == 0) return;
  std::lock_guard guard(lock_);
  if (change) {
    auto it = changes_.find(name);
    if (it == changes_.end()) {
      changes_.emplace(std::string(name), *change);
    } else {
      it->second = *change;
    }
  } else {
    auto it = changes_.find(name);
    if (it == changes_.end()) return;
    changes_.erase(it);
  }
  size_.store(changes_.size(), std::memory_order_relaxed);
  // Under the lock, so that the gauge ends at the last size.
  if (auto* t = telemetry()) t->endpoints_pending(changes_.size());
}

std::optional<PendingChange> PendingChanges::pending_of(std::string_view name) const {
  if (size() == 0) return std::nullopt;
  std::lock_guard guard(lock_);
  auto it = changes_.find(name);
  if (it == changes_.end()) return std::nullopt;
  return it->second;
}

}  // namespace zelkor
