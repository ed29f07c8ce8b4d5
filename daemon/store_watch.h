#pragma once
// The check store's watch: a thread of the admin server's health that asks the check store
// every few seconds whether it answers (PING, on every master of a cluster), on a connection of
// its own with short time limits, and tells the health. So /healthz sees an outage, and the
// store's return, within seconds rather than at the next pass. It writes nothing and logs
// nothing (the passes log what fails). Ends within a second of the exit flag, or once its probe
// in flight ends (bounded by its time limits).

#include "common/clock.h"
#include "daemon/run_state.h"
#include "settings/settings.h"

namespace zelkor {

struct StoreWatch {
  ThreadBasics basics;  // its health is the one told; none: the thread ends at once
  StoreSettings check_store;
  Seconds every{3};  // between the start of one probe and the next
  Seconds limit{2};  // to connect, and for the answer
};

StoreWatch store_watch_of(RunState& state, const StoreSettings& check_store);

void store_watch_thread(const StoreWatch& w);

}  // namespace zelkor
