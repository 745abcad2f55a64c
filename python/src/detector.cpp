#include "detector.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <velmori/toolkit/batch.hpp>
#include <velmori/toolkit/detected.hpp>

#include "arguments.hpp"

namespace py = pybind11;

namespace velmori::python {

namespace tk = velmori::toolkit;

namespace {

// The models this process loaded, by the name or folder given: each is 167 MB of weights that
// every Space (and every thread) naming it shares, loaded once per process (once per Dask worker).
std::shared_ptr<const tk::Detector> sharedDetector(const std::string& model) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const tk::Detector>> loaded;
  py::gil_scoped_release nogil;                   // loading reads or downloads the model: other threads go on
  const std::lock_guard<std::mutex> hold(mutex);  // a second Space naming it waits for the first load
  std::shared_ptr<const tk::Detector>& entry = loaded[model];
  if (!entry) {
    try {
      entry = std::make_shared<const tk::Detector>(tk::Detector::load(model));
    } catch (...) {
      loaded.erase(model);
      throw;
    }
  }
  return entry;
}

std::string modelName(const py::object& detector) {
  const bool path = !py::isinstance<py::str>(detector) && py::hasattr(detector, "__fspath__");
  if (!py::isinstance<py::str>(detector) && !path)
    throw py::type_error(
        "detector must be None, 'default', a model name 'ORG/NAME' or a folder (str or os.PathLike), got " +
        describeType(detector));
  std::string name = text(py::module_::import("os").attr("fspath")(detector), "detector");
  if (name.empty()) throw py::value_error("detector must not be empty: give 'default', 'ORG/NAME' or a folder");
  if (path && name.find('/') == std::string::npos) name = "./" + name;  // a path object is always a folder
  return name == "default" ? tk::kDefaultDetector : name;
}

tk::MaskMethod maskMethod(const py::object& masks) {
  const std::string method = text(masks, "masks");
  if (method == "grabcut") return tk::MaskMethod::GrabCut;
  if (method == "border") return tk::MaskMethod::Border;
  if (method == "box") return tk::MaskMethod::Box;
  throw py::value_error("masks must be 'grabcut', 'border' or 'box', got '" + method + "'");
}

}  // namespace

DetectorChoice detectorChoice(const py::object& detector, const py::object& size, const py::object& threshold,
                              const py::object& masks) {
  DetectorChoice choice;
  // The masks are of every box, a box detector's too: they need no detector, as --masks does not.
  if (!masks.is_none()) choice.masks.method = maskMethod(masks);
  if (detector.is_none()) {
    for (const auto& [given, name] : {std::pair(size, "detector_size"), std::pair(threshold, "detector_threshold")})
      if (!given.is_none()) throw py::value_error(std::string(name) + " needs a detector (detector='default', ...)");
    return choice;
  }
  const std::string model = modelName(detector);
  if (!size.is_none())
    choice.options = tk::DetectorOptions::working(static_cast<int>(integerInRange(size, 32, 2048, "detector_size")));
  if (!threshold.is_none()) {
    const float p = numberFromObject(threshold, "detector_threshold");
    if (!(p >= 0.0f && p <= 0.99f))
      throw py::value_error("detector_threshold must lie in 0..0.99, got " + std::string(py::str(threshold)));
    choice.options.threshold = p;
  }
  choice.detector = sharedDetector(model);
  return choice;
}

void bindDetector(py::module_& m) {
  m.def(
      "detector_threads",
      [](const py::object& jobs, const py::object& cores) {
        const auto j = static_cast<unsigned>(integerInRange(jobs, 1, 1 << 20, "jobs"));
        const auto c =
            cores.is_none() ? tk::availableCores() : static_cast<unsigned>(integerInRange(cores, 1, 1 << 20, "cores"));
        return tk::detectorThreads(j, c);
      },
      py::arg("jobs"), py::arg("cores") = py::none(), R"doc(
The threads a detector may use (``set_num_threads``) in each of ``jobs`` processes or threads
that detect at once on ``cores`` cores (default: the cores this process may run on): the cores
shared out, never ``jobs`` times the threads beyond them, at least 1. The command line shares
them so between ``--jobs`` and the detector's network.

Example::

    >>> velmori.detector_threads(4, cores=15)
    3
)doc");
}

}  // namespace velmori::python
