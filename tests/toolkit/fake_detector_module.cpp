// A detector module of another build: its entry point answers with another interface number, and
// the toolkit must refuse it without calling into it.

#include "../../toolkit/detector_module.hpp"

namespace {
const VelmoriDetector kOther{kVelmoriDetectorInterface + 1, nullptr};
}

extern "C" const VelmoriDetector* velmori_toolkit_detector() { return &kOther; }
