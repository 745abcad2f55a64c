// velmori._velmori: the compiled part of the velmori Python package. Everything public is
// re-exported by velmori/__init__.py; see velmori/_velmori.pyi for the signatures.

#include <opencv2/core.hpp>
#include <pybind11/pybind11.h>

#include "errors.hpp"
#include "progress.hpp"
#include "space.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_velmori, m) {
  m.doc() = "velmori: grounding words in images as per-pixel heat maps (compiled core).";
  velmori::python::installProgressRouting();
  velmori::python::bindErrors(m);
  velmori::python::bindSpace(m);

  m.def(
      "set_num_threads", [](int threads) { cv::setNumThreads(threads); }, py::arg("threads"),
      R"doc(
Sets how many threads OpenCV may use inside one call (OpenCV's cv::setNumThreads: 0 or 1 means
sequential, a negative value the default). Worker processes of a batch usually want 1.

Example::

    >>> velmori.set_num_threads(1)
)doc");
  m.def("get_num_threads", [] { return cv::getNumThreads(); }, "How many threads OpenCV may use inside one call.");
}
