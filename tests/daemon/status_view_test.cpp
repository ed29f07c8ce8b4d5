// The view of the latest results: what a recorded result keeps (since, checked), the counts by
// status as statuses change, and queries by status, text and limit, worst first.

#include "daemon/status_view.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

namespace zelkor {
namespace {

TEST(StatusView, SinceFollowsTheChangesOfStatus) {
  struct Step {
    int rc;
    std::optional<double> since;
    double checked;
    double want_since;
  };
  const std::vector<Step> steps = {
      {0, std::nullopt, 100, 100},  // new: holds since it was checked
      {0, std::nullopt, 280, 100},  // same status: kept
      {2, std::nullopt, 460, 460},  // changed: since this result
      {2, 50.0, 640, 50},           // the caller knows better (the state record)
      {2, std::nullopt, 820, 50},
  };
  StatusView view;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& s = steps[i];
    view.record("endpoint:web", "https://web/", s.rc, "text " + std::to_string(i), s.since,
                s.checked);
    auto a = view.query({});
    ASSERT_EQ(a.rows.size(), 1u);
    EXPECT_EQ(a.rows[0].rc, s.rc);
    EXPECT_EQ(a.rows[0].since, s.want_since);
    EXPECT_EQ(a.rows[0].checked, s.checked);
    EXPECT_EQ(a.rows[0].rc_text, "text " + std::to_string(i));
  }
  StatusView known;
  known.record("endpoint:db", "tcp://db:5432", 1, "slow", 42.0, 500);
  EXPECT_EQ(known.query({}).rows.at(0).since, 42);
}

// The interval and next due time come with a result when its item carried them; a result
// without them keeps those of the last one.
TEST(StatusView, TheScheduleOfTheLatestItemThatCarriedOne) {
  StatusView view;
  view.record("endpoint:a", "u", 0, "", {}, 100);
  EXPECT_FALSE(view.query({}).rows.at(0).schedule);
  view.record("endpoint:a", "u", 0, "", {}, 110, EndpointSchedule{.interval = 10, .next_due = 120});
  auto row = view.query({}).rows.at(0);
  ASSERT_TRUE(row.schedule);
  EXPECT_EQ(row.schedule->interval, 10);
  EXPECT_EQ(row.schedule->next_due, 120);
  view.record("endpoint:a", "u", 2, "", {}, 120);
  EXPECT_EQ(view.query({}).rows.at(0).schedule->next_due, 120);
  view.record("endpoint:a", "u", 2, "", {}, 130, EndpointSchedule{.interval = 60, .next_due = 190});
  row = view.query({}).rows.at(0);
  EXPECT_EQ(row.schedule->interval, 60);
  EXPECT_EQ(row.schedule->next_due, 190);
  EXPECT_EQ(row.since, 120);
}

TEST(StatusView, CountsMoveWithEachChangeOfStatus) {
  StatusView view(4);
  view.record("a", "u", 0, "", {}, 1);
  view.record("b", "u", 2, "", {}, 1);
  view.record("c", "u", 9, "", {}, 1);
  EXPECT_EQ(view.counts(), (std::array<std::size_t, 4>{1, 0, 1, 1}));
  view.record("a", "u", 1, "", {}, 2);
  view.record("b", "u", 2, "", {}, 2);
  view.record("c", "u", 5, "", {}, 2);  // another unknown code: still unknown
  EXPECT_EQ(view.counts(), (std::array<std::size_t, 4>{0, 1, 1, 1}));
  EXPECT_EQ(view.size(), 3u);
  EXPECT_EQ(view.query({}).counts, view.counts());
}

class StatusViewQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    view.record("endpoint:shop", "https://shop.example/", 0, "HTTP 200", {}, 10);
    view.record("endpoint:api", "https://API.example/v1", 2, "Connection refused", {}, 10);
    view.record("endpoint:mail", "tcp://mail.example:25", 1, "slow banner", {}, 10);
    view.record("endpoint:blog", "https://blog.example/", 2, "HTTP 503", {}, 10);
    view.record("endpoint:odd", "https://odd.example/", 4, "strange", {}, 10);
    view.record("endpoint:www", "https://www.example/", 0, "HTTP 200", {}, 10);
  }
  static std::vector<std::string> names(const StatusAnswer& a) {
    std::vector<std::string> out;
    for (const auto& r : a.rows) out.push_back(r.name);
    return out;
  }
  StatusView view{8};
};

TEST_F(StatusViewQuery, WorstFirstThenByName) {
  EXPECT_EQ(names(view.query({})),
            (std::vector<std::string>{"endpoint:api", "endpoint:blog", "endpoint:odd",
                                      "endpoint:mail", "endpoint:shop", "endpoint:www"}));
}

TEST_F(StatusViewQuery, FiltersAndLimit) {
  struct Case {
    StatusQuery query;
    std::vector<std::string> rows;
    std::size_t matched;
  };
  const std::vector<Case> cases = {
      {{.status = 2}, {"endpoint:api", "endpoint:blog"}, 2},
      {{.status = 3}, {"endpoint:odd"}, 1},
      {{.status = 0, .limit = 1}, {"endpoint:shop"}, 2},
      {{.q = "api.EXAMPLE"}, {"endpoint:api"}, 1},                // in the URL, any case
      {{.q = "http 200"}, {"endpoint:shop", "endpoint:www"}, 2},  // in the text
      {{.q = "MAIL"}, {"endpoint:mail"}, 1},                      // in the name
      {{.status = 1, .q = "http"}, {}, 0},
      {{.q = "nothing like it"}, {}, 0},
      {{.q = "/v1connection"}, {}, 0},  // never across the end of one field and the next
      {{.q = "api\nhttps"}, {}, 0},
      {{.limit = 2}, {"endpoint:api", "endpoint:blog"}, 6},
      {{.limit = 0}, {}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.q + " status " + std::to_string(c.query.status.value_or(99)) + " limit " +
                 std::to_string(c.query.limit));
    auto a = view.query(c.query);
    EXPECT_EQ(names(a), c.rows);
    EXPECT_EQ(a.matched, c.matched);
    EXPECT_EQ(a.counts, (std::array<std::size_t, 4>{2, 1, 2, 1}));
  }
}

// Pages of any size, laid end to end, give the whole ordered list once, in every order.
TEST_F(StatusViewQuery, PagesByOffsetInEachOrder) {
  view.record("endpoint:slow", "https://slow.example/", 0, "HTTP 200", {}, 20, {}, 4.5);
  view.record("endpoint:quick", "https://quick.example/", 0, "HTTP 200", {}, 30, {}, 0.01);
  struct Case {
    StatusSort sort;
    std::vector<std::string> whole;
  };
  const std::vector<Case> cases = {
      {StatusSort::status,
       {"endpoint:api", "endpoint:blog", "endpoint:odd", "endpoint:mail", "endpoint:quick",
        "endpoint:shop", "endpoint:slow", "endpoint:www"}},
      {StatusSort::name,
       {"endpoint:api", "endpoint:blog", "endpoint:mail", "endpoint:odd", "endpoint:quick",
        "endpoint:shop", "endpoint:slow", "endpoint:www"}},
      {StatusSort::response,
       {"endpoint:slow", "endpoint:quick", "endpoint:api", "endpoint:blog", "endpoint:mail",
        "endpoint:odd", "endpoint:shop", "endpoint:www"}},
      {StatusSort::since,
       {"endpoint:quick", "endpoint:slow", "endpoint:api", "endpoint:blog", "endpoint:mail",
        "endpoint:odd", "endpoint:shop", "endpoint:www"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(view.query({.limit = 100, .sort = c.sort})), c.whole);
    for (std::size_t page : {1, 3, 5}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(c.sort)) + " page " + std::to_string(page));
      std::vector<std::string> joined;
      for (std::size_t offset = 0; offset < c.whole.size() + page; offset += page) {
        auto a = view.query({.offset = offset, .limit = page, .sort = c.sort});
        EXPECT_EQ(a.matched, c.whole.size());
        EXPECT_LE(a.rows.size(), page);
        for (auto& n : names(a)) joined.push_back(n);
      }
      EXPECT_EQ(joined, c.whole);
    }
  }
}

// The ring keeps the last 30 results, oldest first, with their status and response time; a
// result without a time keeps a negative one.
TEST(StatusView, TheLastThirtyResultsOldestFirst) {
  StatusView view(2);
  for (int i = 0; i < 45; ++i) {
    view.record("endpoint:a", "http://a/", i % 3 == 0 ? 2 : 0, "t", {}, 1000 + i, {},
                i % 5 == 0 ? std::optional<double>() : std::optional<double>(i / 100.0));
  }
  const auto found = view.find("endpoint:a");
  ASSERT_TRUE(found);
  const auto& recent = found->status.recent;
  ASSERT_EQ(recent.size(), RecentRing::RING_SIZE);
  for (std::size_t k = 0; k < recent.size(); ++k) {
    const int i = static_cast<int>(k) + 15;
    SCOPED_TRACE(i);
    EXPECT_EQ(recent[k].at, 1000 + i);
    EXPECT_EQ(recent[k].rc, i % 3 == 0 ? 2 : 0);
    if (i % 5 == 0) {
      EXPECT_LT(recent[k].seconds, 0);
    } else {
      EXPECT_FLOAT_EQ(recent[k].seconds, static_cast<float>(i / 100.0));
    }
  }
  EXPECT_EQ(found->status.response, 44 / 100.0);
  // Rows of a query carry the ring only when asked.
  EXPECT_TRUE(view.query({}).rows[0].recent.empty());
  EXPECT_EQ(view.query({.recent = true}).rows[0].recent.size(), RecentRing::RING_SIZE);
  EXPECT_FALSE(view.find("endpoint:b"));
}

// The ring keeps each time to the millisecond however long the daemon runs and wherever the
// clock is set, and each result in the order it came.
TEST(RecentRing, TimesToTheMillisecondAcrossLongRunsAndClockSteps) {
  constexpr double DAY = 86400;
  constexpr double T0 = 1'767'000'000;
  struct Case {
    std::string name;
    std::vector<double> pushed;
    std::vector<double> kept;
  };
  std::vector<Case> cases;
  {
    // Daily results for 60 days: past the 49 days an offset from the first can reach.
    Case c{"daily for 60 days", {}, {}};
    for (int d = 0; d < 60; ++d) c.pushed.push_back(T0 + d * DAY + 0.25);
    c.kept.assign(c.pushed.end() - 30, c.pushed.end());
    cases.push_back(c);
  }
  cases.push_back({"set back an hour",
                   {T0, T0 + 60, T0 - 3600, T0 - 3540},
                   {T0, T0 + 60, T0 - 3600, T0 - 3540}});
  cases.push_back({"set back 100 days", {T0, T0 + 60, T0 - 100 * DAY}, {T0 - 100 * DAY}});
  cases.push_back({"set forward 100 days", {T0, T0 + 60, T0 + 100 * DAY}, {T0 + 100 * DAY}});
  cases.push_back(
      {"sub-millisecond", {T0 + 0.1234567, T0 + 180.9876543}, {T0 + 0.1234567, T0 + 180.9876543}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecentRing ring;
    for (double at : c.pushed) ring.push({.at = at, .seconds = 0.5F, .rc = 1});
    const auto got = ring.in_order();
    ASSERT_EQ(got.size(), c.kept.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].at, c.kept[i], 0.0006) << i;
      EXPECT_EQ(got[i].rc, 1);
      EXPECT_EQ(got[i].seconds, 0.5F);
    }
  }
  // A status beyond a byte keeps its side.
  RecentRing ring;
  for (int rc : {0, 3, 300, -5, -300}) ring.push({.at = T0, .rc = rc});
  std::vector<int> rcs;
  for (const auto& r : ring.in_order()) rcs.push_back(r.rc);
  EXPECT_EQ(rcs, (std::vector<int>{0, 3, 127, -5, -128}));
}

// The page's request comes back key for key and in its order, however it differs from the
// first request recorded of its profile (which the others are kept against), and follows a
// changed one.
TEST(StatusView, EachRequestComesBackAsRecorded) {
  const Value base = {{"profile_name", "p"},
                      {"_type", "zelkor:http:1"},
                      {"timeouts", {{"response", 30}}},
                      {"return_codes", {{"successful", {200, 302}}}},
                      {"endpoint", "http://a/"},
                      {"check_profile", "p"}};
  auto with = [&](const std::function<void(Value&)>& change) {
    Value v = base;
    change(v);
    return v;
  };
  const std::vector<std::pair<std::string, Value>> requests = {
      {"endpoint:first", base},
      {"endpoint:url", with([](Value& v) { v["endpoint"] = "http://b/"; })},
      {"endpoint:nested", with([](Value& v) { v["timeouts"]["response"] = 5; })},
      {"endpoint:added", with([](Value& v) { v["alert_hostname"] = "h"; })},
      {"endpoint:left_out", with([](Value& v) { v.erase("timeouts"); })},
      {"endpoint:reordered", Value{{"check_profile", "p"},
                                   {"endpoint", "http://c/"},
                                   {"profile_name", "p"},
                                   {"_type", "zelkor:http:1"},
                                   {"timeouts", {{"response", 30}}},
                                   {"return_codes", {{"successful", {200, 302}}}}}},
      {"endpoint:other", with([](Value& v) { v["check_profile"] = "q"; })},
      {"endpoint:bare", Value{{"endpoint", "tcp://d:1"}}},
  };
  StatusView view(2);
  for (const auto& [name, request] : requests) {
    view.record(name, "u", 0, "t", {}, 1);
    view.record_request(name, Value::to_msgpack(request));
  }
  for (const auto& [name, request] : requests) {
    SCOPED_TRACE(name);
    const auto found = view.find(name);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->request.dump(), request.dump());
  }
  const Value changed = with([](Value& v) { v["endpoint"] = "http://z/"; });
  view.record_request("endpoint:first", Value::to_msgpack(changed));
  view.record_request("endpoint:url", Value::to_msgpack(base));
  EXPECT_EQ(view.find("endpoint:first")->request.dump(), changed.dump());
  EXPECT_EQ(view.find("endpoint:url")->request.dump(), base.dump());
  EXPECT_EQ(view.find("endpoint:nested")->request["timeouts"]["response"], 5);
  // Without a result there is no row to keep it in; before a request, the record is empty.
  view.record_request("endpoint:none", Value::to_msgpack(base));
  EXPECT_FALSE(view.find("endpoint:none"));
  view.record("endpoint:new", "u", 0, "t", {}, 1);
  EXPECT_EQ(view.find("endpoint:new")->request, Value::object());
}

// A complete pass drops the rows it did not see, moving others into their places: every row
// left is still found by its name, with its own data, and new ones are added after.
TEST(StatusView, RowsLeftByAPassAreGoneAndTheRestFoundByName) {
  StatusView view(3);
  auto name = [](int i) { return "endpoint:e" + std::to_string(i); };
  for (int i = 0; i < 60; ++i) {
    view.record(name(i), "http://e" + std::to_string(i) + "/", i % 3, "t", {}, i);
  }
  view.begin_pass();
  for (int i = 0; i < 60; ++i) {
    if (i % 4 == 1) view.seen(name(i), i % 8 == 1);
  }
  view.seen("endpoint:disabled", true, "http://disabled/");
  view.seen("endpoint:unchecked", false);
  view.end_pass(true);
  EXPECT_EQ(view.size(), 16u);
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE(i);
    const auto found = view.find(name(i));
    ASSERT_EQ(found.has_value(), i % 4 == 1);
    if (!found) continue;
    EXPECT_EQ(found->status.url, "http://e" + std::to_string(i) + "/");
    EXPECT_EQ(found->status.checked, i);
    EXPECT_EQ(found->status.disabled, i % 8 == 1);
  }
  EXPECT_EQ(view.find("endpoint:disabled")->status.url, "http://disabled/");
  EXPECT_FALSE(view.find("endpoint:unchecked"));
  EXPECT_EQ(view.disabled(), 9u);
  const auto counts = view.counts();
  EXPECT_EQ(counts[0] + counts[1] + counts[2], 7u);
  view.record(name(0), "http://again/", 0, "t", {}, 100);
  EXPECT_EQ(view.find(name(0))->status.url, "http://again/");
  EXPECT_EQ(view.size(), 17u);
}

TEST(StatusViewThreads, WritersAndReadersAtOnce) {
  StatusView view(16);
  constexpr int WRITERS = 6;
  constexpr int NAMES = 300;
  std::vector<std::thread> threads;
  for (int w = 0; w < WRITERS; ++w) {
    threads.emplace_back([&view, w] {
      for (int round = 0; round < 5; ++round) {
        for (int n = 0; n < NAMES; ++n) {
          view.record("e" + std::to_string(n), "u", (n + round + w) % 3, "t", {}, round);
        }
      }
    });
  }
  std::thread reader([&view] {
    for (int i = 0; i < 50; ++i) (void)view.query({.q = "e1", .limit = 10});
  });
  for (auto& t : threads) t.join();
  reader.join();
  auto counts = view.counts();
  EXPECT_EQ(counts[0] + counts[1] + counts[2] + counts[3], static_cast<std::size_t>(NAMES));
  EXPECT_EQ(view.size(), static_cast<std::size_t>(NAMES));
  EXPECT_EQ(view.query({.limit = NAMES}).rows.size(), static_cast<std::size_t>(NAMES));
}

}  // namespace
}  // namespace zelkor
