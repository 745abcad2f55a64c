#pragma once
// Library-internal: an object's box as a rectangle. Not installed.

#include <opencv2/core.hpp>

#include <velmori/structs.hpp>

namespace velmori::core::detail {

/// The object's box (x, y, w, h) as a cv::Rect.
inline cv::Rect boxOf(const LocalizedObject& o) { return {o.x, o.y, o.w, o.h}; }

}  // namespace velmori::core::detail
