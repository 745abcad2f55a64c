#pragma once
// The object detector of the toolkit: a pretrained DETR model loaded by name from a Hugging Face
// hub (through its cache; hub.hpp holds its settings) or from a folder, finding and naming the
// objects of a photo (person, dog, bicycle, cup... the 80 COCO classes of facebook/detr-resnet-50).
//
//   tk::Detector detector = tk::Detector::load("facebook/detr-resnet-50");
//   for (const auto& object : detector.detect(tk::loadImage("photo.jpg"), tk::DetectorOptions::working(480)))
//     std::cout << object.type() << " " << object.x << "," << object.y << "\n";
//
// The detector lies in a module of its own, velmori/velmori-toolkit-detector.so beside the toolkit
// library (installed in lib/velmori/), which the first Detector::load opens: a program that never
// loads a detector never loads OpenCV's dnn, libcurl or OpenSSL either.
//
// Threads: the work runs on OpenCV's threads, as many as cv::setNumThreads allows (the host's
// choice; the default is one per core); cv::setNumThreads(1) keeps a detection on the calling
// thread's core.

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <velmori/structs.hpp>
#include <velmori/toolkit/hub.hpp>

namespace velmori::toolkit {

namespace detail {
class DetectorEngine;
}

/// The model a detector loads unless told otherwise.
inline constexpr const char* kDefaultDetector = "facebook/detr-resnet-50";
/// The working size (DetectorOptions::working) hosts detect at unless told otherwise: the model
/// was trained at 800, and 640 found the same labelled objects in half the time (the README has
/// the figures).
inline constexpr int kDefaultDetectorSize = 640;

/// How an image is detected in.
struct DetectorOptions {
  /// The working size: the image is resized so that its shorter side is `shortestEdge` pixels,
  /// unless its longer side would pass `longestEdge`. The model was trained at 800 / 1333;
  /// smaller sizes are faster and miss more of the small objects (the README has the figures).
  /// Each lies in 32..2048.
  int shortestEdge = 800;
  int longestEdge = 1333;
  /// An object is kept when its best class is more probable than this.
  float threshold = 0.7f;

  /// The options for a working size of `shortestEdge`, the longer side bounded in the model's
  /// proportion (1333 / 800): working(480) is 480 / 800.
  static DetectorOptions working(int shortestEdge);
};

/// A loaded model: a handle, cheap to copy (copies share the model).
class Detector {
 public:
  /// Loads `model`: a folder holding config.json, model.safetensors and, optionally,
  /// preprocessor_config.json; otherwise a model name on the hub ("ORG/NAME") at `revision`,
  /// its files taken from the hub cache or downloaded into it. Throws HubError when the files
  /// cannot be had, InputError for files this code cannot run or that are damaged, each in one
  /// line; InputError too when the detector's module is missing or is not one.
  static Detector load(const std::string& model, const std::string& revision = "main",
                       const HubOptions& hub = HubOptions::fromEnvironment());

  /// The objects found in an 8-bit grey, BGR or BGRA image, most probable first: an empty id,
  /// `classes` {name: probability} of the best class, the box in the image's pixels, clipped to
  /// it. Safe to call from several threads: calls at once run side by side, each on a
  /// backbone network of its own, built on first need and kept, with its buffers, for the
  /// next call (20 MiB each and the activations of its largest working size: about 175 MiB at 640).
  /// Throws std::invalid_argument for an empty image or options out of range.
  std::vector<core::LocalizedObject> detect(const cv::Mat& image, const DetectorOptions& options = {}) const;

  /// The class names the model knows, by index.
  const std::vector<std::string>& labels() const;
  /// The folder the model's files were read from (a snapshot of the hub cache, or the folder given).
  const std::string& source() const;

 private:
  explicit Detector(std::shared_ptr<const detail::DetectorEngine> engine);
  std::shared_ptr<const detail::DetectorEngine> engine;
};

}  // namespace velmori::toolkit
