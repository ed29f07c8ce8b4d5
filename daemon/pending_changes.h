#pragma once
// The changes of status that the check workers have seen but not yet confirmed, by endpoint
// record name, as this daemon last observed them: for the admin server's page and API (as
// EndpointNotes::pending) and the count of them in /metrics. The workers set or clear an
// endpoint's entry after each result of an endpoint with alert_thresholds/confirm above 1; the
// state store's pending records are the count that matters, this is the daemon's own view of
// them. One lock over a hash map; every operation is cheap and may be called from any thread.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "daemon/endpoint_notes.h"

namespace zelkor {

class PendingChanges {
 public:
  // The endpoint's pending change after its latest result; none clears it.
  void set(std::string_view name, std::optional<PendingChange> change);
  // The endpoint's pending change, if one is.
  std::optional<PendingChange> pending_of(std::string_view name) const;
  // Endpoints with a pending change.
  std::size_t size() const { return size_.load(std::memory_order_relaxed); }

 private:
  // Lookups by string_view without making a string.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  mutable std::mutex lock_;
  std::unordered_map<std::string, PendingChange, Hash, std::equal_to<>> changes_;  // by lock_
  std::atomic<std::size_t> size_{0};
};

}  // namespace zelkor
