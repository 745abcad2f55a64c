// Detector: a handle on a model that the detector's module (detector_module.hpp) loads and runs,
// the module opened on the first load.

#include <velmori/toolkit/detector.hpp>

#include <cmath>

#include "detector_module.hpp"
#include "plugins.hpp"

namespace velmori::toolkit {

namespace {

// The static is built on the first call and shared by later ones, so the returned table reference
// stays usable between loads.
const VelmoriDetector& detectorModule() {
  static detail::Plugin<VelmoriDetector> module(VELMORI_DETECTOR_MODULE, "velmori_toolkit_detector", "object detector");
  const VelmoriDetector& table = module.get();
  // Compared before load calls through the table, since a module built against another interface
  // may lay out its entries differently.
  if (table.interface != kVelmoriDetectorInterface)
    throw InputError("'" + module.path() + "' is an object detector module of another velmori build (interface " +
                     std::to_string(table.interface) + ", this toolkit's is " +
                     std::to_string(kVelmoriDetectorInterface) + ")");
  return table;
}

}  // namespace

detail::DetectorEngine::~DetectorEngine() = default;

// Keeps DETR's 800 to 1333 proportion: 480 gives 799.8, rounded to 800. DetrModel::preprocess
// refuses sides above 2048, so 1229 (longest edge 2048) is the largest value it accepts from here.
DetectorOptions DetectorOptions::working(int shortestEdge) {
  DetectorOptions options;
  options.shortestEdge = shortestEdge;
  options.longestEdge = static_cast<int>(std::lround(shortestEdge * 1333.0 / 800.0));
  return options;
}

// The module hands the engine back through the last argument; if the check or the load throws, no
// Detector is made.
Detector Detector::load(const std::string& model, const std::string& revision, const HubOptions& hub) {
  std::shared_ptr<const detail::DetectorEngine> engine;
  detectorModule().load(model, revision, hub, engine);
  return Detector(std::move(engine));
}

Detector::Detector(std::shared_ptr<const detail::DetectorEngine> engine) : engine(std::move(engine)) {}

std::vector<core::LocalizedObject> Detector::detect(const cv::Mat& image, const DetectorOptions& options) const {
  return engine->detect(image, options);
}

// Passes on the engine's own reference, not a copy, so the engine must outlive its use.
const std::vector<std::string>& Detector::labels() const { return engine->labels(); }

const std::string& Detector::source() const { return engine->source(); }

}  // namespace velmori::toolkit
