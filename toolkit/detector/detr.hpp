#pragma once
// Internal (never installed; part of the detector's module): DETR (DEtection TRansformer, Carion
// et al. 2020) with a ResNet-50 backbone, run on the CPU from a checkpoint in the layout of
// facebook/detr-resnet-50: its config.json, preprocessor_config.json and model.safetensors. The
// backbone runs in OpenCV's dnn module, the transformer in plain matrix code; both use OpenCV's
// threads (cv::setNumThreads is the host's choice).

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <velmori/structs.hpp>

namespace velmori::toolkit {

class SafetensorsFile;

/// What a DETR checkpoint's config.json and preprocessor_config.json say, checked.
struct DetrConfig {
  int dModel = 256;
  int encoderLayers = 6;
  int decoderLayers = 6;
  int encoderHeads = 8;
  int decoderHeads = 8;
  int encoderFfn = 2048;
  int decoderFfn = 2048;
  int queries = 100;
  /// Class names by index (config.json's id2label); the model scores one class more, the last,
  /// which means "no object".
  std::vector<std::string> labels;
  /// Pre-processing: RGB values times `rescale`, less `mean`, over `std`; the image resized so
  /// that its shorter side is `shortestEdge` unless its longer side would pass `longestEdge`.
  std::array<float, 3> mean{0.485f, 0.456f, 0.406f};
  std::array<float, 3> std{0.229f, 0.224f, 0.225f};
  float rescale = 1.0f / 255.0f;
  int shortestEdge = 800;
  int longestEdge = 1333;
};

/// Parses config.json (`configText`) and preprocessor_config.json (`preprocessorText`; empty:
/// DETR's defaults, as above). Throws InputError for what this code cannot run (another model
/// type or backbone, dilation, learned position embeddings, an activation other than relu) and
/// for sizes out of bounds (d_model not divisible by the heads, over 4096, more than 64 layers,
/// 16384 queries or 100000 labels, id2label keys that are not 0..n-1).
DetrConfig parseDetrConfig(const std::string& configText, const std::string& preprocessorText);

/// The size an image of `image` is resized to before the network: the preprocessor's rule (the
/// shorter side to `shortestEdge`, less if the longer side would pass `longestEdge`; rounding as
/// the model's processor rounds).
cv::Size workingSize(cv::Size image, int shortestEdge, int longestEdge);

/// The raw answer of the network for one image, one row per object query.
struct DetrOutput {
  cv::Mat logits;  // queries x (labels + 1), CV_32F; the last column is "no object"
  cv::Mat boxes;   // queries x 4, CV_32F: centre x, centre y, width, height, as fractions of the image
  cv::Size input;  // the size the image was resized to
};

/// The detections in `output` for an image of `image` pixels: for each query, the softmax over
/// its logits; its best class other than "no object" counts when its probability is above
/// `threshold`. Each becomes an object with an empty id, `classes` {label: probability} and its
/// box in image pixels (edges rounded to the nearest pixel, clipped to the image; a box that is
/// empty once clipped is dropped), sorted by probability, highest first. Throws
/// std::invalid_argument when `output` and `labels` do not fit together.
std::vector<core::LocalizedObject> decodeDetections(const DetrOutput& output, const std::vector<std::string>& labels,
                                                    cv::Size image, float threshold);

/// The network, built once from a checkpoint, then run image after image. `forward` may be
/// called from several threads: calls at once run side by side, each on a backbone network of
/// its own (DetrBackbone), each using OpenCV's threads inside.
class DetrModel {
 public:
  /// Reads every tensor the network needs from `weights`, checking its name, dtype and shape
  /// against `config`. Throws InputError naming the first tensor that is missing or wrong.
  DetrModel(const DetrConfig& config, const SafetensorsFile& weights);
  ~DetrModel();
  DetrModel(DetrModel&&) noexcept;
  DetrModel& operator=(DetrModel&&) noexcept;

  const DetrConfig& config() const;

  /// The network's answer for an 8-bit BGR image (1, 3 or 4 channels), resized to
  /// workingSize(image, shortestEdge, longestEdge): bilinear when enlarging, by area when
  /// shrinking. Throws std::invalid_argument for an empty image, another depth, or a working
  /// size below 32 pixels or above 4096 a side.
  DetrOutput forward(const cv::Mat& image, int shortestEdge, int longestEdge) const;

  /// The blob `forward` feeds to the backbone (1 x 3 x H x W normalised RGB), for tests and
  /// for comparisons with other implementations.
  cv::Mat preprocess(const cv::Mat& image, int shortestEdge, int longestEdge) const;
  /// The network's answer for such a blob.
  DetrOutput forwardBlob(const cv::Mat& blob) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace velmori::toolkit
