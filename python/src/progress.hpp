#pragma once
// The core hands each Space's progress lines to that Space's sink. Inside the module they never
// reach the process's standard output: each velmori.Space's sink collects the lines of the call
// running on it (ProgressScope) and, once the call is over and the GIL is held again, they are
// sent one by one to the Python logger "velmori" at DEBUG level. When that logger would drop
// DEBUG records, the lines are not made at all.

#include <string>
#include <vector>

#include <pybind11/pybind11.h>

namespace velmori::python {

/// Finds the logger "velmori" and logging's DEBUG level once, while the module is imported, so
/// that no call has to import logging first.
void installProgressRouting();

/// Collects the progress lines of one call into the module and logs them when it ends.
/// Construct and destroy it with the GIL held; the call in between may run without it. Scopes
/// nest (a Python callback calling into the module again): each logs its own lines.
class ProgressScope {
 public:
  ProgressScope();
  ~ProgressScope();
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;

  /// Whether the logger takes the lines: when it does not, nobody needs them made.
  bool logs() const { return keep; }
  /// Keeps one line for the logger (called without the GIL, by the Space's sink).
  void add(const std::string& line);

 private:
  bool keep;
  std::vector<std::string> lines;
  void emit() noexcept;
};

}  // namespace velmori::python
