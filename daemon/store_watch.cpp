/*
 * Each round of the loop pings over a connection kept from the round before, passes the outcome to
 * the health and pauses; a failed round drops the connection, so the next one builds another.
 */
#include "daemon/store_watch.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "daemon/health.h"
#include "store/serializer.h"
#include "store/store_redis.h"

namespace zelkor {

StoreWatch store_watch_of(RunState& state, const StoreSettings& check_store) {
  // The two time spans are not set here, so they keep their defaults of 3 and 2 seconds.
  return {.basics = state.basics(), .check_store = check_store};
}

void store_watch_thread(const StoreWatch& w) {
  Health* health = w.basics.health;
  if (!health) return;
  HealthBeat beat(health, "store watch");
  const Clock& clock = *w.basics.clock;
  std::unique_ptr<RedisStore> store;
  while (!w.basics.exiting()) {
    // Taken before the probe, so a slow answer is reported with the time it was asked for.
    const SteadyTime asked = clock.steady();
    bool answered = false;
    try {
      // Inside the try: a store that cannot be made counts as no answer, and the pointer stays
      // null for another attempt.
      if (!store) {
        store = std::make_unique<RedisStore>(RedisStoreOptions{.host = w.check_store.host,
                                                               .port = w.check_store.port,
                                                               .prefix = w.check_store.prefix,
                                                               .serializer = json_serializer(),
                                                               .connect_timeout = w.limit,
                                                               .command_timeout = w.limit});
      }
      store->conn().ping();
      answered = true;
    } catch (const std::exception&) {
      store.reset();  // a fresh connection next time, as after any failure
    }
    health->check_store_answered(answered, asked);
    beat.took();
    // Real time, in short steps, so that the exit flag is seen within a step.
    const auto next = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(w.every);
    while (!w.basics.exiting() && std::chrono::steady_clock::now() < next) {
      // With 30 ms left it sleeps 30, not 100; a remainder already below zero returns at once.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          next - std::chrono::steady_clock::now(), std::chrono::milliseconds(100)));
    }
  }
}

}  // namespace zelkor
