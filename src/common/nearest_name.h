// The name a mistyped word most likely meant, for "did you mean ...?" hints. Pure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rookwatchd {

// Edit distance with adjacent transpositions (optimal string alignment).
std::size_t edit_distance(std::string_view a, std::string_view b);

// The candidate nearest to `word`, when it is near enough to be a slip of the keyboard:
// one edit for short names, two from five characters on.
std::optional<std::string> closest(std::string_view word, const std::vector<std::string>& names);

}  // namespace rookwatchd
