#pragma once
// Internal (never installed): DETR's ResNet-50 and its 1x1 input projection as an OpenCV dnn
// network, built layer by layer from the checkpoint's tensors. The frozen batch norms are folded
// into the convolutions before them, so the network is convolutions, ReLUs, a max pool and sums.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/dnn.hpp>

namespace velmori::toolkit {
class SafetensorsFile;
}

namespace velmori::toolkit::detail {

class DetrBackbone {
 public:
  /// Reads the backbone's and the projection's tensors (timm's ResNet-50 names under
  /// "model.backbone.conv_encoder.model."), checking every shape, and builds the first network.
  /// Throws InputError naming a tensor that is missing or shaped otherwise.
  DetrBackbone(const SafetensorsFile& weights, int dModel);

  /// The projected feature map, 1 x dModel x ceil(H/32) x ceil(W/32), of a 1 x 3 x H x W blob of
  /// normalised RGB. Thread-safe: a dnn network keeps its buffers between calls, so each call
  /// takes a network no other call holds, built when none is idle (calls at once each cost a
  /// network: its packed weights and its buffers); the networks share the folded weights.
  cv::Mat forward(const cv::Mat& blob) const;

  /// How many networks were built: the most calls that ran at once.
  std::size_t networks() const;

 private:
  struct Layer {
    std::string name, type;
    cv::dnn::LayerParams params;
    std::vector<int> inputs;  // indices into layers, -1 for the network's input
  };
  std::unique_ptr<cv::dnn::Net> build() const;

  std::vector<Layer> layers;  // the network's recipe, in order
  mutable std::mutex mutex;
  mutable std::vector<std::unique_ptr<cv::dnn::Net>> idle;
  mutable std::size_t built = 0;
};

}  // namespace velmori::toolkit::detail
