#include "store/store.h"

#include <algorithm>

namespace zelkor {

std::size_t prefix_parts(std::string_view prefix) {
  return static_cast<std::size_t>(std::count(prefix.begin(), prefix.end(), ':')) + 1;
}

std::string strip_prefix(std::string_view key, std::size_t parts) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < parts; ++i) {
    auto next = key.find(':', pos);
    if (next == std::string_view::npos) return std::string();
    pos = next + 1;
  }
  return std::string(key.substr(pos));
}

}  // namespace zelkor
