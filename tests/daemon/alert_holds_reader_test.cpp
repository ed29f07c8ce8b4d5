// The main thread's reads of silences against a real redis-server, on the fake clock: between
// passes the silences of zelkorctl's index (and those the last listing found) are read every
// 5 s, without listing the key space; each pass lists every silence record and the held names;
// a Redis gone keeps the silences last read, with one warning. The same over a connection of its
// own and over the check store's.

#include <gtest/gtest.h>

#include "daemon/alert_holds.h"
#include "store/serializer.h"
#include "store/store_redis.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/redis_server.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

void write_silence(test::RedisServer& redis, const std::string& id, bool indexed, double now) {
  const Silence s{.id = id, .names = {"endpoint:*"}, .starts = now - 1, .ends = now + 3600};
  redis.raw_set("t:state:silence:" + id, silence_value(s).dump());
  if (indexed) redis.command({"SADD", "t:state:silences", id});
}

TEST(HoldsReader, IndexBetweenPassesListingAtEachPassLastReadKeptOnFailure) {
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "over the check store's connection" : "over its own connection");
    test::RedisServer redis;
    auto clock = std::make_shared<test::FakeClock>(epoch_seconds(system_clock()->wall()));
    auto log = test::capture_logger(spdlog::level::info);
    AlertHolds holds(log.logger, clock);
    RedisStore checks(
        {.port = redis.port(), .prefix = "t:checks", .serializer = json_serializer()});
    HoldsReader reader(holds, {.host = "127.0.0.1", .port = redis.port(), .prefix = "t:state"},
                       shared ? &checks : nullptr, clock);
    const double now = epoch_seconds(clock->wall());

    reader.at_pass();
    EXPECT_EQ(holds.silences_active(), 0u);
    write_silence(redis, "indexed", true, now);
    write_silence(redis, "by-hand", false, now);
    // Not due yet: nothing read, and the sleep ends when the read is due.
    EXPECT_LE(reader.between(60s), Seconds(5));
    EXPECT_EQ(holds.silences_active(), 0u);
    clock->advance(5s);
    reader.between(60s);
    EXPECT_EQ(holds.silences_active(), 1u);  // the index only
    EXPECT_TRUE(holds.notes("endpoint:web").held);

    reader.at_pass();
    EXPECT_EQ(holds.silences_active(), 2u);  // every record
    clock->advance(5s);
    reader.between(60s);
    EXPECT_EQ(holds.silences_active(), 2u);  // and the one found by the listing stays

    redis.stop();
    clock->advance(5s);
    reader.between(60s);
    clock->advance(5s);
    reader.between(60s);
    EXPECT_EQ(holds.silences_active(), 2u);
    std::size_t warnings = 0, in_force = 0;
    for (const auto& m : log.sink->messages()) {
      warnings += m.starts_with("WARNING Silences not read: ");
      in_force += m.starts_with("INFO Silence ") && m.find(" in force until ") != std::string::npos;
    }
    EXPECT_EQ(warnings, 1u);
    EXPECT_EQ(in_force, 2u);
  }
}

}  // namespace
}  // namespace zelkor
