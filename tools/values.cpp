/*
 * Builds the checks that option values pass through as CLI11 parses them. Each factory wraps a
 * lambda that returns an empty string to accept the value, or the text of the error to refuse it.
 * Settings are captured by value, so a check needs nothing from its caller later. wholeNumber
 * alone rewrites its input here; the others leave it as typed. anyFloat narrows down realNumber,
 * and oneOf takes its error text from unknownName, as the choice template does.
 */
#include "values.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

#include <velmori/toolkit/files.hpp>

#include "suggest.hpp"

namespace velmori::tool {

namespace {

// A value as the user wrote it, for a message that says it is not what was expected.
std::string inQuotes(const std::string& text) { return "'" + text + "'"; }

// Shortest decimal form of a bound: 0.1, 1e+38, 100000000.
std::string shortForm(double value) {
  // The stream's default precision keeps six significant digits, so the largest float shows as
  // 3.40282e+38; comparisons use the double itself.
  std::ostringstream text;
  text << value;
  return text.str();
}

bool allDigits(const std::string& text) {
  // Without this a lone "-" or "+" would pass as a number with no digits.
  if (text.empty()) return false;
  for (const char ch : text)
    if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
  return true;
}

}  // namespace

CLI::Validator wholeNumber(std::uint64_t least, std::uint64_t most) {
  // A bound at the type's end is no limit a user needs to read about.
  const bool unbounded = most == std::numeric_limits<std::uint64_t>::max();
  const std::string from = std::to_string(least), to = std::to_string(most);
  const std::string expected = "a whole number " + (unbounded ? "of at least " + from : "from " + from + " to " + to);
  const auto check = [least, most, expected](std::string& input) -> std::string {
    // from_chars takes no leading '+', so it is cut off first.
    const std::string digits = !input.empty() && input[0] == '+' ? input.substr(1) : input;
    if (!input.empty() && input[0] == '-' && allDigits(input.substr(1)))
      return input + " is negative; give " + expected;
    if (!allDigits(digits)) return "expected " + expected + ", got " + inQuotes(input);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // On overflow from_chars leaves value at 0, so the error code must be tested before the lower
    // bound, or a huge number would be called too small or accepted as 0.
    if (error == std::errc::result_out_of_range || value > most)
      return input + " is too large; the most is " + std::to_string(most);
    if (value < least) return input + " is too small; the least is " + std::to_string(least);
    input = std::to_string(value);  // without a '+' or leading zeros, as CLI11 reads it
    return "";
  };
  return CLI::Validator(check, unbounded ? ">=" + from : from + ".." + to);
}

CLI::Validator realNumber(double least, double most, bool aboveLeast) {
  const auto check = [least, most, aboveLeast](std::string& input) -> std::string {
    const char* start = input.c_str();
    char* end = nullptr;
    const double value =
        input.empty() || std::isspace(static_cast<unsigned char>(input[0])) ? std::nan("") : std::strtod(start, &end);
    // strtod would skip leading blanks, so " 5" never reaches it and end stays null; "5x" stops
    // early. Both fail this comparison.
    if (end != start + input.size() || input.empty()) return "expected a number, got " + inQuotes(input);
    // Must precede the range tests: comparisons with NaN are false, so a typed "nan" could slip
    // through them.
    if (std::isnan(value)) return input + " is not a number (NaN)";
    // strtod reads "1e999" as infinity and "1e39" as a double a float cannot hold.
    if (std::isinf(value) || std::fabs(value) > std::numeric_limits<float>::max())
      return input + (std::isinf(value) ? " is infinite" : " does not fit a 32-bit float") + "; give a number from " +
             shortForm(least) + " to " + shortForm(most);
    if (aboveLeast ? !(value > least) : value < least)
      return input + " is too small; it must be " + (aboveLeast ? "above " : "at least ") + shortForm(least);
    if (value > most) return input + " is too large; the most is " + shortForm(most);
    return "";
  };
  // The bracket tells whether the lower bound counts: "(0, 1]" refuses 0, "[0, 1]" takes it.
  return CLI::Validator(check, (aboveLeast ? "(" : "[") + shortForm(least) + ", " + shortForm(most) + "]");
}

CLI::Validator anyFloat() {
  const double most = std::numeric_limits<float>::max();
  CLI::Validator any = realNumber(-most, most);
  // Clears the range text, which would only repeat the float limits.
  return any.description("");
}

CLI::Validator nonEmpty() {
  return CLI::Validator([](std::string& input) { return input.empty() ? std::string("the value is empty") : ""; }, "");
}

CLI::Validator pngOutput(bool orFolder) {
  const auto check = [orFolder](std::string& input) -> std::string {
    // A name under four characters gets an empty tail, since size() - 4 would wrap around.
    std::string tail = input.size() >= 4 ? input.substr(input.size() - 4) : "";
    for (char& ch : tail) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (tail == ".png" || (orFolder && !toolkit::isImageName(input))) return "";
    return inQuotes(input) + " does not end in .png, but the picture is written as PNG: give a name ending in .png" +
           (orFolder ? ", or a folder" : "");
  };
  return CLI::Validator(check, "");
}

std::string unknownName(const std::string& what, const std::string& given, const std::vector<std::string>& names) {
  std::string known;
  for (const std::string& name : names) known += (known.empty() ? "" : ", ") + name;
  // For example: unknown colour name 'bleu'; did you mean 'blue'? (known: red, blue).
  return "unknown " + what + " '" + given + "'" + didYouMean(given, names) + " (known: " + known + ")";
}

CLI::Validator oneOf(const std::string& what, const std::vector<std::string>& names) {
  const auto check = [what, names](std::string& input) {
    // The match is exact, including case.
    for (const std::string& name : names)
      if (name == input) return std::string();
    return unknownName(what, input, names);
  };
  return CLI::Validator(check, CLI::detail::join(names, "|"));
}

}  // namespace velmori::tool
