#pragma once
// Library-internal: the extremes of a map as cv::minMaxIdx reports them, gathered by a kernel
// while it writes the map.

#include <algorithm>
#include <limits>

namespace velmori::kernels {

/// The smallest and largest values seen (NaN skipped), and whether a NaN or a zero may have been
/// among them. Only an exact range may be printed as it is: with a NaN or a zero, cv::minMaxIdx
/// itself decides which NaN rule and which zero sign it reports, so the caller asks it.
struct Range {
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  bool unsure = false;

  void merge(float l, float h, bool nan) {
    lo = std::min(lo, l);
    hi = std::max(hi, h);
    unsure = unsure || nan;
  }
  bool exact() const { return !unsure && lo != 0.0f && hi != 0.0f && lo <= hi; }
};

}  // namespace velmori::kernels
