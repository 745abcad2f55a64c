#pragma once
// Internal (never installed): plug-in modules of the toolkit, opened with dlopen when first
// needed so that a program starts without the libraries they link (codecs.hpp, detector_module.hpp).
// They lie in velmori/ beside the toolkit library, in the build tree as once installed, and are
// never closed.

#include <mutex>
#include <string>

#include <velmori/toolkit/error.hpp>

namespace velmori::toolkit::detail {

/// Opens `file` (a path from the toolkit library's folder) and looks up `symbol` in it. Returns
/// its address, or nullptr with `failure` saying why in one line, naming `what` the module holds
/// ("image codecs"). `path` receives the module's full path.
void* openPlugin(const char* file, const char* symbol, const char* what, std::string& path, std::string& failure);

/// A plug-in whose entry point `symbol` returns its table of functions, a `Table`: opened on the
/// first call of get(), once whichever threads ask.
template <class Table>
class Plugin {
 public:
  Plugin(const char* file, const char* symbol, const char* what) : file(file), symbol(symbol), what(what) {}

  /// The module's table. Throws InputError, the same one line on every call, when the module
  /// cannot be opened or lacks the entry point.
  const Table& get() {
    std::call_once(once, [this] {
      using Entry = const Table* (*)();
      if (void* entry = openPlugin(file, symbol, what, where, failure)) table = reinterpret_cast<Entry>(entry)();
    });
    if (table == nullptr) throw InputError(failure);
    return *table;
  }
  /// Where the module lies (once get() was called).
  const std::string& path() const { return where; }

 private:
  const char* file;
  const char* symbol;
  const char* what;
  std::once_flag once;
  const Table* table = nullptr;
  std::string where;
  std::string failure;
};

}  // namespace velmori::toolkit::detail
