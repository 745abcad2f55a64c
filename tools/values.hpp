#pragma once
// Typed option values: CLI11 validators that refuse a bad value while the command line is parsed,
// each with a message naming the cause ("-1 is negative", "1e39 does not fit a 32-bit float"),
// so that every bad value is a usage error and nothing after parsing reads a string again.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

namespace velmori::tool {

/// A whole number from `least` to `most`, written in decimal digits.
CLI::Validator wholeNumber(std::uint64_t least, std::uint64_t most);

/// A decimal number that a float holds (finite, at most about 3.4e38 either way), from `least`
/// to `most`; with `aboveLeast`, strictly above `least`.
CLI::Validator realNumber(double least, double most, bool aboveLeast = false);
/// Any number a float holds.
CLI::Validator anyFloat();

/// A value that is not empty: a path, a name, a query.
CLI::Validator nonEmpty();

/// The name of a PNG picture to write (ending in .png, any case); with `orFolder`, a folder too,
/// so that only a name of another picture format (x.jpg) is refused: the bytes written are PNG.
CLI::Validator pngOutput(bool orFolder);

/// The message for `given`, which is none of `names`: what was expected, the closest name when
/// it looks like a typo, and every known name. `what` names the kind ("model", "colour name").
std::string unknownName(const std::string& what, const std::string& given, const std::vector<std::string>& names);

/// One of `names`, each standing for a value of the enumeration `T`: the name becomes the
/// value's number, which is how CLI11 reads an enumeration.
template <typename T>
CLI::Validator choice(const std::string& what, const std::vector<std::pair<std::string, T>>& names) {
  std::vector<std::string> known;
  for (const auto& entry : names) known.push_back(entry.first);
  const auto check = [what, names, known](std::string& input) {
    for (const auto& [name, value] : names)
      if (name == input) {
        input = std::to_string(static_cast<long long>(value));
        return std::string();
      }
    return unknownName(what, input, known);
  };
  return CLI::Validator(check, CLI::detail::join(known, "|"));
}

/// One of `names`, kept as it is.
CLI::Validator oneOf(const std::string& what, const std::vector<std::string>& names);

}  // namespace velmori::tool
