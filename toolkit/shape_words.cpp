// Shape words from a mask's outline (object_words.hpp): each solid's outline fitted to it, and
// how well it covers it.

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include <opencv2/imgproc.hpp>

#include <velmori/dimensions.hpp>
#include <velmori/toolkit/object_words.hpp>

#include "object_word_features.hpp"

namespace velmori::toolkit {

namespace {

constexpr int kMinPixels = 16;
constexpr std::size_t kShapeWords = 9;
// A shadow on the floor: of the floor's colour (within this distance in a, b of 8-bit Lab), this
// much darker in L; taken off only when the floor shows in the box (this many pixels) and the
// object keeps this share of its mask.
constexpr float kShadowChroma = 8.0f;
constexpr int kShadowDarker = 10;
constexpr int kMinFloorPixels = 20;
constexpr double kShadowKeep = 0.6;  // sphere, cube, cylinder, long, flat, box, cup, bowl, bottle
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

// The outline filled within its bounds: holes closed, stray specks left out.
cv::Mat filledOutline(const std::vector<cv::Point>& contour, const cv::Rect& bounds) {
  cv::Mat filled(bounds.size(), CV_8U, cv::Scalar(0));
  cv::drawContours(filled, std::vector<std::vector<cv::Point>>{contour}, 0, cv::Scalar(255), cv::FILLED, cv::LINE_8,
                   cv::noArray(), 0, -bounds.tl());
  return filled;
}

float percentile(std::vector<float> values, double share) {
  if (values.empty()) return 0.0f;
  const auto at = values.begin() + static_cast<std::ptrdiff_t>(share * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

// The first and last column of each row of `filled` (rows with none are left out).
struct RowExtents {
  std::vector<float> left, right, width;
  std::vector<int> row;
};

RowExtents rowExtents(const cv::Mat& filled) {
  RowExtents rows;
  for (int y = 0; y < filled.rows; ++y) {
    const uchar* p = filled.ptr<uchar>(y);
    int first = -1, last = -1;
    for (int x = 0; x < filled.cols; ++x)
      if (p[x]) {
        if (first < 0) first = x;
        last = x;
      }
    if (first < 0) continue;
    rows.left.push_back(static_cast<float>(first));
    rows.right.push_back(static_cast<float>(last));
    rows.width.push_back(static_cast<float>(last - first + 1));
    rows.row.push_back(y);
  }
  return rows;
}

// The values of `values` at the rows from `from` to `to` (shares of `height`) down.
std::vector<float> between(const RowExtents& rows, const std::vector<float>& values, int height, double from,
                           double to) {
  std::vector<float> picked;
  for (std::size_t k = 0; k < rows.row.size(); ++k) {
    const double at = (rows.row[k] + 0.5) / height;
    if (at >= from && at < to) picked.push_back(values[k]);
  }
  return picked;
}

// A handle stands out of one side of a straight-sided body over some of the middle rows: how far
// that side reaches past its body's edge (its 20th percentile, the least the side reaches out)
// at the 80th percentile of those rows, over the body's width.
float handleReach(const RowExtents& rows, int height) {
  const std::vector<float> left = between(rows, rows.left, height, 0.15, 0.85);
  const std::vector<float> right = between(rows, rows.right, height, 0.15, 0.85);
  if (left.size() < 4) return 0.0f;
  const float leftEdge = percentile(left, 0.8), rightEdge = percentile(right, 0.2);
  const float reach = std::max(leftEdge - percentile(left, 0.2), percentile(right, 0.8) - rightEdge);
  return std::max(0.0f, reach) / std::max(1.0f, rightEdge - leftEdge + 1);
}

// The grey level inside the outline (a rim of 2 pixels left out): over the top 30 % of its rows,
// how much it varies and how much darker it is than the bottom half. An open cup or bowl shows
// its inside there, a solid's top is one lit face.
void readTop(const cv::Mat& filled, const cv::Mat& patch, detail::NounFeatures& features) {
  cv::Mat grey, inner;
  cv::cvtColor(patch, grey, cv::COLOR_BGR2GRAY);
  cv::erode(filled, inner, cv::Mat(), cv::Point(-1, -1), 2);
  const int topEnd = static_cast<int>(0.3 * inner.rows), bottomStart = inner.rows / 2;
  const cv::Rect top(0, 0, inner.cols, topEnd), bottom(0, bottomStart, inner.cols, inner.rows - bottomStart);
  if (topEnd < 2 || cv::countNonZero(inner(top)) < 4 || cv::countNonZero(inner(bottom)) < 4) return;
  cv::Scalar topMean, topDeviation;
  cv::meanStdDev(grey(top), topMean, topDeviation, inner(top));
  const double all = std::max(1.0, cv::mean(grey, inner)[0]);
  features.topSpread = static_cast<float>(topDeviation[0] / all);
  features.topDarker = static_cast<float>((cv::mean(grey(bottom), inner(bottom))[0] - topMean[0]) / all);
}

// The median of each channel of the 8-bit `image` over the pixels where `where` is nonzero.
cv::Vec3b channelMedians(const cv::Mat& image, const cv::Mat& where, int count) {
  int histograms[3][256] = {};
  for (int y = 0; y < image.rows; ++y) {
    const cv::Vec3b* p = image.ptr<cv::Vec3b>(y);
    const uchar* w = where.ptr<uchar>(y);
    for (int x = 0; x < image.cols; ++x)
      if (w[x])
        for (int c = 0; c < 3; ++c) ++histograms[c][p[x][c]];
  }
  cv::Vec3b medians;
  for (int c = 0; c < 3; ++c) {
    int seen = 0, v = 0;
    while (v < 255 && (seen += histograms[c][v]) * 2 < count) ++v;
    medians[c] = static_cast<uchar>(v);
  }
  return medians;
}

}  // namespace

namespace detail {

cv::Mat withoutShadow(const cv::Mat& mask, const cv::Mat& patch) {
  if (patch.empty() || patch.size() != mask.size() || patch.type() != CV_8UC3) return mask;
  const cv::Mat outside = mask == 0;
  const int floorPixels = cv::countNonZero(outside), objectPixels = mask.rows * mask.cols - floorPixels;
  if (floorPixels < kMinFloorPixels || objectPixels < kMinPixels) return mask;
  cv::Mat lab;
  dimensions::bgrToLab(patch, lab);  // OpenCV's conversion bit for bit, without its first-use tables
  const cv::Vec3b floor = channelMedians(lab, outside, floorPixels);
  cv::Mat kept(mask.size(), CV_8U, cv::Scalar(0));
  for (int y = 0; y < mask.rows; ++y) {
    const cv::Vec3b* p = lab.ptr<cv::Vec3b>(y);
    const uchar* m = mask.ptr<uchar>(y);
    uchar* k = kept.ptr<uchar>(y);
    for (int x = 0; x < mask.cols; ++x) {
      if (!m[x]) continue;
      const float da = static_cast<float>(p[x][1]) - floor[1], db = static_cast<float>(p[x][2]) - floor[2];
      const bool shadow = da * da + db * db < kShadowChroma * kShadowChroma && p[x][0] + kShadowDarker < floor[0];
      k[x] = shadow ? 0 : 255;
    }
  }
  if (cv::countNonZero(kept) < kShadowKeep * objectPixels) return mask;
  cv::Mat labels, stats, centroids;
  const int n = cv::connectedComponentsWithStats(kept, labels, stats, centroids, 8, CV_32S);
  int largest = 0;
  for (int i = 1; i < n; ++i)
    if (largest == 0 || stats.at<int>(i, cv::CC_STAT_AREA) > stats.at<int>(largest, cv::CC_STAT_AREA)) largest = i;
  return largest == 0 ? mask : cv::Mat(labels == largest);
}

NounFeatures nounFeatures(const cv::Mat& mask, const cv::Mat& patch) {
  NounFeatures features;
  if (mask.empty() || cv::countNonZero(mask) < kMinPixels) return features;
  const std::vector<cv::Point> contour = largestContour(mask);
  if (contour.size() < 5) return features;
  const cv::Rect bounds = cv::boundingRect(contour);
  const cv::Mat filled = filledOutline(contour, bounds);
  const RowExtents rows = rowExtents(filled);
  if (rows.width.size() < 4) return features;
  features.valid = true;
  const float width = std::max(1.0f, percentile(rows.width, 0.95));
  features.aspect = static_cast<float>(bounds.height) / width;
  const std::vector<float> upper = between(rows, rows.width, bounds.height, 0.08, 0.25);
  features.neck = upper.empty() ? 1.0f
                                : static_cast<float>(std::accumulate(upper.begin(), upper.end(), 0.0) /
                                                     static_cast<double>(upper.size()) / width);
  // The hull left empty, holes counted: the floor through a handle's ring.
  std::vector<cv::Point> hull;
  cv::convexHull(contour, hull);
  for (cv::Point& p : hull) p -= bounds.tl();
  cv::Mat hullFilled(bounds.size(), CV_8U, cv::Scalar(0));
  cv::fillConvexPoly(hullFilled, hull, cv::Scalar(255));
  const int hullPixels = cv::countNonZero(hullFilled);
  const cv::Mat inside = (mask(bounds) != 0) & filled;
  features.concavity =
      hullPixels > 0 ? std::clamp(1.0f - static_cast<float>(cv::countNonZero(inside)) / hullPixels, 0.0f, 1.0f) : 0.0f;
  features.handle = handleReach(rows, bounds.height);
  if (!patch.empty() && patch.size() == mask.size() && patch.type() == CV_8UC3)
    readTop(filled, patch(bounds), features);
  return features;
}

}  // namespace detail

namespace {

// 0 at or below `low`, 1 at or above `high`, linear between.
float ramp(float value, float low, float high) { return std::clamp((value - low) / (high - low), 0.0f, 1.0f); }

}  // namespace

std::vector<float> shapeScores(const cv::Mat& found, const cv::Mat& patch) {
  // Found masks often take in the object's shadow on the floor beside it: its outline is not the
  // object's.
  // Its shadow taken off, the outline is kept where a solid fits it better than before: a shaded
  // side of the floor's colour taken off instead leaves a worse one.
  cv::Mat mask = found;
  detail::ShapeFit fit = detail::fitShapes(found);
  const cv::Mat trimmed = detail::withoutShadow(found, patch);
  if (trimmed.data != found.data) {
    const detail::ShapeFit trimmedFit = detail::fitShapes(trimmed);
    const auto bestOf = [](const detail::ShapeFit& f) { return std::max({f.ellipse, f.hexagon, f.band}); };
    if (trimmedFit.valid && (!fit.valid || bestOf(trimmedFit) > bestOf(fit))) mask = trimmed, fit = trimmedFit;
  }
  const detail::NounFeatures noun = detail::nounFeatures(mask, patch);
  if (!fit.valid || !noun.valid) return std::vector<float>(kShapeWords, 0.0f);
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
  const auto near = [&](float solid) { return ramp(solid, 0.75f, 0.97f) * std::exp((solid - best) / 0.015f); };

  // The nouns. A bottle is tall and narrow, with a neck. A cup and a bowl are open: their top
  // rows show the inside, darker than the outside below it (a solid's top faces the light) and,
  // in a cup, uneven (the rim, the inner wall). A cup's body is about as tall as wide, with no
  // neck, and a handle may stand out of one side; a bowl is round and wider than tall. A box is
  // the block of a cube's outline, of any proportions; an oblong one is a box before a cube.
  const float bottle = ramp(noun.aspect, 1.45f, 1.75f) * (1.0f - ramp(noun.neck, 0.5f, 0.65f));
  const float open = ramp(noun.topDarker, -0.03f, 0.08f);
  const float cupBody =
      ramp(noun.aspect, 0.95f, 1.1f) * (1.0f - ramp(noun.aspect, 1.65f, 1.85f)) * ramp(noun.neck, 0.55f, 0.68f);
  const float handle = ramp(noun.handle, 0.1f, 0.2f) * ramp(noun.concavity, 0.03f, 0.07f);
  // A cup's inside may be lit as well as its outside: a top that varies a lot is open too, unless
  // much darker below (a solid's lit top over its shaded side, a highlight).
  const float unevenTop = std::max(open * ramp(noun.topSpread, 0.08f, 0.15f),
                                   ramp(noun.topSpread, 0.2f, 0.35f) * ramp(noun.topDarker, -0.45f, -0.2f));
  const float cup = cupBody * std::max(handle, unevenTop);
  const float wide = ramp(1.0f / noun.aspect, 1.03f, 1.15f) * (1.0f - ramp(1.0f / noun.aspect, 1.9f, 2.2f));
  const float bowl =
      ramp(fit.ellipse, 0.85f, 0.93f) * std::max(0.6f * wide, open * (1.0f - ramp(noun.aspect, 1.0f, 1.1f)));
  const float oblong = ramp(fit.elongation, 1.2f, 1.35f);
  const float box = (1.0f - bottle) * near(fit.hexagon) * (0.9f + 0.1f * oblong);

  std::vector<float> scores;
  for (const float solid : solids) scores.push_back((1.0f - elongated) * near(solid));
  scores.push_back(elongated * (1.0f - 0.5f * round));
  scores.push_back(elongated * round);
  // What a noun explains, the solids it looks like give way to: a cup's body is a cylinder's or
  // a cube's outline, a bowl's a ball's, an oblong box a cube's, a bottle is long.
  scores[0] *= 1.0f - 0.5f * bowl;
  scores[1] *= (1.0f - 0.5f * cup) * (1.0f - 0.1f * oblong);
  scores[2] *= 1.0f - 0.5f * cup;
  scores[3] *= 1.0f - 0.5f * bottle;
  scores[4] *= 1.0f - 0.5f * bottle;
  for (const float word : {box, cup, bowl, bottle}) scores.push_back(std::clamp(word, 0.0f, 1.0f));
  return scores;
}

}  // namespace velmori::toolkit
