// zelkorctl status: every state record of the state store as a table or one JSON array.
// Records that cannot be decoded, or lack the fields of a state record, are listed as such; a
// state record whose endpoint record is gone from the check store is ORPHANED rather than shown
// with its last status as if it were current. A change of status seen but not yet confirmed
// (a pending record beside the state record) is shown with the stored status, as
// "pending: CRITICAL 1 of 3".

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <map>
#include <set>
#include <vector>

#include "checks/alert_rules.h"
#include "checks/check_result.h"
#include "checks/check_types.h"
#include "common/errors.h"
#include "common/logging.h"
#include "ctl_store.h"
#include "settings/settings.h"
#include "store/confirm_step.h"
#include "store/serializer.h"
#include "store/store_redis.h"
#include "zelkorctl.h"

namespace zelkor::ctl {
namespace {

constexpr const char* UNREADABLE = "UNREADABLE";
constexpr const char* ORPHANED = "ORPHANED";

// What --status takes, and the statuses of the table each stands for.
const std::vector<std::pair<std::string, std::string>> STATUS_FILTERS = {
    {"ok", "OK"},           {"warning", "WARNING"}, {"critical", "CRITICAL"},
    {"unknown", "UNKNOWN"}, {"orphaned", ORPHANED}, {"unreadable", UNREADABLE}};

struct Row {
  std::string name;  // as stored; escaped only where a table shows it
  Value json;        // the row for --json
  std::string status, since, checked, text;
  std::string url = "-", response = "-";
  std::string alerts;  // why its alerts are held, when they are
};

// The range is tested before narrowing to int: 4294967296 would otherwise wrap to 0 and pass for a
// real status. Signed and unsigned numbers take separate branches because is_number_integer() is
// true for both. Text, null and fractions such as 2.0 give UNKNOWN.
std::string status_of(const Value& state) {
  if (state.is_number_integer() && !state.is_number_unsigned()) {
    const auto n = state.get<std::int64_t>();
    if (n >= INT32_MIN && n <= INT32_MAX) return status_name(static_cast<int>(n));
  } else if (state.is_number_unsigned() && state.get<std::uint64_t>() <= INT32_MAX) {
    return status_name(static_cast<int>(state.get<std::uint64_t>()));
  }
  return "UNKNOWN";
}

Row unreadable(const std::string& name, const std::string& why) {
  Row r{name, Value::object(), UNREADABLE, "-", "-", why};
  r.json["name"] = name;
  r.json["status"] = UNREADABLE;
  r.json["error"] = why;
  return r;
}

Row make_row(const std::string& name, const Value& rec) {
  if (!rec.is_object() || !rec.contains("state")) {
    return unreadable(name, "not a state record");
  }
  const Value none;
  auto field = [&](const char* key) -> const Value& {
    auto it = rec.find(key);
    return it == rec.end() ? none : *it;
  };
  // Records stored before passwords were kept out of them still hold one; never shown.
  Value data = field("data");
  redact_result_record(data);
  const Value* text = nullptr;
  if (data.is_object() && data.contains("rc_text")) text = &data["rc_text"];

  Row r;
  r.name = name;
  r.status = status_of(field("state"));
  r.since = local_time(field("last_change"));
  r.checked = local_time(field("last_touched"));
  r.text = text ? text_of(*text) : "-";
  r.json = Value::object();
  r.json["name"] = name;
  r.json["status"] = r.status;
  r.json["state"] = field("state");
  r.json["track_start"] = field("track_start");
  r.json["last_change"] = field("last_change");
  r.json["last_touched"] = field("last_touched");
  r.json["text"] = text ? displayable(*text) : Value();
  // The URL and the response time of the result kept in the record: the one that set the status.
  // The time is the probe's, as the measurement has it; the result's own elapsed_time (set to 0
  // for an unexpected HTTP status) counts only where the probe has none.
  Value url, elapsed;
  if (data.is_object()) {
    if (auto req = data.find("req"); req != data.end() && req->is_object()) {
      if (auto e = req->find("endpoint"); e != req->end() && e->is_string()) url = *e;
    }
    if (auto res = data.find("res"); res != data.end() && res->is_object()) {
      if (auto e = res->find("elapsed_time"); e != res->end() && e->is_number()) elapsed = *e;
    }
    if (auto e = data.find("elapsed_time");
        !elapsed.is_number() && e != data.end() && e->is_number()) {
      elapsed = *e;
    }
  }
  if (url.is_string()) r.url = url.get<std::string>();
  if (elapsed.is_number()) r.response = fmt::format("{:.3f}s", elapsed.get<double>());
  r.json["url"] = url;
  r.json["response_time"] = elapsed;
  r.json["orphaned"] = false;
  r.json["data"] = displayable(data);
  return r;
}

// The pending records of the state store, by name; none when there are none (or they cannot be
// listed: the stored statuses are shown all the same).
std::set<std::string> pending_names(RedisStore& store) {
  try {
    const auto names = store.keys("pending");
    return {names.begin(), names.end()};
  } catch (const RedisError&) {
    return {};
  }
}

// Marks the row with the change its pending record counts, unless that is the stored status
// already (a count left behind once a change was taken).
void mark_pending(Row& r, const Value& rec, const std::optional<Value>& pending_rec) {
  if (!pending_rec) return;
  const auto pending = read_pending(*pending_rec);
  if (!pending || !rec.is_object() || rec.value("state", Value()) == pending->state) return;
  const std::string status = status_of(pending->state);
  const std::string note = fmt::format("pending: {} {} of {}", status, pending->seen, pending->of);
  r.text = r.text == "-" ? note : note + "; " + r.text;
  Value p = Value::object();
  p["status"] = status;
  p["state"] = pending->state;
  p["seen"] = pending->seen;
  p["of"] = pending->of;
  r.json["pending"] = std::move(p);
}

// The record of an endpoint whose endpoint record is gone: its last status is no status now.
void mark_orphaned(Row& r) {
  const std::string last = r.status;
  r.status = ORPHANED;
  r.text = fmt::format("no endpoint record; last {}: {}", last, r.text);
  r.json["status"] = ORPHANED;
  r.json["last_status"] = last;
  r.json["orphaned"] = true;
}

// The endpoint records of the check store, by name; nothing when they cannot be told (the check
// store cannot be read, or holds no endpoint record: more likely a configuration naming another
// store than every endpoint removed), with the reason on standard error.
std::optional<std::set<std::string>> check_store_endpoints(const DaemonSettings& settings) {
  std::vector<std::string> names;
  try {
    names = open_check_store(settings)->keys("endpoint");
  } catch (const RedisError& e) {
    std::cerr << fmt::format(
                     "zelkorctl: note: cannot list the check store ({}); records whose "
                     "endpoint record is gone are not marked",
                     e.what())
              << std::endl;
    return std::nullopt;
  }
  if (names.empty()) {
    std::cerr << "zelkorctl: note: the check store holds no endpoint record; records are not "
                 "marked orphaned"
              << std::endl;
    return std::nullopt;
  }
  return std::set<std::string>(names.begin(), names.end());
}

// What holds alerts back: the held changes (held:REST, with the status last sent) and the
// silences. Read only to mark rows; a failure is a note on standard error, not the end.
struct Holds {
  std::map<std::string, Value> held;  // by endpoint record name
  std::vector<Silence> silences;
};

Holds read_holds(const DaemonSettings& settings, RedisStore& state) {
  Holds out;
  try {
    for (const auto& name : state.keys(HELD_GROUP)) {
      auto endpoint = endpoint_of_held(name);
      if (!endpoint) continue;
      try {
        if (auto rec = state.get(name); rec && rec->is_object()) out.held[*endpoint] = *rec;
      } catch (const RedisError&) {
        throw;
      } catch (const std::exception&) {
        // Not a record this tool can read: the row stays unmarked.
      }
    }
    const auto& st = settings.state_store;
    RedisStore json(
        {.host = st.host, .port = st.port, .prefix = st.prefix, .serializer = json_serializer()});
    std::vector<std::string> names = json.keys(SILENCE_GROUP);
    for (auto& read : json.get_many(names)) {
      if (read.error || !read.value) continue;
      auto parsed = parse_silence(*read.value);
      if (auto* s = std::get_if<Silence>(&parsed)) out.silences.push_back(std::move(*s));
    }
  } catch (const RedisError& e) {
    std::cerr << fmt::format(
                     "zelkorctl: note: cannot read the held alerts and silences ({}); "
                     "rows are not marked",
                     e.what())
              << std::endl;
  }
  return out;
}

// The row's hold: its held change first, else a silence or a maintenance window in force now
// (a window as the request of its last change carries it).
void mark_held(Row& r, const Holds& holds, double now) {
  Value hold;
  if (auto it = holds.held.find(r.name); it != holds.held.end()) {
    const Value& rec = it->second;
    hold = {{"by", rec.value("by", Value())},
            {"reason", rec.value("reason", Value())},
            {"until", rec.value("until", Value())},
            {"last_sent", rec.value("rc", Value())}};
  } else {
    const std::string url = r.url == "-" ? "" : r.url;
    for (const auto& s : holds.silences) {
      if (!s.active(now) || !s.matches(r.name, url)) continue;
      hold = {{"by", "silence"}, {"reason", s.id + ": " + s.reason}, {"until", s.ends}};
      break;
    }
    const Value* req = nullptr;
    if (const Value& data = r.json["data"]; data.is_object() && data.contains("req")) {
      req = &data["req"];
    }
    if (hold.is_null() && req && req->is_object() && req->contains("maintenance")) {
      auto parsed = parse_maintenance((*req)["maintenance"]);
      if (auto* windows = std::get_if<std::vector<MaintenanceWindow>>(&parsed)) {
        for (const auto& w : *windows) {
          if (auto end = window_end(w, wall_at(now))) {
            hold = {{"by", "maintenance"}, {"reason", w.text()}, {"until", epoch_seconds(*end)}};
            break;
          }
        }
      }
    }
  }
  if (hold.is_null()) return;
  const std::string by = hold["by"].is_string() ? hold["by"].get<std::string>() : "held";
  const std::string reason = hold["reason"].is_string() ? hold["reason"].get<std::string>() : "";
  const std::string until =
      hold["until"].is_number() ? " until " + local_time(hold["until"]) : std::string();
  if (by == "silence") {
    r.alerts = fmt::format("silenced{} ({})", until, reason);
  } else if (by == "maintenance") {
    r.alerts = fmt::format("in maintenance{} ({})", until, reason);
  } else if (by == "dependency") {
    r.alerts = fmt::format("held: depends on {}, which is CRITICAL", reason);
  } else {
    r.alerts = fmt::format("held{} ({})", until, reason);
  }
  if (hold.contains("last_sent")) {
    r.alerts += fmt::format("; last sent {}", status_of(hold["last_sent"]));
  }
  r.json["held"] = hold;
}

void print_table(const std::vector<Row>& rows, bool wide) {
  std::vector<std::string> head{"NAME", "STATUS", "SINCE", "LAST CHECKED"};
  if (wide) head.insert(head.end(), {"URL", "RESPONSE"});
  // Only where something is held does the table gain the column.
  const bool alerts =
      std::any_of(rows.begin(), rows.end(), [](const Row& r) { return !r.alerts.empty(); });
  if (alerts) head.push_back("ALERTS");
  head.push_back("TEXT");
  // Names, URLs and texts come from outside: escaped, so none can break a line or drive the
  // terminal.
  std::vector<std::vector<std::string>> cells;
  for (const auto& r : rows) {
    std::vector<std::string> c{escape_text(r.name), r.status, r.since, r.checked};
    if (wide) c.insert(c.end(), {escape_text(r.url), r.response});
    if (alerts) c.push_back(r.alerts.empty() ? "-" : escape_text(r.alerts));
    c.push_back(escape_text(r.text));
    cells.push_back(std::move(c));
  }
  std::vector<std::size_t> width(head.size() - 1);
  for (std::size_t i = 0; i < width.size(); ++i) {
    width[i] = head[i].size();
    for (const auto& c : cells) width[i] = std::max(width[i], c[i].size());
  }
  auto line = [&](const std::vector<std::string>& c) {
    std::string out;
    for (std::size_t i = 0; i < width.size(); ++i) out += fmt::format("{:<{}}  ", c[i], width[i]);
    std::cout << out << c.back() << '\n';
  };
  line(head);
  for (const auto& c : cells) line(c);
}

// The --status words as the table's statuses; a word it does not know is a Failure.
std::set<std::string> wanted_statuses(const std::vector<std::string>& words) {
  std::set<std::string> out;
  for (const auto& w : words) {
    auto it = std::find_if(STATUS_FILTERS.begin(), STATUS_FILTERS.end(),
                           [&](const auto& f) { return f.first == w; });
    if (it == STATUS_FILTERS.end()) {
      throw Failure(
          fmt::format("--status {}: expected ok, warning, critical, unknown, orphaned "
                      "or unreadable",
                      escape_text(w)));
    }
    out.insert(it->second);
  }
  return out;
}

}  // namespace

int run_status(const StatusOptions& opts) {
  const std::set<std::string> statuses = wanted_statuses(opts.statuses);
  const DaemonSettings settings = load_settings(opts.config);
  const auto& st = settings.state_store;
  RedisStore store({.host = st.host, .port = st.port, .prefix = st.prefix, .reach_masters = true});

  std::vector<std::string> names;
  try {
    names = store.keys("endpoint");
  } catch (const RedisError& e) {
    throw Failure(fmt::format("cannot list the state store: {}", e.what()));
  }
  std::sort(names.begin(), names.end());
  if (!opts.match.empty()) {
    std::erase_if(names, [&](const std::string& n) { return !name_glob_matches(opts.match, n); });
  }
  const auto endpoints = names.empty() ? std::nullopt : check_store_endpoints(settings);

  const std::set<std::string> pending =
      names.empty() ? std::set<std::string>() : pending_names(store);
  std::vector<Row> rows;
  for (const auto& raw_name : names) {
    try {
      auto rec = store.get(raw_name);
      if (!rec) continue;  // removed since the listing
      rows.push_back(make_row(raw_name, *rec));
      if (const std::string p = pending_name(raw_name);
          rows.back().status != UNREADABLE && pending.count(p)) {
        try {
          mark_pending(rows.back(), *rec, store.get(p));
        } catch (const RedisError&) {
          throw;
        } catch (const std::exception&) {
          // A pending record that cannot be decoded says nothing: the stored status stands.
        }
      }
    } catch (const RedisError& e) {
      throw Failure(
          fmt::format("cannot read {} from the state store: {}", escape_text(raw_name), e.what()));
    } catch (const std::exception& e) {
      rows.push_back(unreadable(raw_name, fmt::format("cannot decode the record: {}", e.what())));
    }
    if (endpoints && rows.back().name == raw_name && rows.back().status != UNREADABLE &&
        !endpoints->count(raw_name)) {
      mark_orphaned(rows.back());
    }
  }
  if (!statuses.empty()) {
    std::erase_if(rows, [&](const Row& r) { return !statuses.count(r.status); });
  }
  if (!rows.empty()) {
    const Holds holds = read_holds(settings, store);
    {
      const double now = epoch_seconds(system_clock()->wall());
      for (auto& r : rows) {
        if (r.status != UNREADABLE) mark_held(r, holds, now);
      }
    }
  }

  if (opts.json) {
    Value out = Value::array();
    for (auto& r : rows) out.push_back(std::move(r.json));
    std::cout << json_text(out, 2) << std::endl;
  } else if (rows.empty() && opts.match.empty() && statuses.empty()) {
    std::cerr << fmt::format("no endpoints in the state store {}:{} (prefix \"{}\")", st.host,
                             st.port, escape_text(st.prefix))
              << std::endl;
  } else if (rows.empty()) {
    std::cerr << "no state record matches" << std::endl;
  } else {
    print_table(rows, opts.wide);
    std::cout.flush();
  }
  return 0;
}

}  // namespace zelkor::ctl
