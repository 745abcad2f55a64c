#include "detr_backbone.hpp"

#include <string>

#include "safetensors.hpp"

namespace velmori::toolkit::detail {

namespace {

const std::string kPrefix = "model.backbone.conv_encoder.model.";
// DETR's frozen batch norm adds this to the running variance.
constexpr float kBatchNormEpsilon = 1e-5f;

struct Stage {
  const char* name;
  int blocks;
  int width;  // channels inside a bottleneck; it puts out four times as many
  int stride;
};
// ResNet-50: 3, 4, 6 and 3 bottlenecks, the first of each stage (but the first) halving the size.
constexpr Stage kStages[] = {{"layer1", 3, 64, 1}, {"layer2", 4, 128, 2}, {"layer3", 6, 256, 2}, {"layer4", 3, 512, 2}};
constexpr int kBackboneChannels = 2048;

// Adds layers to a dnn network; each returns the id of the layer it added.
class Builder {
 public:
  Builder(cv::dnn::Net& net, const SafetensorsFile& weights) : net(net), weights(weights) {}

  // A convolution without bias followed by the batch norm `bn`, folded into weights and bias.
  int convBn(const std::string& conv, const std::string& bn, int input, int in, int out, int kernel, int stride) {
    cv::Mat weight = weights.floats(kPrefix + conv + ".weight", {out, in, kernel, kernel}).clone();
    const cv::Mat gamma = weights.floats(kPrefix + bn + ".weight", {out});
    const cv::Mat beta = weights.floats(kPrefix + bn + ".bias", {out});
    const cv::Mat mean = weights.floats(kPrefix + bn + ".running_mean", {out});
    const cv::Mat variance = weights.floats(kPrefix + bn + ".running_var", {out});
    cv::Mat bias(1, out, CV_32F);
    const int perOutput = in * kernel * kernel;
    for (int o = 0; o < out; ++o) {
      const float scale = gamma.at<float>(o) / std::sqrt(variance.at<float>(o) + kBatchNormEpsilon);
      float* w = weight.ptr<float>() + static_cast<std::size_t>(o) * perOutput;
      for (int j = 0; j < perOutput; ++j) w[j] *= scale;
      bias.at<float>(o) = beta.at<float>(o) - mean.at<float>(o) * scale;
    }
    return conv2d(conv, input, weight, bias, kernel, stride);
  }

  int conv2d(const std::string& name, int input, const cv::Mat& weight, const cv::Mat& bias, int kernel, int stride) {
    cv::dnn::LayerParams params;
    params.set("kernel_size", kernel);
    params.set("stride", stride);
    params.set("pad", kernel / 2);
    params.set("num_output", weight.size[0]);
    params.set("bias_term", true);
    params.blobs = {weight, bias};
    return add(name, "Convolution", params, {input});
  }

  int relu(const std::string& name, int input) {
    cv::dnn::LayerParams params;
    return add(name + ".relu", "ReLU", params, {input});
  }

  int maxPool(const std::string& name, int input) {
    cv::dnn::LayerParams params;
    params.set("pool", "max");
    params.set("kernel_size", 3);
    params.set("stride", 2);
    params.set("pad", 1);
    params.set("ceil_mode", false);  // dnn's default rounds up, PyTorch's down
    return add(name, "Pooling", params, {input});
  }

  int sum(const std::string& name, int a, int b) {
    cv::dnn::LayerParams params;
    params.set("operation", "sum");
    return add(name + ".sum", "Eltwise", params, {a, b});
  }

  // conv1-bn1-relu, conv2 (3x3, the stride)-bn2-relu, conv3-bn3, plus the shortcut, then relu.
  int bottleneck(const std::string& name, int input, int in, int width, int stride, bool downsample) {
    int x = relu(name + ".conv1", convBn(name + ".conv1", name + ".bn1", input, in, width, 1, 1));
    x = relu(name + ".conv2", convBn(name + ".conv2", name + ".bn2", x, width, width, 3, stride));
    x = convBn(name + ".conv3", name + ".bn3", x, width, 4 * width, 1, 1);
    const int shortcut =
        downsample ? convBn(name + ".downsample.0", name + ".downsample.1", input, in, 4 * width, 1, stride) : input;
    return relu(name, sum(name, x, shortcut));
  }

 private:
  int add(const std::string& name, const std::string& type, cv::dnn::LayerParams& params, std::initializer_list<int> inputs) {
    params.name = name;
    params.type = type;
    const int id = net.addLayer(name, type, params);
    int slot = 0;
    for (const int input : inputs) net.connect(input, 0, id, slot++);
    return id;
  }

  cv::dnn::Net& net;
  const SafetensorsFile& weights;
};

}  // namespace

DetrBackbone::DetrBackbone(const SafetensorsFile& weights, int dModel) {
  Builder build(net, weights);
  constexpr int kInput = 0;  // the network's input layer
  int x = build.relu("conv1", build.convBn("conv1", "bn1", kInput, 3, 64, 7, 2));
  x = build.maxPool("maxpool", x);
  int channels = 64;
  for (const Stage& stage : kStages) {
    for (int block = 0; block < stage.blocks; ++block) {
      const std::string name = std::string(stage.name) + "." + std::to_string(block);
      x = build.bottleneck(name, x, channels, stage.width, block == 0 ? stage.stride : 1, block == 0);
      channels = 4 * stage.width;
    }
  }
  const cv::Mat projection = weights.floats("model.input_projection.weight", {dModel, kBackboneChannels, 1, 1});
  const cv::Mat bias = weights.floats("model.input_projection.bias", {dModel});
  build.conv2d("input_projection", x, projection, bias, 1, 1);
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
}

cv::Mat DetrBackbone::forward(const cv::Mat& blob) {
  net.setInput(blob);
  return net.forward();
}

}  // namespace velmori::toolkit::detail
