#include "floor_model.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "lab_units.hpp"

namespace velmori::dimensions::detail {

using core::detail::labUnits;

namespace {

constexpr int kDegree = 2;  // terms u^i v^j with i + j <= kDegree
constexpr int kTerms = (kDegree + 1) * (kDegree + 2) / 2;
constexpr int kSamples = 2000;         // grid points the surface is fitted to, at most
constexpr int kLeastSamples = 40;      // fewer background points: no surface
constexpr int kRounds = 5;             // fits, each to the points the last one explained
constexpr double kInside = 11.34;      // squared spreads within which a point fits (chi-square, 3 df, 99 %)
constexpr double kNoise = 1.0;         // smallest spread, in CIELAB units (rendering and sensor noise)
constexpr double kSmooth = 3.0;        // a surface whose spread of a* or b* exceeds this (CIELAB units) is no floor
constexpr double kRoughLight = 8.0;    // nor one whose spread of L* exceeds this: light falls off faster than
                                       // it bends, so the floor around each pixel is checked again (kSmooth)
constexpr double kExplained = 0.6;     // share of all points that must fit a floor
constexpr double kTexture = 3.0;       // spread of L* (over 3 x 3 pixels) about the smooth floor a floor stays within
constexpr int kCoarse = 4;             // the smooth floor is averaged on a copy this many times smaller
constexpr double kReach = 0.06;        // its neighbourhood's spread, as a share of the longer side
constexpr float kLeastWeight = 0.02f;  // less floor than this share near a pixel: the fitted surface

// The monomials of (u, v), the place scaled to [-1, 1]: u^i v^(d - i) for each degree d, i from d down.
void terms(double u, double v, double* out) {
  int k = 0;
  for (int d = 0; d <= kDegree; ++d) {
    for (int i = d; i >= 0; --i) {
      double t = 1.0;
      for (int j = 0; j < i; ++j) t *= u;
      for (int j = i; j < d; ++j) t *= v;
      out[k++] = t;
    }
  }
}

double scaled(int i, int n) { return n > 1 ? 2.0 * i / (n - 1) - 1.0 : 0.0; }

double median(std::vector<double>& values) {
  if (values.empty()) return 0.0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

}  // namespace

std::optional<FloorModel> FloorModel::fit(const cv::Mat& lab, const cv::Mat& hint) {
  const int step = std::max(1, static_cast<int>(std::lround(std::sqrt(static_cast<double>(lab.total()) / kSamples))));
  struct Point {
    std::array<double, kTerms> t;
    cv::Vec3d colour;
    bool inside;
  };
  std::vector<Point> points;
  // One point at a place of its own in each cell of a grid, so that no regular texture (a weave,
  // a grain) is sampled in step with its own period and taken for a smooth floor.
  std::uint32_t state = 0x9e3779b9u;
  const auto within = [&state, step]() {
    state = state * 1664525u + 1013904223u;  // a fixed sequence: the same image, the same points
    return static_cast<int>((state >> 16) % static_cast<std::uint32_t>(step));
  };
  for (int top = 0; top < lab.rows; top += step) {
    for (int left = 0; left < lab.cols; left += step) {
      const int r = std::min(lab.rows - 1, top + within()), c = std::min(lab.cols - 1, left + within());
      Point p;
      terms(scaled(c, lab.cols), scaled(r, lab.rows), p.t.data());
      const cv::Vec3f colour = labUnits(lab.at<cv::Vec3b>(r, c));
      p.colour = cv::Vec3d(colour[0], colour[1], colour[2]);
      p.inside = hint.at<uchar>(r, c) != 0;
      points.push_back(p);
    }
  }
  const auto n = static_cast<double>(points.size());
  FloorModel floor;
  floor.size = lab.size();
  cv::Vec3d spread(kNoise, kNoise, kNoise);
  std::vector<cv::Vec3d> residuals(points.size());
  std::vector<double> off;
  int fitting = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Least squares through the normal equations: kTerms unknowns per channel.
    cv::Matx<double, kTerms, kTerms> normal;
    cv::Matx<double, kTerms, 3> moments;
    int used = 0;
    for (const Point& p : points) {
      if (!p.inside) continue;
      ++used;
      for (int i = 0; i < kTerms; ++i) {
        for (int j = 0; j < kTerms; ++j)
          normal(i, j) += p.t[static_cast<std::size_t>(i)] * p.t[static_cast<std::size_t>(j)];
        for (int ch = 0; ch < 3; ++ch) moments(i, ch) += p.t[static_cast<std::size_t>(i)] * p.colour[ch];
      }
    }
    if (used < std::max(kLeastSamples, 2 * kTerms)) return std::nullopt;
    cv::Matx<double, kTerms, 3> coefficients;
    if (!cv::solve(normal, moments, coefficients, cv::DECOMP_SVD)) return std::nullopt;
    floor.coefficients = cv::Mat(coefficients);
    for (std::size_t k = 0; k < points.size(); ++k) {
      cv::Vec3d surface;
      for (int i = 0; i < kTerms; ++i) {
        for (int ch = 0; ch < 3; ++ch) surface[ch] += coefficients(i, ch) * points[k].t[static_cast<std::size_t>(i)];
      }
      residuals[k] = points[k].colour - surface;
    }
    for (int ch = 0; ch < 3; ++ch) {
      off.clear();
      for (std::size_t k = 0; k < points.size(); ++k) {
        if (points[k].inside) off.push_back(std::abs(residuals[k][ch]));
      }
      spread[ch] = std::max(kNoise, 1.4826 * median(off));
    }
    fitting = 0;
    for (std::size_t k = 0; k < points.size(); ++k) {
      double d2 = 0.0;
      for (int ch = 0; ch < 3; ++ch) d2 += (residuals[k][ch] / spread[ch]) * (residuals[k][ch] / spread[ch]);
      points[k].inside = d2 <= kInside;
      fitting += points[k].inside;
    }
  }
  if (fitting < kExplained * n || spread[0] > kRoughLight || std::max(spread[1], spread[2]) > kSmooth)
    return std::nullopt;
  return floor;
}

void FloorModel::row(int r, std::vector<cv::Vec3f>& out) const {
  out.resize(static_cast<std::size_t>(size.width));
  const double v = scaled(r, size.height);
  // The polynomial in u along this row: its coefficients gathered once per row.
  double along[kDegree + 1][3] = {};
  int k = 0;
  for (int d = 0; d <= kDegree; ++d) {
    for (int i = d; i >= 0; --i, ++k) {
      const double vj = std::pow(v, d - i);
      for (int ch = 0; ch < 3; ++ch) along[i][ch] += coefficients.at<double>(k, ch) * vj;
    }
  }
  for (int c = 0; c < size.width; ++c) {
    const double u = scaled(c, size.width);
    for (int ch = 0; ch < 3; ++ch) {
      double value = 0.0;
      for (int i = kDegree; i >= 0; --i) value = value * u + along[i][ch];
      out[static_cast<std::size_t>(c)][ch] = static_cast<float>(value);
    }
  }
}

cv::Size coarseSize(cv::Size image) {
  return {std::max(1, image.width / kCoarse), std::max(1, image.height / kCoarse)};
}

void coarseSurface(const cv::Mat& surface, cv::Mat& out) {
  cv::resize(surface, out, coarseSize(surface.size()), 0, 0, cv::INTER_AREA);
}

void smoothFloor(const cv::Mat& lab, const cv::Mat& floor, const cv::Mat& coarseFallback, cv::Mat& out) {
  // Weighted means on the coarse copy, as the ratio of two means over each coarse cell: of the
  // floor's pixels (the others set to 0) and of the floor's share of the cell. The images are
  // kept from frame to frame on each thread (made afresh, the kernel maps each in again).
  const cv::Size coarse = coarseSize(lab.size());
  thread_local cv::Mat onFloor, coarseFloor, sum, coarseShare, share, mean;
  onFloor.create(lab.size(), CV_8UC3);
  onFloor.setTo(cv::Scalar::all(0));
  lab.copyTo(onFloor, floor);
  cv::resize(onFloor, coarseFloor, coarse, 0, 0, cv::INTER_AREA);
  coarseFloor.convertTo(sum, CV_32FC3);
  cv::resize(floor, coarseShare, coarse, 0, 0, cv::INTER_AREA);
  coarseShare.convertTo(share, CV_32F);
  const double sigma = kReach * std::max(coarse.width, coarse.height);
  cv::GaussianBlur(sum, sum, cv::Size(), sigma, sigma, cv::BORDER_REFLECT);
  cv::GaussianBlur(share, share, cv::Size(), sigma, sigma, cv::BORDER_REFLECT);
  // Each coarse cell's floor colour in CIELAB units, blended into the surface where little floor
  // lies near, so that the two meet without a seam.
  mean.create(coarse, CV_32FC3);
  for (int r = 0; r < coarse.height; ++r) {
    const cv::Vec3f* s = sum.ptr<cv::Vec3f>(r);
    const cv::Vec3f* f = coarseFallback.ptr<cv::Vec3f>(r);
    const float* w = share.ptr<float>(r);
    cv::Vec3f* m = mean.ptr<cv::Vec3f>(r);
    for (int c = 0; c < coarse.width; ++c) {
      const float k = w[c] > 1e-3f ? 255.0f / w[c] : 0.0f;  // the share is 0..255
      const cv::Vec3f own(s[c][0] * k * (100.0f / 255.0f), s[c][1] * k - 128.0f, s[c][2] * k - 128.0f);
      const float t = std::min(1.0f, w[c] / (255.0f * kLeastWeight));
      m[c] = t * own + (1.0f - t) * f[c];
    }
  }
  cv::resize(mean, out, lab.size(), 0, 0, cv::INTER_LINEAR);
}

bool smoothAbout(const cv::Mat& lab, const cv::Mat& surface, const cv::Mat& floor) {
  // The light's departure from the surface, averaged over 3 x 3 pixels: noise, independent from
  // pixel to pixel, mostly cancels; a texture, alike over neighbouring pixels, stays.
  thread_local cv::Mat light, off;  // kept from frame to frame, as in smoothFloor
  light.create(lab.size(), CV_32F);
  for (int r = 0; r < lab.rows; ++r) {
    const cv::Vec3b* in = lab.ptr<cv::Vec3b>(r);
    const cv::Vec3f* s = surface.ptr<cv::Vec3f>(r);
    float* l = light.ptr<float>(r);
    for (int c = 0; c < lab.cols; ++c) l[c] = labUnits(in[c])[0] - s[c][0];
  }
  cv::blur(light, off, cv::Size(3, 3));
  const int step = std::max(1, static_cast<int>(std::lround(std::sqrt(static_cast<double>(lab.total()) / kSamples))));
  std::vector<double> values;
  for (int r = step / 2; r < lab.rows; r += step) {
    for (int c = step / 2; c < lab.cols; c += step) {
      if (floor.at<uchar>(r, c) != 0) values.push_back(std::abs(off.at<float>(r, c)));
    }
  }
  const double places = static_cast<double>((lab.rows + step - 1) / step) * ((lab.cols + step - 1) / step);
  return static_cast<double>(values.size()) >= kExplained * places && 1.4826 * median(values) <= kTexture;
}

}  // namespace velmori::dimensions::detail
