#include "daemon/alert_outbox.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "support/log_capture.h"

namespace zelkor {
namespace {

// The state store's list in memory; it fails every call while `away` is set. Entries may also
// be made on demand, entry i by `made(i)` for the first `made_count`, so that a long list costs
// the test no memory; what was read is counted.
struct FakeList final : OutboxList {
  std::vector<std::string> entries;
  std::function<std::string(std::size_t)> made;
  std::size_t made_count = 0;
  std::size_t made_dropped = 0;  // of the made entries, those dropped from the front
  bool away = false;
  int calls = 0;
  std::size_t entries_read = 0;
  std::size_t widest_read = 0;

  void check() {
    ++calls;
    if (away) throw std::runtime_error("Redis connection to 127.0.0.1:1 failed: refused");
  }
  std::size_t made_left() const { return made_count - made_dropped; }
  std::size_t length() override {
    check();
    return made_left() + entries.size();
  }
  std::vector<std::string> read(std::size_t start, std::size_t count) override {
    check();
    std::vector<std::string> out;
    for (std::size_t i = start; i < start + count && i < made_left() + entries.size(); ++i) {
      out.push_back(i < made_left() ? made(made_dropped + i) : entries[i - made_left()]);
    }
    entries_read += out.size();
    widest_read = std::max(widest_read, count);
    return out;
  }
  void append(const std::vector<std::string>& more) override {
    check();
    entries.insert(entries.end(), more.begin(), more.end());
  }
  void drop_front(std::size_t count) override {
    check();
    const std::size_t from_made = std::min(count, made_left());
    made_dropped += from_made;
    count -= from_made;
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

std::vector<std::string> names_in(FakeList& list) {
  std::vector<std::string> out;
  const int calls = list.calls;
  const std::size_t read = list.entries_read;
  for (const auto& e : list.read(0, list.length())) {
    out.push_back(decode_kept_alert(e).value().name);
  }
  list.calls = calls;  // the test's own look is not counted
  list.entries_read = read;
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
  o.box.sync(at(0.0));
  EXPECT_EQ(names_in(*list), (std::vector<std::string>{"endpoint:1", "endpoint:2"}));
  EXPECT_EQ(o.box.size(), 2u);
  EXPECT_EQ(o.cap.sink->messages(),
            std::vector<std::string>{"WARNING Alert outbox: dropping an entry that is not a kept "
                                     "alert: index 1: does not decode as a kept alert (4 bytes)"});
  o.box.delivered();
  o.box.sync(at(0.0));
  EXPECT_EQ(names_in(*list), std::vector<std::string>{"endpoint:2"});
}

// Only a packet of exactly one event can go to the receiver: anything else would shift its
// framing for every later event. Such entries go at the load, named in one warning, and the
// alerts around them stay in their order.
TEST(AlertOutbox, EntriesWhosePacketIsNotOneEventAreDroppedInOneWarningNamingThem) {
  struct Bad {
    std::string name;
    std::size_t packet_bytes;
  };
  const std::vector<Bad> bad = {{"endpoint:empty", 0},
                                {"endpoint:one", 1},
                                {"endpoint:short", 407},
                                {"endpoint:long", 409},
                                {"endpoint:huge", 20u << 20}};
  auto* list = new FakeList();
  std::vector<std::string> good;
  std::vector<std::string> named;
  for (std::size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(bad[i].name);
    good.push_back(fmt::format("endpoint:good{}", i));
    list->entries.push_back(encode_kept_alert(alert(good.back())));
    KeptAlert b = alert(bad[i].name);
    b.packet.assign(bad[i].packet_bytes, 'x');
    named.push_back(fmt::format("index {}: {} rc=2 (down) has a packet of {} {}, not 408",
                                list->entries.size(), bad[i].name, bad[i].packet_bytes,
                                bad[i].packet_bytes == 1 ? "byte" : "bytes"));
    list->entries.push_back(encode_kept_alert(b));
  }
  good.push_back("endpoint:last");
  list->entries.push_back(encode_kept_alert(alert(good.back())));
  Outbox o(100, list);
  o.box.sync(at(0.0));

  EXPECT_EQ(
      o.cap.sink->messages(),
      std::vector<std::string>{fmt::format(
          "WARNING Alert outbox: dropping 5 entries that are not kept alerts: {}; {}; {}; {}; {}",
          named[0], named[1], named[2], named[3], named[4])});
  EXPECT_EQ(names_in(*list), good) << "the list is written again without them";
  std::vector<std::string> kept;
  while (!o.box.empty()) {
    EXPECT_EQ(o.box.oldest().packet.size(), 408u);
    kept.push_back(o.box.oldest().name);
    o.box.delivered();
  }
  EXPECT_EQ(kept, good);

  // Nothing of the kind is kept in the first place either.
  KeptAlert cut = alert("endpoint:cut");
  cut.packet.resize(1);
  o.box.keep(cut);
  EXPECT_TRUE(o.box.empty());
  EXPECT_EQ(o.cap.sink->messages().back(),
            "WARNING Alert outbox: not keeping an alert that cannot be sent: endpoint:cut rc=2 "
            "(down) has a packet of 1 byte, not 408");
}

// A list far above the bound: the newest alerts, as many as the bound, are read in windows and
// kept; the rest go unread with one warning. A list of nothing but junk is read in windows too
// and costs one warning.
TEST(AlertOutbox, LoadingKeepsTheNewestWithinTheBoundAndReadsInWindows) {
  constexpr std::size_t TOTAL = 300'000;
  constexpr std::size_t BOUND = 100;
  struct Case {
    const char* name;
    std::function<std::string(std::size_t)> entry;
    std::size_t kept;
    std::size_t most_read;  // entries read from the list, at most
    std::vector<std::string> warnings;
  } cases[] = {
      {"alerts above the bound",
       [](std::size_t i) { return encode_kept_alert(alert(fmt::format("endpoint:{}", i))); },
       BOUND,
       BOUND,
       {"WARNING Alert outbox held 299900 entries above its bound of 100; the oldest were "
        "dropped"}},
      {"junk only",
       [](std::size_t i) { return fmt::format("junk{}", i % 10); },
       0,
       TOTAL,
       {"WARNING Alert outbox: dropping 300000 entries that are not kept alerts; the newest 5: "
        "index 299995: does not decode as a kept alert (5 bytes); index 299996: does not decode "
        "as a kept alert (5 bytes); index 299997: does not decode as a kept alert (5 bytes); "
        "index 299998: does not decode as a kept alert (5 bytes); index 299999: does not decode "
        "as a kept alert (5 bytes)"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto* list = new FakeList();
    list->made = k.entry;
    list->made_count = TOTAL;
    Outbox o(BOUND, list);
    o.box.sync(at(0.0));
    EXPECT_EQ(o.cap.sink->messages(), k.warnings);
    EXPECT_EQ(o.box.size(), k.kept);
    EXPECT_LE(list->widest_read, OUTBOX_LOAD_WINDOW);
    EXPECT_LE(list->entries_read, k.most_read);
    EXPECT_EQ(list->length(), k.kept) << "the list holds what is kept and nothing else";
    if (k.kept > 0) {
      EXPECT_EQ(o.box.oldest().name, fmt::format("endpoint:{}", TOTAL - BOUND));
      EXPECT_EQ(names_in(*list).back(), fmt::format("endpoint:{}", TOTAL - 1));
    }
  }
}

// Alerts kept in memory while the store was away at the start are newer than the list's, and
// count against the bound first.
TEST(AlertOutbox, AlertsKeptBeforeTheLoadLeaveLessRoomForTheList) {
  auto* list = new FakeList();
  for (int i = 0; i < 5; ++i) {
    list->entries.push_back(encode_kept_alert(alert(fmt::format("endpoint:old{}", i))));
  }
  list->away = true;
  Outbox o(4, list);
  o.box.keep(alert("endpoint:new1"));
  o.box.keep(alert("endpoint:new2"));
  o.box.sync(at(0.0));
  list->away = false;
  o.box.sync(at(5.0));
  EXPECT_EQ(names_in(*list), (std::vector<std::string>{"endpoint:old3", "endpoint:old4",
                                                       "endpoint:new1", "endpoint:new2"}));
  EXPECT_EQ(o.cap.sink->messages()[1],
            "WARNING Alert outbox held 3 entries above its bound of 4; the oldest were dropped");
}

}  // namespace
}  // namespace zelkor
