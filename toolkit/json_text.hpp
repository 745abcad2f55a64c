#pragma once
// Internal (never installed): JSON text parsed within a nesting limit. nlohmann-json stays a
// private dependency of the toolkit: no public header includes it.

#include <string>

#include <nlohmann/json.hpp>

namespace velmori::toolkit::detail {

/// The JSON value of `text`. Nesting is checked before parsing, so a file nested thousands of
/// levels deep is refused without deep recursion anywhere. Throws InputError:
/// "malformed JSON: parse error at line 1, column 48: ..." or
/// "JSON nested deeper than 32 levels (line 3, column 7)".
nlohmann::json parseJson(const std::string& text, int maxDepth);

}  // namespace velmori::toolkit::detail
