/*
 * Finds the folder this library was loaded from through an address inside it, opens a module by
 * its path from there, and returns the address of one symbol or a one-line reason.
 */
#include "plugins.hpp"

#include <dlfcn.h>

#include "posix.hpp"

namespace velmori::toolkit::detail {

void* openPlugin(const char* file, const char* symbol, const char* what, std::string& path, std::string& failure) {
  static const char anchor = 0;  // an address inside this library, to find where it lies
  Dl_info self{};
  if (::dladdr(&anchor, &self) == 0 || self.dli_fname == nullptr) {
    failure = std::string("cannot tell where the toolkit library lies, to load its ") + what;
    return nullptr;
  }
  path = parentOf(self.dli_fname) + "/" + file;
  // RTLD_NOW makes an unresolved function fail here, with a message, not at its first call later.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    failure = std::string("cannot load the ") + what + ": " + ::dlerror();
    return nullptr;
  }
  void* entry = ::dlsym(handle, symbol);
  if (entry == nullptr) failure = "'" + path + "' is not a velmori " + what + " module";
  return entry;
}

}  // namespace velmori::toolkit::detail
