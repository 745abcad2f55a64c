#pragma once
// What the object words are scored from (object_words.hpp), measured apart so that the scores'
// constants can be read against measured values. Internal: never installed.

#include <opencv2/core.hpp>

#include <velmori/detection.hpp>

namespace velmori::toolkit::detail {

/// How well each solid's outline covers a mask's outline, and its proportions.
struct ShapeFit {
  bool valid = false;       // false for a mask too small to tell
  float ellipse = 0.0f;     // intersection over union with the ellipse of the same second moments
  float hexagon = 0.0f;     // ... with the convex hull cut to six corners at most
  float band = 0.0f;        // ... with the straight-sided band with elliptical ends
  float straight = 0.0f;    // the band's straight share of its length, 0 (an ellipse) to 1 (a rectangle)
  float elongation = 1.0f;  // the minimum-area rectangle's long side over its short side
  float rectFill = 0.0f;    // the outline's area over that rectangle's
};

ShapeFit fitShapes(const cv::Mat& mask);

}  // namespace velmori::toolkit::detail
