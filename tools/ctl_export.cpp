// zelkorctl export: the check store as one file of the format apply reads (YAML or JSON), so
// that the file applied again changes nothing. Records are sorted by name, each record's keys in
// their stored order, every value as stored. A record that cannot be decoded is left out with a
// warning, and the exit status is 1.

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "checks/alert_rules.h"
#include "common/errors.h"
#include "common/logging.h"
#include "ctl_files.h"
#include "ctl_store.h"
#include "settings/settings.h"
#include "zelkorctl.h"

namespace zelkor::ctl {

int run_export(const ExportOptions& opts) {
  if (opts.format != "yaml" && opts.format != "json") {
    throw Failure(fmt::format("--format {}: expected yaml or json", escape_text(opts.format)));
  }
  const DaemonSettings settings = load_settings(opts.config);
  auto store = open_check_store(settings);
  StoreNames names;
  try {
    names = list_check_store(*store);
  } catch (const RedisError& e) {
    throw Failure(fmt::format("cannot list the check store: {}", e.what()));
  }
  auto keep = [&](std::vector<std::string>& group) {
    if (opts.match.empty()) return;
    std::erase_if(group, [&](const std::string& n) { return !name_glob_matches(opts.match, n); });
  };
  keep(names.profiles);
  keep(names.endpoints);
  StoreRecords records;
  try {
    records = read_records(*store, names);
  } catch (const RedisError& e) {
    throw Failure(fmt::format("cannot read the check store: {}", e.what()));
  }

  std::size_t left_out = 0;
  Value doc = Value::object();
  for (auto [section, group] :
       {std::pair{"profiles", &records.profiles}, std::pair{"endpoints", &records.endpoints}}) {
    std::sort(group->begin(), group->end(),
              [](const ReviewRecord& a, const ReviewRecord& b) { return a.name < b.name; });
    Value& into = doc[section] = Value::object();
    for (auto& rec : *group) {
      if (!rec.value) {
        std::cerr << fmt::format("zelkorctl: warning: {} is left out: {}", escape_text(rec.name),
                                 rec.error.empty() ? "its value is empty" : rec.error)
                  << std::endl;
        ++left_out;
        continue;
      }
      into[rest_of(rec.name)] = std::move(*rec.value);
    }
  }
  if (opts.format == "json") {
    std::cout << json_text(doc, 2) << '\n';
  } else {
    std::cout << yaml_text(doc);
  }
  std::cout.flush();
  if (left_out > 0) {
    std::cerr << fmt::format("zelkorctl: {} left out of the export", count_of(left_out, "record"))
              << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace zelkor::ctl
