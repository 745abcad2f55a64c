#pragma once
// The module's exceptions: velmori.Error and its subclasses, and the translation of what the
// core throws into them.

#include <pybind11/pybind11.h>

namespace velmori::python {

/// Defines velmori.Error, velmori.OpenCVError and velmori.CycleError in `module` and registers
/// the translation of the core's exceptions (module-local: other extensions are unaffected):
///   cv::Exception                          -> OpenCVError (OpenCV's message, on one line)
///   core::CycleError (graph::GraphCycleError too) -> CycleError (the message names the cycle)
///   std::runtime_error* ("Environment empty") -> Error (the object is deleted)
///   any other std::exception               -> Error (its message)
/// Python exceptions raised by callbacks, and the module's own TypeError/ValueError, pass
/// through unchanged; std::bad_alloc stays MemoryError.
void bindErrors(pybind11::module_& module);

}  // namespace velmori::python
