#pragma once
// Image files in and out. An image file is read once, as a regular file only, and its size is
// taken from its header before anything is decoded, so a small file that claims a huge image
// costs nothing. The decoders (OpenCV's imgcodecs and the libraries behind it) are loaded on the
// first image, not at start-up.

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

namespace velmori::toolkit {

/// What an image file may hold.
struct ImageLimits {
  /// Pixels of one image (width times height), checked from the header before decoding.
  std::uint64_t maxPixels = 100'000'000;
  /// The most `maxPixels` may be raised to: OpenCV's own decoding limit (2^30).
  static constexpr std::uint64_t kLargestMaxPixels = std::uint64_t{1} << 30;
};

/// The format and size an image file's header declares.
struct ImageHeader {
  std::string format;  // "PNG", "JPEG", "BMP", "TIFF", "WebP", "PNM"
  std::uint64_t width = 0;   // as stored, before any rotation
  std::uint64_t height = 0;
  int orientation = 1;  // a JPEG's EXIF orientation, 1 (upright) to 8; the image is turned by it
};

/// Reads the header at the start of `bytes` (the whole file or its first part). Throws
/// InputError for a format this toolkit does not read, or a header that is cut short or broken.
ImageHeader readImageHeader(const std::string& bytes);

/// The image at `path` as 8-bit BGR (OpenCV's order; grey and alpha are converted, EXIF rotation
/// applied). A folder, FIFO or device is refused without blocking; so is an image over
/// `limits.maxPixels`, a file far larger than its image needs, an unsupported format, and a file
/// that does not decode. Throws InputError "cannot read image '<path>': <reason>".
cv::Mat loadImage(const std::string& path, const ImageLimits& limits = {});
/// The same for an image already in memory; `name` is shown in messages.
cv::Mat decodeImage(const std::string& bytes, const std::string& name, const ImageLimits& limits = {});

/// The PNG file of an 8-bit image (1, 3 or 4 channels). Throws InputError if it cannot be made.
std::string encodePng(const cv::Mat& image);

}  // namespace velmori::toolkit
