// zelkorctl validate: reads every profile and endpoint record of the check store, or of the files
// given, and lists what the daemon would meet: records it cannot decode or use, profiles it skips
// (with its own warning texts), profile names used twice, endpoints it cannot dispatch, the keys,
// patterns and URLs that make the handler raise or fail every time (as the handler itself judges
// them), limits above the bounds the daemon holds them to, and intervals the schedule sets aside.
// Beside the problems it lists warnings, which leave the exit status alone: keys that no check
// type and no dispatcher reads (with the known key nearest to each), what the handler warns of,
// and checks whose worst case is longer than their interval. Nothing is probed.

#include <fmt/format.h>

#include <iostream>

#include "common/errors.h"
#include "common/logging.h"
#include "ctl_apply.h"
#include "ctl_store.h"
#include "settings/settings.h"
#include "zelkorctl.h"

namespace zelkor::ctl {
namespace {

int report(const Review& review) {
  for (const auto& l : review.found.lines) {
    std::cout << escape_text(l.record) << ": " << escape_text(l.text) << '\n';
  }
  std::cout << review_summary(review) << std::endl;
  return review.found.problems == 0 ? 0 : 1;
}

// The files on their own: every profile their endpoints name must be in them too. Unknown keys
// count as apply counts them.
int validate_files(const ValidateOptions& opts) {
  const FileReview files = review_files(opts.paths);
  if (!files.problems.empty()) {
    for (const auto& p : files.problems) std::cout << escape_text(p) << '\n';
    std::cout << fmt::format("{} in the files", count_of(files.problems.size(), "problem"))
              << std::endl;
    return 1;
  }
  Review review = review_records(files.profiles, files.endpoints);
  std::vector<const Findings::Line*> lines;
  for (const auto& l : review.found.lines) lines.push_back(&l);
  const Counts found = print_lines(lines, files, opts.allow_unknown_keys);
  review.found.problems = found.problems;
  review.found.warnings = found.warnings;
  std::cout << review_summary(review) << std::endl;
  return found.problems == 0 ? 0 : 1;
}

}  // namespace

int run_validate(const ValidateOptions& opts) {
  if (!opts.paths.empty()) return validate_files(opts);
  const DaemonSettings settings = load_settings(opts.config);
  auto store = open_check_store(settings);
  StoreNames names;
  try {
    names = list_check_store(*store);
  } catch (const RedisError& e) {
    throw Failure(fmt::format("cannot list the check store: {}", e.what()));
  }
  StoreRecords records;
  try {
    records = read_records(*store, names);
  } catch (const RedisError& e) {
    throw Failure(fmt::format("cannot read the check store: {}", e.what()));
  }
  return report(review_records(records.profiles, records.endpoints));
}

}  // namespace zelkor::ctl
