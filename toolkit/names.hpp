#pragma once
// Internal (never installed): the lists of known names that error messages end with.

#include <set>
#include <string>

namespace velmori::toolkit::detail {

/// "a, b, c": the names in their set's order.
inline std::string joinNames(const std::set<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace velmori::toolkit::detail
