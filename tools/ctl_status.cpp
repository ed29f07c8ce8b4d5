// zelkorctl status: every state record of the state store as a table or one JSON array.
// Records that cannot be decoded, or lack the fields of a state record, are listed as such.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <vector>

#include "checks/check_result.h"
#include "checks/check_types.h"
#include "common/errors.h"
#include "common/logging.h"
#include "settings/settings.h"
#include "store/store_redis.h"
#include "zelkorctl.h"

namespace zelkor::ctl {
namespace {

constexpr const char* UNREADABLE = "UNREADABLE";

struct Row {
  std::string name;  // as stored; escaped only where a table shows it
  Value json;        // the row for --json
  std::string status, since, checked, text;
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
  r.json["data"] = displayable(data);
  return r;
}

void print_table(const std::vector<Row>& rows) {
  const std::vector<std::string> head{"NAME", "STATUS", "SINCE", "LAST CHECKED", "TEXT"};
  std::vector<std::size_t> width(4);
  for (std::size_t i = 0; i < 4; ++i) width[i] = head[i].size();
  for (const auto& r : rows) {
    width[0] = std::max(width[0], escape_text(r.name).size());
    width[1] = std::max(width[1], r.status.size());
    width[2] = std::max(width[2], r.since.size());
    width[3] = std::max(width[3], r.checked.size());
  }
  auto line = [&](const std::string& a, const std::string& b, const std::string& c,
                  const std::string& d, const std::string& e) {
    std::cout << fmt::format("{:<{}}  {:<{}}  {:<{}}  {:<{}}  {}\n", a, width[0], b, width[1], c,
                             width[2], d, width[3], e);
  };
  line(head[0], head[1], head[2], head[3], head[4]);
  // Names and texts come from outside: escaped, so none can break a line or drive the terminal.
  for (const auto& r : rows) {
    line(escape_text(r.name), r.status, r.since, r.checked, escape_text(r.text));
  }
}

}  // namespace

int run_status(const StatusOptions& opts) {
  const DaemonSettings settings = load_settings(opts.config);
  const auto& st = settings.state_store;
  RedisStore store({.host = st.host, .port = st.port, .prefix = st.prefix});

  std::vector<std::string> names;
  try {
    names = store.keys("endpoint");
  } catch (const RedisError& e) {
    throw Failure(fmt::format("cannot list the state store: {}", e.what()));
  }
  std::sort(names.begin(), names.end());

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
  }

  if (opts.json) {
    Value out = Value::array();
    for (auto& r : rows) out.push_back(std::move(r.json));
    std::cout << json_text(out, 2) << std::endl;
  } else if (rows.empty()) {
    std::cerr << fmt::format("no endpoints in the state store {}:{} (prefix \"{}\")", st.host,
                             st.port, escape_text(st.prefix))
              << std::endl;
  } else {
    print_table(rows);
    std::cout.flush();
  }
  return 0;
}

}  // namespace zelkor::ctl
