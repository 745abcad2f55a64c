#pragma once
// Library-internal: the background as a smooth surface of colour over the image (a floor or a
// table lit unevenly, a wall under a gradient), against which objectness tells a cast shadow
// from an object. Not installed.

#include <optional>
#include <vector>

#include <opencv2/core.hpp>

namespace velmori::dimensions::detail {

/// L*, a* and b* as low-order polynomials of the pixel's place, fitted robustly to the pixels
/// that look like background.
class FloorModel {
 public:
  /// The surface through the pixels of `lab` (8-bit CIELAB) where `hint` (CV_8U) is nonzero,
  /// refitted to every pixel it then explains. Nothing when too few pixels fit it or the
  /// background scatters around it (a textured table, the clutter of a photo): there the
  /// border's colour modes describe the background better.
  static std::optional<FloorModel> fit(const cv::Mat& lab, const cv::Mat& hint);

  /// The surface's colour along row `r` (L* 0..100, a*, b* about 0), one per column.
  void row(int r, std::vector<cv::Vec3f>& out) const;

 private:
  cv::Size size;
  cv::Mat coefficients;  // one column per channel, one row per term
};

/// Into `out`, `surface` (CV_32FC3, as FloorModel gives it) averaged on the coarse grid smoothFloor
/// reads the floor on: its fallback, made once for all of its rounds.
void coarseSurface(const cv::Mat& surface, cv::Mat& out);

/// Into `out`, the floor's colour at every pixel of `lab` (8-bit CIELAB), CV_32FC3 in CIELAB units (L* 0..100,
/// a*, b* about 0): the pixels where `floor` (CV_8U) is nonzero, averaged over a neighbourhood of
/// about a tenth of the image with the others left out, so that the floor under an object is
/// the floor around it. It follows light that falls off faster than a low-order surface does (the
/// dark corners of a spotlight's pool, a bright patch below a lamp); where no floor lies near, it
/// is `coarseFallback` (a FloorModel's surface, as coarseSurface gives it).
void smoothFloor(const cv::Mat& lab, const cv::Mat& floor, const cv::Mat& coarseFallback, cv::Mat& out);

/// Whether the pixels of `lab` where `floor` is nonzero lie close about `surface` (as smoothFloor
/// makes it): a floor's light varies slowly, a weave's or a grain's from pixel to pixel.
bool smoothAbout(const cv::Mat& lab, const cv::Mat& surface, const cv::Mat& floor);

}  // namespace velmori::dimensions::detail
