#pragma once
// Library-internal: the reduced copies of an image and of its maps that objectness and detection
// work on, so that their results do not depend on the image's resolution and cost little.
// Not installed.

#include <opencv2/core.hpp>

namespace velmori::core::detail {

/// How many halvings bring the longer side of `image` to at most `longSide` (fewer when the
/// shorter side would vanish). Images twice or half as large take one more or one fewer, so
/// the reduced copies of the same scene at 0.5x, 1x and 2x are alike.
int halvings(cv::Size image, int longSide);

/// `image` halved `n` times by area averaging (OpenCV's fast path for exact halves): the last
/// rows and columns that do not fill a 2^n block are left out. Any depth and channel count that
/// cv::resize takes.
cv::Mat reduced(const cv::Mat& image, int n);

/// `small` enlarged 2^n times (bilinear) into `out`, which has the full image's size; the rows
/// and columns that reduced() left out repeat the edge.
void enlarge(const cv::Mat& small, int n, cv::Mat& out);

/// `image` as 8-bit BGR, whatever its depth (8-bit, 16-bit, or floating point in 0..1) and
/// channels (1, 3 or 4); cv::Exception for anything else. 8-bit BGR is `image` itself, shared:
/// callers only read it.
cv::Mat toBgr8(const cv::Mat& image);

}  // namespace velmori::core::detail
