#include "blob_colour.hpp"

#include <array>
#include <cmath>
#include <cstddef>

#include <opencv2/imgproc.hpp>

#include "kernels/lab.hpp"
#include "lab_units.hpp"

namespace velmori::core::detail {

namespace {

// The change of each channel between the lightest and darkest of 3 x 3 pixels; squared,
// lightness back in L* units, summed over the channels.
cv::Mat edgesOf(const cv::Mat& lab) {
  cv::Mat hi, lo;
  cv::dilate(lab, hi, cv::Mat());
  cv::erode(lab, lo, cv::Mat());
  std::array<int, 256> squares{};
  for (int v = 0; v < 256; ++v) squares[static_cast<std::size_t>(v)] = v * v;
  const int limit = static_cast<int>(Colour::kEdge * Colour::kEdge);
  cv::Mat edges(lab.size(), CV_8U);
  for (int r = 0; r < lab.rows; ++r) {
    const uchar* h = hi.ptr<uchar>(r);
    const uchar* l = lo.ptr<uchar>(r);
    uchar* out = edges.ptr<uchar>(r);
    for (int c = 0; c < lab.cols; ++c, h += 3, l += 3) {
      // L* = L * 100 / 255: its square weighs (100 / 255)^2, about 79 / 512.
      const int change2 = squares[static_cast<std::size_t>(h[0] - l[0])] * 79 / 512 +
                          squares[static_cast<std::size_t>(h[1] - l[1])] +
                          squares[static_cast<std::size_t>(h[2] - l[2])];
      out[c] = change2 > limit ? 255 : 0;
    }
  }
  return edges;
}

}  // namespace

const cv::Mat& Colour::lab() const {
  if (labImage.empty()) {
    cv::GaussianBlur(bgr, labImage, cv::Size(3, 3), 0.0);  // sensor noise is no edge
    kernels::bgrToLab(labImage, labImage);
  }
  return labImage;
}

const cv::Mat& Colour::edges() const {
  if (edgeMap.empty()) edgeMap = edgesOf(lab());
  return edgeMap;
}

cv::Vec3d Colour::meanOf(const cv::Mat& lab, const cv::Mat& mask) {
  const cv::Scalar m = cv::mean(lab, mask);
  return {lightnessUnits(m[0]), m[1], m[2]};
}

bool shadesOfOne(const cv::Vec3d& a, const cv::Vec3d& b, double degrees) {
  const double kMaxAngle = degrees * CV_PI / 180.0;
  const double na = cv::norm(a), nb = cv::norm(b);
  if (na < 1.0 || nb < 1.0) return true;  // black: no direction to tell apart
  return a.dot(b) / (na * nb) >= std::cos(kMaxAngle);
}

RegionColour::RegionColour(const Colour& colour, const cv::Mat& mask) : lab(Colour::meanOf(colour.lab(), mask)) {
  const cv::Scalar m = cv::mean(colour.bgr, mask);
  bgr = {m[0], m[1], m[2]};
}

bool RegionColour::alike(const RegionColour& other) const {
  constexpr double kApart = 25.0;  // mean colours this far apart (CIELAB units) are two colours
  return cv::norm(lab - other.lab) < kApart || shadesOfOne(bgr, other.bgr);
}

}  // namespace velmori::core::detail
