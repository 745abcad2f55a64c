#pragma once
// Library-internal: OpenCV's 8-bit CIELAB (L* scaled by 255 / 100, a* and b* offset by 128) in
// CIELAB units. Each form keeps the steps and precision its callers have always used, since their
// results rest on them. Not installed.

#include <opencv2/core.hpp>

namespace velmori::core::detail {

/// L* (0 to 100) of an 8-bit lightness value or a mean of them: value * 100 / 255 in double.
inline double lightnessUnits(double value) { return value * 100.0 / 255.0; }

/// An 8-bit CIELAB pixel with its lightness in L* units, a* and b* still offset by 128 (which
/// differences and trends of colour do not see), in double: detection's colour analysis.
inline cv::Vec3d labUnitsOffset(const cv::Vec3b& p) {
  return {lightnessUnits(p[0]), static_cast<double>(p[1]), static_cast<double>(p[2])};
}

/// An 8-bit CIELAB pixel in its own units in float: L* 0..100, a* and b* about -128..127.
inline cv::Vec3f labUnits(const cv::Vec3b& p) {
  return {p[0] * (100.0f / 255.0f), static_cast<float>(p[1]) - 128.0f, static_cast<float>(p[2]) - 128.0f};
}

}  // namespace velmori::core::detail
