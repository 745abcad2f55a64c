// The safetensors reader: any bytes either open as a file whose every tensor reads, or raise
// InputError. The bytes go to an anonymous in-memory file, opened by its /proc path as a host
// opens a model file.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <velmori/toolkit/error.hpp>

#include "safetensors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("safetensors", MFD_CLOEXEC);
  if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  try {
    const velmori::toolkit::SafetensorsFile file(path);
    for (const auto& [name, entry] : file.entries()) {
      if (entry.end > size) std::abort();  // a range past the file was accepted
      if (entry.dtype == "F32") {
        const cv::Mat tensor = file.floats(name);
        if (tensor.total() * 4 != entry.end - entry.begin) std::abort();
      }
    }
  } catch (const velmori::toolkit::InputError&) {
    // refused, in one line
  }
  ::close(fd);
  return 0;
}
