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

// Writes down the layers of a dnn network; each returns the index of the layer it added (-1 is
// the network's input).
template <typename Layer>
class Builder {
 public:
  Builder(std::vector<Layer>& layers, const SafetensorsFile& weights) : layers(layers), weights(weights) {}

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
  int add(const std::string& name, const std::string& type, cv::dnn::LayerParams& params,
          std::initializer_list<int> inputs) {
    params.name = name;
    params.type = type;
    layers.push_back(Layer{name, type, params, std::vector<int>(inputs)});
    return static_cast<int>(layers.size()) - 1;
  }

  std::vector<Layer>& layers;
  const SafetensorsFile& weights;
};

}  // namespace

DetrBackbone::DetrBackbone(const SafetensorsFile& weights, int dModel) {
  Builder<Layer> build(layers, weights);
  constexpr int kInput = -1;  // the network's input layer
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
  idle.push_back(this->build());
  built = 1;
}

std::unique_ptr<cv::dnn::Net> DetrBackbone::build() const {
  auto net = std::make_unique<cv::dnn::Net>();
  std::vector<int> ids;
  for (const Layer& layer : layers) {
    cv::dnn::LayerParams params = layer.params;  // the blobs are shared, not copied: no fusion here changes them
    const int id = net->addLayer(layer.name, layer.type, params);
    int slot = 0;
    for (const int input : layer.inputs)
      net->connect(input < 0 ? 0 : ids[static_cast<std::size_t>(input)], 0, id, slot++);
    ids.push_back(id);
  }
  net->setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net->setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  return net;
}

cv::Mat DetrBackbone::forward(const cv::Mat& blob) const {
  std::unique_ptr<cv::dnn::Net> net;
  {
    const std::lock_guard<std::mutex> hold(mutex);
    if (!idle.empty()) {
      net = std::move(idle.back());
      idle.pop_back();
    }
  }
  if (!net) {
    net = build();
    const std::lock_guard<std::mutex> hold(mutex);
    ++built;
  }
  // The network goes back to the idle ones however the call ends.
  struct GiveBack {
    const DetrBackbone& owner;
    std::unique_ptr<cv::dnn::Net>& net;
    ~GiveBack() {
      const std::lock_guard<std::mutex> hold(owner.mutex);
      owner.idle.push_back(std::move(net));
    }
  } giveBack{*this, net};
  net->setInput(blob);
  return net->forward().clone();  // the network's buffer is reused by its next call
}

std::size_t DetrBackbone::networks() const {
  const std::lock_guard<std::mutex> hold(mutex);
  return built;
}

}  // namespace velmori::toolkit::detail
