// Shape words from a mask's outline (object_words.hpp): each solid's outline fitted to it, and
// how well it covers it.

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include <velmori/toolkit/object_words.hpp>

#include "object_word_features.hpp"

namespace velmori::toolkit {

namespace {

constexpr int kMinPixels = 16;
// Outlines are compared drawn at this equivalent radius (pixels), so that a small object's
// staircase edge costs it no more than a large one's.
constexpr double kDrawRadius = 48.0;
constexpr int kShift = 4;  // fractional bits of the points drawn
constexpr double kPi = 3.14159265358979323846;

using Outline = std::vector<cv::Point2f>;

// The mask's largest outer contour, through its boundary pixels' centres.
std::vector<cv::Point> largestContour(const cv::Mat& mask) {
  cv::Mat padded;
  cv::copyMakeBorder(mask != 0, padded, 1, 1, 1, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(padded, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE, cv::Point(-1, -1));
  std::vector<cv::Point> best;
  double bestArea = -1.0;
  for (auto& contour : contours) {
    const double area = cv::contourArea(contour);
    if (area > bestArea) bestArea = area, best = std::move(contour);
  }
  return best;
}

// Draws outlines into one frame, scaled to kDrawRadius, and compares them.
class Canvas {
 public:
  Canvas(const std::vector<cv::Point>& contour, double area) {
    const cv::Rect bounds = cv::boundingRect(contour);
    scale = std::clamp(kDrawRadius / std::sqrt(std::max(area, 1.0) / kPi), 1.0 / 64, 16.0);
    origin = cv::Point2f(static_cast<float>(bounds.x), static_cast<float>(bounds.y));
    // Fitted outlines may stand out of the object's box: a margin of half its size.
    margin = static_cast<float>(0.5 * scale * std::max(bounds.width, bounds.height) + 4);
    const int side = static_cast<int>(std::ceil(2 * margin + scale * std::max(bounds.width, bounds.height))) + 2;
    size = cv::Size(side, side);
    Outline points(contour.begin(), contour.end());
    object = fill(points);
    objectPixels = cv::countNonZero(object);
  }

  // Intersection over union of the object's outline with `model` (in mask coordinates).
  float overlap(const Outline& model) const {
    const cv::Mat drawn = fill(model);
    const int both = cv::countNonZero(drawn & object);
    const int either = objectPixels + cv::countNonZero(drawn) - both;
    return either > 0 ? static_cast<float>(both) / static_cast<float>(either) : 0.0f;
  }

 private:
  double scale = 1.0;
  cv::Point2f origin;
  float margin = 0.0f;
  cv::Size size;
  cv::Mat object;
  int objectPixels = 0;

  cv::Mat fill(const Outline& outline) const {
    cv::Mat canvas(size, CV_8U, cv::Scalar(0));
    std::vector<cv::Point> fixed;
    for (const cv::Point2f& p : outline) {
      const cv::Point2f q = (p - origin) * static_cast<float>(scale) + cv::Point2f(margin, margin);
      fixed.emplace_back(cvRound(q.x * (1 << kShift)), cvRound(q.y * (1 << kShift)));
    }
    if (fixed.size() >= 3)
      cv::fillPoly(canvas, std::vector<std::vector<cv::Point>>{fixed}, cv::Scalar(255), cv::LINE_8, kShift);
    return canvas;
  }
};

// The ellipse of the outline's second moments: a uniform ellipse with semi-axes a, b has
// variances a^2 / 4 and b^2 / 4 along them.
Outline momentEllipse(const std::vector<cv::Point>& contour) {
  const cv::Moments m = cv::moments(contour);
  if (m.m00 <= 0) return {};
  const double cx = m.m10 / m.m00, cy = m.m01 / m.m00;
  const double a = m.mu20 / m.m00, b = m.mu11 / m.m00, c = m.mu02 / m.m00;
  const double half = std::sqrt(std::max(0.0, 0.25 * (a - c) * (a - c) + b * b));
  const double major = 2 * std::sqrt(std::max(0.0, 0.5 * (a + c) + half));
  const double minor = 2 * std::sqrt(std::max(0.0, 0.5 * (a + c) - half));
  const double angle = 0.5 * std::atan2(2 * b, a - c);
  Outline points;
  for (int k = 0; k < 90; ++k) {
    const double t = 2 * kPi * k / 90;
    const double u = major * std::cos(t), v = minor * std::sin(t);
    points.emplace_back(static_cast<float>(cx + u * std::cos(angle) - v * std::sin(angle)),
                        static_cast<float>(cy + u * std::sin(angle) + v * std::cos(angle)));
  }
  return points;
}

// The hull cut to at most six corners: the smallest Douglas-Peucker tolerance that leaves six.
Outline sixCorners(const std::vector<cv::Point>& hull) {
  std::vector<cv::Point> approx;
  double low = 0.0, high = cv::arcLength(hull, true);
  for (int step = 0; step < 24; ++step) {
    const double eps = 0.5 * (low + high);
    cv::approxPolyDP(hull, approx, eps, true);
    (approx.size() <= 6 ? high : low) = eps;
  }
  cv::approxPolyDP(hull, approx, high, true);
  return Outline(approx.begin(), approx.end());
}

// The band along `u` (length `length`) and across `v` (width `width`) with half-elliptical ends
// of depth `depth`, centred on `centre`.
Outline band(cv::Point2f centre, cv::Point2f u, cv::Point2f v, double length, double width, double depth) {
  Outline points;
  const double straight = 0.5 * length - depth;
  for (int end = 0; end < 2; ++end)
    for (int k = 0; k <= 30; ++k) {
      const double t = -0.5 * kPi + kPi * k / 30 + kPi * end;
      const double along = (end == 0 ? straight : -straight) + depth * std::cos(t);
      const double across = 0.5 * width * std::sin(t);
      points.push_back(centre + u * static_cast<float>(along) + v * static_cast<float>(across));
    }
  return points;
}

}  // namespace

namespace detail {

ShapeFit fitShapes(const cv::Mat& mask) {
  ShapeFit fit;
  if (mask.empty() || cv::countNonZero(mask) < kMinPixels) return fit;
  const std::vector<cv::Point> contour = largestContour(mask);
  const double area = cv::contourArea(contour);
  if (contour.size() < 5 || area < 4.0) return fit;
  std::vector<cv::Point> hull;
  cv::convexHull(contour, hull);
  const Canvas canvas(contour, area);
  fit.valid = true;
  fit.ellipse = canvas.overlap(momentEllipse(contour));
  fit.hexagon = canvas.overlap(sixCorners(hull));

  // The band: either pair of the minimum-area rectangle's sides may be its ends; the better one.
  const cv::RotatedRect rect = cv::minAreaRect(hull);
  const double angle = rect.angle * kPi / 180.0;
  const cv::Point2f along(static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle)));
  const cv::Point2f across(-along.y, along.x);
  const double sides[2] = {std::max(1.0f, rect.size.width), std::max(1.0f, rect.size.height)};
  fit.elongation = static_cast<float>(std::max(sides[0], sides[1]) / std::min(sides[0], sides[1]));
  fit.rectFill = static_cast<float>(std::min(1.0, area / (sides[0] * sides[1])));
  for (int o = 0; o < 2; ++o) {
    const double length = sides[o], width = sides[1 - o];
    // As deep as the outline's area asks: each end takes (1 - pi/4) of its depth times width.
    const double depth = std::clamp((length * width - area) / (2 * width * (1 - kPi / 4)), 0.0, 0.5 * length);
    const float overlap =
        canvas.overlap(band(rect.center, o == 0 ? along : across, o == 0 ? across : along, length, width, depth));
    if (overlap > fit.band) {
      fit.band = overlap;
      fit.straight = static_cast<float>((length - 2 * depth) / length);
    }
  }
  return fit;
}

}  // namespace detail

namespace {

// 0 at or below `low`, 1 at or above `high`, linear between.
float ramp(float value, float low, float high) { return std::clamp((value - low) / (high - low), 0.0f, 1.0f); }

}  // namespace

std::vector<float> shapeScores(const cv::Mat& mask) {
  const detail::ShapeFit fit = detail::fitShapes(mask);
  if (!fit.valid) return std::vector<float>(5, 0.0f);
  // A sphere's outline is nearly a circle wherever it stands in the picture. The band covers an
  // ellipse (no straight share) and a rectangle (all straight) as well: as a cylinder it counts
  // fully only with straight sides and round ends both.
  const float sides = ramp(fit.straight, 0.05f, 0.15f) * (1.0f - ramp(fit.straight, 0.85f, 0.95f));
  const float solids[3] = {fit.ellipse - 0.1f * ramp(fit.elongation, 1.1f, 1.3f), fit.hexagon,
                           fit.band - 0.1f * (1.0f - sides)};
  const float best = std::max({solids[0], solids[1], solids[2]});
  const float elongated = ramp(fit.elongation, 1.9f, 2.6f);
  // Round ends: the ellipse covers the outline better than its rectangle does.
  const float round = ramp(fit.ellipse - fit.rectFill, -0.05f, 0.1f);
  std::vector<float> scores;
  for (const float solid : solids)
    scores.push_back((1.0f - elongated) * ramp(solid, 0.75f, 0.97f) * std::exp((solid - best) / 0.015f));
  scores.push_back(elongated * (1.0f - 0.5f * round));
  scores.push_back(elongated * round);
  return scores;
}

}  // namespace velmori::toolkit
