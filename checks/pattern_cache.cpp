/*
 * Looks a pattern up in the calling thread's map for its mode and compiles it only on a miss.
 */
#include "checks/pattern_cache.h"

#include <unordered_map>

namespace zelkor {

const Regex& compiled_pattern(const std::string& pattern, Regex::Mode mode) {
  constexpr std::size_t MAX_KEPT = 256;  // per mode; a thread that meets more starts afresh
  thread_local std::unordered_map<std::string, Regex> kept[2];
  auto& map = kept[mode == Regex::Mode::text ? 0 : 1];
  if (auto it = map.find(pattern); it != map.end()) return it->second;
  Regex re = [&] {
    try {
      return Regex::compile(pattern, mode);
    } catch (const RegexError& e) {
      throw InvalidPatternError(e.what());
    }
  }();
  // A pattern that does not compile has thrown by now, so it neither empties the map nor enters
  // it.
  if (map.size() >= MAX_KEPT) map.clear();
  return map.emplace(pattern, std::move(re)).first->second;
}

}  // namespace zelkor
