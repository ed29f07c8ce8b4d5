/*
 * Checks a bounded outbox of unsent alerts without a real store, server or clock. An alert enters
 * at the back with keep() and leaves at the front with delivered(), while failed() pushes back the
 * time from which due() is true. sync() then brings the store's list up to date with memory, and
 * the fake list records the result. Time is passed in through at(), so the tests step over
 * back-off periods without sleeping.
 */
#include "daemon/alert_outbox.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/log_capture.h"

namespace zelkor {
namespace {

// The state store's list in memory; it fails every call while `away` is set.
struct FakeList final : OutboxList {
  std::vector<std::string> entries;
  bool away = false;
  int calls = 0;

  void check() {
    // Counted before the throw, so a failed try can be told from no try at all.
    ++calls;
    if (away) throw std::runtime_error("Redis connection to 127.0.0.1:1 failed: refused");
  }
  std::vector<std::string> read_all() override {
    check();
    return entries;
  }
  void append(const std::vector<std::string>& more) override {
    check();
    entries.insert(entries.end(), more.begin(), more.end());
  }
  void drop_front(std::size_t count) override {
    check();
    // The count is cut to the list's length: dropping 5 from 3 entries empties the list instead of
    // erasing past its end.
    entries.erase(entries.begin(),
                  entries.begin() + static_cast<std::ptrdiff_t>(std::min(count, entries.size())));
  }
};

// A steady reading this many seconds after the clock's epoch.
SteadyTime at(double secs) {
  return SteadyTime{} + std::chrono::duration_cast<SteadyTime::duration>(Seconds(secs));
}

// The packet is filled with the name's last character, so endpoint:a and endpoint:b carry
// different bytes. The name must not be empty, since back() needs a character.
KeptAlert alert(const std::string& name) {
  return {.name = name, .rc = 2, .rc_text = "down", .packet = std::string(408, name.back())};
}

std::vector<std::string> names_in(const FakeList& list) {
  std::vector<std::string> out;
  // value() throws on an entry that does not decode, so a broken list fails the test instead of
  // looking shorter.
  for (const auto& e : list.entries) out.push_back(decode_kept_alert(e).value().name);
  return out;
}

struct Outbox {
  explicit Outbox(std::size_t capacity, FakeList* list = new FakeList())
      : list(list), box(capacity, std::unique_ptr<OutboxList>(list), cap.logger) {}
  // Member order matters: cap is ready before box takes its logger, and box is destroyed first,
  // taking the list with it.
  test::CapturedLogger cap = test::capture_logger();
  FakeList* list;  // owned by box
  AlertOutbox box;
};

TEST(AlertOutbox, KeptAlertsRoundTripThroughTheirEncoding) {
  // The length is given because the name holds a zero byte, where a plain C string would end: 9
  // characters of "endpoint:" and 3 more bytes make 12.
  const KeptAlert a{.name = std::string("endpoint:\xff\x00x", 12),
                    .rc = 1,
                    .rc_text = "slow \xc3\xa9",
                    .packet = std::string(408, '\0')};
  const auto back = decode_kept_alert(encode_kept_alert(a));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, a.name);
  EXPECT_EQ(back->rc, 1);
  EXPECT_EQ(back->rc_text, a.rc_text);
  EXPECT_EQ(back->packet, a.packet);
  for (const std::string& bad :
       {std::string(""), std::string("\x81\xa2rc\xa1x"), std::string("{}")}) {
    EXPECT_FALSE(decode_kept_alert(bad)) << bad;
  }
}

TEST(AlertOutbox, RetriesBackOffFromFiveToSixtySecondsAndStartAgainAfterADelivery) {
  Outbox o(10);
  o.box.keep(alert("endpoint:a"));
  EXPECT_TRUE(o.box.due(at(0.0))) << "a kept alert may be tried at once";
  double now = 100.0;
  for (double wait : {5.0, 10.0, 20.0, 40.0, 60.0, 60.0}) {
    SCOPED_TRACE(wait);
    // Each failure falls at the moment the last wait ended: 100, 105, 115, 135, 175 and 235. The
    // wait doubles up to 40 and then stops at 60, not 80.
    o.box.failed(at(now));
    EXPECT_FALSE(o.box.due(at(now + wait - 0.01)));
    EXPECT_TRUE(o.box.due(at(now + wait)));
    now += wait;
  }
  o.box.keep(alert("endpoint:b"));
  o.box.delivered();
  EXPECT_EQ(o.box.oldest().name, "endpoint:b");
  EXPECT_TRUE(o.box.due(at(now))) << "the next one goes right after a delivery";
  // now is 295 here. Being due at 300 shows a new 5 s wait; a back-off that went on at 60 s would
  // give 355.
  o.box.failed(at(now));
  EXPECT_TRUE(o.box.due(at(now + 5.0))) << "the back-off starts again at 5 s";
}

TEST(AlertOutbox, AFullOutboxDropsTheOldestWithAWarningNamingIt) {
  Outbox o(3);
  for (const char* n : {"endpoint:1", "endpoint:2", "endpoint:3", "endpoint:4", "endpoint:5"}) {
    o.box.keep(alert(n));
  }
  EXPECT_EQ(o.box.size(), 3u);
  EXPECT_EQ(o.box.oldest().name, "endpoint:3");
  EXPECT_EQ(o.cap.sink->messages(),
            (std::vector<std::string>{
                "WARNING Alert outbox full, dropping the oldest kept alert: endpoint:1 rc=2 (down)",
                "WARNING Alert outbox full, dropping the oldest kept alert: endpoint:2 rc=2 (down)",
            }));
  o.box.sync(at(0.0));
  EXPECT_EQ(names_in(*o.list),
            (std::vector<std::string>{"endpoint:3", "endpoint:4", "endpoint:5"}));
  // Dropping an alert the list already holds takes it from the list too.
  o.box.keep(alert("endpoint:6"));
  // One sync has to do both: take endpoint:3 off the front and append endpoint:6.
  o.box.sync(at(0.0));
  EXPECT_EQ(names_in(*o.list),
            (std::vector<std::string>{"endpoint:4", "endpoint:5", "endpoint:6"}));
}

TEST(AlertOutbox, TheListFollowsDeliveriesAndKeptAlertsInOrder) {
  Outbox o(10);
  o.box.keep(alert("endpoint:a"));
  o.box.keep(alert("endpoint:b"));
  o.box.sync(at(0.0));
  EXPECT_EQ(names_in(*o.list), (std::vector<std::string>{"endpoint:a", "endpoint:b"}));
  o.box.delivered();
  o.box.keep(alert("endpoint:c"));
  o.box.sync(at(0.0));
  EXPECT_EQ(names_in(*o.list), (std::vector<std::string>{"endpoint:b", "endpoint:c"}));
  const int calls = o.list->calls;
  o.box.sync(at(1.0));
  EXPECT_EQ(o.list->calls, calls) << "nothing to write: no store call";
  o.box.delivered();
  o.box.delivered();
  o.box.sync(at(2.0));
  EXPECT_TRUE(o.list->entries.empty());
  EXPECT_TRUE(o.box.empty());
}

TEST(AlertOutbox, WhileTheStoreIsAwayAlertsWaitInMemoryAndReachTheListOnceItIsBack) {
  auto* list = new FakeList();
  list->entries = {encode_kept_alert(alert("endpoint:old"))};  // kept by an earlier run
  list->away = true;
  // From here the outbox owns the list; the local pointer stays usable as long as o lives.
  Outbox o(10, list);
  o.box.keep(alert("endpoint:a"));
  o.box.sync(at(0.0));
  o.box.keep(alert("endpoint:b"));
  o.box.sync(at(1.0));
  EXPECT_EQ(list->calls, 1) << "the store is tried again only after 5 s";
  o.box.delivered();  // endpoint:a went out meanwhile
  EXPECT_EQ(o.cap.sink->messages(),
            (std::vector<std::string>{"WARNING Alert outbox: the state store cannot be written, "
                                      "alerts are kept in memory: Redis connection to "
                                      "127.0.0.1:1 failed: refused"}));
  list->away = false;
  // Five seconds after the failed try the list can be read at last. endpoint:a was delivered
  // before it was ever written, so it must not turn up here.
  o.box.sync(at(5.0));
  // The earlier run's alert is older than anything kept since, and comes first.
  EXPECT_EQ(names_in(*list), (std::vector<std::string>{"endpoint:old", "endpoint:b"}));
  EXPECT_EQ(o.box.oldest().name, "endpoint:old");
  EXPECT_EQ(o.cap.sink->messages().back(), "INFO Alert outbox: the state store answers again");
}

TEST(AlertOutbox, AnEntryThatIsNoKeptAlertIsDroppedAndTheListWrittenAgain) {
  auto* list = new FakeList();
  list->entries = {encode_kept_alert(alert("endpoint:1")), "junk",
                   encode_kept_alert(alert("endpoint:2"))};
  Outbox o(10, list);
  // Deliveries come off the list by count from the front, so it must hold the same alerts in the
  // same order as memory. A junk entry left in between would be counted as an alert.
  o.box.sync(at(0.0));
  EXPECT_EQ(names_in(*list), (std::vector<std::string>{"endpoint:1", "endpoint:2"}));
  EXPECT_EQ(o.box.size(), 2u);
  EXPECT_EQ(
      o.cap.sink->messages(),
      std::vector<std::string>{"WARNING Alert outbox: dropping an entry that is not a kept alert"});
  o.box.delivered();
  o.box.sync(at(0.0));
  EXPECT_EQ(names_in(*list), std::vector<std::string>{"endpoint:2"});
}

}  // namespace
}  // namespace zelkor
