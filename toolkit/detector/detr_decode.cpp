// decodeDetections: from the network's logits and boxes to named boxes in image pixels.

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "detr.hpp"

namespace velmori::toolkit {

namespace {

struct Best {
  int label = -1;
  float probability = 0.0f;
};

// The softmax's best class other than the last ("no object"); in double, so that logits far
// apart lose nothing.
Best bestClass(const float* logits, int classes) {
  const float top = *std::max_element(logits, logits + classes);
  double sum = 0;
  for (int c = 0; c < classes; ++c) sum += std::exp(static_cast<double>(logits[c]) - top);
  Best best;
  for (int c = 0; c + 1 < classes; ++c) {
    const auto probability = static_cast<float>(std::exp(static_cast<double>(logits[c]) - top) / sum);
    if (best.label < 0 || probability > best.probability) best = {c, probability};
  }
  return best;
}

// An edge at `fraction` of `size` pixels, rounded to the nearest pixel and kept inside.
int edgeAt(float fraction, int size) {
  const double pixels = std::round(static_cast<double>(fraction) * size);
  return static_cast<int>(std::clamp(pixels, 0.0, static_cast<double>(size)));
}

}  // namespace

std::vector<core::LocalizedObject> decodeDetections(const DetrOutput& output, const std::vector<std::string>& labels,
                                                    cv::Size image, float threshold) {
  const int classes = static_cast<int>(labels.size()) + 1;
  if (output.logits.type() != CV_32F || output.boxes.type() != CV_32F || output.logits.cols != classes ||
      output.boxes.cols != 4 || output.boxes.rows != output.logits.rows)
    throw std::invalid_argument("decodeDetections: expected logits of queries x " + std::to_string(classes) +
                                " and boxes of queries x 4, CV_32F");
  if (image.width <= 0 || image.height <= 0) throw std::invalid_argument("decodeDetections: an empty image");
  std::vector<std::pair<float, core::LocalizedObject>> found;
  for (int q = 0; q < output.logits.rows; ++q) {
    const Best best = bestClass(output.logits.ptr<float>(q), classes);
    if (!(best.probability > threshold)) continue;
    const float* box = output.boxes.ptr<float>(q);  // centre x, centre y, width, height
    const int left = edgeAt(box[0] - 0.5f * box[2], image.width);
    const int right = edgeAt(box[0] + 0.5f * box[2], image.width);
    const int top = edgeAt(box[1] - 0.5f * box[3], image.height);
    const int bottom = edgeAt(box[1] + 0.5f * box[3], image.height);
    if (right <= left || bottom <= top) continue;
    core::LocalizedObject object;
    object.classes[labels[static_cast<std::size_t>(best.label)]] = best.probability;
    object.x = left;
    object.y = top;
    object.w = right - left;
    object.h = bottom - top;
    found.emplace_back(best.probability, std::move(object));
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<core::LocalizedObject> out;
  for (auto& entry : found) out.push_back(std::move(entry.second));
  return out;
}

}  // namespace velmori::toolkit
