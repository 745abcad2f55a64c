// The detector's module (detector_module.hpp): DETR, its weights' reader and the hub client,
// with OpenCV's dnn, libcurl and OpenSSL's libcrypto, opened by the toolkit on the first
// Detector::load.

#include "../detector_module.hpp"

#include "detr_detector.hpp"

namespace {

void load(const std::string& model, const std::string& revision, const velmori::toolkit::HubOptions& hub,
          std::shared_ptr<const velmori::toolkit::detail::DetectorEngine>& detector) {
  detector = velmori::toolkit::DetrDetector::load(model, revision, hub);
}

const VelmoriDetector kDetector{kVelmoriDetectorInterface, load};

}  // namespace

extern "C" const VelmoriDetector* velmori_toolkit_detector() { return &kDetector; }
