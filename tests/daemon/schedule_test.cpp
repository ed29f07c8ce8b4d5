// The schedule between passes as a function of the time it is given: the spread's hash and
// moments, endpoints checked at every pass or on their own time, held back while their item is at
// work, records that change, go or come, and where an endpoint new to a member of a group starts.

#include "daemon/schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>

namespace zelkor {
namespace {

constexpr double T0 = 1'699'999'980.0;  // a time of day on a whole minute
constexpr std::int64_t T0_MS = 1'699'999'980'000;

WallTime at(double seconds_after_t0) { return wall_at(T0 + seconds_after_t0); }

Value record(const std::string& tail = "x") {
  return {{"endpoint", "http://h/" + tail}, {"check_profile", "web"}};
}

// One pass over the given endpoints (name -> own interval in seconds, 0: none), every one idle
// unless named in `busy`; the names queued at the pass, in order.
struct PassResult {
  std::vector<std::string> queued;
  std::vector<DueTimes> times;
  std::size_t held = 0;
};
PassResult pass(Schedule& s, double t, const std::map<std::string, double>& endpoints,
                const std::set<std::string>& busy = {}, const Value& rec = record()) {
  PassResult out;
  s.begin_pass(at(t), false);
  for (const auto& [name, interval] : endpoints) {
    std::optional<std::int64_t> own;
    if (interval > 0) own = static_cast<std::int64_t>(interval * 1000);
    Decision d = s.offer(name, rec, own, busy.contains(name), at(t));
    if (d.queue) {
      out.queued.push_back(d.queue->name);
      // One checked at every pass carries none here: it was due at the pass.
      const DueTimes* times = due_times(d.queue);
      out.times.push_back(times ? *times : DueTimes{.due = at(t)});
    }
  }
  out.held = s.held_back();
  s.end_pass(true);
  return out;
}

// Everything due by t (nothing at work), as names in order; the items are let go at once.
std::vector<std::string> due_by(Schedule& s, double t, std::vector<DueTimes>* times = nullptr) {
  std::vector<std::pair<std::string, DueTimes>> got;
  s.take_due(
      at(t), [](std::string_view) { return false; },
      [&](std::shared_ptr<const QueuedCheck> q) { got.emplace_back(q->name, *due_times(q)); });
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [name, due] : got) {
    out.push_back(name);
    if (times) times->push_back(due);
  }
  return out;
}

TEST(SpreadHash, FixedValuesOfTheDocumentedHash) {
  // FNV-1a (64 bits) over the bytes, then the splitmix64 mixer; computed apart from this code.
  struct Case {
    std::string name;
    std::uint64_t hash;
    std::int64_t offset_60s;
  } cases[] = {
      {"", 0xf52a15e9a9b5e89bULL, 46203},
      {"endpoint:web", 0xe6624a844001c468ULL, 45704},
      {"endpoint:h0", 0x6fed2ce6224ad1faULL, 55354},
      {"endpoint:h1", 0x23bfd1a947c1a78dULL, 4941},
      {"endpoint:odd name \xff", 0xb17d0296ca6f3499ULL, 32217},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(spread_hash(c.name), c.hash);
    EXPECT_EQ(spread_offset_ms(c.name, 60'000), c.offset_60s);
  }
}

// Over many names of the shapes operators use, the offsets fill every second of the interval
// about evenly: no second holds more than 15 % above the mean, none less than 15 % below.
TEST(SpreadHash, OffsetsAreEvenOverTheInterval) {
  struct Case {
    const char* shape;
    std::function<std::string(int)> name;
    int count;
    std::int64_t interval_s;
  };
  const Case cases[] = {
      {"numbered", [](int i) { return "endpoint:h" + std::to_string(i); }, 110'000, 60},
      {"host names",
       [](int i) { return "endpoint:www-" + std::to_string(i) + ".shop.example.com"; }, 110'000,
       60},
      {"numbered, five minutes", [](int i) { return "endpoint:t" + std::to_string(i); }, 300'000,
       300},
      {"zero-padded, ten seconds",
       [](int i) {
         std::string n = std::to_string(i);
         return "endpoint:svc-" + std::string(6 - n.size(), '0') + n;
       },
       50'000, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    std::vector<int> per_second(c.interval_s);
    for (int i = 0; i < c.count; ++i) {
      const std::int64_t off = spread_offset_ms(c.name(i), c.interval_s * 1000);
      ASSERT_GE(off, 0);
      ASSERT_LT(off, c.interval_s * 1000);
      ++per_second[off / 1000];
    }
    const double mean = static_cast<double>(c.count) / static_cast<double>(c.interval_s);
    const auto [low, high] = std::minmax_element(per_second.begin(), per_second.end());
    EXPECT_LE(*high, mean * 1.15);
    EXPECT_GE(*low, mean * 0.85);
  }
}

TEST(SpreadMoments, TheFirstMomentAtOrAfterATime) {
  struct Case {
    std::int64_t at, interval, offset, want;
  } cases[] = {
      {T0_MS, 60'000, 0, T0_MS},
      {T0_MS, 60'000, 4'941, T0_MS + 4'941},
      {T0_MS + 4'941, 60'000, 4'941, T0_MS + 4'941},
      {T0_MS + 4'942, 60'000, 4'941, T0_MS + 64'941},
      {T0_MS + 59'999, 60'000, 0, T0_MS + 60'000},
      {T0_MS + 1, 10'000, 9'999, T0_MS + 9'999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at - T0_MS);
    EXPECT_EQ(moment_at_or_after(c.at, c.interval, c.offset), c.want);
  }
}

TEST(Schedule, WithoutIntervalsOrSpreadEveryEndpointIsQueuedAtEveryPassAndNothingKept) {
  for (bool carry : {false, true}) {
    SCOPED_TRACE(carry ? "items carry their due times" : "plain items");
    Schedule s({.period = Seconds(180)});
    s.carry_times_at_passes(carry);
    const std::map<std::string, double> eps = {{"endpoint:a", 0}, {"endpoint:b", 0}};
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE(k);
      s.begin_pass(at(180.0 * k), false);
      std::vector<std::shared_ptr<const QueuedCheck>> queued;
      for (const auto& [name, interval] : eps) {
        queued.push_back(s.offer(name, record(), std::nullopt, false, at(180.0 * k)).queue);
      }
      s.end_pass(true);
      ASSERT_EQ(queued.size(), 2u);
      EXPECT_EQ(queued[0]->name, "endpoint:a");
      EXPECT_EQ(queued[1]->name, "endpoint:b");
      EXPECT_EQ(*unpack_work_item(*queued[0])->config, record());
      const DueTimes* t = due_times(queued[0]);
      ASSERT_EQ(t != nullptr, carry);
      if (carry) {
        EXPECT_EQ(epoch_seconds(t->due), T0 + 180.0 * k);
        EXPECT_EQ(epoch_seconds(t->next_due), T0 + 180.0 * (k + 1));
        EXPECT_EQ(t->interval, Seconds(180));
        EXPECT_FALSE(t->fits);
      }
      // Nothing kept between passes, nothing due.
      EXPECT_EQ(s.size(), 0u);
      EXPECT_FALSE(s.next_due());
      EXPECT_FALSE(s.find("endpoint:a"));
      EXPECT_TRUE(due_by(s, 180.0 * k + 179).empty());
    }
  }
  // An endpoint that loses its interval leaves the schedule at that pass, complete or not.
  Schedule s({.period = Seconds(30)});
  pass(s, 0, {{"endpoint:a", 10}});
  EXPECT_EQ(s.size(), 1u);
  s.begin_pass(at(30), false);
  EXPECT_TRUE(s.offer("endpoint:a", record(), std::nullopt, false, at(30)).queue);
  s.end_pass(false);
  EXPECT_EQ(s.size(), 0u);
  EXPECT_TRUE(due_by(s, 40).empty());
}

// Intervals shorter and longer than the period, without the spread: the first check at the pass
// that finds the endpoint, then every interval, queued between passes or by the pass it falls in.
TEST(Schedule, IntervalsShorterAndLongerThanThePeriod) {
  Schedule s({.period = Seconds(30)});
  const std::map<std::string, double> eps = {
      {"endpoint:fast", 10}, {"endpoint:slow", 75}, {"endpoint:plain", 0}};
  std::map<std::string, std::vector<double>> checked;
  auto note = [&](double t, const std::vector<std::string>& names) {
    for (const auto& n : names) checked[n].push_back(t);
  };
  for (double t = 0; t <= 150; t += 1) {
    if (static_cast<long>(t) % 30 == 0) {
      note(t, pass(s, t, eps).queued);
    } else {
      note(t, due_by(s, t));
    }
  }
  EXPECT_EQ(checked["endpoint:fast"], (std::vector<double>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90,
                                                           100, 110, 120, 130, 140, 150}));
  EXPECT_EQ(checked["endpoint:slow"], (std::vector<double>{0, 75, 150}));
  EXPECT_EQ(checked["endpoint:plain"], (std::vector<double>{0, 30, 60, 90, 120, 150}));
  auto fast = s.find("endpoint:fast");
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->interval, Seconds(10));
  EXPECT_EQ(epoch_seconds(fast->next_due), T0 + 160);
}

TEST(Schedule, AnItemOnItsOwnTimeCarriesItsDueAndNextDueMoments) {
  Schedule s({.period = Seconds(30)});
  auto r = pass(s, 0, {{"endpoint:a", 10}});
  ASSERT_EQ(r.times.size(), 1u);
  EXPECT_EQ(epoch_seconds(r.times[0].due), T0);
  EXPECT_EQ(epoch_seconds(r.times[0].next_due), T0 + 10);
  EXPECT_TRUE(r.times[0].fits);
  // Taken late: due when it was due, the next moment on the same grid.
  std::vector<DueTimes> times;
  EXPECT_EQ(due_by(s, 10.4, &times), std::vector<std::string>{"endpoint:a"});
  EXPECT_EQ(epoch_seconds(times[0].due), T0 + 10);
  EXPECT_EQ(epoch_seconds(times[0].next_due), T0 + 20);
  // Moments missed altogether are skipped, once.
  times.clear();
  EXPECT_EQ(due_by(s, 45.2, &times), std::vector<std::string>{"endpoint:a"});
  EXPECT_EQ(epoch_seconds(times[0].due), T0 + 20);
  EXPECT_EQ(epoch_seconds(times[0].next_due), T0 + 50);
  EXPECT_TRUE(due_by(s, 49.9).empty());
}

// With the spread, every endpoint is due when the time of day modulo its interval is its offset:
// the same moments in two daemons and after a restart, each first check within one interval.
TEST(Schedule, SpreadMomentsAreTheSameInEveryDaemonAndAcrossRestarts) {
  std::map<std::string, double> eps;
  for (int i = 0; i < 40; ++i) eps["endpoint:h" + std::to_string(i)] = i % 2 ? 60 : 0;
  auto moments = [&](double start, double until) {
    Schedule s({.period = Seconds(30), .spread = true});
    std::map<std::string, std::vector<std::int64_t>> out;
    auto note = [&](const std::vector<std::string>& names, const std::vector<DueTimes>& times) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        out[names[i]].push_back(epoch_ms(times[i].due));
      }
    };
    for (double t = start; t <= until; t += 0.5) {
      if (std::fmod(t - start, 30) == 0) {
        auto r = pass(s, t, eps);
        note(r.queued, r.times);
      } else {
        std::vector<DueTimes> times;
        auto names = due_by(s, t, &times);
        note(names, times);
      }
    }
    return out;
  };
  const auto one = moments(3.25, 200);
  const auto other = moments(17.5, 200);    // another daemon, started later
  const auto again = moments(100.75, 200);  // a restart
  for (const auto& [name, interval] : eps) {
    SCOPED_TRACE(name);
    const std::int64_t every = static_cast<std::int64_t>((interval > 0 ? interval : 30) * 1000);
    const std::int64_t offset = spread_offset_ms(name, every);
    const auto& m = one.at(name);
    ASSERT_FALSE(m.empty());
    EXPECT_LT(m.front(), T0_MS + 3'250 + every);  // within one interval of the start
    for (std::size_t i = 0; i < m.size(); ++i) {
      EXPECT_EQ((m[i] % every + every) % every, offset);
      if (i > 0) {
        EXPECT_EQ(m[i] - m[i - 1], every);
      }
    }
    // The later daemon and the restarted one are due at the same moments, from their start on.
    for (const auto* later : {&other.at(name), &again.at(name)}) {
      for (std::int64_t t : *later) {
        if (t <= m.back()) {
          EXPECT_TRUE(std::find(m.begin(), m.end(), t) != m.end()) << t;
        }
      }
    }
  }
}

// An endpoint whose item is still queued or running is not queued again: held back, counted once
// until the next pass ends, and due again at its next moment.
TEST(Schedule, HeldBackWhileItsItemIsAtWork) {
  Schedule s({.period = Seconds(30)});
  Decision first;
  s.begin_pass(at(0), false);
  first = s.offer("endpoint:a", record(), 10'000, false, at(0));
  ASSERT_TRUE(first.queue);
  s.offer("endpoint:b", record(), 10'000, false, at(0));
  s.end_pass(true);
  // a's item is still in the queue (held here); b's was taken and is running.
  auto running = [](std::string_view n) { return n == "endpoint:b"; };
  std::vector<std::string> queued;
  auto into = [&](std::shared_ptr<const QueuedCheck> q) { queued.push_back(q->name); };
  EXPECT_EQ(s.take_due(at(10), running, into), 0u);
  EXPECT_EQ(s.held_back(), 2u);
  EXPECT_EQ(s.take_due(at(20), running, into), 0u);
  EXPECT_EQ(s.held_back(), 2u);                      // each endpoint once
  first.queue.reset();                               // a's item is done
  EXPECT_EQ(s.take_due(at(29), running, into), 0u);  // nothing due before its next moment
  // The pass finds b still running (its own look at the queue and the workers).
  s.begin_pass(at(30), false);
  EXPECT_TRUE(s.offer("endpoint:a", record(), 10'000, false, at(30)).queue);
  EXPECT_TRUE(s.offer("endpoint:b", record(), 10'000, true, at(30)).held_back);
  EXPECT_EQ(s.held_back(), 2u);
  s.end_pass(true);
  EXPECT_EQ(s.held_back(), 0u);
  EXPECT_EQ(s.take_due(
                at(40), [](std::string_view) { return false; }, into),
            2u);
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(queued, (std::vector<std::string>{"endpoint:a", "endpoint:b"}));
}

// A record changed while its last item is still queued: the schedule takes the new record at
// once, and the endpoint stays held back until the old item is done.
TEST(Schedule, ARecordChangedWhileItsItemIsQueuedWaitsForIt) {
  Schedule s({.period = Seconds(30)});
  s.begin_pass(at(0), false);
  auto old_item = s.offer("endpoint:a", record("old"), 10'000, false, at(0)).queue;
  ASSERT_TRUE(old_item);
  s.end_pass(true);
  s.begin_pass(at(5), false);
  EXPECT_FALSE(s.offer("endpoint:a", record("new"), 10'000, true, at(5)).queue);
  s.end_pass(true);
  auto idle = [](std::string_view) { return false; };
  std::vector<std::shared_ptr<const QueuedCheck>> got;
  auto into = [&](std::shared_ptr<const QueuedCheck> q) { got.push_back(std::move(q)); };
  EXPECT_EQ(s.take_due(at(10), idle, into), 0u);
  EXPECT_EQ(s.held_back(), 1u);
  old_item.reset();
  EXPECT_EQ(s.take_due(at(20), idle, into), 1u);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*unpack_work_item(*got[0])->config, record("new"));
}

TEST(Schedule, GoneRecordsLeaveAtACompletePassAndStayThroughAnIncompleteOne) {
  Schedule s({.period = Seconds(30)});
  pass(s, 0, {{"endpoint:a", 10}, {"endpoint:b", 10}, {"endpoint:c", 20}});
  EXPECT_EQ(s.size(), 3u);
  // Cut short after a: b and c keep their places and their moments.
  s.begin_pass(at(30), false);
  s.offer("endpoint:a", record(), 10'000, false, at(30));
  s.end_pass(false);
  EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ(due_by(s, 40), (std::vector<std::string>{"endpoint:a", "endpoint:b", "endpoint:c"}));
  // A complete pass without b and c: they are gone, nothing of them is due any more.
  pass(s, 60, {{"endpoint:a", 10}});
  EXPECT_EQ(s.size(), 1u);
  EXPECT_FALSE(s.find("endpoint:b"));
  EXPECT_EQ(due_by(s, 75), std::vector<std::string>{"endpoint:a"});
}

TEST(Schedule, AChangedIntervalTakesEffectAtThePass) {
  const double spread_10 =
      static_cast<double>(
          moment_at_or_after(T0_MS + 30'000, 10'000, spread_offset_ms("endpoint:a", 10'000)) -
          T0_MS) /
      1000.0;
  struct Case {
    const char* name;
    bool spread;
    double before, after;  // seconds; 0: none (the period)
    double next_check;     // when it is next queued, the pass at 30 included
  };
  const Case cases[] = {
      {"shorter", false, 600, 10, 30},  // one new interval after the last check has passed
      {"longer", false, 10, 600, 620},  // one new interval after the last moment, at 20
      // One checked at every pass until now starts as a new one: at the pass.
      {"own interval given", false, 0, 20, 30},
      {"own interval of 45 given", false, 0, 45, 30},
      {"own interval taken away", false, 10, 0, 30},  // checked at every pass from now on
      {"spread, shorter", true, 600, 10, spread_10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule s({.period = Seconds(30), .spread = c.spread});
    pass(s, 0, {{"endpoint:a", c.before}});
    for (double t = 1; t < 30; t += 1) (void)due_by(s, t);
    auto r = pass(s, 30, {{"endpoint:a", c.after}});
    const double next =
        r.queued.empty() ? epoch_seconds(s.find("endpoint:a")->next_due) - T0 : 30.0;
    EXPECT_NEAR(next, c.next_check, 1e-6);
  }
}

TEST(Schedule, WhileAPassRunsWhatComesDueIsTakenOnceAndNotQueuedAgainByThePass) {
  Schedule s({.period = Seconds(30)});
  const std::map<std::string, double> eps = {{"endpoint:a", 10}, {"endpoint:b", 10},
                                             {"endpoint:c", 10}, {"endpoint:d", 10},
                                             {"endpoint:e", 10}, {"endpoint:plain", 10}};
  ASSERT_EQ(pass(s, 0, eps).queued.size(), 6u);  // each due again at 10
  auto offered = [&](const char* name, double t, std::optional<std::int64_t> own = 10'000) {
    return s.offer(name, record(), own, false, at(t)).queue != nullptr;
  };
  // A long pass from 9.5 s: it reads a before its moment, plain without its interval (checked at
  // every pass from now on), e disabled and d just after its moment; b and c only after 10.5 s.
  s.begin_pass(at(9.5), false);
  EXPECT_FALSE(offered("endpoint:a", 9.5));
  EXPECT_TRUE(offered("endpoint:plain", 9.6, std::nullopt));
  s.passed_over("endpoint:e");
  EXPECT_TRUE(offered("endpoint:d", 10.2));
  // Meanwhile: a, read before its moment, and b and c, not read yet, are due; d was queued by
  // the pass, plain is the pass's alone now and e is not checked.
  EXPECT_EQ(due_by(s, 10.5), (std::vector<std::string>{"endpoint:a", "endpoint:b", "endpoint:c"}));
  EXPECT_TRUE(due_by(s, 10.6).empty());
  EXPECT_FALSE(offered("endpoint:b", 11));
  EXPECT_FALSE(offered("endpoint:c", 11));
  s.end_pass(true);
  EXPECT_TRUE(due_by(s, 19.9).empty());
  EXPECT_EQ(due_by(s, 20),
            (std::vector<std::string>{"endpoint:a", "endpoint:b", "endpoint:c", "endpoint:d"}));
  EXPECT_FALSE(s.find("endpoint:plain"));
  EXPECT_FALSE(s.find("endpoint:e"));
}

TEST(Schedule, TheTimeOfDayGoingBackStartsTheMomentsAgain) {
  Schedule s({.period = Seconds(30)});
  pass(s, 3600, {{"endpoint:a", 10}});
  // An hour back: without a fresh start the endpoint would wait an hour.
  auto r = pass(s, 30, {{"endpoint:a", 10}});
  EXPECT_EQ(r.queued, std::vector<std::string>{"endpoint:a"});
  EXPECT_EQ(due_by(s, 40), std::vector<std::string>{"endpoint:a"});
}

// The first due moment of an endpoint new to a member: new to the store, moved from a member that
// left, or taken over at this member's first pass among others.
TEST(Schedule, WhereAnEndpointNewToAGroupMemberStarts) {
  struct Case {
    const char* name;
    bool spread;
    bool others_before;  // endpoint:x was another member's at the first pass
    double want_first;   // when x is first due (x offered at the second pass, at 30)
  };
  const std::int64_t off = spread_offset_ms("endpoint:x", 60'000);
  auto after_t0 = [](std::int64_t ms) { return static_cast<double>(ms - T0_MS) / 1000.0; };
  const double spread_at_30 = after_t0(moment_at_or_after(T0_MS + 30'000, 60'000, off));
  const double spread_joined =
      after_t0(moment_at_or_after(T0_MS + 30'000 + 30'000 + JOIN_MARGIN_MS, 60'000, off));
  const Case cases[] = {
      {"new to the store", false, false, 30},
      {"moved from a member that left", false, true, 90},
      {"new to the store, spread", true, false, spread_at_30},
      {"moved, spread", true, true, spread_at_30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule s({.period = Seconds(30), .spread = c.spread});
    s.begin_pass(at(0), true);
    s.note_other("endpoint:other");
    if (c.others_before) s.note_other("endpoint:x");
    s.end_pass(true);
    s.begin_pass(at(30), true);
    s.note_other("endpoint:other");
    auto d = s.offer("endpoint:x", record(), 60'000, false, at(30));
    s.end_pass(true);
    auto x = s.find("endpoint:x");
    ASSERT_TRUE(x);
    const double first = d.queue ? 30 : epoch_seconds(x->next_due) - T0;
    EXPECT_NEAR(first, c.want_first, 1e-6);
  }
  // A member's first pass among others: everything it takes over waits a period and the margin,
  // then its next moment (with the spread) or one more interval (without).
  for (bool spread : {false, true}) {
    SCOPED_TRACE(spread ? "joined, spread" : "joined");
    Schedule s({.period = Seconds(30), .spread = spread});
    s.begin_pass(at(30), true);
    s.note_other("endpoint:other");
    EXPECT_FALSE(s.offer("endpoint:x", record(), 60'000, false, at(30)).queue);
    s.end_pass(true);
    auto x = s.find("endpoint:x");
    ASSERT_TRUE(x);
    EXPECT_NEAR(epoch_seconds(x->next_due) - T0, spread ? spread_joined : 30 + 30 + 10 + 60, 1e-6);
  }
  // Alone in its group (no name is another's), it starts as a daemon without a group does.
  Schedule alone({.period = Seconds(30)});
  alone.begin_pass(at(0), true);
  EXPECT_TRUE(alone.offer("endpoint:x", record(), 60'000, false, at(0)).queue);
  alone.end_pass(true);
}

TEST(DueTimes, TravelWithTheQueuedItemAndLetItGo) {
  auto item = pack_work_item("endpoint:a", record());
  EXPECT_EQ(due_times(item), nullptr);
  auto queued = with_due_times(
      item, {.due = at(1), .next_due = at(11), .interval = Seconds(10), .fits = true});
  EXPECT_EQ(queued.get(), item.get());  // the same item, not a copy
  EXPECT_EQ(item.use_count(), 2);
  const DueTimes* t = due_times(queued);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(epoch_seconds(t->next_due), T0 + 11);
  queued.reset();
  EXPECT_EQ(item.use_count(), 1);
}

}  // namespace
}  // namespace zelkor
