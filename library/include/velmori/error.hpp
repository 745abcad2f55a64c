#pragma once
// The one base of the errors velmori reports of its own: the library's and the toolkit's.

#include <stdexcept>
#include <string>

namespace velmori::core {

/// Base of every error class of velmori (the library's CycleError, GraphCycleError, ModelError,
/// DetectionError, ObjectnessError; the toolkit's InputError and those derived from it), so a
/// host catches one type and translates it once. `what()` is the message each class documents.
/// Not among them: cv::Exception, which passes through unchanged, and the `std::runtime_error*`
/// that Space::learnGaussian throws.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what) : std::runtime_error(what) {}
  ~Error() override;  // defined in the library, so that its type information is the library's
};

/// Raised when a field request leads back to itself (a model among its own inputs, directly,
/// through other models or generators, or through a modified identifier's base). The message
/// names the identifiers on the cycle, in request order. Query graphs raise the derived
/// graph::GraphCycleError.
class CycleError : public Error {
 public:
  explicit CycleError(const std::string& what) : Error(what) {}
};

}  // namespace velmori::core
