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

/// `mask` (CV_8U) without the shadow it may have taken in: the pixels of the floor's colour (the
/// median of `patch`, 8-bit BGR of the mask's size, outside the mask) but darker, and what they
/// cut off the largest part; `mask` itself when no floor shows or too much would go.
cv::Mat withoutShadow(const cv::Mat& mask, const cv::Mat& patch);

/// What tells a bottle, a cup, a bowl and a box from the solids: the outline's proportions and
/// profile, read along the image's rows (objects stand upright on a table), and an open top.
struct NounFeatures {
  bool valid = false;      // false for a mask too small to tell
  float aspect = 1.0f;     // the outline's height over its width
  float neck = 1.0f;       // the mean width of the rows 8 % to 25 % down the outline over its width
  float concavity = 0.0f;  // the share of the convex hull the outline leaves empty
  float handle = 0.0f;     // how far one side stands out of the body's straight edge, over its width
  float topSpread = 0.0f;  // the deviation of the grey level over the top 30 % of the rows, over its mean
  float topDarker = 0.0f;  // the grey level's mean over the bottom half less the top 30 %'s, over the mean
};

/// The features of `mask` (CV_8U, nonzero on the object); those of the pixels from `patch` (8-bit
/// BGR of the mask's size), left 0 when it is empty.
NounFeatures nounFeatures(const cv::Mat& mask, const cv::Mat& patch);

}  // namespace velmori::toolkit::detail
