#pragma once
// Internal (never installed; part of the detector's module): the detector a Detector handle
// forwards to, a DETR model (detr.hpp) read from a folder or from the hub (hub_file.hpp).

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <velmori/structs.hpp>
#include <velmori/toolkit/detector.hpp>
#include <velmori/toolkit/hub.hpp>

#include "../detector_module.hpp"
#include "detr.hpp"

namespace velmori::toolkit {

class SafetensorsFile;

class DetrDetector final : public detail::DetectorEngine {
 public:
  /// Detector::load's work: `model` is a folder holding config.json, model.safetensors and,
  /// optionally, preprocessor_config.json, or else a model name on the hub at `revision`. Throws
  /// HubError when the files cannot be had, InputError for files this code cannot run or that
  /// are damaged, each in one line.
  static std::shared_ptr<const DetrDetector> load(const std::string& model, const std::string& revision,
                                                  const HubOptions& hub);
  /// A detector from files already read.
  DetrDetector(const DetrConfig& config, const SafetensorsFile& weights, std::string source);

  /// Detector::detect.
  std::vector<core::LocalizedObject> detect(const cv::Mat& image, const DetectorOptions& options) const override;
  const std::vector<std::string>& labels() const override { return network.config().labels; }
  const std::string& source() const override { return folder; }
  /// The network itself, for its raw answers.
  const DetrModel& model() const { return network; }

 private:
  DetrModel network;
  std::string folder;
};

}  // namespace velmori::toolkit
