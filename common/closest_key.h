#pragma once
// The "did you mean" of a key that nothing reads: the known key closest to it by edit distance,
// when one is close enough to be a slip of the keyboard. Pure; any thread.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelkor {

// The edit distance of two byte strings: the fewest insertions, deletions and substitutions of
// a byte that turn one into the other.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The known key nearest to `key`, when its distance is at most a third of the length of `key`
// (rounded down, so a key of one or two bytes has none); of keys equally near, the first in
// `known`. A key found in `known` is its own nearest.
std::optional<std::string> closest_key(std::string_view key, std::span<const std::string> known);

}  // namespace zelkor
