#pragma once
// Python arguments other than arrays: names, kinds, numbers, boxes, weights; each checked with a
// one-line TypeError/ValueError that names the argument and says what was given.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <velmori/representation.hpp>
#include <velmori/structs.hpp>

namespace velmori::python {

/// "(480, 640, 3)", "float32": shapes and dtypes as NumPy prints them, for messages.
std::string shapeText(const pybind11::array& a);
std::string dtypeText(const pybind11::dtype& dtype);

/// A short description of a Python object's type for messages: "str", "NoneType", "ndarray of float16".
std::string describeType(const pybind11::handle& value);

/// A str argument; TypeError naming `what` otherwise.
std::string text(const pybind11::handle& value, const std::string& what);

/// The most boxes one argument or one run of a box detector may hold, as in a boxes file of the
/// command line (BoxLimits::maxBoxes); beyond it a LimitError "max-boxes".
constexpr std::size_t kMaxBoxes = 1000;
/// The most names (or fields, or weights) one argument or one generator's result may hold, as many
/// as a concepts file may hold concepts (ConceptLimits::maxConcepts); beyond it a LimitError
/// "max-names".
constexpr std::size_t kMaxNames = 1000;

/// The items of any iterable `values`, at most `cap` of them: one item more is a LimitError
/// ("<what>: more than <cap> entries, the limit") naming `limit`, and nothing after it is read, so
/// an endless iterator costs `cap` items. TypeError naming `what` for a non-iterable.
std::vector<pybind11::object> boundedItems(const pybind11::handle& values, std::size_t cap, const std::string& what,
                                           const char* limit);

/// The (key, value) pairs of a mapping through its items(), at most kMaxNames of them (as
/// boundedItems).
std::vector<std::pair<pybind11::object, pybind11::object>> boundedPairs(const pybind11::handle& mapping,
                                                                        const std::string& what);

/// Names from a str or an iterable of str (a lone str is one name, not its characters), at most
/// kMaxNames of them.
std::vector<std::string> texts(const pybind11::handle& values, const std::string& what);

/// An int (or anything with __index__, not a bool) between `low` and `high`; TypeError naming
/// `what` for another type, ValueError for a value out of that range.
long long integerInRange(const pybind11::handle& value, long long low, long long high, const std::string& what);

/// A real number (int, float, NumPy scalar) as float; TypeError naming `what` otherwise.
float numberFromObject(const pybind11::handle& value, const std::string& what);

/// An identifier from its text form: a trailing "_diff" or "_diff_sq" names the focus-relative
/// modifier of the rest ("x_diff" is x relative to the focus); anything else is a plain name.
core::Identifier identifierFromText(const std::string& text);
std::vector<core::Identifier> identifiers(const std::vector<std::string>& names);

/// {field name: number} as the core's Point (names read by identifierFromText).
core::Point pointFromMapping(const pybind11::handle& values, const std::string& what);

/// "attribute", "relation", "object", "comparative", "dimension" and back; ValueError otherwise.
representation::Type kindFromText(const std::string& kind);
const char* kindText(representation::Type type);

/// x, y, w, h from a sequence (or 1-D array) of four integers; `what` names it in errors.
/// TypeError for non-integers, ValueError for another length, a negative width or height, or a
/// value beyond 32 bits.
std::array<std::int32_t, 4> boxFromObject(const pybind11::handle& box, const std::string& what);

/// The box as a rectangle when it is not empty and lies inside an image of `size`; ValueError
/// naming `what` otherwise.
cv::Rect insideImage(const std::array<std::int32_t, 4>& box, cv::Size size, const std::string& what);

/// "640x480".
std::string sizeText(cv::Size size);

}  // namespace velmori::python
