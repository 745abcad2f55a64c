#pragma once
// The one error type of the velmori tool: bad input from the user, told in one line.

#include <stdexcept>
#include <string>

namespace velmori::tool {

/// Bad input (a file, an argument, a query): the message is one line, fit to show as it is.
/// Every reader and parser of the tool throws this type (or one derived from it) and nothing
/// else for input it refuses.
class InputError : public std::runtime_error {
 public:
  explicit InputError(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace velmori::tool
