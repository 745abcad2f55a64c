#pragma once
// Library-internal: the Space's "diff" and "diff_sq" modifiers, the base minus its
// focus-weighted mean, without the whole-map product.

#include <optional>

#include <opencv2/core.hpp>

namespace velmori::kernels {

/// The box of a one-channel float mask that is 1.0 on a rectangle and 0 elsewhere (the empty box
/// when it is 0 everywhere); nothing for any other map.
std::optional<cv::Rect> boxOfMask(const cv::Mat& m);

/// The plain mean of `base` over `box`: the sum in double precision over the box, rounded to
/// float, over the box's area in float. For a box mask it is the focus-weighted mean
/// sum(mask * base) / sum(mask) of Field::collapse up to the order of the sum, as long as base is
/// finite outside the box (0 times an infinity or NaN is NaN); the caller checks that as it reads
/// base (see subtractMean) and takes the weighted sum itself when it is not so.
float boxMean(const cv::Mat& base, const cv::Rect& box);

/// out = base - mean (squared when `squared`): cv::subtract's float result (and cv::pow's square).
/// Returns whether every value of base was finite. base and out are one-channel float of one size.
bool subtractMean(const cv::Mat& base, float mean, bool squared, cv::Mat& out);

}  // namespace velmori::kernels
