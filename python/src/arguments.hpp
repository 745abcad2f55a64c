#pragma once
// Python arguments other than arrays: names, kinds, numbers, boxes, weights; each checked with a
// one-line TypeError/ValueError that names the argument and says what was given.

#include <array>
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

/// Names from a str or an iterable of str (a lone str is one name, not its characters).
std::vector<std::string> texts(const pybind11::handle& values, const std::string& what);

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
