#pragma once
// "Did you mean": the known name closest to a mistyped one.

#include <cstddef>
#include <string>
#include <vector>

namespace velmori::tool {

/// The number of single-letter insertions, deletions, substitutions and swaps of two neighbouring
/// letters that turn `a` into `b` (so "descrbe" is 1 from "describe", "qeury" 1 from "query").
std::size_t editDistance(const std::string& a, const std::string& b);

/// The name of `names` closest to `word`, when it is close enough to be a typo of it (a distance
/// of 1 for words of up to 5 letters, 2 up to 9, else 3; leading dashes are not counted); the
/// first such name on a tie, empty when none is. A one- or two-letter word has no suggestion:
/// every short name is that close.
std::string closestName(const std::string& word, const std::vector<std::string>& names);

/// "; did you mean 'NAME'?" for the closest name to `word`, or empty when none is close.
std::string didYouMean(const std::string& word, const std::vector<std::string>& names);

}  // namespace velmori::tool
