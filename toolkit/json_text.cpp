#include "json_text.hpp"

#include <velmori/toolkit/error.hpp>

namespace velmori::toolkit::detail {

namespace {

// Brackets outside strings, counted in one pass.
void checkDepth(const std::string& text, int maxDepth) {
  int depth = 0;
  bool inString = false, escaped = false;
  std::size_t line = 1, column = 0;
  for (const char ch : text) {
    ++column;
    if (ch == '\n') ++line, column = 0;
    if (inString) {
      if (escaped) escaped = false;
      else if (ch == '\\') escaped = true;
      else if (ch == '"') inString = false;
    } else if (ch == '"') {
      inString = true;
    } else if (ch == '{' || ch == '[') {
      if (++depth > maxDepth)
        throw InputError("JSON nested deeper than " + std::to_string(maxDepth) + " levels (line " +
                         std::to_string(line) + ", column " + std::to_string(column) + ")");
    } else if (ch == '}' || ch == ']') {
      --depth;  // unbalanced text is the parser's to report
    }
  }
}

// The message of a JSON error without the library's "[json.exception...] " prefix.
std::string plainMessage(const nlohmann::json::exception& e) {
  std::string text = e.what();
  const auto end = text.find("] ");
  return end == std::string::npos ? text : text.substr(end + 2);
}

}  // namespace

nlohmann::json parseJson(const std::string& text, int maxDepth) {
  checkDepth(text, maxDepth);
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {  // parse_error, and out_of_range for a number too large
    throw InputError("malformed JSON: " + plainMessage(e));
  }
}

}  // namespace velmori::toolkit::detail
