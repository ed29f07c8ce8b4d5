// zelkorctl status: every state record of the state store as a table or one JSON array.
// Records that cannot be decoded, or lack the fields of a state record, are listed as such; a
// state record whose endpoint record is gone from the check store is ORPHANED rather than shown
// with its last status as if it were current.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <set>
#include <vector>

#include "checks/check_result.h"
#include "checks/check_types.h"
#include "common/errors.h"
#include "common/logging.h"
#include "ctl_store.h"
#include "settings/settings.h"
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
};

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
  Value url, elapsed;
  if (data.is_object()) {
    if (auto req = data.find("req"); req != data.end() && req->is_object()) {
      if (auto e = req->find("endpoint"); e != req->end() && e->is_string()) url = *e;
    }
    if (auto e = data.find("elapsed_time"); e != data.end() && e->is_number()) elapsed = *e;
  }
  if (url.is_string()) r.url = url.get<std::string>();
  if (elapsed.is_number()) r.response = fmt::format("{:.3f}s", elapsed.get<double>());
  r.json["url"] = url;
  r.json["response_time"] = elapsed;
  r.json["orphaned"] = false;
  r.json["data"] = displayable(data);
  return r;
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

void print_table(const std::vector<Row>& rows, bool wide) {
  std::vector<std::string> head{"NAME", "STATUS", "SINCE", "LAST CHECKED"};
  if (wide) head.insert(head.end(), {"URL", "RESPONSE"});
  head.push_back("TEXT");
  // Names, URLs and texts come from outside: escaped, so none can break a line or drive the
  // terminal.
  std::vector<std::vector<std::string>> cells;
  for (const auto& r : rows) {
    std::vector<std::string> c{escape_text(r.name), r.status, r.since, r.checked};
    if (wide) c.insert(c.end(), {escape_text(r.url), r.response});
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
    std::erase_if(names, [&](const std::string& n) { return !name_matches(opts.match, n); });
  }
  const auto endpoints = names.empty() ? std::nullopt : check_store_endpoints(settings);

  std::vector<Row> rows;
  for (const auto& raw_name : names) {
    try {
      auto rec = store.get(raw_name);
      if (!rec) continue;  // removed since the listing
      rows.push_back(make_row(raw_name, *rec));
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
