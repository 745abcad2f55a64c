#include <velmori/objectness.hpp>

#include <velmori/dimensions.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "working_copy.hpp"

namespace velmori::dimensions {

using core::Field;
using core::FieldSet;
using core::Identifier;

namespace {

constexpr int kWorkSide = 400;         // the copy the field is computed on: longer side at most this
constexpr int kModes = 4;              // colour modes of the background
constexpr int kMaxSamples = 800;       // background pixels given to k-means
constexpr double kModeFloor = 3.0;     // smallest spread of a mode, in L*a*b* units (sensor noise)
constexpr float kShadeCost = 8.0f;     // squared distance a brightness factor k costs: 8 (k - 1)^2
constexpr double kSteepness = 2.0;     // logistic slope per unit of distance around `contrast`
constexpr std::uint64_t kSeed = 0x5eed;  // k-means starts, so the same image gives the same field

// CIELAB in its own units (L* 0..100, a* and b* about -128..127) of the reduced image, as three
// CV_32F planes, lightly smoothed against noise and fine texture. An 8-bit image whose Space has
// velmori::dimensions::color registered lends its colour planes (made for the colour names
// anyway); any other image is converted here.
std::vector<cv::Mat> reducedLab(core::Space& space, const cv::Mat& image, int n) {
  using ColourFn = core::FieldSet (*)(core::Space&);
  const std::array<const char*, 3> names = {"lightness", "greenred", "blueyellow"};
  const bool shared = image.depth() == CV_8U && image.channels() >= 3 &&
                      std::all_of(names.begin(), names.end(), [&](const char* name) {
                        const auto it = space.generators.find(Identifier(name));
                        const ColourFn* fn = it == space.generators.end() ? nullptr : it->second.target<ColourFn>();
                        return fn != nullptr && *fn == &color;
                      });
  std::vector<cv::Mat> planes(3);
  if (shared) {
    // color gives (c / 255 - 0.5) * 3 for the 8-bit Lab planes c.
    const std::array<std::pair<double, double>, 3> toLab = {{{100.0 / 3.0, 50.0}, {85.0, -0.5}, {85.0, -0.5}}};
    for (std::size_t k = 0; k < 3; ++k) {
      const cv::Mat plane = space.field(Identifier(names[k])).mat;
      if (plane.type() != CV_32FC1 || plane.size() != image.size()) {
        CV_Error(cv::Error::StsUnmatchedSizes, std::string("objectness: the field ") + names[k] + " does not fit the image");
      }
      core::detail::reduced(plane, n).convertTo(planes[k], CV_32F, toLab[k].first, toLab[k].second);
    }
  } else {
    cv::Mat lab8;
    cv::cvtColor(core::detail::toBgr8(core::detail::reduced(image, n)), lab8, cv::COLOR_BGR2Lab);
    std::vector<cv::Mat> eight;
    cv::split(lab8, eight);
    eight[0].convertTo(planes[0], CV_32F, 100.0 / 255.0);
    eight[1].convertTo(planes[1], CV_32F, 1.0, -128.0);
    eight[2].convertTo(planes[2], CV_32F, 1.0, -128.0);
  }
  for (auto& plane : planes) cv::GaussianBlur(plane, plane, cv::Size(3, 3), 0.0);
  return planes;
}

// The background pixels: the region given (clipped to the image), else a ring along the border;
// at most kMaxSamples of them, evenly spread. One row of L*, a*, b* per pixel.
cv::Mat backgroundSamples(const std::vector<cv::Mat>& lab, const ObjectnessOptions& options, double scale,
                          bool& fromRegion) {
  const cv::Size size = lab[0].size();
  const cv::Rect whole(0, 0, size.width, size.height);
  cv::Mat inside(size, CV_8U, cv::Scalar(0));
  fromRegion = false;
  if (options.background) {
    const cv::Rect r = *options.background;
    const cv::Rect region = cv::Rect(cvFloor(r.x * scale), cvFloor(r.y * scale), cvCeil(r.width * scale),
                                     cvCeil(r.height * scale)) & whole;
    if (!region.empty()) {
      inside(region).setTo(255);
      fromRegion = true;
    }
  }
  if (!fromRegion) {
    const int ring = std::max(1, static_cast<int>(std::lround(options.border * std::min(size.width, size.height))));
    inside.setTo(255);
    const cv::Rect core = cv::Rect(ring, ring, size.width - 2 * ring, size.height - 2 * ring) & whole;
    if (!core.empty()) inside(core).setTo(0);
  }
  const int total = cv::countNonZero(inside);
  const int stride = std::max(1, (total + kMaxSamples - 1) / kMaxSamples);
  cv::Mat samples(0, 3, CV_32F);
  int seen = 0;
  for (int r = 0; r < size.height; ++r) {
    for (int c = 0; c < size.width; ++c) {
      if (inside.at<uchar>(r, c) == 0 || seen++ % stride != 0) continue;
      const float row[3] = {lab[0].at<float>(r, c), lab[1].at<float>(r, c), lab[2].at<float>(r, c)};
      samples.push_back(cv::Mat(1, 3, CV_32F, const_cast<float*>(row)));
    }
  }
  return samples;
}

// One background mode as the pixel loop needs it: the precision P (symmetric: p00 p01 p02 p11
// p12 p22), P m and m.P m.
struct Mode {
  float p00, p01, p02, p11, p12, p22;
  float pm0, pm1, pm2;
  float mpm;
};

// k-means with a fixed start, leaving the caller's random generator as it was.
cv::Mat clusters(const cv::Mat& samples, int k) {
  cv::RNG& rng = cv::theRNG();
  const std::uint64_t saved = rng.state;
  rng.state = kSeed;
  cv::Mat labels, centres;
  const cv::TermCriteria until(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 10, 0.5);
  cv::kmeans(samples, k, labels, until, 1, cv::KMEANS_PP_CENTERS, centres);
  rng.state = saved;
  return labels;
}

std::vector<Mode> backgroundModes(const cv::Mat& samples, bool keepAll, float minShare) {
  // A handful of pixels (a tiny image) is one mode; k-means would also read a single row as
  // several one-dimensional samples.
  const int k = samples.rows < 4 * kModes ? 1 : kModes;
  const cv::Mat labels = k == 1 ? cv::Mat::zeros(samples.rows, 1, CV_32S) : clusters(samples, k);
  std::vector<std::vector<int>> members(static_cast<std::size_t>(k));
  for (int i = 0; i < labels.rows; ++i) members[static_cast<std::size_t>(labels.at<int>(i))].push_back(i);
  const auto largest = std::max_element(members.begin(), members.end(),
                                        [](const auto& a, const auto& b) { return a.size() < b.size(); });
  std::vector<Mode> modes;
  for (auto it = members.begin(); it != members.end(); ++it) {
    const double share = static_cast<double>(it->size()) / samples.rows;
    if (it->empty() || (!keepAll && share < minShare && it != largest)) continue;
    cv::Mat points(static_cast<int>(it->size()), 3, CV_32F);
    for (std::size_t j = 0; j < it->size(); ++j) samples.row((*it)[j]).copyTo(points.row(static_cast<int>(j)));
    cv::Mat covariance, mean;
    cv::calcCovarMatrix(points, covariance, mean, cv::COVAR_NORMAL | cv::COVAR_ROWS | cv::COVAR_SCALE, CV_64F);
    covariance += cv::Mat::eye(3, 3, CV_64F) * (kModeFloor * kModeFloor);
    const cv::Matx33d p = cv::Mat(covariance.inv(cv::DECOMP_CHOLESKY));
    const cv::Vec3d m(mean.at<double>(0), mean.at<double>(1), mean.at<double>(2));
    const cv::Vec3d pm = p * m;
    const auto f = [](double v) { return static_cast<float>(v); };
    modes.push_back({f(p(0, 0)), f(p(0, 1)), f(p(0, 2)), f(p(1, 1)), f(p(1, 2)), f(p(2, 2)), f(pm[0]), f(pm[1]),
                     f(pm[2]), f(m.dot(pm))});
  }
  return modes;
}

using v8f = float __attribute__((vector_size(32)));

// The squared distance of each pixel from its nearest mode, each mode taken at the brightness
// factor k that fits the pixel best within [darkest, brightest]:
// (x - k m).P (x - k m) + kShadeCost (k - 1)^2 = x.P x - 2 k x.P m + k^2 m.P m + kShadeCost (k - 1)^2.
__attribute__((target_clones("avx2", "default"))) void nearestMode(const float* l, const float* a, const float* b,
                                                                   int n, const Mode* modes, int count, float darkest,
                                                                   float brightest, float* out) {
  // One pixel or eight: T is float or v8f; results through a reference, as vector values do not
  // cross function boundaries the same way with and without AVX.
  const auto distance = [&](const auto& x, const auto& y, const auto& z, const Mode& m, auto& d2) {
    using V = std::remove_reference_t<decltype(d2)>;
    const V xpx = m.p00 * x * x + m.p11 * y * y + m.p22 * z * z + 2.0f * (m.p01 * x * y + m.p02 * x * z + m.p12 * y * z);
    const V xpm = m.pm0 * x + m.pm1 * y + m.pm2 * z;
    const V zero = V{} + 0.0f, lo = V{} + darkest, hi = V{} + brightest;
    V k = m.mpm > 0.0f ? xpm / m.mpm : zero + 1.0f;
    k = k < lo ? lo : k;
    k = k > hi ? hi : k;
    d2 = xpx - 2.0f * k * xpm + k * k * m.mpm + kShadeCost * (k - 1.0f) * (k - 1.0f);
    d2 = d2 > zero ? d2 : zero;
  };
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    v8f x, y, z, best, d2;
    __builtin_memcpy(&x, l + i, sizeof x);
    __builtin_memcpy(&y, a + i, sizeof y);
    __builtin_memcpy(&z, b + i, sizeof z);
    distance(x, y, z, modes[0], best);
    for (int k = 1; k < count; ++k) {
      distance(x, y, z, modes[k], d2);
      best = d2 < best ? d2 : best;
    }
    __builtin_memcpy(out + i, &best, sizeof best);
  }
  for (; i < n; ++i) {
    float best = 0.0f, d2 = 0.0f;
    distance(l[i], a[i], b[i], modes[0], best);
    for (int k = 1; k < count; ++k) {
      distance(l[i], a[i], b[i], modes[k], d2);
      best = std::min(best, d2);
    }
    out[i] = best;
  }
}

// Objectness of every pixel: the logistic of its distance from the nearest mode.
cv::Mat objectnessOf(const std::vector<cv::Mat>& lab, const std::vector<Mode>& modes, const ObjectnessOptions& options) {
  cv::Mat d2(lab[0].size(), CV_32F);
  for (int r = 0; r < d2.rows; ++r) {
    nearestMode(lab[0].ptr<float>(r), lab[1].ptr<float>(r), lab[2].ptr<float>(r), d2.cols, modes.data(),
                static_cast<int>(modes.size()), options.darkest, options.brightest, d2.ptr<float>(r));
  }
  cv::Mat e;
  cv::sqrt(d2, e);
  e.convertTo(e, CV_32F, -kSteepness, kSteepness * options.contrast);
  cv::exp(e, e);
  cv::Mat out;
  cv::add(e, cv::Scalar::all(1.0), e);
  cv::divide(1.0, e, out);
  return out;
}

FieldSet compute(core::Space& space, const ObjectnessOptions& options) {
  // Asked before the first image (as registration does), there is nothing to read yet.
  const auto current = space.cached().find(Identifier("current"));
  if (current == space.cached().end()) return {{"objectness", space.empty()}};
  const cv::Mat image = current->second.mat;
  if (image.dims != 2 || image.empty() || space.size.area() == 0) return {{"objectness", space.empty()}};
  const int n = core::detail::halvings(image.size(), kWorkSide);
  const std::vector<cv::Mat> lab = reducedLab(space, image, n);
  bool fromRegion = false;
  const cv::Mat samples = backgroundSamples(lab, options, 1.0 / (1 << n), fromRegion);
  const cv::Mat small = objectnessOf(lab, backgroundModes(samples, fromRegion, options.minModeShare), options);
  Field out = space.empty();
  core::detail::enlarge(small, n, out.mat);
  return {{"objectness", out}};
}

void check(bool ok, const char* what) {
  if (!ok) throw ObjectnessError(std::string("objectness option out of range: ") + what);
}

}  // namespace

FieldSet objectness(core::Space& space) { return compute(space, ObjectnessOptions{}); }

core::Generator objectnessWith(const ObjectnessOptions& options) {
  const auto finite = [](float v) { return std::isfinite(v); };
  check(finite(options.border) && options.border > 0.f && options.border < 0.5f, "border must lie in (0, 0.5)");
  check(finite(options.minModeShare) && options.minModeShare >= 0.f && options.minModeShare < 1.f,
        "minModeShare must lie in [0, 1)");
  check(finite(options.contrast) && options.contrast > 0.f, "contrast must be above 0");
  check(finite(options.darkest) && finite(options.brightest) && options.darkest > 0.f && options.darkest <= 1.f &&
            options.brightest >= 1.f,
        "darkest must lie in (0, 1] and brightest at 1 or above");
  return [options](core::Space& space) { return compute(space, options); };
}

}  // namespace velmori::dimensions
