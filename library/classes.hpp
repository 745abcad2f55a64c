#pragma once
// Library-internal: the class an object is named after. Not installed.

#include <map>
#include <string>

namespace velmori::core::detail {

/// The class of highest score among those scoring above 0, the first in key order among equal
/// scores; `none` when no class scores above 0.
inline std::string bestClass(const std::map<std::string, float>& classes, const std::string& none = "") {
  std::string best = none;
  float bestScore = 0.0f;
  for (const auto& [cls, score] : classes) {
    if (score > bestScore) {
      best = cls;
      bestScore = score;
    }
  }
  return best;
}

}  // namespace velmori::core::detail
