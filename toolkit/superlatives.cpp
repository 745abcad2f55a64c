/*
 * Turns a superlative into one number per object, then into a score per object for holding a given
 * place in that ranking. superlativeMeasure signs its values so that the named extreme comes out
 * largest, which lets rankScores sort downwards whatever the word was. requireDepthCues stands
 * apart from both and throws when two strong candidates cannot be compared in depth.
 */
#include <velmori/toolkit/superlatives.hpp>

#include <algorithm>
#include <numeric>
#include <optional>

#include <velmori/toolkit/error.hpp>
#include <velmori/toolkit/measures.hpp>

namespace velmori::toolkit {

const std::vector<std::string>& superlativeNames() {
  static const std::vector<std::string> names = {"largest",    "smallest", "leftmost", "rightmost", "topmost",
                                                 "bottommost", "nearest",  "farthest", "closest"};
  return names;
}

bool readsDepth(const std::string& name) { return name == "nearest" || name == "farthest"; }

std::vector<double> superlativeMeasure(const std::string& name, const std::vector<core::DetectedObject>& objects,
                                       const std::vector<float>& phrase, int imageRows) {
  // The phrase scores themselves are the measure here; the objects are not read.
  if (name == "closest") return {phrase.begin(), phrase.end()};
  if (name == "largest" || name == "smallest") {
    // The size as the size words read it: a far large object is larger than a near small one.
    std::vector<double> sizes = physicalSizes(objects, imageRows);
    if (name == "smallest")
      for (double& size : sizes) size = -size;
    return sizes;
  }
  double (*measure)(const core::DetectedObject&) = nullptr;
  double sign = 1.0;
  if (name == "rightmost" || name == "leftmost") {
    measure = [](const core::DetectedObject& o) { return o.object.x + o.object.w / 2.0; };
    sign = name == "rightmost" ? 1.0 : -1.0;
  } else if (name == "bottommost" || name == "topmost") {
    measure = [](const core::DetectedObject& o) { return o.object.y + o.object.h / 2.0; };
    sign = name == "bottommost" ? 1.0 : -1.0;
  } else if (readsDepth(name)) {
    measure = [](const core::DetectedObject& o) { return baseRow(o.object); };
    sign = name == "nearest" ? 1.0 : -1.0;
  } else {
    throw InputError("'" + name + "' is no superlative");
  }
  std::vector<double> values;
  for (const core::DetectedObject& o : objects) values.push_back(sign * measure(o));
  return values;
}

std::vector<float> rankScores(const std::vector<float>& phrase, const std::vector<double>& measure, std::size_t rank) {
  const std::size_t n = phrase.size();
  std::vector<float> scores(n, 0.0f);
  const float best = n == 0 ? 0.0f : *std::max_element(phrase.begin(), phrase.end());
  // Ranks count from 1. A rank of 0 or beyond the number of objects gives all zeros, as does a
  // phrase that nothing matches, which also keeps best from being a zero divisor below.
  if (rank == 0 || rank > n || !(best > 0.0f)) return scores;
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return measure[a] > measure[b]; });
  // matched[k]: the probability that exactly k of the objects ranked so far match the phrase.
  std::vector<double> matched(rank, 0.0);
  matched[0] = 1.0;
  for (const std::size_t i : order) {
    const double p = std::max(0.0f, phrase[i]);
    scores[i] = static_cast<float>(p * matched[rank - 1]);
    // Dividing by best counts the strongest match as certain, so with rank 1 whatever is ranked
    // behind it scores 0. Phrase scores 0.4 and 0.8, in ranked order, give 0.4 * 1 = 0.4, then q =
    // 0.5 halves matched[0] and the second gets 0.8 * 0.5 = 0.4.
    const double q = p / best;
    // Runs downwards because matched[k - 1] must still hold its value from before this object.
    for (std::size_t k = rank - 1; k > 0; --k) matched[k] = matched[k] * (1.0 - q) + matched[k - 1] * q;
    matched[0] *= 1.0 - q;
  }
  return scores;
}

void requireDepthCues(const std::vector<float>& phrase, const std::vector<core::DetectedObject>& objects,
                      int imageRows) {
  const float best = phrase.empty() ? 0.0f : *std::max_element(phrase.begin(), phrase.end());
  if (!(best > 0.0f)) return;
  std::vector<std::size_t> candidates;
  // With a best of 0.8, objects below 0.4 are left out and cannot cause the error.
  for (std::size_t i = 0; i < phrase.size(); ++i)
    if (phrase[i] >= 0.5f * best) candidates.push_back(i);
  for (std::size_t a = 0; a < candidates.size(); ++a)
    for (std::size_t b = a + 1; b < candidates.size(); ++b)
      if (const auto missing = depthCueMissing(objects[candidates[a]], objects[candidates[b]], imageRows))
        throw InputError(*missing);
}

}  // namespace velmori::toolkit
