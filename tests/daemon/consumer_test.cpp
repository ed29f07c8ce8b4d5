#include "daemon/consumer.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/clock.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

// The stop protocol on the bare helpers, one entry per take and in batches alike: the exit flag
// is read after each take (before each entry of a batch), an entry taken with it is dropped,
// and the stop is told what the last take brought.
TEST(Consumer, TheFlagIsReadAfterEachTakeAndAnEntryTakenWithItIsDropped) {
  constexpr int SET_BEFORE = 0;  // the flag is set before the thread starts
  constexpr int SET_IDLE = -1;   // the first idle wait sets it
  struct Case {
    const char* name;
    bool batches;
    std::vector<int> queued;
    int sets_flag;  // the entry whose handling sets the flag, or one of the above
    std::vector<int> handled;
    int idles;
    Took stop;
  };
  const Case cases[] = {
      {"entries before the flag are handled, the next taken is dropped",
       false,
       {1, 2, 3},
       2,
       {1, 2},
       0,
       Took::entry},
      {"flag set before the first take, nothing queued",
       false,
       {},
       SET_BEFORE,
       {},
       0,
       Took::nothing},
      {"flag set before the first take, an entry queued",
       false,
       {1},
       SET_BEFORE,
       {},
       0,
       Took::entry},
      {"an idle wait, then the flag", false, {}, SET_IDLE, {}, 1, Took::nothing},
      {"batch: the rest of the batch is dropped", true, {1, 2, 3}, 2, {1, 2}, 0, Took::entry},
      {"batch: flag set before the first take, nothing queued",
       true,
       {},
       SET_BEFORE,
       {},
       0,
       Took::nothing},
      {"batch: flag set before the first take, entries queued",
       true,
       {1, 2},
       SET_BEFORE,
       {},
       0,
       Took::entry},
      {"batch: an idle wait, then the flag", true, {}, SET_IDLE, {}, 1, Took::nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExitFlag exit;
    const ThreadBasics basics{.exit = &exit, .queue_wait = 10ms, .clock = system_clock()};
    BlockingQueue<int> queue;
    for (int v : c.queued) queue.put(v);
    if (c.sets_flag == SET_BEFORE) exit.set();
    HealthBeat beat(nullptr, "test");
    std::vector<int> handled;
    int idles = 0;
    std::vector<Took> stops;
    const ConsumerHooks<int> hooks{.entry =
                                       [&](int& v) {
                                         handled.push_back(v);
                                         if (v == c.sets_flag) exit.set();
                                       },
                                   .idle =
                                       [&] {
                                         ++idles;
                                         if (c.sets_flag == SET_IDLE) exit.set();
                                       },
                                   .stop = [&](Took took) { stops.push_back(took); }};
    if (c.batches) {
      consume_batches(basics, queue, beat, 1ms, hooks);
    } else {
      consume(basics, queue, beat, hooks);
    }
    EXPECT_EQ(handled, c.handled);
    EXPECT_EQ(idles, c.idles);
    EXPECT_EQ(stops, std::vector<Took>{c.stop});
  }
}

}  // namespace
}  // namespace zelkor
