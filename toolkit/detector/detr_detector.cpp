// DetrDetector: a model's files found (a folder, or the hub through its cache), read and checked,
// then the network run image after image.

#include "detr_detector.hpp"

#include <filesystem>
#include <stdexcept>

#include <velmori/toolkit/files.hpp>

#include "../posix.hpp"
#include "hub_file.hpp"
#include "safetensors.hpp"

namespace velmori::toolkit {

namespace {

constexpr std::uint64_t kMaxConfigBytes = 16u << 20;

struct ModelFiles {
  std::string config;
  std::string preprocessor;  // "" when the model has none: DETR's defaults
  std::string weights;
};

// A name that starts like a path is a folder, even when it is missing: "./detr" is never looked
// up on the hub.
bool looksLikePath(const std::string& model) {
  return model.rfind("/", 0) == 0 || model.rfind("./", 0) == 0 || model.rfind("../", 0) == 0 || model == "." ||
         model == "..";
}

ModelFiles folderFiles(const std::string& folder) {
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) throw InputError("no model folder '" + folder + "'");
  ModelFiles files{folder + "/config.json", folder + "/preprocessor_config.json", folder + "/model.safetensors"};
  if (!std::filesystem::exists(files.preprocessor, error)) files.preprocessor.clear();
  return files;
}

ModelFiles hubFiles(const std::string& model, const std::string& revision, const HubOptions& hub) {
  ModelFiles files;
  files.config = hubFile(model, "config.json", revision, hub);
  try {
    files.preprocessor = hubFile(model, "preprocessor_config.json", revision, hub);
  } catch (const HubError& e) {
    // A model without one is run with DETR's own pre-processing.
    if (e.reason != HubError::Reason::NotAvailable && e.reason != HubError::Reason::NotCached) throw;
  }
  files.weights = hubFile(model, "model.safetensors", revision, hub);
  return files;
}

}  // namespace

std::shared_ptr<const DetrDetector> DetrDetector::load(const std::string& model, const std::string& revision,
                                                       const HubOptions& hub) {
  std::error_code error;
  const bool local = looksLikePath(model) || std::filesystem::is_directory(model, error);
  const ModelFiles files = local ? folderFiles(model) : hubFiles(model, revision, hub);
  const std::string configText = readRegularFile(files.config, kMaxConfigBytes, "model config");
  const std::string preprocessorText =
      files.preprocessor.empty() ? "" : readRegularFile(files.preprocessor, kMaxConfigBytes, "preprocessor config");
  DetrConfig config;
  try {
    config = parseDetrConfig(configText, preprocessorText);
  } catch (const InputError& e) {
    throw InputError("model '" + model + "': " + e.what());
  }
  const SafetensorsFile weights(files.weights);
  return std::make_shared<const DetrDetector>(config, weights, detail::parentOf(files.config));
}

DetrDetector::DetrDetector(const DetrConfig& config, const SafetensorsFile& weights, std::string source)
    : network(config, weights), folder(std::move(source)) {}

std::vector<core::LocalizedObject> DetrDetector::detect(const cv::Mat& image, const DetectorOptions& options) const {
  if (!(options.threshold >= 0.0f && options.threshold < 1.0f))
    throw std::invalid_argument("detector threshold " + std::to_string(options.threshold) + " must lie in [0, 1)");
  const DetrOutput output = network.forward(image, options.shortestEdge, options.longestEdge);
  return decodeDetections(output, labels(), image.size(), options.threshold);
}

}  // namespace velmori::toolkit
