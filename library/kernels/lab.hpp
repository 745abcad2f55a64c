#pragma once
// Library-internal: 8-bit BGR -> CIELAB, bit for bit as OpenCV 4.6's cv::cvtColor with
// cv::COLOR_BGR2Lab converts 8-bit images, without the tables OpenCV fills on its first
// conversion of a process (a tenth of a second): these are made at build time (lab_tables.hpp).

#include <cstdint>

#include <opencv2/core.hpp>

namespace velmori::kernels {

/// n pixels of `channels` bytes (3 or 4; blue, green, red first) into n pixels of 3 bytes:
/// L* * 255 / 100, a* + 128 and b* + 128, rounded as OpenCV rounds them. `lab` must not overlap
/// `bgr`.
void bgrToLab(const std::uint8_t* bgr, int channels, std::uint8_t* lab, int n);

/// cv::cvtColor(src, dst, cv::COLOR_BGR2Lab) with the same result: 8-bit images of 3 or 4
/// channels are converted here, anything else by cv::cvtColor itself (so what it refuses raises
/// the same cv::Exception). `dst` may be `src`, as with cv::cvtColor.
void bgrToLab(const cv::Mat& src, cv::Mat& dst);

}  // namespace velmori::kernels
