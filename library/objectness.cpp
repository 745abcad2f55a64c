#include <velmori/objectness.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/hal/hal.hpp>
#include <opencv2/imgproc.hpp>

#include "floor_model.hpp"
#include "outlines.hpp"
#include "kernels/lab.hpp"
#include "kernels/objectness.hpp"
#include "lab_units.hpp"
#include "working_copy.hpp"

namespace velmori::dimensions {

using core::Field;
using core::FieldSet;
using core::Identifier;
using core::detail::labUnits;
using kernels::Mode;

namespace {

constexpr int kWorkSide = 400;             // the copy the field is computed on: longer side at most this
constexpr int kModes = 4;                  // colour modes of the background
constexpr int kMaxSamples = 800;           // background pixels given to k-means
constexpr double kModeFloor = 3.0;         // smallest spread of a mode, in L*a*b* units (sensor noise)
constexpr float kShadeCost = 8.0f;         // squared distance a brightness factor k costs: 8 (k - 1)^2
constexpr double kSteepness = 2.0;         // logistic slope per unit of distance around `contrast`
constexpr double kShadowLight = 0.97;      // a shadow has less light than the floor it lies on
constexpr double kShadowHue = 2.0;         // its mean a*, b* within this of the floor's, darkened (CIELAB units)
constexpr double kShadowTint = 10.0;       // and this much more in a full shadow
constexpr int kBeside = 7;                 // a region this near (pixels, square) to what colour found is beside it
constexpr double kBesideShare = 0.7;       // share of `contrast` such a region differs from the floor by to count
constexpr double kTexturedFloor = 0.1;     // share of the floor's pixels on its edges past which it is textured
constexpr float kEnclosed = 1.0f;          // spreads past `contrast` of a region closed off by edges
constexpr double kLeastEnclosed = 0.0015;  // share of the image such a region holds at least
constexpr double kMostEnclosed = 0.25;     // and at most: a larger one is a part of the floor
constexpr double kDeepestShadow = 0.5;     // the least share of a smooth floor's light (L* + 16) a shadow keeps
constexpr double kBrightestFloor = 1.35;   // and the most a floor shows past the floor near it (a reflection)
constexpr double kSharpOutline = 0.7;      // an object's outline: this share of its step in light within a pixel
constexpr int kFloorRounds = 2;            // the floor near each pixel, read again from what it explained
constexpr double kFloorHue = 3.0;          // spread of a* and b* about the fitted floor's (CIELAB units)
constexpr std::uint64_t kSeed = 0x5eed;    // k-means starts, so the same image gives the same field

// The images of one computation of the field at the working size, kept from frame to frame on
// each thread: made afresh, each is memory the kernel maps in and clears again, which took as
// long as the computation itself. Only the field handed to the Space is new each frame.
struct Workspace {
  cv::Mat lab;            // CV_8UC3: the reduced image in OpenCV's 8-bit CIELAB
  cv::Mat distance;       // CV_32F: each pixel's distance from the background
  cv::Mat near;           // CV_32F: its distance from the floor near it
  cv::Mat surface;        // CV_32FC3: the fitted floor
  cv::Mat coarseSurface;  // CV_32FC3: the fitted floor on the floor near each pixel's coarse grid
  cv::Mat smooth;         // CV_32FC3: the floor near each pixel
  cv::Mat planes;         // CV_32F: L*, a* and b* of the reduced image, one plane above the other
  cv::Mat onFloor;        // CV_8U masks
  cv::Mat mask;
  cv::Mat found;
  detail::Enclosed regions;
};

// OpenCV's 8-bit CIELAB of the reduced image, lightly smoothed against noise and fine texture,
// into `lab` (never the Space's own image, which is not written).
void reducedLab(const cv::Mat& image, int n, cv::Mat& lab) {
  cv::GaussianBlur(core::detail::toBgr8(core::detail::reduced(image, n)), lab, cv::Size(3, 3), 0.0);
  kernels::bgrToLab(lab, lab);
}

// The background pixels: the region given (clipped to the image), else a ring along the border;
// at most kMaxSamples of them, evenly spread. One row of L*, a*, b* per pixel.
cv::Mat backgroundSamples(const cv::Mat& lab, const ObjectnessOptions& options, double scale, bool& fromRegion) {
  const cv::Size size = lab.size();
  const cv::Rect whole(0, 0, size.width, size.height);
  cv::Mat inside(size, CV_8U, cv::Scalar(0));
  fromRegion = false;
  if (options.background) {
    const cv::Rect r = *options.background;
    const cv::Rect region =
        cv::Rect(cvFloor(r.x * scale), cvFloor(r.y * scale), cvCeil(r.width * scale), cvCeil(r.height * scale)) & whole;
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
      cv::Vec3f pixel = labUnits(lab.at<cv::Vec3b>(r, c));
      samples.push_back(cv::Mat(1, 3, CV_32F, pixel.val));
    }
  }
  return samples;
}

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

// Adds kModeFloor's square to a covariance's diagonal. Written out rather than as OpenCV's
// Mat::eye expression, whose shared set-up is made on first use without a lock: two Spaces on two
// threads would race on it.
void floorSpread(cv::Mat& covariance) {
  for (int i = 0; i < covariance.rows; ++i) covariance.at<double>(i, i) += kModeFloor * kModeFloor;
}

// The mean and covariance (floored at kModeFloor) of a cluster's points, estimated again without
// the points beyond 3 standard deviations: a few pixels of an object that reaches into the
// border do not widen the table's mode.
std::pair<cv::Vec3d, cv::Mat> robustSpread(const cv::Mat& points) {
  cv::Mat covariance, mean;
  cv::calcCovarMatrix(points, covariance, mean, cv::COVAR_NORMAL | cv::COVAR_ROWS | cv::COVAR_SCALE, CV_64F);
  floorSpread(covariance);
  const cv::Matx33d p = cv::Mat(covariance.inv(cv::DECOMP_CHOLESKY));
  const cv::Vec3d m(mean.at<double>(0), mean.at<double>(1), mean.at<double>(2));
  cv::Mat inliers(0, 3, CV_32F);
  for (int i = 0; i < points.rows; ++i) {
    const cv::Vec3d x = cv::Vec3d(points.at<float>(i, 0), points.at<float>(i, 1), points.at<float>(i, 2)) - m;
    if (x.dot(p * x) <= 9.0) inliers.push_back(points.row(i));
  }
  if (inliers.rows >= 4 && inliers.rows < points.rows) {
    cv::calcCovarMatrix(inliers, covariance, mean, cv::COVAR_NORMAL | cv::COVAR_ROWS | cv::COVAR_SCALE, CV_64F);
    floorSpread(covariance);
  }
  return {cv::Vec3d(mean.at<double>(0), mean.at<double>(1), mean.at<double>(2)), covariance};
}

std::vector<Mode> backgroundModes(const cv::Mat& samples, bool keepAll, float minShare) {
  // A handful of pixels (a tiny image) is one mode; k-means would also read a single row as
  // several one-dimensional samples.
  const int k = samples.rows < 4 * kModes ? 1 : kModes;
  const cv::Mat labels = k == 1 ? cv::Mat(samples.rows, 1, CV_32S, cv::Scalar(0)) : clusters(samples, k);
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
    const auto [mean, covariance] = robustSpread(points);
    const cv::Matx33d p = cv::Mat(covariance.inv(cv::DECOMP_CHOLESKY));
    const cv::Vec3d m(mean[0], mean[1], mean[2]);
    const cv::Vec3d pm = p * m;
    const auto f = [](double v) { return static_cast<float>(v); };
    modes.push_back({f(p(0, 0)), f(p(0, 1)), f(p(0, 2)), f(p(1, 1)), f(p(1, 2)), f(p(2, 2)), f(pm[0]), f(pm[1]),
                     f(pm[2]), f(m.dot(pm))});
  }
  return modes;
}

// The distance of every pixel from its nearest mode, row by row.
void modeDistances(const cv::Mat& planes, const std::vector<Mode>& modes, const ObjectnessOptions& options,
                   cv::Mat& out) {
  const int rows = planes.rows / 3;
  out.create(rows, planes.cols, CV_32F);
  thread_local std::vector<float> d2;
  d2.resize(static_cast<std::size_t>(out.cols));
  for (int r = 0; r < rows; ++r) {
    kernels::nearestMode(planes.ptr<float>(r), planes.ptr<float>(r + rows), planes.ptr<float>(r + 2 * rows), out.cols,
                         modes.data(), static_cast<int>(modes.size()), options.darkest, options.brightest, kShadeCost,
                         d2.data());
    cv::hal::sqrt32f(d2.data(), out.ptr<float>(r), out.cols);
  }
}

// Whether each enclosed region is a cast shadow: darker than the floor where it lies, its hue
// the floor's (a* and b* shrink with the light, drifting a little towards the colour of the light
// that still reaches it). Shadows of the objects' own, sharp enough for their edges to close
// them off, are not objects; a grey object darker than a grey floor is taken for one too.
std::vector<char> shadows(const cv::Mat& lab, const detail::Enclosed& regions, const cv::Mat& floor,
                          std::vector<double>& light) {
  const std::size_t n = regions.enclosed.size();
  std::vector<cv::Vec3d> seen(n), expected(n);  // sums of L* + 16, a*, b*
  std::vector<int> pixels(n, 0);
  for (int r = 0; r < lab.rows; ++r) {
    const cv::Vec3f* surface = floor.ptr<cv::Vec3f>(r);
    const int* l = regions.labels.ptr<int>(r);
    const cv::Vec3b* in = lab.ptr<cv::Vec3b>(r);
    for (int c = 0; c < lab.cols; ++c) {
      const auto k = static_cast<std::size_t>(l[c]);
      if (!regions.enclosed[k]) continue;
      const cv::Vec3f p = labUnits(in[c]);
      const cv::Vec3f& f = surface[c];
      seen[k] += cv::Vec3d(p[0] + 16.0, p[1], p[2]);
      expected[k] += cv::Vec3d(f[0] + 16.0, f[1], f[2]);
      ++pixels[k];
    }
  }
  std::vector<char> shadow(n, 0);
  light.assign(n, 1.0);
  for (std::size_t k = 0; k < n; ++k) {
    if (pixels[k] == 0 || expected[k][0] <= 0.0) continue;
    // Less light multiplies L* + 16, a* and b* alike (each is a cube root of the light).
    const double share = seen[k][0] / expected[k][0];
    const double drift = kShadowHue + kShadowTint * std::max(0.0, 1.0 - share);
    const cv::Vec2d off(seen[k][1] - share * expected[k][1], seen[k][2] - share * expected[k][2]);
    shadow[k] = share < kShadowLight && cv::norm(off) / pixels[k] <= drift;
    light[k] = share;
  }
  return shadow;
}

// The distance of every pixel from a smooth floor: how far its light lies past the share a
// shadow or a reflection gives the floor's surface there (`contrast` at kDeepestShadow and at
// kBrightestFloor), and how far its a*, b* lie from the floor's, darkened as much (a shadow keeps
// the floor's hue), past the drift a shadow's light allows. Read against the surface rather than
// the border's colours, a floor lit brighter in the middle than at its edges is floor all over,
// and a black object, far darker than the floor around it, stands out where it lies. `pixels`
// holds the image's L*, a* and b* as planes, one above the other.
void floorDistances(const cv::Mat& pixels, const cv::Mat& floor, float contrast, cv::Mat& out) {
  constexpr auto kDarker = static_cast<float>(1.0 / (1.0 - kDeepestShadow));
  constexpr auto kBrighter = static_cast<float>(1.0 / (kBrightestFloor - 1.0));
  constexpr auto kHueDrift = static_cast<float>(kShadowHue), kTintDrift = static_cast<float>(kShadowTint);
  constexpr auto kHueUnit = static_cast<float>(1.0 / kFloorHue);
  out.create(floor.size(), CV_32F);
  // In passes along the row, each a kernel's; OpenCV's square roots between them.
  const auto n = static_cast<std::size_t>(floor.cols);
  thread_local std::vector<float> fl, fa, fb, light, hue;
  for (std::vector<float>* row : {&fl, &fa, &fb, &light, &hue}) row->resize(n);
  for (int r = 0; r < floor.rows; ++r) {
    const cv::Vec3f* surface = floor.ptr<cv::Vec3f>(r);
    for (std::size_t c = 0; c < n; ++c) {
      fl[c] = surface[c][0];
      fa[c] = surface[c][1];
      fb[c] = surface[c][2];
    }
    kernels::floorLight(pixels.ptr<float>(r), pixels.ptr<float>(r + floor.rows), pixels.ptr<float>(r + 2 * floor.rows),
                        fl.data(), fa.data(), fb.data(), floor.cols, light.data(), hue.data());
    cv::hal::sqrt32f(hue.data(), hue.data(), floor.cols);
    float* o = out.ptr<float>(r);
    kernels::floorDistance2(light.data(), hue.data(), floor.cols, contrast, kDarker, kBrighter, kHueDrift, kTintDrift,
                            kHueUnit, o);
    cv::hal::sqrt32f(o, o, floor.cols);
  }
}

// The image's L*, a* and b* in CIELAB units, as three planes one above the other, which the
// kernels read a row at a time.
void labPlanes(const cv::Mat& lab, cv::Mat& out) {
  out.create(3 * lab.rows, lab.cols, CV_32F);
  for (int r = 0; r < lab.rows; ++r) {
    const cv::Vec3b* in = lab.ptr<cv::Vec3b>(r);
    float *l = out.ptr<float>(r), *a = out.ptr<float>(r + lab.rows), *b = out.ptr<float>(r + 2 * lab.rows);
    for (int c = 0; c < lab.cols; ++c) {
      const cv::Vec3f p = labUnits(in[c]);
      l[c] = p[0];
      a[c] = p[1];
      b[c] = p[2];
    }
  }
}

// On a smooth floor (one a low-order surface of colour explains), regions that edges of
// lightness close off stand out whatever their colour: a grey box on a grey floor shows its
// outline and the shading of its faces. They are set kEnclosed past `contrast`, unless they are
// cast shadows.
void closedOffRegions(const cv::Mat& lab, const cv::Mat& floor, const detail::Enclosed& regions,
                      const ObjectnessOptions& options, Workspace& work, cv::Mat& distance) {
  std::vector<char> keep = regions.enclosed;
  std::vector<double> light;
  const std::vector<char> shadow = shadows(lab, regions, floor, light);
  // A region beside what the colours found is its part or its shadow. It is kept when it differs
  // from the floor by at least kBesideShare of `contrast` on average (the shaded side of a grey
  // cube whose lit top stands out, the dark inside of a bowl); a shadow the floor explains is not.
  cv::Mat& found = work.found;
  cv::compare(distance, options.contrast, work.mask, cv::CMP_GE);
  cv::dilate(work.mask, found, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(kBeside, kBeside)));
  std::vector<char> beside(keep.size(), 0);
  std::vector<double> sum(keep.size(), 0.0);
  std::vector<int> count(keep.size(), 0);
  for (int r = 0; r < found.rows; ++r) {
    const int* l = regions.labels.ptr<int>(r);
    const uchar* f = found.ptr<uchar>(r);
    const float* d = distance.ptr<float>(r);
    for (int c = 0; c < found.cols; ++c) {
      const auto k = static_cast<std::size_t>(l[c]);
      beside[k] |= f[c] != 0;
      sum[k] += d[c];
      ++count[k];
    }
  }
  // A region that looks like a cast shadow but lies beside nothing the colours found is a grey or
  // black object as light as a shadow of the floor when its outline is sharp all round.
  std::vector<char> lone(keep.size(), 0);
  for (std::size_t k = 0; k < keep.size(); ++k) lone[k] = keep[k] && shadow[k] && !beside[k];
  const bool anyLone = std::find(lone.begin(), lone.end(), 1) != lone.end();
  const std::vector<float> sharpness =
      anyLone ? detail::outlineSharpness(lab, regions, lone) : std::vector<float>(keep.size(), 0.0f);
  for (std::size_t k = 0; k < keep.size(); ++k) {
    const bool differs = count[k] > 0 && sum[k] >= kBesideShare * options.contrast * count[k];
    const double step = -detail::kLevelsPerE * std::log(std::max(light[k], 1e-3));
    const bool object = !shadow[k] || (lone[k] && sharpness[k] >= kSharpOutline * step);
    keep[k] = keep[k] && object && (!beside[k] || differs);
  }
  const float closedOff = options.contrast + kEnclosed;
  detail::regionsWithOutlines(regions, keep, work.found);
  cv::compare(distance, closedOff, work.mask, cv::CMP_LT);
  cv::bitwise_and(work.found, work.mask, work.mask);
  distance.setTo(closedOff, work.mask);
}

// On a smooth floor, `distance` replaced by each pixel's distance from the floor around it, with
// the regions closed off by edges added. The surface first, then the floor around each pixel,
// twice: pixels the surface leaves out (a corner darker than it) come back once the floor near
// them is read. Nothing changes on a floor no surface fits, on one whose texture the floor near
// each pixel does not explain, or on one with edges all over (a weave, a grain: its tones, which
// the border's modes tell apart and the floor near each pixel averages, and the regions they close
// off, are no objects).
void againstTheFloor(const ObjectnessOptions& options, Workspace& work) {
  const cv::Mat& lab = work.lab;
  cv::compare(work.distance, options.contrast, work.mask, cv::CMP_LT);
  const auto floor = detail::FloorModel::fit(lab, work.mask);
  if (!floor) return;
  std::vector<cv::Vec3f> row;
  cv::Mat& surface = work.surface;
  surface.create(lab.size(), CV_32FC3);
  for (int r = 0; r < lab.rows; ++r) {
    floor->row(r, row);
    std::copy(row.begin(), row.end(), surface.ptr<cv::Vec3f>(r));
  }
  cv::Mat &near = work.near, &smooth = work.smooth, &onFloor = work.onFloor;
  floorDistances(work.planes, surface, options.contrast, near);
  detail::coarseSurface(surface, work.coarseSurface);
  for (int round = 0; round < kFloorRounds; ++round) {
    cv::compare(near, options.contrast, work.mask, cv::CMP_LT);
    detail::smoothFloor(lab, work.mask, work.coarseSurface, smooth);
    floorDistances(work.planes, smooth, options.contrast, near);
  }
  cv::compare(near, options.contrast, onFloor, cv::CMP_LT);
  if (!detail::smoothAbout(lab, smooth, onFloor)) return;
  detail::lightnessEdges(lab, work.regions);
  cv::bitwise_and(work.regions.edges, onFloor, work.mask);
  if (cv::countNonZero(work.mask) > kTexturedFloor * cv::countNonZero(onFloor)) return;
  detail::enclosedRegions(lab, kLeastEnclosed, kMostEnclosed, work.regions);  // only on a smooth floor
  std::swap(work.distance, work.near);  // each keeps a buffer of its own for the next frame
  closedOffRegions(lab, smooth, work.regions, options, work, work.distance);
}

// Objectness of every pixel, in `work.distance`: the logistic of its distance from the background.
void objectnessOf(const std::vector<Mode>& modes, const ObjectnessOptions& options, Workspace& work) {
  modeDistances(work.planes, modes, options, work.distance);
  againstTheFloor(options, work);
  cv::Mat& out = work.distance;
  const auto steep = static_cast<float>(kSteepness);
  std::vector<float> t(static_cast<std::size_t>(out.cols));
  for (int r = 0; r < out.rows; ++r) {
    float* o = out.ptr<float>(r);
    for (int c = 0; c < out.cols; ++c) t[static_cast<std::size_t>(c)] = steep * (options.contrast - o[c]);
    cv::hal::exp32f(t.data(), o, out.cols);
    for (int c = 0; c < out.cols; ++c) o[c] = 1.0f / (1.0f + o[c]);
  }
}

FieldSet compute(core::Space& space, const ObjectnessOptions& options) {
  // Asked before the first image (as registration does), there is nothing to read yet.
  const auto current = space.cached().find(Identifier("current"));
  if (current == space.cached().end()) return {{"objectness", space.empty()}};
  const cv::Mat image = current->second.mat;
  if (image.dims != 2 || image.empty() || space.size.area() == 0) return {{"objectness", space.empty()}};
  const int n = core::detail::halvings(image.size(), kWorkSide);
  thread_local Workspace work;
  reducedLab(image, n, work.lab);
  labPlanes(work.lab, work.planes);
  bool fromRegion = false;
  const cv::Mat samples = backgroundSamples(work.lab, options, 1.0 / (1 << n), fromRegion);
  objectnessOf(backgroundModes(samples, fromRegion, options.minModeShare), options, work);
  Field out = space.empty();
  core::detail::enlarge(work.distance, n, out.mat);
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
