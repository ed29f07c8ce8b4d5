/*
 * Turns JSON settings for maintenance windows, dependencies and silences into checked values, and
 * answers whether a moment or an endpoint falls under them. The two parsers return either the
 * finished value or a text naming the first problem, so a caller never gets a half-read result.
 * Windows are kept as minutes of the day plus a set of weekdays, and become real moments only when
 * window_end is asked about a given time. Record names have the form GROUP:NAME, and the helpers
 * at the end convert between the groups.
 */
#include "checks/alert_rules.h"

#include <fmt/format.h>
#include <fnmatch.h>

#include <array>
#include <cmath>
#include <ctime>

namespace zelkor {

namespace {

// The position is the weekday number, 0 for Monday, as in Day::weekday, and also the bit in
// MaintenanceWindow::days. Reordering the list would shift windows to other days.
constexpr std::array<const char*, 7> DAYS = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr int DAY_MINUTES = 24 * 60;

// Strings appear without JSON quotes in the error messages, other values as JSON.
std::string shown(const Value& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// "HH:MM", 00:00 to 23:59: minutes of the day.
std::optional<int> parse_time_of_day(const Value& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  // Both digits are required: "07:30" gives 450, "7:30" is refused. "24:00" is refused too; a
  // window that ends at midnight is written with to "00:00".
  if (s.size() != 5 || s[2] != ':') return std::nullopt;
  for (std::size_t i : {0u, 1u, 3u, 4u}) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  const int h = (s[0] - '0') * 10 + (s[1] - '0');
  const int m = (s[3] - '0') * 10 + (s[4] - '0');
  if (h > 23 || m > 59) return std::nullopt;
  return h * 60 + m;
}

std::string hhmm(int minutes) { return fmt::format("{:02}:{:02}", minutes / 60, minutes % 60); }

// The calendar day of `now` in the window's zone: its midnight as wall time and its weekday
// (0 Monday).
struct Day {
  std::time_t midnight;
  int weekday;
};

Day day_of(std::time_t t, bool utc) {
  std::tm tm{};
  if (utc) {
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
  }
  // tm_wday counts from Sunday: Sunday (0 + 6) % 7 gives 6, Monday (1 + 6) % 7 gives 0.
  const int weekday = (tm.tm_wday + 6) % 7;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  std::time_t midnight;
  if (utc) {
    midnight = timegm(&tm);
  } else {
    // The flag from localtime_r belongs to `t`. On a day when the clocks change, midnight may have
    // the other setting, so mktime has to work it out again.
    tm.tm_isdst = -1;
    midnight = std::mktime(&tm);
  }
  return {midnight, weekday};
}

// The moment `minutes` after the midnight of the day `offset` days from `day`, in the zone.
std::time_t at_minutes(std::time_t midnight, int offset, int minutes, bool utc) {
  std::tm tm{};
  if (utc) {
    gmtime_r(&midnight, &tm);
  } else {
    localtime_r(&midnight, &tm);
  }
  // timegm and mktime carry fields that are out of range: day 0 becomes the last day of the month
  // before, and minute 1560 becomes 02:00 on the next day. Going through calendar fields instead
  // of adding seconds keeps the wall time right when a day has 23 or 25 hours.
  tm.tm_mday += offset;
  tm.tm_hour = 0;
  tm.tm_min = minutes;
  tm.tm_sec = 0;
  if (utc) return timegm(&tm);
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

}  // namespace

std::string MaintenanceWindow::text() const {
  std::string days_text;
  // All seven day bits set. Otherwise the days are listed: 0x21 (bits 0 and 5) gives "mon,sat".
  if (days == 0x7f) {
    days_text = "every day";
  } else {
    for (std::size_t d = 0; d < DAYS.size(); ++d) {
      if (!(days & (1u << d))) continue;
      if (!days_text.empty()) days_text += ",";
      days_text += DAYS[d];
    }
  }
  return fmt::format("{} {}-{} {}", days_text, hhmm(from), hhmm(to), utc ? "UTC" : "local");
}

// Stops at the first problem and names its place, such as maintenance[0].days. An empty list is
// valid and gives no windows.
std::variant<std::vector<MaintenanceWindow>, std::string> parse_maintenance(const Value& value) {
  if (!value.is_array()) return std::string("maintenance must be a list of windows");
  std::vector<MaintenanceWindow> out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const Value& w = value[i];
    const std::string where = fmt::format("maintenance[{}]", i);
    if (!w.is_object()) return where + " must be an object with from and to";
    // Unknown keys are refused so that a misspelt "days" or "zone" is reported and doesn't
    // silently leave the default in force.
    for (auto it = w.begin(); it != w.end(); ++it) {
      const std::string& k = it.key();
      if (k != "days" && k != "from" && k != "to" && k != "zone") {
        return fmt::format("{}: unknown key '{}' (days, from, to, zone)", where, k);
      }
    }
    MaintenanceWindow win;
    if (auto d = w.find("days"); d != w.end()) {
      if (!d->is_array() || d->empty()) return where + ".days must be a list of mon ... sun";
      // The default days must be cleared before the listed ones are added. A day listed twice sets
      // the same bit again.
      win.days = 0;
      for (const Value& day : *d) {
        std::size_t n = 0;
        while (n < DAYS.size() && !(day.is_string() && day.get<std::string>() == DAYS[n])) ++n;
        // The search ran off the end: the entry is not a string or is no known day.
        if (n == DAYS.size()) {
          return fmt::format("{}.days: '{}' is not a day (mon, tue, wed, thu, fri, sat, sun)",
                             where, shown(day));
        }
        win.days |= static_cast<std::uint8_t>(1u << n);
      }
    }
    for (const char* key : {"from", "to"}) {
      auto t = w.find(key);
      if (t == w.end()) return fmt::format("{}.{} is missing (a time \"HH:MM\")", where, key);
      auto minutes = parse_time_of_day(*t);
      if (!minutes) {
        return fmt::format("{}.{}: '{}' is not a time \"HH:MM\" from 00:00 to 23:59", where, key,
                           shown(*t));
      }
      (std::string_view(key) == "from" ? win.from : win.to) = *minutes;
    }
    if (auto z = w.find("zone"); z != w.end()) {
      if (*z == "UTC") {
        win.utc = true;
      } else if (*z != "local") {
        return fmt::format("{}.zone: '{}' is not \"UTC\" or \"local\"", where, shown(*z));
      }
    }
    out.push_back(win);
  }
  return out;
}

// Gives the end of the opening that holds `now`, or nothing. `days` names the day a window opens:
// for fri 22:00-02:00 on Saturday at 01:30, the length is 120 - 1320 + 1440 = 240 minutes,
// Saturday itself is not set, and Friday's opening runs to minute 1560, which is Saturday 02:00.
std::optional<WallTime> window_end(const MaintenanceWindow& window, WallTime now) {
  const double secs = epoch_seconds(now);
  const auto t = static_cast<std::time_t>(std::floor(secs));
  const Day today = day_of(t, window.utc);
  // When from and to are equal, the window lasts a whole day.
  const int length =
      window.to > window.from ? window.to - window.from : window.to - window.from + DAY_MINUTES;
  // An opening that began today, or yesterday and runs past midnight.
  for (int back : {0, -1}) {
    // In C++ -1 % 7 is -1, so 7 is added: the day before Monday (0) comes out as 6, Sunday.
    const int weekday = ((today.weekday + back) % 7 + 7) % 7;
    if (!(window.days & (1u << weekday))) continue;
    const std::time_t begins = at_minutes(today.midnight, back, window.from, window.utc);
    const std::time_t ends = at_minutes(today.midnight, back, window.from + length, window.utc);
    // The start belongs to the window, the end does not.
    if (static_cast<double>(begins) <= secs && secs < static_cast<double>(ends)) {
      return wall_at(static_cast<double>(ends));
    }
  }
  return std::nullopt;
}

// A bare "db1" becomes "endpoint:db1". Text with a colon is kept as it is, whatever its group;
// depends_on_problem refuses the other groups.
std::string dependency_name(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return std::string(text);
  return "endpoint:" + std::string(text);
}

std::optional<std::string> depends_on_problem(const Value& value, std::string_view self) {
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
    return std::string("depends_on must be the record name of an endpoint (endpoint:NAME)");
  }
  const std::string name = dependency_name(value.get<std::string>());
  // 9 is the length of "endpoint:", so this also refuses the prefix with no name after it.
  if (!name.starts_with("endpoint:") || name.size() == 9) {
    return fmt::format("depends_on: '{}' is not the record name of an endpoint (endpoint:NAME)",
                       value.get<std::string>());
  }
  // Compared after completion, so "web" and "endpoint:web" both count as the endpoint itself. An
  // empty `self` skips this test.
  if (!self.empty() && name == self) return std::string("depends_on names the endpoint itself");
  return std::nullopt;
}

bool glob_matches(const std::string& glob, const std::string& text) {
  // Without flags, * also matches slashes, so one * can cover a URL path of any depth.
  return ::fnmatch(glob.c_str(), text.c_str(), 0) == 0;
}

// Tries the whole name, then the part after the first colon, so that "web-*" matches
// "endpoint:web-1".
bool name_glob_matches(const std::string& glob, const std::string& name) {
  if (glob_matches(glob, name)) return true;
  const auto colon = name.find(':');
  return colon != std::string::npos && glob_matches(glob, name.substr(colon + 1));
}

// One matching glob of either kind is enough. Start and end times are not looked at here.
bool Silence::matches(const std::string& name, const std::string& url) const {
  for (const auto& g : names) {
    if (name_glob_matches(g, name)) return true;
  }
  // Without this test, a glob of * would match an endpoint that has no URL.
  if (!url.empty()) {
    for (const auto& g : urls) {
      if (glob_matches(g, url)) return true;
    }
  }
  return false;
}

Value silence_value(const Silence& s) {
  // Room for the seven keys set below; keep the number in step with them. parse_silence reads the
  // same keys back.
  Value v = object_with_room(7);
  v["id"] = s.id;
  Value matchers = Value::array();
  // Names are written before URLs, so a list that mixed the two comes back in a different order.
  for (const auto& g : s.names) matchers.push_back({{"name", g}});
  for (const auto& g : s.urls) matchers.push_back({{"url", g}});
  v["matchers"] = std::move(matchers);
  v["starts"] = s.starts;
  v["ends"] = s.ends;
  v["reason"] = s.reason;
  v["created_by"] = s.created_by;
  v["created"] = s.created;
  return v;
}

std::variant<Silence, std::string> parse_silence(const Value& v) {
  if (!v.is_object()) return std::string("not a JSON object");
  Silence s;
  // Returns false and leaves `out` alone when the key is missing or has another type; the caller
  // decides whether that matters.
  auto text = [&](const char* key, std::string& out) -> bool {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto number = [&](const char* key, double& out) -> bool {
    auto it = v.find(key);
    if (it == v.end() || !it->is_number()) return false;
    out = it->get<double>();
    return std::isfinite(out);
  };
  if (!text("id", s.id) || s.id.empty()) return std::string("no id text");
  if (!number("starts", s.starts) || !number("ends", s.ends)) {
    return std::string("starts and ends must be numbers (wall seconds)");
  }
  // Optional: the result is ignored, and a missing text keeps its default.
  text("reason", s.reason);
  text("created_by", s.created_by);
  number("created", s.created);
  auto m = v.find("matchers");
  if (m == v.end() || !m->is_array()) return std::string("matchers must be a list");
  for (const Value& one : *m) {
    // With exactly one key, begin() below is the whole matcher.
    if (!one.is_object() || one.size() != 1) {
      return std::string("each matcher is one {\"name\": GLOB} or {\"url\": GLOB}");
    }
    const auto it = one.begin();
    if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
      return std::string("a matcher's glob must be a non-empty text");
    }
    if (it.key() == "name") {
      s.names.push_back(it->get<std::string>());
    } else if (it.key() == "url") {
      s.urls.push_back(it->get<std::string>());
    } else {
      return std::string("each matcher is one {\"name\": GLOB} or {\"url\": GLOB}");
    }
  }
  // An empty list passes the loop, but such a silence could never match anything.
  if (s.names.empty() && s.urls.empty()) return std::string("no matcher");
  return s;
}

std::string silence_name(std::string_view id) { return fmt::format("{}:{}", SILENCE_GROUP, id); }

// Replaces the group and keeps the rest: "endpoint:web" becomes "web" under HELD_GROUP.
// endpoint_of_held puts "endpoint:" back, so the round trip holds only for names of that group.
std::string held_name(std::string_view endpoint_name) {
  const auto colon = endpoint_name.find(':');
  const std::string_view rest =
      colon == std::string_view::npos ? endpoint_name : endpoint_name.substr(colon + 1);
  return fmt::format("{}:{}", HELD_GROUP, rest);
}

std::optional<std::string> endpoint_of_held(std::string_view held) {
  const std::string head = fmt::format("{}:", HELD_GROUP);
  if (!held.starts_with(head)) return std::nullopt;
  return "endpoint:" + std::string(held.substr(head.size()));
}

}  // namespace zelkor
