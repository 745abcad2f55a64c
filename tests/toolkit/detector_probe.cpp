// A host of the detector as small as one gets, linked against the toolkit library alone (not the
// detector's code): it says which of the detector's libraries are mapped, loads the model named
// on its command line with Detector::load (the hub's settings from the environment), says what
// came of it, and says again what is mapped. detector_test runs it, also with a copy of the
// toolkit library first on LD_LIBRARY_PATH, to see what a host meets when the module is missing
// or wrong.

#include <velmori/toolkit/detector.hpp>

#include <fstream>
#include <iostream>
#include <string>

namespace tk = velmori::toolkit;

// The detector's libraries mapped into this process, in a fixed order, or "none".
std::string mapped() {
  const char* const names[] = {"libopencv_dnn", "libcurl", "libcrypto", "velmori-toolkit-detector.so"};
  const char* const shown[] = {"dnn", "curl", "crypto", "module"};
  std::ifstream maps("/proc/self/maps");
  const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  std::string found;
  for (int k = 0; k < 4; ++k)
    if (text.find(names[k]) != std::string::npos) found += (found.empty() ? "" : " ") + std::string(shown[k]);
  return found.empty() ? "none" : found;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: toolkit_detector_probe MODEL\n";
    return 2;
  }
  std::cout << "before: " << mapped() << "\n";
  try {
    const tk::Detector detector = tk::Detector::load(argv[1]);
    std::cout << "loaded: " << detector.labels().size() << " labels\n";
  } catch (const tk::HubError& e) {
    std::cout << "HubError " << static_cast<int>(e.reason) << ": " << e.what() << "\n";
  } catch (const tk::InputError& e) {
    std::cout << "InputError: " << e.what() << "\n";
  } catch (const std::exception& e) {
    std::cout << "another error: " << e.what() << "\n";
  }
  std::cout << "after: " << mapped() << "\n";
  return 0;
}
