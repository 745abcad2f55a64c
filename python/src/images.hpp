#pragma once
// NumPy arrays in and out: images, fields and boxes, checked and converted, never misread.

#include <string>

#include <opencv2/core.hpp>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace velmori::python {

/// An image as the core takes it: 8-bit or 32-bit float, 3 channels in BGR order.
/// Accepted: numpy arrays H x W x 3 (BGR, or RGB with `rgb`), H x W or H x W x 1 (grey, its plane
/// repeated), H x W x 4 and H x W x 2 only with `alpha` (the last channel dropped), of dtype
/// uint8, float32 or float64 (converted to float32). A C-contiguous uint8 BGR array is used in
/// place (the core copies it); anything else is converted into a new matrix first.
/// TypeError for a non-array or another dtype, ValueError for a wrong shape or an empty image.
/// Call with the GIL held; the result may point into `image`, so keep `image` alive meanwhile.
cv::Mat imageFromArray(const pybind11::handle& image, bool rgb, bool alpha);

/// A field map from Python for an image of `size`: any 2-D real numeric array (bool, integer,
/// float) of that shape, as a C-contiguous, aligned, native float32 array: `value` itself when it
/// already is one, else converted value by value. `what` names the value in errors (TypeError or
/// ValueError).
pybind11::array floatMap(const pybind11::handle& value, cv::Size size, const std::string& what);

/// The same without the shape check: any real numeric array as a C-contiguous, aligned, native
/// float32 array of its shape. TypeError naming `what` for a non-array or another dtype.
pybind11::array floatArray(const pybind11::handle& value, const std::string& what);

/// The ValueError message for a map of shape `shape` ("(3, 3)") where an image of `size` was due.
std::string shapeMismatch(const std::string& what, cv::Size size, const std::string& shape);

/// A CV_32F matrix header over the pixels of such an array: no copy, so keep the array alive
/// while the matrix is used.
cv::Mat matOver(const pybind11::array& map);

/// A read-only NumPy view of `map` (any depth, 1 to 4 channels: H x W or H x W x C) that keeps
/// the map's buffer alive. The core never writes a buffer that anybody else holds, so the view
/// cannot change after it is returned.
pybind11::array arrayFromMap(const cv::Mat& map);

}  // namespace velmori::python
