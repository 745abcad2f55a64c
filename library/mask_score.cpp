// Scoring over objects' masks (velmori/detection.hpp): maskMean and scoreAttributes.

#include <velmori/detection.hpp>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <velmori/colour.hpp>
#include <velmori/space.hpp>

#include "boxes.hpp"
#include "joint_inputs.hpp"
#include "kernels/score.hpp"

namespace velmori::core {

namespace {

// An object's mask as weights, 1.0 inside and 0.0 outside, a row at a time (an object's mask as
// floats could be large), and for each row of its box the columns from its first to its last
// pixel: the values outside them are never read.
struct Weights {
  cv::Mat mask;
  std::vector<std::pair<int, int>> spans;  // [first, last) per row; empty rows (0, 0)
  double count = 0.0;

  explicit Weights(const DetectedObject& object) : mask(object.mask) {
    if (mask.type() != CV_8UC1 || mask.size() != detail::boxOf(object.object).size()) {
      CV_Error(cv::Error::StsUnmatchedSizes, "the object's mask must be CV_8U of its box's size");
    }
    count = cv::countNonZero(mask);
    for (int r = 0; r < mask.rows; ++r) {
      const uchar* row = mask.ptr<uchar>(r);
      int first = 0, last = mask.cols;
      while (first < last && row[first] == 0) ++first;
      while (last > first && row[last - 1] == 0) --last;
      spans.emplace_back(first, last);
    }
  }

  // The weights of row r's span, written into `buffer`.
  const float* row(int r, std::vector<float>& buffer) const {
    const auto [first, last] = spans[static_cast<std::size_t>(r)];
    const uchar* m = mask.ptr<uchar>(r);
    buffer.resize(static_cast<std::size_t>(mask.cols));
    for (int c = first; c < last; ++c) buffer[static_cast<std::size_t>(c - first)] = m[c] != 0 ? 1.0f : 0.0f;
    return buffer.data();
  }
};

void checkBox(cv::Rect box, cv::Size size) {
  if (!detail::liesInside(box, size)) CV_Error(cv::Error::StsBadArg, "the object's box does not lie inside the map");
}

// The mean of the clamped values of `map` over the object at `box`.
float weightedMean(const cv::Mat& map, cv::Rect box, const Weights& weights) {
  if (map.dims != 2 || map.type() != CV_32FC1) CV_Error(cv::Error::StsBadArg, "the map must be CV_32F");
  checkBox(box, map.size());
  double sum = 0.0;
  std::vector<float> buffer;
  for (int r = 0; r < box.height; ++r) {
    const auto [first, last] = weights.spans[static_cast<std::size_t>(r)];
    sum += kernels::clampedWeightedSum(map.ptr<float>(box.y + r) + box.x + first, weights.row(r, buffer), last - first);
  }
  return weights.count > 0.0 ? static_cast<float>(sum / weights.count) : 0.0f;
}

// The same for a joint model's field, computed over the object only: the values the whole field
// would hold there (the same steps), without making the whole field.
float jointWeightedMean(Space& space, const representation::JointGaussian& model, cv::Rect box,
                        const Weights& weights) {
  const std::vector<cv::Mat> inputs = representation::detail::jointInputs(space, model);
  checkBox(box, space.size);
  std::vector<float> values(static_cast<std::size_t>(box.width));  // one row at a time
  std::vector<const float*> rows(inputs.size());
  double sum = 0.0;
  std::vector<float> buffer;
  for (int r = 0; r < box.height; ++r) {
    const auto [first, last] = weights.spans[static_cast<std::size_t>(r)];
    for (std::size_t k = 0; k < inputs.size(); ++k) rows[k] = inputs[k].ptr<float>(box.y + r) + box.x + first;
    model.evaluatePixels(rows.data(), last - first, values.data());
    sum += kernels::clampedWeightedSum(values.data(), weights.row(r, buffer), last - first);
  }
  return weights.count > 0.0 ? static_cast<float>(sum / weights.count) : 0.0f;
}

}  // namespace

float maskMean(const cv::Mat& map, const DetectedObject& object) {
  return weightedMean(map, detail::boxOf(object.object), Weights(object));
}

std::vector<AttrDescription> scoreAttributes(Space& space, const DetectedObject& object) {
  std::vector<std::pair<Identifier, std::shared_ptr<representation::Representation>>> attributes;
  for (const auto& [key, model] : space.representations) {
    if (model->type == representation::Attribute) attributes.emplace_back(key, model);
  }
  const Weights weights(object);
  const cv::Rect box = detail::boxOf(object.object);
  std::vector<AttrDescription> scores;
  for (const auto& [key, model] : attributes) {
    // A joint model whose field is not made yet is evaluated over the box only.
    const auto* joint = dynamic_cast<const representation::JointGaussian*>(model.get());
    const bool cached = space.cached().count(key) > 0;
    const float score = joint && !cached ? jointWeightedMean(space, *joint, box, weights)
                                         : weightedMean(space.field(key).mat, box, weights);
    scores.push_back({key.str(), score});
  }
  return scores;
}

}  // namespace velmori::core
