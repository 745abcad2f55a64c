#pragma once
// Ready-made perceptual dimensions: generators to register with Space::addDimension.

#include <opencv2/core.hpp>

#include <velmori/structs.hpp>

namespace velmori::core {
class Space;
}

namespace velmori::dimensions {

/// "bias": 1.0 at every pixel, the constant term of linear models.
core::FieldSet bias(core::Space& space);

/// "lightness", "greenred" and "blueyellow" from OpenCV's BGR-to-Lab conversion of "current":
/// (c / 255 - 0.5) * 3 for each plane c of its 8-bit Lab (L* * 255 / 100, a* + 128, b* + 128),
/// so -1.5 .. 1.5. An 8-bit image converts bit for bit as cv::cvtColor does; a 16-bit one (0..65535)
/// or a float one (0..1) through OpenCV's float conversion, its L*, a* and b* then put in the same
/// 8-bit units unrounded, so it has the fields of its 8-bit copy to within that copy's rounding.
/// Needs an image of 3 or 4 channels; OpenCV throws otherwise.
core::FieldSet color(core::Space& space);

/// "x" and "y": each pixel's column and row over the larger image side,
/// x = col / max(width, height) and y = row / max(width, height), so one unit is the same
/// distance in both directions and values lie in [0, 1). Makes spatial relations such as
/// "left of the focus" (Linear over x with the modifier "diff") work out of the box.
core::FieldSet position(core::Space& space);

/// What cv::cvtColor(src, dst, cv::COLOR_BGR2Lab) gives, bit for bit, for any image: 8-bit images
/// of 3 or 4 channels are converted with tables made when the library is built (OpenCV fills its
/// own on the first 8-bit conversion of a process: a tenth of a second), anything else by
/// cv::cvtColor itself, which raises what it raises. `dst` may be `src`. For hosts and the toolkit
/// that need CIELAB pixels of their own (a region, a smoothed copy) without that wait.
void bgrToLab(const cv::Mat& src, cv::Mat& dst);

}  // namespace velmori::dimensions
