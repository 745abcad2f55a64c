#pragma once
// Library-internal: detection's 13 x 13 box blur of an object map, done only around its blobs.

#include <opencv2/core.hpp>

namespace velmori::kernels {

/// Whether any of the n values differs from v (NaN differs from everything).
bool anyUnequal(const float* x, int n, float v);

/// The smallest rectangle holding every element of a one-channel float map that is not 0 (NaN
/// included); empty when there is none.
cv::Rect nonZeroBounds(const cv::Mat& m);

/// out = the 13 x 13 box blur of `map` (cv::blur, reflected border), and the region outside which
/// out is 0. An object map is mostly 0, and the blur of a region whose whole window is 0 is 0, so
/// only the bounding box of the non-zero elements, grown by the kernel's reach, is filtered; the
/// filter reads the neighbours around that region from the map itself, as it would over the whole
/// map, and the image border is reflected as before, so every element equals the whole-map blur.
cv::Rect smoothBlobs(const cv::Mat& map, cv::Mat& out);

}  // namespace velmori::kernels
