#pragma once
// The one error type of the toolkit: bad input from outside (a file, an argument, a query), told
// in one line. It derives from the library's core::Error, the base of every error of velmori.

#include <string>
#include <utility>

#include <velmori/error.hpp>

namespace velmori::toolkit {

namespace detail {

// Appends `ch` to `out`, a control character (a newline, an ESC) as \xHH.
inline void appendPrintable(std::string& out, char ch) {
  static const char hex[] = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(ch);
  if (byte < 0x20 || byte == 0x7f) {
    out += "\\x";
    out += hex[byte >> 4];
    out += hex[byte & 0xf];
  } else {
    out += ch;
  }
}

}  // namespace detail

/// `text` with every control character shown as \xHH, as error messages show the input they
/// quote: a file name holding a newline or a terminal escape prints as one harmless line.
inline std::string printable(const std::string& text) {
  std::string out;
  for (const char ch : text) detail::appendPrintable(out, ch);
  return out;
}

/// Bad input: the message is one line, fit to show as it is. Every reader and parser of the
/// toolkit throws this type (or one derived from it) and nothing else for input it refuses.
class InputError : public core::Error {
 public:
  explicit InputError(const std::string& what) : core::Error(oneLine(what)) {}

 private:
  // Longer messages are cut: a message quotes its input, and the input may be huge.
  static constexpr std::size_t kMaxLength = 1000;

  // Control characters quoted from the input (a newline in a JSON key, say) are shown as \xHH,
  // so the message stays one line and writes no terminal controls.
  static std::string oneLine(const std::string& text) {
    std::string out;
    for (const char ch : text) {
      if (out.size() >= kMaxLength) return out + "...";
      detail::appendPrintable(out, ch);
    }
    return out;
  }
};

/// Input refused because it is over one of the limits that keep work and memory bounded (see
/// ImageLimits, ConceptLimits, BoxLimits, SceneLimits). `limit` names the limit in the form a
/// command line spells it ("max-pixels", "max-objects", "max-concepts", "max-boxes"), so a host
/// can tell the user which setting raises it.
class LimitError : public InputError {
 public:
  LimitError(const std::string& what, std::string limit) : InputError(what), limit(std::move(limit)) {}
  const std::string limit;
};

}  // namespace velmori::toolkit
