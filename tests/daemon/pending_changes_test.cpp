// The daemon's own view of the changes not yet confirmed: set, replaced and cleared by name, read
// by name from other threads while workers write, and counted in the /metrics gauge.

#include "daemon/pending_changes.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/telemetry.h"

namespace zelkor {
namespace {

double gauge(const Telemetry& t) {
  std::istringstream text(t.render({}));
  for (std::string line; std::getline(text, line);) {
    if (line.starts_with("zelkord_endpoints_pending ")) return std::stod(line.substr(26));
  }
  return -1;
}

TEST(PendingChanges, SetReplacedClearedAndCounted) {
  auto counts = std::make_shared<Telemetry>(TelemetryOptions{});
  install_telemetry(counts);
  struct Uninstall {
    ~Uninstall() { install_telemetry(nullptr); }
  } uninstall;
  EXPECT_EQ(gauge(*counts), 0);
  PendingChanges p;
  p.set("endpoint:a", std::nullopt);  // nothing pending: nothing to clear
  EXPECT_EQ(p.size(), 0u);
  p.set("endpoint:a", PendingChange{2, 1, 3});
  p.set("endpoint:b", PendingChange{1, 1, 2});
  p.set("endpoint:a", PendingChange{2, 2, 3});
  EXPECT_EQ(p.size(), 2u);
  EXPECT_EQ(gauge(*counts), 2);
  ASSERT_TRUE(p.pending_of("endpoint:a"));
  EXPECT_EQ(p.pending_of("endpoint:a")->seen, 2);
  EXPECT_EQ(p.pending_of("endpoint:a")->of, 3);
  EXPECT_EQ(p.pending_of("endpoint:b")->rc, 1);
  EXPECT_FALSE(p.pending_of("endpoint:c"));
  p.set("endpoint:a", std::nullopt);
  EXPECT_FALSE(p.pending_of("endpoint:a"));
  EXPECT_EQ(p.size(), 1u);
  EXPECT_EQ(gauge(*counts), 1);
}

// Workers set and clear their own endpoints while a reader looks them up: each lookup finds an
// entry whole or none, and the count ends at what is left.
TEST(PendingChanges, WritersAndReadersAtOnce) {
  PendingChanges p;
  constexpr int WRITERS = 4, ROUNDS = 2000;
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w) {
    writers.emplace_back([&p, w] {
      const std::string name = "endpoint:" + std::to_string(w);
      for (int i = 1; i <= ROUNDS; ++i) {
        p.set(name, i % 3 == 0 ? std::nullopt : std::optional(PendingChange{2, i % 3, 3}));
      }
    });
  }
  std::size_t bad = 0;
  for (int i = 0; i < ROUNDS; ++i) {
    for (int w = 0; w < WRITERS; ++w) {
      if (auto c = p.pending_of("endpoint:" + std::to_string(w))) bad += c->rc != 2 || c->of != 3;
    }
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(bad, 0u);
  // ROUNDS % 3 == 2: each writer's last set left an entry.
  EXPECT_EQ(p.size(), static_cast<std::size_t>(WRITERS));
}

}  // namespace
}  // namespace zelkor
