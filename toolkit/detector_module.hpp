#pragma once
// Internal (never installed): the interface of the detector's module,
// velmori/velmori-toolkit-detector.so, a plug-in the toolkit opens with dlopen on the first
// Detector::load, so that a program starts without what the detector links: OpenCV's dnn,
// libcurl and OpenSSL's libcrypto, and what they pull in (31 shared libraries, which made
// `velmori --help` take 13 ms instead of 5).
//
// Unlike the codec modules, this one links the toolkit library and its functions throw: the
// toolkit's own errors (InputError, HubError, std::invalid_argument for bad options) pass through
// as they are. Their type information comes from the toolkit library, so a host catches them as
// it catches the toolkit's other errors.

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <velmori/structs.hpp>
#include <velmori/toolkit/detector.hpp>
#include <velmori/toolkit/hub.hpp>

namespace velmori::toolkit::detail {

/// A loaded model, as the module makes it: what Detector forwards to.
class DetectorEngine {
 public:
  /// Defined in the toolkit library, where the class's vtable and type information live.
  virtual ~DetectorEngine();
  /// Detector::detect.
  virtual std::vector<core::LocalizedObject> detect(const cv::Mat& image, const DetectorOptions& options) const = 0;
  virtual const std::vector<std::string>& labels() const = 0;
  virtual const std::string& source() const = 0;
};

}  // namespace velmori::toolkit::detail

extern "C" {

/// Raised whenever this interface changes, so that a module left from another build is refused
/// in one line instead of being called wrongly.
enum { kVelmoriDetectorInterface = 1 };

struct VelmoriDetector {
  /// The kVelmoriDetectorInterface the module was built with.
  int interface;
  /// Detector::load: sets `detector` to the model loaded, or throws as Detector::load does.
  void (*load)(const std::string& model, const std::string& revision, const velmori::toolkit::HubOptions& hub,
               std::shared_ptr<const velmori::toolkit::detail::DetectorEngine>& detector);
};

/// The module's one entry point.
const VelmoriDetector* velmori_toolkit_detector();
}

/// The module's file name, beside the toolkit library, with the codec modules.
#define VELMORI_DETECTOR_MODULE "velmori/velmori-toolkit-detector.so"
