#include <velmori/toolkit/measures.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <opencv2/core.hpp>

namespace velmori::toolkit {

namespace {

float logistic(double x) { return static_cast<float>(1.0 / (1.0 + std::exp(-x))); }

// Box edges in 64 bits: a box of an outside detector may reach INT_MAX.
std::int64_t right(const core::LocalizedObject& o) { return std::int64_t{o.x} + o.w; }
std::int64_t bottom(const core::LocalizedObject& o) { return std::int64_t{o.y} + o.h; }

bool within(const core::LocalizedObject& inner, const core::LocalizedObject& outer) {
  return inner.x >= outer.x && inner.y >= outer.y && right(inner) <= right(outer) && bottom(inner) <= bottom(outer);
}

}  // namespace

double objectSize(const core::DetectedObject& object, std::optional<double> horizon) {
  const core::LocalizedObject& o = object.object;
  const double area = object.mask.empty() ? double(o.w) * o.h : double(cv::countNonZero(object.mask));
  if (!horizon) return area;
  const double below = std::max(1.0, baseRow(o) - *horizon);
  return area / (below * below);
}

double baseRow(const core::LocalizedObject& object) { return double(bottom(object)); }

std::optional<std::string> depthCueMissing(const core::DetectedObject& a, const core::DetectedObject& b,
                                           int imageRows) {
  const core::LocalizedObject &p = a.object, &q = b.object;
  const std::string pair = "'" + p.id + "' and '" + q.id + "'";
  if (bottom(p) >= imageRows && bottom(q) >= imageRows)
    return "no depth cue between " + pair +
           ": both reach the image's bottom edge, so where they rest on the ground is not seen";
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
  const double halfHeight = std::max(1.0, (tr.h + lm.h) / 4.0);
  const float lead = logistic((baseRow(lm) - baseRow(tr)) / halfHeight) - 0.5f;
  // The check of the apparent sizes: the object farther by its base should look no larger.
  const double trSize = std::sqrt(trajectorSize), lmSize = std::sqrt(landmarkSize);
  const bool trFarther = baseRow(tr) < baseRow(lm);
  const double farther = trFarther ? trSize : lmSize, nearer = trFarther ? lmSize : trSize;
  const double agreement = farther <= nearer ? 1.0 : std::max(0.5, nearer / farther);
  return 0.5f + static_cast<float>(lead * agreement);
}

float largerScore(const core::DetectedObject& trajector, const core::DetectedObject& landmark) {
  return largerScore(objectSize(trajector), objectSize(landmark));
}

float largerScore(double a, double b) {
  if (!(a + b > 0.0)) return 0.5f;
  // a^4 / (a^4 + b^4) as 1 / (1 + (b/a)^4), which neither overflows nor divides by zero.
  if (a == 0.0) return 0.0f;
  return static_cast<float>(1.0 / (1.0 + std::pow(b / a, 4.0)));
}

}  // namespace velmori::toolkit
