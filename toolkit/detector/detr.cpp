// DetrModel: pre-processing, the backbone, the transformer and the two prediction heads.

#include "detr.hpp"

#include <cmath>
#include <mutex>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "safetensors.hpp"

#include "detr_backbone.hpp"
#include "detr_transformer.hpp"

namespace velmori::toolkit {

namespace {

// A side of the working size: at least a cell of the feature map, at most 2048 pixels, so that
// the encoder's attention over (2048 / 32)^2 positions stays at 64 MB a head.
constexpr int kMinWorkingSide = 32;
constexpr int kMaxWorkingSide = 2048;

void checkEdges(int shortestEdge, int longestEdge) {
  const auto inRange = [](int side) { return side >= kMinWorkingSide && side <= kMaxWorkingSide; };
  if (!inRange(shortestEdge) || !inRange(longestEdge))
    throw std::invalid_argument("detector working size: shortest edge " + std::to_string(shortestEdge) +
                                " and longest edge " + std::to_string(longestEdge) + " must lie in " +
                                std::to_string(kMinWorkingSide) + ".." + std::to_string(kMaxWorkingSide));
}

// The box head: three linear layers with relu between them; a sigmoid makes fractions.
struct BoxHead {
  detail::Linear layers[3];
  cv::Mat operator()(const cv::Mat& x) const {
    cv::Mat h = x;
    for (int k = 0; k < 3; ++k) {
      h = layers[k](h);
      if (k < 2) cv::max(h, 0.0f, h);
    }
    cv::exp(-h, h);
    h = 1.0 / (1.0 + h);
    return h;
  }
};

}  // namespace

cv::Size workingSize(cv::Size image, int shortestEdge, int longestEdge) {
  if (image.width <= 0 || image.height <= 0) throw std::invalid_argument("workingSize: an empty image");
  // The rule of the model's processor (and of DETR's own transforms), rounding included.
  const double shorter = std::min(image.width, image.height);
  const double longer = std::max(image.width, image.height);
  double side = shortestEdge;
  bool capped = false;
  if (longer / shorter * side > longestEdge) {
    side = longestEdge * shorter / longer;
    capped = true;
  }
  const int rounded = static_cast<int>(std::lround(side));
  if (static_cast<int>(shorter) == rounded) return image;
  // The longer side from the unrounded shorter one when capped, as the processor does.
  const double base = capped ? side : rounded;
  const int other = std::max(1, static_cast<int>(base * longer / shorter));
  return image.width < image.height ? cv::Size(std::max(1, rounded), other) : cv::Size(other, std::max(1, rounded));
}

struct DetrModel::Impl {
  DetrConfig config;
  detail::DetrBackbone backbone;
  detail::DetrTransformer transformer;
  detail::Linear classifier;
  BoxHead boxHead;

  Impl(const DetrConfig& config, const SafetensorsFile& weights)
      : config(config), backbone(weights, config.dModel), transformer(weights, config) {
    const int d = config.dModel;
    const int classes = static_cast<int>(config.labels.size()) + 1;
    classifier = detail::Linear(weights.floats("class_labels_classifier.weight", {classes, d}),
                                weights.floats("class_labels_classifier.bias", {classes}));
    const int outputs[3] = {d, d, 4};
    for (int k = 0; k < 3; ++k) {
      const std::string name = "bbox_predictor.layers." + std::to_string(k);
      boxHead.layers[k] = detail::Linear(weights.floats(name + ".weight", {outputs[k], d}),
                                         weights.floats(name + ".bias", {outputs[k]}));
    }
  }
};

DetrModel::DetrModel(const DetrConfig& config, const SafetensorsFile& weights)
    : impl(std::make_unique<Impl>(config, weights)) {}
DetrModel::~DetrModel() = default;
DetrModel::DetrModel(DetrModel&&) noexcept = default;
DetrModel& DetrModel::operator=(DetrModel&&) noexcept = default;

const DetrConfig& DetrModel::config() const { return impl->config; }

cv::Mat DetrModel::preprocess(const cv::Mat& image, int shortestEdge, int longestEdge) const {
  if (image.empty() || image.depth() != CV_8U ||
      (image.channels() != 1 && image.channels() != 3 && image.channels() != 4))
    throw std::invalid_argument("detector: the image must be 8-bit grey, BGR or BGRA and not empty");
  checkEdges(shortestEdge, longestEdge);
  const cv::Size size = workingSize(image.size(), shortestEdge, longestEdge);
  cv::Mat resized = image;
  if (size != image.size()) {
    // Shrinking by area keeps what bilinear sampling would skip (the processor's bilinear
    // filter widens its support when shrinking too).
    const bool shrinking = size.area() < image.size().area();
    cv::resize(image, resized, size, 0, 0, shrinking ? cv::INTER_AREA : cv::INTER_LINEAR);
  }
  cv::Mat rgb;
  static const int toRgb[] = {0, cv::COLOR_GRAY2RGB, 0, cv::COLOR_BGR2RGB, cv::COLOR_BGRA2RGB};
  cv::cvtColor(resized, rgb, toRgb[image.channels()]);
  const int shape[] = {1, 3, size.height, size.width};
  cv::Mat blob(4, shape, CV_32F);
  std::vector<cv::Mat> planes;
  for (int c = 0; c < 3; ++c) planes.emplace_back(size, CV_32F, blob.ptr<float>(0, c));
  cv::Mat split[3];
  cv::split(rgb, split);
  const DetrConfig& config = impl->config;
  for (int c = 0; c < 3; ++c) {
    // (value * rescale - mean) / std in one pass.
    const double scale = config.rescale / config.std[c];
    split[c].convertTo(planes[c], CV_32F, scale, -config.mean[c] / config.std[c]);
  }
  return blob;
}

DetrOutput DetrModel::forwardBlob(const cv::Mat& blob) const {
  if (blob.dims != 4 || blob.size[0] != 1 || blob.size[1] != 3 || blob.type() != CV_32F)
    throw std::invalid_argument("detector: the blob must be 1 x 3 x H x W floats");
  cv::Mat features = impl->backbone.forward(blob);
  const int d = impl->config.dModel;
  const int height = features.size[2];
  const int width = features.size[3];
  // d x (H W) planes to one row per position.
  const cv::Mat tokens = cv::Mat(d, height * width, CV_32F, features.ptr<float>()).t();
  const cv::Mat position = detail::sinePositionEmbedding(height, width, d);
  const cv::Mat decoded = impl->transformer.forward(tokens, position);
  DetrOutput out;
  out.logits = impl->classifier(decoded);
  out.boxes = impl->boxHead(decoded);
  out.input = cv::Size(blob.size[3], blob.size[2]);
  return out;
}

DetrOutput DetrModel::forward(const cv::Mat& image, int shortestEdge, int longestEdge) const {
  return forwardBlob(preprocess(image, shortestEdge, longestEdge));
}

}  // namespace velmori::toolkit
