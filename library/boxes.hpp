#pragma once
// Library-internal: an object's box as a rectangle, and whether a box lies inside an image.
// Not installed.

#include <cstdint>

#include <opencv2/core.hpp>

#include <velmori/structs.hpp>

namespace velmori::core::detail {

/// The object's box (x, y, w, h) as a cv::Rect.
inline cv::Rect boxOf(const LocalizedObject& o) { return {o.x, o.y, o.w, o.h}; }

/// Whether `box` lies inside an image of `size`: no negative corner or side, nothing past the
/// last row or column. Tested in 64 bits: OpenCV's own test adds the corner in int, so a far-out
/// box would wrap around and pass.
inline bool liesInside(const cv::Rect& box, cv::Size size) {
  return box.x >= 0 && box.y >= 0 && box.width >= 0 && box.height >= 0 &&
         std::int64_t{box.x} + box.width <= size.width && std::int64_t{box.y} + box.height <= size.height;
}

}  // namespace velmori::core::detail
