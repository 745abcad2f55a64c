#include "floor_model.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "lab_units.hpp"

namespace velmori::dimensions::detail {

using core::detail::labUnits;

namespace {

constexpr int kDegree = 2;             // terms u^i v^j with i + j <= kDegree
constexpr int kTerms = (kDegree + 1) * (kDegree + 2) / 2;
constexpr int kSamples = 4000;         // grid points the surface is fitted to, at most
constexpr int kLeastSamples = 40;      // fewer background points: no surface
constexpr int kRounds = 5;             // fits, each to the points the last one explained
constexpr double kInside = 11.34;      // squared spreads within which a point fits (chi-square, 3 df, 99 %)
constexpr double kNoise = 1.0;         // smallest spread, in CIELAB units (rendering and sensor noise)
constexpr double kSmooth = 3.0;        // a surface whose spread exceeds this (CIELAB units) is no floor
constexpr double kExplained = 0.6;     // share of all points that must fit a floor

// The monomials of (u, v), the place scaled to [-1, 1].
void terms(double u, double v, double* out) {
  int k = 0;
  for (int d = 0; d <= kDegree; ++d) {
    for (int i = d; i >= 0; --i) out[k++] = std::pow(u, i) * std::pow(v, d - i);
  }
}

double scaled(int i, int n) { return n > 1 ? 2.0 * i / (n - 1) - 1.0 : 0.0; }

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

}  // namespace

std::optional<FloorModel> FloorModel::fit(const cv::Mat& lab, const cv::Mat& hint) {
  const int step = std::max(1, static_cast<int>(std::lround(std::sqrt(static_cast<double>(lab.total()) / kSamples))));
  cv::Mat design(0, kTerms, CV_64F), values(0, 3, CV_64F);
  std::vector<char> inside;
  for (int r = step / 2; r < lab.rows; r += step) {
    for (int c = step / 2; c < lab.cols; c += step) {
      double t[kTerms];
      terms(scaled(c, lab.cols), scaled(r, lab.rows), t);
      design.push_back(cv::Mat(1, kTerms, CV_64F, t));
      const cv::Vec3f p = labUnits(lab.at<cv::Vec3b>(r, c));
      double v[3] = {p[0], p[1], p[2]};
      values.push_back(cv::Mat(1, 3, CV_64F, v));
      inside.push_back(hint.at<uchar>(r, c) != 0);
    }
  }
  const int n = design.rows;
  FloorModel floor;
  floor.size = lab.size();
  cv::Vec3d spread(kNoise, kNoise, kNoise);
  int fitting = 0;
  for (int round = 0; round < kRounds; ++round) {
    cv::Mat a(0, kTerms, CV_64F), y(0, 3, CV_64F);
    for (int i = 0; i < n; ++i) {
      if (!inside[static_cast<std::size_t>(i)]) continue;
      a.push_back(design.row(i));
      y.push_back(values.row(i));
    }
    if (a.rows < std::max(kLeastSamples, 2 * kTerms)) return std::nullopt;
    cv::solve(a, y, floor.coefficients, cv::DECOMP_SVD);
    const cv::Mat residuals = values - design * floor.coefficients;
    for (int ch = 0; ch < 3; ++ch) {
      std::vector<double> off;
      for (int i = 0; i < n; ++i) {
        if (inside[static_cast<std::size_t>(i)]) off.push_back(std::abs(residuals.at<double>(i, ch)));
      }
      spread[ch] = std::max(kNoise, 1.4826 * median(off));
    }
    fitting = 0;
    for (int i = 0; i < n; ++i) {
      double d2 = 0.0;
      for (int ch = 0; ch < 3; ++ch) d2 += std::pow(residuals.at<double>(i, ch) / spread[ch], 2);
      inside[static_cast<std::size_t>(i)] = d2 <= kInside;
      fitting += d2 <= kInside;
    }
  }
  if (fitting < kExplained * n || std::max({spread[0], spread[1], spread[2]}) > kSmooth) return std::nullopt;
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

}  // namespace velmori::dimensions::detail
