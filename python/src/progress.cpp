#include "progress.hpp"

namespace py = pybind11;

namespace velmori::python {

namespace {

py::object& logger() {
  // Kept for the life of the process: destroying it at exit would need the interpreter.
  static auto* instance = new py::object(py::module_::import("logging").attr("getLogger")("velmori"));
  return *instance;
}

int debugLevel() {
  static const int level = py::module_::import("logging").attr("DEBUG").cast<int>();
  return level;
}

}  // namespace

void installProgressRouting() {
  logger();
  debugLevel();
}

ProgressScope::ProgressScope() : keep(false) {
  try {
    keep = logger().attr("isEnabledFor")(debugLevel()).cast<bool>();
  } catch (const py::error_already_set&) {
    keep = false;  // a broken logging set-up must not break the call itself
  }
}

ProgressScope::~ProgressScope() { emit(); }

void ProgressScope::add(const std::string& line) {
  if (keep) lines.push_back(line);
}

void ProgressScope::emit() noexcept {
  if (lines.empty()) return;
  py::error_scope keepPending;  // an exception on its way to the caller stays as it is
  try {
    py::object debug = logger().attr("debug");
    for (const auto& line : lines) debug("%s", line);
  } catch (const py::error_already_set&) {
    // A failing handler loses the progress lines, never the call's own result or exception.
  }
}

}  // namespace velmori::python
