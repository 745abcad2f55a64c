// Size words (object_words.hpp): each object's linear size against the others', corrected for
// its distance. The linear size leans on the outline's longest extent: a bowl, a bottle and a
// cube of one size class cover very different areas, but reach about as far.

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include <opencv2/imgproc.hpp>

#include <velmori/toolkit/object_words.hpp>

namespace velmori::toolkit {

namespace {

// On a table seen from above at 25 to 65 degrees the horizon lies about three quarters of an
// image height above the image: an object's apparent size is proportional to its contact row's
// distance below it.
constexpr double kHorizonAbove = 0.75;
// The share of the area's square root in the linear size; the rest is the longest extent's.
constexpr double kAreaShare = 0.3;
// A gap between two sizes counts when the larger is 1.25 times the smaller or more.
const double kClearGap = std::log(1.25);

// The log of a mask's linear size: the log of its area's square root and of the long side of
// its minimum-area rectangle, weighed together.
double logLinearSize(const cv::Mat& mask) {
  std::vector<cv::Point> points;
  cv::findNonZero(mask, points);
  if (points.empty()) return 0.0;
  const cv::Size2f sides = cv::minAreaRect(points).size;
  const double longest = std::max({1.0f, sides.width, sides.height});
  return kAreaShare * 0.5 * std::log(static_cast<double>(points.size())) + (1 - kAreaShare) * std::log(longest);
}

// The log of each object's linear size, divided by its distance below the horizon when
// `corrected`.
std::vector<double> logSizes(const std::vector<core::DetectedObject>& objects, int imageHeight, bool corrected) {
  std::vector<double> sizes;
  const double horizon = -kHorizonAbove * std::max(1, imageHeight);
  for (const core::DetectedObject& o : objects) {
    const double contact = o.object.y + o.object.h;
    sizes.push_back(logLinearSize(o.mask) - (corrected ? std::log(std::max(1.0, contact - horizon)) : 0.0));
  }
  return sizes;
}

// Where "large" begins and how sharply: across the split into two groups whose means lie
// farthest apart for their spread, when its gap is clear; else across the median, softly.
// Also how clear that split is.
struct Boundary {
  double middle, softness, clarity;
};

Boundary boundary(std::vector<double> sizes) {
  std::sort(sizes.begin(), sizes.end());
  const std::size_t n = sizes.size();
  double bestScore = -1.0, bestCut = 0.0, bestGap = 0.0;
  for (std::size_t cut = 1; cut < n; ++cut) {
    const auto mean = [&](std::size_t from, std::size_t to) {
      return std::accumulate(sizes.begin() + from, sizes.begin() + to, 0.0) / static_cast<double>(to - from);
    };
    const double low = mean(0, cut), high = mean(cut, n);
    double within = 0.0;
    for (std::size_t k = 0; k < n; ++k) within += std::pow(sizes[k] - (k < cut ? low : high), 2);
    // Sizes 5 % apart are alike: a floor under the spread keeps a lone pair from dominating.
    const double score = (high - low) * (high - low) / (within / n + 0.05 * 0.05);
    if (score > bestScore)
      bestScore = score, bestCut = 0.5 * (sizes[cut - 1] + sizes[cut]), bestGap = sizes[cut] - sizes[cut - 1];
  }
  if (bestGap >= kClearGap) return {bestCut, 0.1 * bestGap, bestScore};
  return {n % 2 ? sizes[n / 2] : 0.5 * (sizes[n / 2 - 1] + sizes[n / 2]), 0.25, bestScore};
}

}  // namespace

std::vector<float> largeScores(const std::vector<core::DetectedObject>& objects, int imageHeight) {
  if (objects.size() < 2) return std::vector<float>(objects.size(), 0.5f);
  // Corrected for distance where that sorts the sizes more clearly: a picture taken from straight
  // above, or of a wall, has no such depth.
  std::vector<double> sizes = logSizes(objects, imageHeight, true);
  Boundary split = boundary(sizes);
  std::vector<double> plain = logSizes(objects, imageHeight, false);
  const Boundary plainSplit = boundary(plain);
  if (plainSplit.clarity > split.clarity) sizes = std::move(plain), split = plainSplit;
  std::vector<float> scores;
  for (const double size : sizes)
    scores.push_back(static_cast<float>(1.0 / (1.0 + std::exp(-(size - split.middle) / split.softness))));
  return scores;
}

}  // namespace velmori::toolkit
