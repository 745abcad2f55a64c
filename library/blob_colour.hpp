#pragma once
// Library-internal: the colour of one blob, as detection's splitting reads it: its crops of the
// reduced image, the mean colour of a region of them, and whether two colours are shades of one.
// Not installed.

#include <utility>

#include <opencv2/core.hpp>

namespace velmori::core::detail {

// The colour of one blob's region of the reduced image, which splitting reads: as 8-bit BGR for
// the watershed, as 8-bit CIELAB, and where its colour changes strongly. Made per blob, so its
// buffers stay small: a detection runs on every frame. The CIELAB copy and the edges are made on
// first use: most blobs are whole at a glance and never need them.
class Colour {
 public:
  static constexpr double kEdge = 20.0;  // in CIELAB units

  const cv::Mat bgr;

  explicit Colour(cv::Mat image) : bgr(std::move(image)) {}

  // CV_8UC3, OpenCV's 8-bit CIELAB (L* scaled by 255 / 100, a* and b* offset by 128).
  const cv::Mat& lab() const;

  // CV_8U: 255 where the colour changes by more than kEdge across 3 x 3 pixels.
  const cv::Mat& edges() const;

  // The mean colour of the masked pixels of a crop, in CIELAB units.
  static cv::Vec3d meanOf(const cv::Mat& lab, const cv::Mat& mask);

 private:
  mutable cv::Mat labImage, edgeMap;
};

// Whether two mean colours (8-bit BGR) are one colour under more and less light: a book's
// shaded spine and its cover, a box's lit top and its front. Light scales the three channels
// alike (in the gamma-encoded values too: a power of a product is the product of the powers), so
// shades of one colour point the same way in BGR; the basic colours lie at least 13 degrees apart
// (orange and yellow, white and pink).
bool shadesOfOne(const cv::Vec3d& a, const cv::Vec3d& b, double degrees = 7.0);

// The mean colour of a region of a blob's crops, in CIELAB units and as 8-bit BGR.
struct RegionColour {
  cv::Vec3d lab, bgr;

  RegionColour(const Colour& colour, const cv::Mat& mask);

  // Nearly one colour, or shades of one colour (a book's cover and its spine).
  bool alike(const RegionColour& other) const;
};

}  // namespace velmori::core::detail
