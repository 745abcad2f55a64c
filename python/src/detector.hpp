#pragma once
// The object detector of velmori.Space(detector=...): its arguments, and the models loaded once
// per process and shared by every Space that names them.

#include <memory>

#include <pybind11/pybind11.h>

#include <velmori/toolkit/detector.hpp>
#include <velmori/toolkit/masks.hpp>

namespace velmori::python {

/// What a Space's detector arguments ask for: no detector (empty), or one with its options; and
/// how boxes get their masks.
struct DetectorChoice {
  std::shared_ptr<const toolkit::Detector> detector;
  toolkit::DetectorOptions options = toolkit::DetectorOptions::working(toolkit::kDefaultDetectorSize);
  toolkit::MaskOptions masks;
};

/// Reads the arguments as the command line reads --detector, --detector-size,
/// --detector-threshold and --masks: `detector` None (none), "default", a hub model name
/// "ORG/NAME", or a folder (str or os.PathLike); `size` an int 32..2048 or None (640);
/// `threshold` a number 0..0.99 or None (0.7); `masks` "grabcut", "border" or "box" or None
/// (grabcut), for the detector's boxes and the box detectors' alike. The size and the threshold
/// need a detector. Loads the model unless this process has (without the GIL).
/// TypeError/ValueError for a bad argument; velmori.InputError for a model that cannot be had.
DetectorChoice detectorChoice(const pybind11::object& detector, const pybind11::object& size,
                              const pybind11::object& threshold, const pybind11::object& masks);

/// Defines velmori.detector_threads.
void bindDetector(pybind11::module_& module);

}  // namespace velmori::python
