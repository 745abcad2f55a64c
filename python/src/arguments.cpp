/*
 * Turns loosely typed Python values into the library's names, numbers, boxes and rectangles, or
 * raises an error that names the argument. Collections go through boundedItems(), which caps how
 * much is read, and their entries then go through the single-value readers such as text() and
 * numberFromObject(). Calls into the C API may leave a Python error pending, so a failed call is
 * followed either by PyErr_Clear() and a new exception or by error_already_set, which passes the
 * original on. A box is read in two stages: boxFromObject() checks its form and insideImage()
 * checks it against an image.
 */
#include "arguments.hpp"

#include <climits>

#include <pybind11/numpy.h>

#include <velmori/toolkit/error.hpp>

namespace py = pybind11;

namespace velmori::python {

using core::Identifier;
namespace repr = velmori::representation;

namespace {

// Read in both directions, by kindFromText() and kindText(), so a kind added here is known to
// both; the message in kindFromText() lists the names separately.
const std::vector<std::pair<const char*, repr::Type>> kKinds = {{"dimension", repr::Dimension},
                                                                {"object", repr::Object},
                                                                {"attribute", repr::Attribute},
                                                                {"relation", repr::Relation},
                                                                {"comparative", repr::Comparative}};

}  // namespace

// One dimension gets the trailing comma of a Python tuple, "(5,)"; zero dimensions give "()".
std::string shapeText(const py::array& a) {
  std::string text = "(";
  for (py::ssize_t k = 0; k < a.ndim(); ++k) {
    text += (k ? ", " : "") + std::to_string(a.shape(k));
  }
  return text + (a.ndim() == 1 ? ",)" : ")");
}

std::string dtypeText(const py::dtype& dtype) { return py::str(py::handle(dtype)).cast<std::string>(); }

std::string describeType(const py::handle& value) {
  std::string name = py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
  if (py::isinstance<py::array>(value)) name += " of " + dtypeText(py::reinterpret_borrow<py::array>(value).dtype());
  return name;
}

repr::Type kindFromText(const std::string& kind) {
  for (const auto& [name, type] : kKinds) {
    if (kind == name) return type;
  }
  throw py::value_error("kind must be one of 'attribute', 'relation', 'object', 'comparative', 'dimension'; got '" +
                        kind + "'");
}

// The pointer refers to a string literal and stays valid; a type not in the table gives "unknown"
// instead of an exception.
const char* kindText(repr::Type type) {
  for (const auto& [name, t] : kKinds) {
    if (t == type) return name;
  }
  return "unknown";
}

std::string text(const py::handle& value, const std::string& what) {
  if (!py::isinstance<py::str>(value)) throw py::type_error(what + " must be a str, got " + describeType(value));
  return value.cast<std::string>();
}

std::vector<py::object> boundedItems(const py::handle& values, std::size_t cap, const std::string& what,
                                     const char* limit) {
  // PyObject_GetIter returns a new reference, hence the steal. Its own error is dropped for one
  // that names the argument.
  const auto iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(values.ptr()));
  if (!iterator) {
    PyErr_Clear();
    throw py::type_error(what + " must be iterable, got " + describeType(values));
  }
  std::vector<py::object> out;
  for (;;) {
    auto item = py::reinterpret_steal<py::object>(PyIter_Next(iterator.ptr()));
    // A null item means either the end or a failure inside the iterator; just the pending error
    // tells them apart.
    if (!item) {
      if (PyErr_Occurred()) throw py::error_already_set();  // the iterator's own exception, as it was
      return out;
    }
    // Refused on the first item over the cap: an endless iterator is never read further.
    if (out.size() == cap) {
      throw toolkit::LimitError(what + ": more than " + std::to_string(cap) + " entries, the limit", limit);
    }
    out.push_back(std::move(item));
  }
}

std::vector<std::pair<py::object, py::object>> boundedPairs(const py::handle& mapping, const std::string& what) {
  std::vector<std::pair<py::object, py::object>> out;
  for (const py::object& item : boundedItems(mapping.attr("items")(), kMaxNames, what, "max-names")) {
    // The tuple test comes first, so len() is not called on an item that may have no length.
    if (!py::isinstance<py::tuple>(item) || py::len(item) != 2) {
      throw py::type_error(what + ".items() must give (key, value) pairs, got " + describeType(item));
    }
    const auto pair = py::reinterpret_borrow<py::tuple>(item);
    out.emplace_back(pair[0], pair[1]);
  }
  return out;
}

std::vector<std::string> texts(const py::handle& values, const std::string& what) {
  // A str is iterable itself, so without this early return "size" would become four names of one
  // letter.
  if (py::isinstance<py::str>(values)) return {values.cast<std::string>()};
  if (!py::hasattr(values, "__iter__")) {
    throw py::type_error(what + " must be a str or an iterable of str, got " + describeType(values));
  }
  std::vector<std::string> out;
  for (const py::object& item : boundedItems(values, kMaxNames, what, "max-names")) {
    out.push_back(text(item, what + " entry"));
  }
  return out;
}

core::Point pointFromMapping(const py::handle& values, const std::string& what) {
  // Lists and tuples pass PyMapping_Check too, as they support subscripts, so the sequence test is
  // what turns them away; a dict is not a sequence to this check.
  if (!PyMapping_Check(values.ptr()) || PySequence_Check(values.ptr())) {
    throw py::type_error(what + " must map field names to numbers, got " + describeType(values));
  }
  core::Point out;
  for (const auto& [key, value] : boundedPairs(values, what)) {
    const std::string name = text(key, what + " key");
    // If items() repeats a name, the last number wins.
    out.insert_or_assign(identifierFromText(name), numberFromObject(value, what + "['" + name + "']"));
  }
  return out;
}

long long integerInRange(const py::handle& value, long long low, long long high, const std::string& what) {
  // bool is a subclass of int and has __index__, so it has to be refused explicitly.
  if (py::isinstance<py::bool_>(value) || !PyIndex_Check(value.ptr())) {
    throw py::type_error(what + " must be an int, got " + describeType(value));
  }
  // Gives a true int for NumPy integers and other types with __index__; an exception raised by
  // __index__ itself is passed on.
  const auto number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!number) throw py::error_already_set();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  // -1 is both a valid value and the error mark, so it counts as a failure only with an error
  // pending. An integer too large for long long sets `overflow` without raising, and the message
  // below prints the Python number because `v` does not hold it then.
  if (overflow == 0 && v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || v < low || v > high) {
    throw py::value_error(what + " must be between " + std::to_string(low) + " and " + std::to_string(high) + ", got " +
                          py::str(number).cast<std::string>());
  }
  return v;
}

float numberFromObject(const py::handle& value, const std::string& what) {
  const bool real = PyNumber_Check(value.ptr()) && !PyComplex_Check(value.ptr()) && !py::isinstance<py::bool_>(value);
  // Strings fail PyNumber_Check, so "3" is not parsed as a number. -1.0 doubles as the error mark,
  // as in integerInRange(); a failed conversion, including an int too large for a double, becomes
  // the TypeError below. NaN and infinity pass, so callers with a range must check it themselves.
  const double number = real ? PyFloat_AsDouble(value.ptr()) : -1.0;
  if (!real || (number == -1.0 && PyErr_Occurred())) {
    PyErr_Clear();
    throw py::type_error(what + " must be a real number, got " + describeType(value));
  }
  return static_cast<float>(number);
}

Identifier identifierFromText(const std::string& text) {
  for (const std::string modifier : {"diff_sq", "diff"}) {
    const std::string suffix = "_" + modifier;
    // "x_diff_sq" gives name "x" with modifier "diff_sq", and "x_diff" gives "x" with "diff". The
    // strict size test keeps a bare "_diff" as a plain name instead of leaving an empty one. Time
    // and id suffixes are not parsed: "x_d1" stays one name.
    if (text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return Identifier(text.substr(0, text.size() - suffix.size()), modifier);
    }
  }
  return Identifier(text);
}

std::vector<Identifier> identifiers(const std::vector<std::string>& names) {
  std::vector<Identifier> out;
  for (const auto& name : names) out.push_back(identifierFromText(name));
  return out;
}

std::string sizeText(cv::Size size) { return std::to_string(size.width) + "x" + std::to_string(size.height); }

cv::Rect insideImage(const std::array<std::int32_t, 4>& box, cv::Size size, const std::string& what) {
  const auto [x, y, w, h] = box;
  // The sums are made in 64 bits because x + w can exceed 32. A box may touch the far edge: x =
  // 600 with w = 40 fits a width of 640, w = 41 does not.
  const bool inside =
      x >= 0 && y >= 0 && w > 0 && h > 0 && std::int64_t{x} + w <= size.width && std::int64_t{y} + h <= size.height;
  if (!inside) {
    throw py::value_error(what + " (" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(w) + ", " +
                          std::to_string(h) + ") is empty or not inside the " + sizeText(size) + " image");
  }
  return {x, y, w, h};
}


std::array<std::int32_t, 4> boxFromObject(const py::handle& box, const std::string& what) {
  // bytes would otherwise pass as a sequence of integers, with b"abcd" read as four numbers.
  const bool text = py::isinstance<py::str>(box) || py::isinstance<py::bytes>(box);
  const bool array = py::isinstance<py::array>(box);
  if (text || (!array && !PySequence_Check(box.ptr()))) {
    throw py::type_error(what + " must be a sequence of four integers (x, y, w, h), got " + describeType(box));
  }
  // Checked before the length, since a 4x4 array also has length 4.
  if (array && py::reinterpret_borrow<py::array>(box).ndim() != 1) {
    throw py::value_error(what + " must be four integers (x, y, w, h), got an array of shape " +
                          shapeText(py::reinterpret_borrow<py::array>(box)));
  }
  const py::sequence items = py::reinterpret_borrow<py::object>(box);
  if (py::len(items) != 4) {
    throw py::value_error(what + " must be four integers (x, y, w, h), got " + std::to_string(py::len(items)) +
                          " values");
  }
  std::array<std::int32_t, 4> out{};
  static const char* names[] = {"x", "y", "w", "h"};
  for (std::size_t k = 0; k < 4; ++k) {
    const py::object item = items[k];
    // Floats have no __index__, so 3.0 is refused rather than truncated.
    if (py::isinstance<py::bool_>(item) || !PyIndex_Check(item.ptr())) {
      throw py::type_error(what + ": " + names[k] + " must be an integer, got " + describeType(item) + " " +
                           py::repr(item).cast<std::string>());
    }
    const py::int_ number = py::reinterpret_steal<py::int_>(PyNumber_Index(item.ptr()));
    if (!number) throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
      throw py::value_error(what + ": " + names[k] + " = " + py::str(py::handle(number)).cast<std::string>() +
                            " does not fit in 32 bits");
    }
    // This applies to w and h alone. A negative x or y, or a zero width or height, gets through
    // here and is refused by insideImage().
    if (k >= 2 && v < 0) {
      throw py::value_error(what + ": " + names[k] + " must not be negative, got " + std::to_string(v));
    }
    out[k] = static_cast<std::int32_t>(v);
  }
  return out;
}

}  // namespace velmori::python
