#pragma once
// The check worker: takes work items, runs each through Config::handle_check, queues every
// result for the metrics dispatcher and, on a first sight or a change of status found by its own
// state tracker, for the alert dispatcher. Each worker owns its state store connection; an error
// on one item is logged and the worker goes on. Ends at its next take after the exit flag is set.

#include <functional>
#include <memory>

#include "daemon/config.h"
#include "store/store.h"

namespace zelkor {

// Makes the worker's own state store; the daemon's opens a RedisStore from config.state_store.
using StoreFactory = std::function<std::shared_ptr<Store>(const Config&)>;

std::shared_ptr<Store> open_state_store(const Config& config);

void worker_thread(Config& config, const StoreFactory& make_store = open_state_store);

}  // namespace zelkor
