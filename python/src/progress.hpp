#pragma once
// The core writes its progress lines to std::cout. Inside the module they never reach the
// process's standard output: while a call into the core runs on a thread, what that thread
// writes to std::cout is caught (other threads and other code pass through untouched) and,
// once the call is over and the GIL is held again, sent line by line to the Python logger
// "velmori" at DEBUG level. When that logger would drop DEBUG records, the lines are discarded
// as they are written.

#include <string>
#include <vector>

#include <pybind11/pybind11.h>

namespace velmori::python {

/// Routes std::cout through the catcher; called once when the module is imported.
void installProgressRouting();

/// Catches the progress lines of the calls made on this thread while it lives, and logs them
/// when it ends. Construct and destroy it with the GIL held; the calls in between may run
/// without it. Scopes nest (a Python callback calling into the module again): each logs its own.
class ProgressScope {
 public:
  ProgressScope();
  ~ProgressScope();
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;

  /// Whether the logger takes the lines: when it does not, nobody needs them made.
  bool logs() const { return keep; }
  /// Appends text written on this thread; complete lines go to `lines`.
  void write(const char* text, std::size_t size);

 private:
  bool keep;
  std::string partial;
  std::vector<std::string> lines;
  ProgressScope* outer;
  void emit() noexcept;
};

}  // namespace velmori::python
