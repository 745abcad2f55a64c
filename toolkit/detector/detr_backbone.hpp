#pragma once
// Internal (never installed): DETR's ResNet-50 and its 1x1 input projection as an OpenCV dnn
// network, built layer by layer from the checkpoint's tensors. The frozen batch norms are folded
// into the convolutions before them, so the network is convolutions, ReLUs, a max pool and sums.

#include <opencv2/dnn.hpp>

namespace velmori::toolkit {
class SafetensorsFile;
}

namespace velmori::toolkit::detail {

class DetrBackbone {
 public:
  /// Reads the backbone's and the projection's tensors (timm's ResNet-50 names under
  /// "model.backbone.conv_encoder.model."), checking every shape. Throws InputError naming a
  /// tensor that is missing or shaped otherwise.
  DetrBackbone(const SafetensorsFile& weights, int dModel);

  /// The projected feature map, 1 x dModel x ceil(H/32) x ceil(W/32), of a 1 x 3 x H x W blob of
  /// normalised RGB. Not thread-safe: the network keeps its buffers between calls.
  cv::Mat forward(const cv::Mat& blob);

 private:
  cv::dnn::Net net;
};

}  // namespace velmori::toolkit::detail
