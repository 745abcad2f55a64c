#include "errors.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include <velmori/detection.hpp>
#include <velmori/error.hpp>
#include <velmori/toolkit/error.hpp>
#include <velmori/toolkit/query.hpp>

namespace py = pybind11;

namespace velmori::python {

namespace {

// OpenCV's messages end in a newline and may hold more: keep them on one line.
std::string oneLine(std::string text) {
  for (char& c : text) {
    // Each line break becomes one space and trailing spaces are then cut, so "bad size\nin
    // multiply\n" reads "bad size in multiply".
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Raises `type` with the message and one extra attribute (QueryError.column, LimitError.limit).
void raiseWith(PyObject* type, const char* message, const char* attribute, py::object value) {
  // Calling the class builds the instance here, because PyErr_SetString offers no way to attach an
  // attribute. PyErr_SetObject takes its own reference, so the local one can be released on
  // return.
  py::object instance = py::reinterpret_borrow<py::object>(type)(message);
  instance.attr(attribute) = std::move(value);
  PyErr_SetObject(type, instance.ptr());
}

}  // namespace

void bindErrors(py::module_& module) {
  // Kept for the life of the process, like the module itself.
  static auto* error = new py::exception<std::exception>(module, "Error");
  error->doc() = "Base class of every error the velmori library reports.";
  static auto* opencv = new py::exception<cv::Exception>(module, "OpenCVError", error->ptr());
  opencv->doc() = "OpenCV refused an operation: maps that do not fit (size or type), a rectangle outside a map, "
                  "an image the colour conversion cannot read.";
  static auto* cycle = new py::exception<core::CycleError>(module, "CycleError", error->ptr());
  cycle->doc() = "A field request or query graph leads back to itself; the message names the cycle.";
  // A ValueError too: what the toolkit refuses for a value passed in (a box that overlaps
  // another, a reserved name) is caught as Python code catches a bad value.
  static auto* input =
      new py::exception<toolkit::InputError>(module, "InputError",
                                             py::make_tuple(py::handle(error->ptr()), py::handle(PyExc_ValueError)));
  input->doc() =
      "Bad input from outside: a concepts file, a query, a box, a learning request; the one-line message says "
      "what and where. Also a ValueError.";
  static auto* limit = new py::exception<toolkit::LimitError>(module, "LimitError", input->ptr());
  limit->doc() =
      "Input over a limit that keeps work and memory bounded; `limit` names it as the command line spells it "
      "(\"max-objects\", \"max-concepts\", ...).";
  static auto* query = new py::exception<toolkit::QueryError>(module, "QueryError", input->ptr());
  query->doc() = "A query syntax error; `column` (1-based) says where.";
  static auto* detection = new py::exception<core::DetectionError>(module, "DetectionError", error->ptr());
  detection->doc() = "A detection option out of range; the message names it.";

  // One arm for each Python type, and for each attribute or message it needs; the rest of
  // velmori's errors (core::Error: ModelError, ObjectnessError) and other C++ errors are Error.
  py::register_local_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const py::error_already_set&) {
      throw;  // a Python exception from a callback: pybind11 restores it as it was
    } catch (const py::builtin_exception&) {
      throw;  // the module's own TypeError, ValueError, ...
    } catch (const std::bad_alloc&) {
      throw;  // MemoryError
    } catch (const toolkit::QueryError& e) {
      raiseWith(query->ptr(), e.what(), "column", py::int_(e.column));
    } catch (const toolkit::LimitError& e) {
      raiseWith(limit->ptr(), e.what(), "limit", py::str(e.limit));
    } catch (const toolkit::InputError& e) {
      PyErr_SetString(input->ptr(), e.what());
    } catch (const core::DetectionError& e) {
      PyErr_SetString(detection->ptr(), e.what());
    } catch (const cv::Exception& e) {
      PyErr_SetString(opencv->ptr(), oneLine(e.what()).c_str());
    } catch (const core::CycleError& e) {  // graph::GraphCycleError too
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
