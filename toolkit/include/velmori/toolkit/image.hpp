#pragma once
// Image files in and out. An image file is read once, as a regular file only, and its size is
// taken from its header before anything is decoded, so a small file that claims a huge image
// costs nothing. The decoders (OpenCV's imgcodecs and the libraries behind it) are loaded on the
// first image, not at start-up.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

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
  std::string format;       // "PNG", "JPEG", "BMP", "TIFF", "WebP", "PNM"
  std::uint64_t width = 0;  // as stored, before any rotation
  std::uint64_t height = 0;
  int orientation = 1;  // a JPEG's EXIF orientation, 1 (upright) to 8; the image is turned by it
  /// The fewest bytes a whole file with this header takes (0: no bound is known): every 8x8
  /// block of a Huffman-coded JPEG takes a bit at least, and deflate packs at most 1032 bytes of
  /// a PNG's pixel rows into one. A smaller file is cut short or made up, and is refused.
  std::uint64_t leastBytes = 0;
};

/// Reads the header at the start of `bytes` (the whole file or its first part). Throws
/// InputError for a format this toolkit does not read, or a header that is cut short or broken.
ImageHeader readImageHeader(const std::string& bytes);

/// An image read from a file.
struct LoadedImage {
  cv::Mat pixels;  // 8-bit BGR
  /// Empty when the file decoded cleanly; else what the decoder could not read and made up (a
  /// JPEG cut short or with damaged data still decodes, with grey or smeared parts), in its words.
  std::string damage;
};

/// Called with the header of an image file once it passed the limits, before the file is read
/// on and decoded: it may throw to refuse the image, or wait (for memory, say).
using BeforeDecoding = std::function<void(const ImageHeader&)>;

/// The image at `path` as 8-bit BGR (OpenCV's order; grey and alpha are converted, EXIF rotation
/// applied), and what of it was damaged. A folder, FIFO or device is refused without blocking;
/// so is an image over `limits.maxPixels`, a file far larger than its image needs or too small
/// to hold it (leastBytes), an unsupported format, and a file that does not decode. Throws
/// InputError "cannot read image '<path>': <reason>", and what `beforeDecoding` throws.
LoadedImage readImage(const std::string& path, const ImageLimits& limits = {},
                      const BeforeDecoding& beforeDecoding = {});
/// The pixels of readImage, whatever their damage.
cv::Mat loadImage(const std::string& path, const ImageLimits& limits = {});
/// The same for an image already in memory; `name` is shown in messages.
cv::Mat decodeImage(const std::string& bytes, const std::string& name, const ImageLimits& limits = {});

/// `image` as 8-bit pixels of the same channels, for what reads 8-bit pixels only (a detector,
/// masks of boxes, the words scored per object): 8-bit images as they are (not copied), 16-bit
/// ones divided by 257, float ones (0 to 1, as OpenCV reads them) times 255, saturated. Throws
/// std::invalid_argument for another depth.
cv::Mat eightBit(const cv::Mat& image);

/// Images of a batch read ahead while a one-time set-up runs on a thread of its own (such as a
/// model the host loads, or prepareColour before the host's own OpenCV conversions): the calling
/// thread reads images in order for as long as the set-up lasts, within `maxBytes` of pixels
/// (checked from each header before it is decoded). Afterwards each image is taken once, from any
/// thread: read ahead, or read then.
class ImagesAhead {
 public:
  /// Runs `setUp` (if any) while reading ahead; returns when it is done.
  ImagesAhead(std::vector<std::string> paths, const ImageLimits& limits, const std::function<void()>& setUp,
              std::size_t maxBytes = std::size_t{64} << 20);
  /// Image `k` as readImage gives it (or throws it); `beforeDecoding` sees its header first, also
  /// when it was read ahead. Each k may be taken once.
  LoadedImage take(std::size_t k, const BeforeDecoding& beforeDecoding = {});
  /// How many images were read ahead.
  std::size_t readAhead() const { return ahead; }

 private:
  std::vector<std::string> paths;
  ImageLimits limits;
  std::vector<LoadedImage> images;           // read ahead, until taken
  std::vector<ImageHeader> headers;          // their headers
  std::vector<std::exception_ptr> failures;  // what reading ahead threw
  std::size_t ahead = 0;
};

/// The PNG file of an 8-bit image (1, 3 or 4 channels). Throws InputError if it cannot be made.
std::string encodePng(const cv::Mat& image);

}  // namespace velmori::toolkit
