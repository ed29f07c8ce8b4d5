#pragma once
// The work items that check workers are running right now, so that the scheduling pass can tell
// an endpoint whose last item has not finished yet and not queue it a second time. A worker
// holds a Running guard for the time it runs an item; the pass reads a snapshot. Thread-safe:
// one short lock when an item starts and one when it ends.

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "checks/records.h"

namespace zelkor {

class ItemsInProgress {
 public:
  // Registers the item until the guard goes.
  class Running {
   public:
    Running(ItemsInProgress& owner, std::shared_ptr<const WorkItem> item)
        : owner_(owner), item_(item.get()) {
      std::lock_guard lock(owner_.mu_);
      owner_.items_.push_back(std::move(item));
    }
    ~Running() {
      std::lock_guard lock(owner_.mu_);
      auto& items = owner_.items_;
      auto it =
          std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.get() == item_; });
      if (it != items.end()) {
        std::swap(*it, items.back());
        items.pop_back();
      }
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    ItemsInProgress& owner_;
    const WorkItem* item_;
  };

  std::vector<std::shared_ptr<const WorkItem>> snapshot() const {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const WorkItem>> items_;  // at most one per worker
};

}  // namespace zelkor
