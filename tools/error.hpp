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
  explicit InputError(const std::string& what) : std::runtime_error(oneLine(what)) {}

 private:
  // Control characters quoted from the input (a newline in a JSON key, say) are shown as \xHH,
  // so the message stays one line and writes no terminal controls.
  static std::string oneLine(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (const char ch : text) {
      const auto byte = static_cast<unsigned char>(ch);
      if (byte < 0x20 || byte == 0x7f) {
        out += "\\x";
        out += hex[byte >> 4];
        out += hex[byte & 0xf];
      } else {
        out += ch;
      }
    }
    return out;
  }
};

}  // namespace velmori::tool
