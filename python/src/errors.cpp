#include "errors.hpp"

#include <memory>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include <velmori/graph.hpp>
#include <velmori/space.hpp>

namespace py = pybind11;

namespace velmori::python {

namespace {

// OpenCV's messages end in a newline and may hold more: keep them on one line.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

void bindErrors(py::module_& module) {
  // Kept for the life of the process, like the module itself.
  static auto* error = new py::exception<std::exception>(module, "Error");
  error->doc() = "Base class of every error the velmori library reports.";
  static auto* opencv = new py::exception<cv::Exception>(module, "OpenCVError", error->ptr());
  opencv->doc() =
      "OpenCV refused an operation: maps that do not fit (size or type), a rectangle outside a map, "
      "an image the colour conversion cannot read.";
  static auto* cycle = new py::exception<core::CycleError>(module, "CycleError", error->ptr());
  cycle->doc() = "A field request or query graph leads back to itself; the message names the cycle.";

  py::register_local_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const py::error_already_set&) {
      throw;  // a Python exception from a callback: pybind11 restores it as it was
    } catch (const py::builtin_exception&) {
      throw;  // the module's own TypeError, ValueError, ...
    } catch (const std::bad_alloc&) {
      throw;  // MemoryError
    } catch (const cv::Exception& e) {
      PyErr_SetString(opencv->ptr(), oneLine(e.what()).c_str());
    } catch (const core::CycleError& e) {
      PyErr_SetString(cycle->ptr(), e.what());
    } catch (const graph::GraphCycleError& e) {
      PyErr_SetString(cycle->ptr(), e.what());
    } catch (std::runtime_error* e) {
      // learnGaussian throws this one by pointer; the handler owns the object.
      const std::unique_ptr<std::runtime_error> owned(e);
      PyErr_SetString(error->ptr(), owned ? owned->what() : "unknown error");
    } catch (const std::exception& e) {
      PyErr_SetString(error->ptr(), e.what());
    }
  });
}

}  // namespace velmori::python
