#pragma once
// What may keep an endpoint's alerts back, in typed form: maintenance windows (the `maintenance`
// key of a profile or endpoint record), `depends_on`, and silences (records of the state store
// that zelkorctl writes and the daemon reads). The daemon and zelkorctl validate parse them here
// alike, so that what validate refuses is what the daemon would ignore. Pure functions over values
// and times; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/clock.h"
#include "common/value.h"

namespace zelkor {

// One maintenance window: from `from` to `to` (minutes of the day) on each of its days, in UTC or
// the daemon's local time. A window whose `to` is not after its `from` runs past midnight into
// the next day (equal: a whole day). The days are those on which the window begins.
struct MaintenanceWindow {
  std::uint8_t days = 0x7f;  // bit 0 Monday ... bit 6 Sunday
  int from = 0;
  int to = 0;
  bool utc = false;

  // "mon,fri 22:00-02:00 UTC", "every day 01:00-03:00 local"
  std::string text() const;
};

// The windows of a `maintenance` value (a list of objects), or what is wrong with it, naming the
// entry and the bad day, time or zone.
std::variant<std::vector<MaintenanceWindow>, std::string> parse_maintenance(const Value& value);

// When the window holds `now`: the end of that opening.
std::optional<WallTime> window_end(const MaintenanceWindow& window, WallTime now);

// What is wrong with a `depends_on` value (a record name text such as "endpoint:router"), or
// nothing. `self` is the record's own name, which it cannot depend on.
std::optional<std::string> depends_on_problem(const Value& value, std::string_view self = {});

// The record name that a `depends_on` text names: "router" stands for "endpoint:router".
std::string dependency_name(std::string_view text);

// The fnmatch(3) glob, no special meaning for "/", against the text.
bool glob_matches(const std::string& glob, const std::string& text);
// The glob against a record name ("endpoint:web") or its rest ("web").
bool name_glob_matches(const std::string& glob, const std::string& name);

// One silence as its record keeps it. Its matchers are alternatives: an endpoint is silenced
// when any name glob matches its record name, or any URL glob its URL.
struct Silence {
  std::string id;
  std::vector<std::string> names;
  std::vector<std::string> urls;
  double starts = 0;  // wall seconds
  double ends = 0;
  std::string reason;
  std::string created_by;
  double created = 0;

  bool active(double now) const { return starts <= now && now < ends; }
  bool matches(const std::string& name, const std::string& url) const;
};

// The record form: {id, matchers: [{"name": GLOB} | {"url": GLOB}, ...], starts, ends, reason,
// created_by, created}.
Value silence_value(const Silence& silence);
// The silence of a record, or what is wrong with it.
std::variant<Silence, std::string> parse_silence(const Value& value);

// The state store names: "silence:ID", and "held:REST" for the endpoint "endpoint:REST".
inline constexpr std::string_view SILENCE_GROUP = "silence";
inline constexpr std::string_view HELD_GROUP = "held";
// A Redis set of the silences' ids that zelkorctl keeps beside the records, so that the daemon's
// frequent reads need no listing of the whole key space; the listing at each pass finds the rest.
inline constexpr std::string_view SILENCE_INDEX = "silences";
std::string silence_name(std::string_view id);
std::string held_name(std::string_view endpoint_name);
// The endpoint record name of a "held:REST" name; nothing for another name.
std::optional<std::string> endpoint_of_held(std::string_view held);

}  // namespace zelkor
