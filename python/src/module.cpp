// velmori._velmori: the compiled part of the velmori Python package. Everything public is
// re-exported by velmori/__init__.py; see velmori/_velmori.pyi for the signatures.

#include <opencv2/core.hpp>
#include <pybind11/pybind11.h>

#include "arguments.hpp"
#include "detector.hpp"
#include "errors.hpp"
#include "progress.hpp"
#include "space.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_velmori, m) {
  m.doc() = "velmori: grounding words in images as per-pixel heat maps (compiled core).";
  velmori::python::installProgressRouting();
  velmori::python::bindErrors(m);
  velmori::python::bindSpace(m);
  velmori::python::bindDetector(m);

  m.def(
      "set_num_threads",
      [](const py::object& threads) {
        // OpenCV hands the number to TBB unchecked, which crashes the process on a million.
        constexpr long long kMaxThreads = 1024;
        cv::setNumThreads(static_cast<int>(velmori::python::integerInRange(threads, -1, kMaxThreads, "threads")));
      },
      py::arg("threads"),
      R"doc(
Sets how many threads OpenCV may use inside one call (OpenCV's cv::setNumThreads): 2 to 1024, 0
or 1 for sequential, -1 for OpenCV's default. ValueError for another number (more threads than
any machine's cores only crashed the thread pool), TypeError for a non-int. Worker processes of a
batch usually want 1.

Example::

    >>> velmori.set_num_threads(1)
)doc");
  m.def(
      "get_num_threads", [] { return cv::getNumThreads(); }, "How many threads OpenCV may use inside one call.");
}
