#include "common/closest_key.h"

#include <algorithm>
#include <numeric>
#include <vector>

namespace zelkor {

std::size_t edit_distance(std::string_view a, std::string_view b) {
  // One row of the table at a time, over the shorter string.
  if (a.size() < b.size()) std::swap(a, b);
  std::vector<std::size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::optional<std::string> closest_key(std::string_view key, std::span<const std::string> known) {
  const std::size_t cut_off = key.size() / 3;
  std::optional<std::string> best;
  std::size_t best_distance = cut_off + 1;
  for (const std::string& k : known) {
    // The distance is at least the difference in length: a key far longer than any known one
    // (a hostile record's) costs no table.
    const std::size_t apart = k.size() > key.size() ? k.size() - key.size() : key.size() - k.size();
    if (apart >= best_distance) continue;
    const std::size_t d = edit_distance(key, k);
    if (d < best_distance) {
      best_distance = d;
      best = k;
    }
  }
  return best;
}

}  // namespace zelkor
