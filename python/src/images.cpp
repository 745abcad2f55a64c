/*
 * Converts between NumPy arrays and OpenCV matrices, copying pixels only where layout, type,
 * channel order or lifetime demands it. Incoming values pass type and shape checks first; then
 * plain gives native, packed, aligned memory that a cv::Mat header can describe without a stride.
 * Images leave imageFromArray in BGR order, while floatMap and floatArray share realArray and
 * asFloat to produce float32 arrays, over which matOver lays a matrix. On the way out,
 * arrayFromMap shares the matrix's buffer with Python through a capsule.
 */
#include "images.hpp"

#include "arguments.hpp"

#include <climits>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace py = pybind11;

namespace velmori::python {

namespace {

// NumPy's flag values (numpy/ndarraytypes.h); part of its stable ABI.
constexpr int kCContiguous = 0x0001;
constexpr int kAligned = 0x0100;
constexpr int kWriteable = 0x0400;

// `a` in native byte order, C-contiguous and aligned: the array itself when it already is.
py::array plain(py::array a) {
  // Byte order comes first because astype may keep a Fortran layout, which the flag test below
  // then still catches.
  if (!a.dtype().attr("isnative").cast<bool>()) {
    a = a.attr("astype")(a.dtype().attr("newbyteorder")("="));
  }
  if ((a.flags() & (kCContiguous | kAligned)) != (kCContiguous | kAligned)) {
    a = py::module_::import("numpy").attr("ascontiguousarray")(a);
  }
  return a;
}

int checkedSide(py::ssize_t side, const py::array& a, const char* what) {
  // cv::Mat counts rows and columns in int, so a larger side would change its value in the cast
  // below.
  if (side > INT_MAX) throw py::value_error(std::string(what) + " is too large: shape " + shapeText(a));
  return static_cast<int>(side);
}

}  // namespace

cv::Mat imageFromArray(const py::handle& image, bool rgb, bool alpha) {
  if (!py::isinstance<py::array>(image)) {
    throw py::type_error("image must be a numpy.ndarray, got " + describeType(image));
  }
  py::array a = py::reinterpret_borrow<py::array>(image);
  const py::dtype dtype = a.dtype();
  const char kind = dtype.kind();
  const bool bytes = kind == 'u' && dtype.itemsize() == 1;
  const bool floats = kind == 'f' && (dtype.itemsize() == 4 || dtype.itemsize() == 8);
  if (!bytes && !floats) {
    throw py::type_error("image dtype must be uint8, float32 or float64, got " + dtypeText(dtype));
  }
  if (a.ndim() != 2 && a.ndim() != 3) {
    throw py::value_error("image must be H x W (grey) or H x W x 3 (colour), got shape " + shapeText(a));
  }
  const py::ssize_t channels = a.ndim() == 3 ? a.shape(2) : 1;
  const bool withAlpha = channels == 2 || channels == 4;
  // The alpha tests run before the range test, so 4 channels without alpha get the hint about
  // alpha=True, while 5 channels without it reach the general message further down.
  if (withAlpha && !alpha) {
    throw py::value_error("image has " + std::to_string(channels) +
                          " channels: pass alpha=True to drop its last (alpha) channel, shape " + shapeText(a));
  }
  if (alpha && !withAlpha) {
    throw py::value_error("alpha=True needs 2 (grey, alpha) or 4 (colour, alpha) channels, got shape " + shapeText(a));
  }
  if (channels < 1 || channels > 4) {
    throw py::value_error("image must have 1, 3 or (with alpha=True) 2 or 4 channels, got shape " + shapeText(a));
  }
  if (a.shape(0) == 0 || a.shape(1) == 0) throw py::value_error("image is empty: shape " + shapeText(a));
  const int rows = checkedSide(a.shape(0), a, "image");
  const int cols = checkedSide(a.shape(1), a, "image");

  const py::array converted = plain(a);
  const bool temporary = !converted.is(a);  // freed when this function returns
  a = converted;
  const int depth = bytes ? CV_8U : (dtype.itemsize() == 4 ? CV_32F : CV_64F);
  // No step is given, so OpenCV takes the rows as packed, which plain has ensured.
  const cv::Mat view(rows, cols, CV_MAKETYPE(depth, static_cast<int>(channels)), const_cast<void*>(a.data()));
  cv::Mat source = view;
  // source still shares the array's pixels here, but convertTo to another depth allocates a new
  // buffer, so the caller's array is not written.
  if (depth == CV_64F) view.convertTo(source, CV_32F);  // OpenCV's colour conversions read float32
  // A byte-swapped float32 BGR array needs the clone: its converted copy dies with this function.
  // A float64 image already has its own buffer from convertTo, and an array used as it is stays
  // with the caller.
  if (channels == 3 && !rgb)
    return temporary && depth != CV_64F ? view.clone() : source;  // in place: the core copies it
  cv::Mat out;
  switch (channels) {
    case 1: cv::cvtColor(source, out, cv::COLOR_GRAY2BGR); break;
    // The grey conversion takes a single channel, so plane 0 is extracted, which also drops the
    // alpha.
    case 2: {
      cv::Mat grey;
      cv::extractChannel(source, grey, 0);
      cv::cvtColor(grey, out, cv::COLOR_GRAY2BGR);
      break;
    }
    case 3: cv::cvtColor(source, out, cv::COLOR_RGB2BGR); break;
    default: cv::cvtColor(source, out, rgb ? cv::COLOR_RGBA2BGR : cv::COLOR_BGRA2BGR); break;
  }
  return out;
}

namespace {

// The array `value` after the type checks floatMap and floatArray share.
py::array realArray(const py::handle& value, const std::string& what) {
  if (!py::isinstance<py::array>(value)) {
    throw py::type_error(what + " must be a numpy.ndarray, got " + describeType(value));
  }
  py::array a = py::reinterpret_borrow<py::array>(value);
  const char kind = a.dtype().kind();
  // Complex, object, string and date dtypes stop here; a cast to float32 would, for example,
  // discard an imaginary part.
  if (kind != 'b' && kind != 'u' && kind != 'i' && kind != 'f') {
    throw py::type_error(what + " must hold real numbers, got dtype " + dtypeText(a.dtype()));
  }
  return a;
}

// As float32, value by value, C-contiguous and aligned.
py::array asFloat(py::array a) {
  // Byte-swapped float32 skips this cast, as only kind and size are compared; plain then fixes its
  // byte order.
  if (a.dtype().kind() != 'f' || a.dtype().itemsize() != 4) a = a.attr("astype")(py::dtype::of<float>());
  return plain(std::move(a));
}

}  // namespace

std::string shapeMismatch(const std::string& what, cv::Size size, const std::string& shape) {
  return what + " must have the image's shape (" + std::to_string(size.height) + ", " + std::to_string(size.width) +
         "), got " + shape;
}

py::array floatMap(const py::handle& value, cv::Size size, const std::string& what) {
  py::array a = realArray(value, what);
  // NumPy's shape is (rows, columns) while cv::Size is (width, height): for an image 640 wide and
  // 480 high, shape (480, 640) passes and (640, 480) is refused.
  if (a.ndim() != 2 || a.shape(0) != size.height || a.shape(1) != size.width) {
    throw py::value_error(shapeMismatch(what, size, shapeText(a)));
  }
  return asFloat(std::move(a));
}

py::array floatArray(const py::handle& value, const std::string& what) { return asFloat(realArray(value, what)); }

cv::Mat matOver(const py::array& map) {
  // The array must already be 2-D float32 with packed rows, because nothing is checked here; what
  // floatMap returns fits.
  return cv::Mat(static_cast<int>(map.shape(0)), static_cast<int>(map.shape(1)), CV_32F, const_cast<void*>(map.data()));
}

py::array arrayFromMap(const cv::Mat& map) {
  if (map.dims > 2) throw std::runtime_error("a field with more than two dimensions cannot be returned");
  // Indexed by OpenCV's depth code, so the order matters: CV_32F is 5 and picks "f4". A code past
  // the end makes at() throw.
  static const std::vector<const char*> formats = {"u1", "i1", "u2", "i2", "i4", "f4", "f8", "f2"};
  const py::dtype dtype(formats.at(static_cast<std::size_t>(map.depth())));
  std::vector<py::ssize_t> shape = {map.rows, map.cols};
  if (map.channels() > 1) shape.push_back(map.channels());
  if (map.empty()) return py::array(dtype, shape, {});

  // The row stride comes from step, not from the width, because a map may be a part of a wider
  // matrix. In a 3-channel float map, pixels are 12 bytes apart and channels 4.
  std::vector<py::ssize_t> strides = {static_cast<py::ssize_t>(map.step[0]), static_cast<py::ssize_t>(map.elemSize())};
  if (map.channels() > 1) strides.push_back(static_cast<py::ssize_t>(map.elemSize1()));
  // The capsule holds a reference to the map's buffer for as long as the array lives.
  py::capsule owner(new cv::Mat(map), [](void* held) { delete static_cast<cv::Mat*>(held); });
  py::array out(dtype, shape, strides, map.data, owner);
  // pybind11 marks an array over a capsule as writeable, so the flag is cleared by hand; otherwise
  // Python could write into pixels shared with the core.
  py::detail::array_proxy(out.ptr())->flags &= ~kWriteable;
  return out;
}

}  // namespace velmori::python
