// Size words (object_words.hpp): each object's physical size (measures.hpp: its linear size
// corrected for its distance) against the others'.

#include <algorithm>
#include <cmath>
#include <vector>

#include <velmori/toolkit/measures.hpp>
#include <velmori/toolkit/object_words.hpp>

namespace velmori::toolkit {

namespace {

// A gap between two sizes counts when the larger is 1.25 times the smaller or more.
const double kClearGap = std::log(1.25);

}  // namespace

std::vector<float> largeScores(const std::vector<core::DetectedObject>& objects, int imageHeight) {
  if (objects.size() < 2) return std::vector<float>(objects.size(), 0.5f);
  const std::vector<double> sizes = physicalSizes(objects, imageHeight);
  // "large" rises across the clearest split when its gap is clear, else softly across the median.
  const SizeSplit split = splitSizes(sizes);
  double middle = split.middle, softness = 0.1 * split.gap;
  if (split.gap < kClearGap) {
    std::vector<double> sorted = sizes;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    middle = n % 2 ? sorted[n / 2] : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
    softness = 0.25;
  }
  std::vector<float> scores;
  for (const double size : sizes)
    scores.push_back(static_cast<float>(1.0 / (1.0 + std::exp(-(size - middle) / softness))));
  return scores;
}

}  // namespace velmori::toolkit
