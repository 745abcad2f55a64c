/*
 * Guesses which known name a mistyped word was meant to be. didYouMean asks closestName for the
 * nearest name within an allowance that grows with the word's length, and returns a tail for an
 * error message, empty when nothing is near enough.
 */
#include "suggest.hpp"

#include <algorithm>

namespace velmori::tool {

std::size_t editDistance(const std::string& a, const std::string& b) {
  // Three rows of the distance table: the row before the previous one is needed for swaps.
  std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
      // Two swapped neighbours count as one edit: "raed" to "read" costs 1, not 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        current[j] = std::min(current[j], before[j - 2] + 1);
    }
    // After both swaps the finished row is in previous, and current holds the oldest row, free to
    // be overwritten.
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return previous[b.size()];
}

namespace {

std::string withoutDashes(const std::string& name) {
  const auto first = name.find_first_not_of('-');
  return first == std::string::npos ? "" : name.substr(first);
}

std::size_t allowedDistance(std::size_t letters) {
  if (letters <= 2) return 0;
  if (letters <= 5) return 1;
  return letters <= 9 ? 2 : 3;
}

}  // namespace

std::string closestName(const std::string& word, const std::vector<std::string>& names) {
  // Leading dashes don't count as letters: "--top" has three, so one edit is allowed.
  const std::size_t allowed = allowedDistance(withoutDashes(word).size());
  std::string best;
  std::size_t bestDistance = allowed + 1;
  for (const std::string& name : names) {
    const std::size_t distance = editDistance(word, name);
    // Strictly less, so the first of equally near names wins.
    if (distance < bestDistance && name != word) best = name, bestDistance = distance;
  }
  return best;
}

std::string didYouMean(const std::string& word, const std::vector<std::string>& names) {
  const std::string closest = closestName(word, names);
  return closest.empty() ? "" : "; did you mean '" + closest + "'?";
}

}  // namespace velmori::tool
