/*
 * Measures and compares objects found in an image from their boxes and masks: apparent size, size
 * corrected for distance, which of two is larger or lies behind, and which furniture holds
 * something. Rows grow downward, so a larger base row is taken as nearer, and the depth reasoning
 * rests on that. Sizes from logLinearSize feed physicalSizes, which lets splitSizes judge which
 * reading of them to return, while the pairwise scores start from objectSize. Nothing mutable is
 * kept between calls.
 */
#include <velmori/toolkit/measures.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace velmori::toolkit {

namespace {

float logistic(double x) { return static_cast<float>(1.0 / (1.0 + std::exp(-x))); }

// Box edges in 64 bits: a box of an outside detector may reach INT_MAX.
std::int64_t right(const core::LocalizedObject& o) { return std::int64_t{o.x} + o.w; }
std::int64_t bottom(const core::LocalizedObject& o) { return std::int64_t{o.y} + o.h; }

// The horizon of assumedHorizon, in image heights above the top edge.
constexpr double kHorizonAbove = 0.75;
// The share of the area's square root in the linear size; the rest is the longest extent's.
constexpr double kAreaShare = 0.3;
// Sizes 5 % apart are alike: the floor under a split's spread, so that a lone close pair does
// not make the clearest split.
constexpr double kAlike = 0.05;

bool within(const core::LocalizedObject& inner, const core::LocalizedObject& outer) {
  return inner.x >= outer.x && inner.y >= outer.y && right(inner) <= right(outer) && bottom(inner) <= bottom(outer);
}

}  // namespace

// Area shrinks with the square of distance, hence the squared divisor: 4000 pixels with the base
// 200 rows below the horizon give 4000 / 40000 = 0.1. The floor of one row keeps a base at or
// above the horizon from dividing by zero.
double objectSize(const core::DetectedObject& object, std::optional<double> horizon) {
  const core::LocalizedObject& o = object.object;
  const double area = object.mask.empty() ? double(o.w) * o.h : double(cv::countNonZero(object.mask));
  if (!horizon) return area;
  const double below = std::max(1.0, baseRow(o) - *horizon);
  return area / (below * below);
}

double baseRow(const core::LocalizedObject& object) { return double(bottom(object)); }

// In logs a ratio of sizes becomes a difference. 400 mask pixels with a longest side of 40 give
// 0.15 * 5.99 + 0.7 * 3.69, about 3.48. Without a mask the longer box side stands alone.
double logLinearSize(const core::DetectedObject& object) {
  if (object.mask.empty()) return std::log(std::max({1.0, double(object.object.w), double(object.object.h)}));
  std::vector<cv::Point> points;
  cv::findNonZero(object.mask, points);
  if (points.empty()) return 0.0;
  // The rotated rectangle measures a tilted object along its own length, which an upright box
  // would not.
  const cv::Size2f sides = cv::minAreaRect(points).size;
  const double longest = std::max({1.0f, sides.width, sides.height});
  return kAreaShare * 0.5 * std::log(double(points.size())) + (1 - kAreaShare) * std::log(longest);
}

// Negative, so the horizon lies above the image: 400 rows give -300.
double assumedHorizon(int imageRows) { return -kHorizonAbove * std::max(1, imageRows); }

// Tries a cut between neighbours in sorted order and keeps the one with the highest squared gap of
// group means over the variance within the groups. For {1.0, 1.1, 2.0} the cut before 2.0 gives
// 0.9025 / (0.0017 + 0.0025), about 217, with threshold 1.55 and gap 0.9. Fewer than two sizes
// return the default split.
SizeSplit splitSizes(std::vector<double> sizes) {
  std::sort(sizes.begin(), sizes.end());
  const std::size_t n = sizes.size();
  SizeSplit best;
  const auto mean = [&](std::size_t from, std::size_t to) {
    return std::accumulate(sizes.begin() + from, sizes.begin() + to, 0.0) / double(to - from);
  };
  for (std::size_t cut = 1; cut < n; ++cut) {
    const double low = mean(0, cut), high = mean(cut, n);
    double within = 0.0;
    for (std::size_t k = 0; k < n; ++k) within += std::pow(sizes[k] - (k < cut ? low : high), 2);
    const double clarity = (high - low) * (high - low) / (within / n + kAlike * kAlike);
    if (clarity > best.clarity) best = {0.5 * (sizes[cut - 1] + sizes[cut]), sizes[cut] - sizes[cut - 1], clarity};
  }
  return best;
}

// Picks whichever reading falls into two groups more clearly, a tie going to the divided one. The
// two scales differ, so values compare only within one call.
std::vector<double> physicalSizes(const std::vector<core::DetectedObject>& objects, int imageRows) {
  std::vector<double> plain, divided;
  const double horizon = assumedHorizon(imageRows);
  for (const core::DetectedObject& o : objects) {
    plain.push_back(logLinearSize(o));
    divided.push_back(plain.back() - std::log(std::max(1.0, baseRow(o.object) - horizon)));
  }
  if (objects.size() < 2 || splitSizes(plain).clarity > splitSizes(divided).clarity) return plain;
  return divided;
}

std::vector<bool> supportingSurfaces(const std::vector<core::DetectedObject>& objects) {
  static const std::set<std::string> surfaceClasses = {"dining table", "bench", "bed"};
  const auto isSurfaceClass = [](const core::DetectedObject& o) { return surfaceClasses.count(o.object.type()) > 0; };
  std::vector<bool> surfaces(objects.size(), false);
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (!isSurfaceClass(objects[i])) continue;
    const core::LocalizedObject& s = objects[i].object;
    for (const core::DetectedObject& other : objects) {
      if (&other == &objects[i] || isSurfaceClass(other)) continue;
      // An object counts as resting on the surface when the middle of its base falls inside the
      // surface's box, edges included.
      const double middle = other.object.x + other.object.w / 2.0, base = baseRow(other.object);
      if (middle >= s.x && middle <= double(right(s)) && base >= s.y && base <= double(bottom(s))) {
        surfaces[i] = true;
        break;
      }
    }
  }
  return surfaces;
}

std::optional<std::string> depthCueMissing(const core::DetectedObject& a, const core::DetectedObject& b,
                                           int imageRows) {
  const core::LocalizedObject &p = a.object, &q = b.object;
  const std::string pair = "'" + p.id + "' and '" + q.id + "'";
  if (bottom(p) >= imageRows && bottom(q) >= imageRows)
    return "no depth cue between " + pair +
           ": both reach the image's bottom edge, so where they rest on the ground is not seen";
  // Both orders are tried, as either object may be the enclosed one. Equal bases still leave a
  // usable cue.
  for (const auto& [inner, outer] : {std::make_pair(&p, &q), std::make_pair(&q, &p)})
    if (within(*inner, *outer) && bottom(*inner) < bottom(*outer))
      return "no depth cue between " + pair + ": '" + inner->id + "' lies within the outline of '" + outer->id +
             "' with its base higher, so it does not rest on the ground beside it";
  return std::nullopt;
}

float behindScore(const core::DetectedObject& trajector, const core::DetectedObject& landmark) {
  return behindScore(trajector.object, objectSize(trajector), landmark.object, objectSize(landmark));
}

float behindScore(const core::LocalizedObject& tr, double trajectorSize, const core::LocalizedObject& lm,
                  double landmarkSize) {
  // Half the mean height sets the scale. With heights of 80 and the trajector's base 40 rows
  // higher, lead is logistic(1) - 0.5 = 0.231; areas of 6400 for the trajector and 3600 for the
  // landmark give agreement 60 / 80, so the score is about 0.673.
  const double halfHeight = std::max(1.0, (tr.h + lm.h) / 4.0);
  const float lead = logistic((baseRow(lm) - baseRow(tr)) / halfHeight) - 0.5f;
  // The check of the apparent sizes: the object farther by its base should look no larger.
  const double trSize = std::sqrt(trajectorSize), lmSize = std::sqrt(landmarkSize);
  const bool trFarther = baseRow(tr) < baseRow(lm);
  const double farther = trFarther ? trSize : lmSize, nearer = trFarther ? lmSize : trSize;
  // Held between 0.5 and 1, so contradicting sizes weaken the verdict of the bases but cannot
  // reverse it.
  const double agreement = farther <= nearer ? 1.0 : std::max(0.5, nearer / farther);
  return 0.5f + static_cast<float>(lead * agreement);
}

float largerScore(const core::DetectedObject& trajector, const core::DetectedObject& landmark) {
  return largerScore(objectSize(trajector), objectSize(landmark));
}

float largerScore(double a, double b) {
  // Written as a negation so that NaN sizes also end in the undecided 0.5.
  if (!(a + b > 0.0)) return 0.5f;
  // a^4 / (a^4 + b^4) as 1 / (1 + (b/a)^4), which neither overflows nor divides by zero.
  if (a == 0.0) return 0.0f;
  return static_cast<float>(1.0 / (1.0 + std::pow(b / a, 4.0)));
}

}  // namespace velmori::toolkit
