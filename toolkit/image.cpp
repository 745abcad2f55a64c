#include <velmori/toolkit/image.hpp>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>
#include <optional>
#include <string_view>
#include <vector>

#include <velmori/toolkit/error.hpp>

#include "codecs.hpp"
#include "plugins.hpp"
#include "posix.hpp"

namespace velmori::toolkit {


namespace {

// ---------------------------------------------------------------- headers

// The bytes of a file read so far. A header parser asks for bytes at an offset; when the file
// has more than was read, the answer is "not yet" (nullopt) and the caller reads on.
class Bytes {
 public:
  Bytes(const std::string& data, bool complete) : data(data), complete(complete) {}

  bool has(std::size_t end) const {
    if (end <= data.size()) return true;
    if (complete)
      throw InputError("the header is cut short (the file ends after " + std::to_string(data.size()) + " bytes)");
    return false;
  }
  std::uint32_t u8(std::size_t at) const { return static_cast<unsigned char>(data[at]); }
  std::uint32_t le16(std::size_t at) const { return u8(at) | u8(at + 1) << 8; }
  std::uint32_t be16(std::size_t at) const { return u8(at) << 8 | u8(at + 1); }
  std::uint32_t le24(std::size_t at) const { return le16(at) | u8(at + 2) << 16; }
  std::uint32_t le32(std::size_t at) const { return le16(at) | le16(at + 2) << 16; }
  std::uint32_t be32(std::size_t at) const { return be16(at) << 16 | be16(at + 2); }
  bool startsWith(const char* magic, std::size_t at = 0) const {
    const std::size_t n = std::strlen(magic);
    return data.size() >= at + n && data.compare(at, n, magic) == 0;
  }
  std::size_t size() const { return data.size(); }
  std::string_view slice(std::size_t at, std::size_t count) const { return std::string_view(data).substr(at, count); }

 private:
  const std::string& data;
  bool complete;
};

using Header = std::optional<ImageHeader>;

[[noreturn]] void broken(const std::string& format, const std::string& what) {
  throw InputError("broken " + format + " header: " + what);
}

// The SHORT or LONG values of `tags` in the first directory of the TIFF structure at `base` (a
// TIFF file, or the EXIF block of a JPEG); 0 for a tag that is missing. nullopt: more bytes needed.
std::optional<std::vector<std::uint64_t>> tiffTags(const Bytes& b, std::size_t base,
                                                   const std::vector<std::uint32_t>& tags, const std::string& format) {
  if (!b.has(base + 8)) return std::nullopt;
  const bool little = b.u8(base) == 'I';
  const auto u16 = [&](std::size_t at) { return little ? b.le16(at) : b.be16(at); };
  const auto u32 = [&](std::size_t at) { return little ? b.le32(at) : b.be32(at); };
  const std::size_t directory = base + u32(base + 4);
  if (!b.has(directory + 2)) return std::nullopt;
  const std::size_t entries = u16(directory);
  std::vector<std::uint64_t> values(tags.size(), 0);
  for (std::size_t k = 0; k < entries; ++k) {
    const std::size_t entry = directory + 2 + 12 * k;
    if (!b.has(entry + 12)) return std::nullopt;
    const std::uint32_t tag = u16(entry), type = u16(entry + 2);
    for (std::size_t t = 0; t < tags.size(); ++t) {
      if (tag != tags[t]) continue;
      if (type != 3 && type != 4) broken(format, "tag " + std::to_string(tag) + " of type " + std::to_string(type));
      values[t] = type == 3 ? u16(entry + 8) : u32(entry + 8);
    }
  }
  return values;
}

// Deflate packs at most 1032 bytes into one (258 repeated bytes in two bits).
constexpr std::uint64_t kDeflateRatio = 1032;

Header png(const Bytes& b) {
  if (!b.has(26)) return std::nullopt;
  if (!b.startsWith("IHDR", 12)) broken("PNG", "the first chunk is not IHDR");
  ImageHeader header{"PNG", b.be32(16), b.be32(20)};
  const std::uint32_t depth = b.u8(24), colour = b.u8(25);
  const std::uint64_t channels = colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
  const std::uint64_t rowBytes = (header.width * channels * depth + 7) / 8;
  header.leastBytes = rowBytes * header.height / kDeflateRatio;
  return header;
}

// The orientation tag (274) of an EXIF block ("Exif\0\0" and a TIFF structure) in an APP1
// segment of `length` bytes at `at`; 1 when there is none. A broken block is ignored, as
// decoders do.
int exifOrientation(const Bytes& b, std::size_t at, std::size_t length) {
  if (length < 16 || !b.startsWith(std::string("Exif\0\0", 6).c_str(), at) || b.u8(at + 4) != 0) return 1;
  try {
    const std::string block = std::string(b.slice(at + 6, length - 6));
    const Bytes exif(block, true);
    if (!exif.startsWith("II") && !exif.startsWith("MM")) return 1;
    const std::uint64_t value = (*tiffTags(exif, 0, {274}, "EXIF"))[0];
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
  } catch (const InputError&) {
    return 1;
  }
}

// Markers up to the frame header (SOF), skipping the segments before it (ICC, tables) and
// reading the EXIF orientation on the way.
Header jpeg(const Bytes& b) {
  std::size_t at = 2;
  int orientation = 1;
  for (;;) {
    if (!b.has(at + 2)) return std::nullopt;
    if (b.u8(at) != 0xFF) broken("JPEG", "no marker at byte " + std::to_string(at));
    const std::uint32_t marker = b.u8(at + 1);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    at += 2;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // markers without a segment
    if (marker == 0xD9 || marker == 0xDA) broken("JPEG", "no frame header before the image data");
    if (!b.has(at + 2)) return std::nullopt;
    const std::uint32_t length = b.be16(at);
    if (length < 2) broken("JPEG", "a segment of length " + std::to_string(length));
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (!b.has(at + 7)) return std::nullopt;
      ImageHeader header{"JPEG", b.be16(at + 5), b.be16(at + 3), orientation};
      // Huffman codes are a bit long at least, and every block's DC value has one (arithmetic
      // coding, 0xC9 and up, can take less).
      if (marker < 0xC9) header.leastBytes = ((header.width + 7) / 8) * ((header.height + 7) / 8) / 8;
      return header;
    }
    if (marker == 0xE1 && orientation == 1) {
      if (!b.has(at + length)) return std::nullopt;
      orientation = exifOrientation(b, at + 2, length - 2);
    }
    at += length;
  }
}

Header bmp(const Bytes& b) {
  if (!b.has(26)) return std::nullopt;
  const std::uint32_t info = b.le32(14);
  if (info == 12) return ImageHeader{"BMP", b.le16(18), b.le16(20)};  // OS/2 1.x
  if (info < 16) broken("BMP", "an information header of " + std::to_string(info) + " bytes");
  const auto width = static_cast<std::int32_t>(b.le32(18)), height = static_cast<std::int32_t>(b.le32(22));
  if (width <= 0 || height == INT32_MIN) broken("BMP", "size " + std::to_string(width) + "x" + std::to_string(height));
  return ImageHeader{"BMP", static_cast<std::uint64_t>(width),
                     static_cast<std::uint64_t>(height < 0 ? -std::int64_t{height} : height)};  // < 0: top-down
}

Header webp(const Bytes& b) {
  if (!b.has(30)) return std::nullopt;
  if (b.startsWith("VP8 ", 12)) {
    if (b.u8(23) != 0x9d || b.u8(24) != 0x01 || b.u8(25) != 0x2a) broken("WebP", "no VP8 start code");
    return ImageHeader{"WebP", b.le16(26) & 0x3fff, b.le16(28) & 0x3fff};
  }
  if (b.startsWith("VP8L", 12)) {
    if (b.u8(20) != 0x2f) broken("WebP", "no VP8L signature");
    const std::uint32_t bits = b.le32(21);
    return ImageHeader{"WebP", (bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
  }
  if (b.startsWith("VP8X", 12)) return ImageHeader{"WebP", b.le24(24) + 1, b.le24(27) + 1};
  broken("WebP", "an unknown first chunk");
}

// "P1".."P6", then width and height as decimal text, with '#' comments between.
Header pnm(const Bytes& b, const std::string& data) {
  std::size_t at = 2;
  std::uint64_t values[2] = {0, 0};
  for (std::uint64_t& value : values) {
    for (;;) {
      if (!b.has(at + 1)) return std::nullopt;
      const char ch = data[at];
      if (ch == '#') {
        while (b.has(at + 1) && data[at] != '\n') ++at;
      } else if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f') {
        ++at;
      } else {
        break;
      }
    }
    std::size_t digits = 0;
    for (;;) {
      if (!b.has(at + 1)) return std::nullopt;  // the number may go on
      const char ch = data[at];
      if (ch < '0' || ch > '9') break;
      if (++digits > 10) broken("PNM", "a size of more than 10 digits");
      value = value * 10 + static_cast<std::uint64_t>(ch - '0');
      ++at;
    }
    if (digits == 0) broken("PNM", "no size after the magic number");
  }
  return ImageHeader{"PNM", values[0], values[1]};
}

// The first image file directory: the ImageWidth (256) and ImageLength (257) tags.
Header tiff(const Bytes& b) {
  const auto size = tiffTags(b, 0, {256, 257}, "TIFF");
  if (!size) return std::nullopt;
  if ((*size)[0] == 0 || (*size)[1] == 0) broken("TIFF", "no image size in the first directory");
  return ImageHeader{"TIFF", (*size)[0], (*size)[1]};
}

// The header, or nullopt when more bytes are needed to find it.
Header parseHeader(const std::string& data, bool complete) {
  const Bytes b(data, complete);
  if (!b.has(2)) return std::nullopt;
  if (b.startsWith("\x89PNG\r\n\x1a\n")) return png(b);
  if (b.u8(0) == 0xFF && b.u8(1) == 0xD8) return jpeg(b);
  if (b.startsWith("BM")) return bmp(b);
  if (data[0] == 'P' && data[1] >= '1' && data[1] <= '6') return pnm(b, data);
  if (!b.has(4)) return std::nullopt;
  if (data.compare(0, 4, std::string("II*\0", 4)) == 0 || data.compare(0, 4, std::string("MM\0*", 4)) == 0)
    return tiff(b);
  if (b.startsWith("RIFF")) {
    if (!b.has(12)) return std::nullopt;
    if (b.startsWith("WEBP", 8)) return webp(b);
  }
  throw InputError("not an image format velmori reads (PNG, JPEG, BMP, TIFF, WebP, PNM)");
}

// ---------------------------------------------------------------- limits

// A file may hold at most 8 bytes per pixel (16-bit RGBA, uncompressed) plus room for metadata.
constexpr std::uint64_t kBytesPerPixel = 8;
constexpr std::uint64_t kMetadataBytes = 16u << 20;
constexpr std::size_t kFirstRead = 1 << 16;

std::uint64_t byteLimit(std::uint64_t pixels) { return pixels * kBytesPerPixel + kMetadataBytes; }

void checkPixels(const ImageHeader& header, const ImageLimits& limits) {
  if (header.width == 0 || header.height == 0)
    throw InputError("the " + header.format + " header declares an empty image (" + std::to_string(header.width) + "x" +
                     std::to_string(header.height) + ")");
  const std::uint64_t maxPixels = std::min(limits.maxPixels, ImageLimits::kLargestMaxPixels);
  // Both sides are below 2^32, so the product fits in 64 bits.
  const std::uint64_t pixels = header.width * header.height;
  if (pixels > maxPixels)
    throw LimitError("the image is " + std::to_string(header.width) + "x" + std::to_string(header.height) + " (" +
                         std::to_string(pixels) + " pixels), more than the limit of " + std::to_string(maxPixels) +
                         " pixels",
                     "max-pixels");
}

[[noreturn]] void tooLarge(std::uint64_t size, const std::string& why) {
  throw InputError("the file is " + std::to_string(size) + " bytes, " + why);
}

std::string sizeText(const ImageHeader& header) {
  return std::to_string(header.width) + "x" + std::to_string(header.height);
}

// The file's size against what its header says it must hold, before anything is decoded.
void checkFileSize(const ImageHeader& header, std::uint64_t size) {
  if (size > byteLimit(header.width * header.height))
    tooLarge(size, "far more than a " + sizeText(header) + " image needs");
  if (size < header.leastBytes)
    tooLarge(size, "too few for a " + sizeText(header) + " " + header.format + " (a whole one takes at least " +
                       std::to_string(header.leastBytes) + "): it is cut short, or its header is made up");
}

// ---------------------------------------------------------------- codec modules

// The codec modules (codecs.hpp), opened from beside this library on first use.
using CodecModule = detail::Plugin<VelmoriCodecs>;

CodecModule& jpegPng() {
  static CodecModule module(VELMORI_CODECS_MODULE, "velmori_toolkit_codecs", "image codecs");
  return module;
}

CodecModule& opencvCodecs() {
  static CodecModule module(VELMORI_OPENCV_CODECS_MODULE, "velmori_toolkit_codecs", "image codecs");
  return module;
}

// Turns an image as its EXIF orientation says, the way OpenCV's decoders do.
void applyOrientation(cv::Mat& image, int orientation) {
  if (orientation >= 5) cv::transpose(image, image);
  switch (orientation) {
    case 2:
    case 6: cv::flip(image, image, 1); break;
    case 3:
    case 7: cv::flip(image, image, -1); break;
    case 4:
    case 8: cv::flip(image, image, 0); break;
    default: break;
  }
}

LoadedImage decodeChecked(const std::string& bytes, const ImageHeader& header, const ImageLimits& limits) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) tooLarge(bytes.size(), "more than the decoder reads (2 GiB)");
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  LoadedImage loaded;
  std::string error;
  int result = kVelmoriNotHandled;
  if (header.format == "JPEG" || header.format == "PNG") {
    result = jpegPng().get().decode(data, bytes.size(), &loaded.pixels, &error);
    if (result == kVelmoriDecoded) applyOrientation(loaded.pixels, header.orientation);
  }
  if (result == kVelmoriNotHandled) result = opencvCodecs().get().decode(data, bytes.size(), &loaded.pixels, &error);
  if (result != kVelmoriDecoded) throw InputError(error);
  loaded.damage = error;
  // The decoder reads the header we checked; should it disagree, the limit still holds.
  const cv::Mat& image = loaded.pixels;
  checkPixels({header.format, static_cast<std::uint64_t>(image.cols), static_cast<std::uint64_t>(image.rows)}, limits);
  return loaded;
}

}  // namespace

ImageHeader readImageHeader(const std::string& bytes) { return *parseHeader(bytes, true); }

cv::Mat decodeImage(const std::string& bytes, const std::string& name, const ImageLimits& limits) {
  try {
    const ImageHeader header = readImageHeader(bytes);
    checkPixels(header, limits);
    checkFileSize(header, bytes.size());
    return decodeChecked(bytes, header, limits).pixels;
  } catch (const LimitError& e) {
    throw LimitError("cannot read image '" + name + "': " + e.what(), e.limit);
  } catch (const InputError& e) {
    throw InputError("cannot read image '" + name + "': " + e.what());
  }
}

namespace {

// Reads the image from its open file: the start until the header is found, which is checked,
// then the rest, and decodes it.
LoadedImage readOpen(int fd, std::uint64_t size, const std::string& path, const ImageLimits& limits,
                     const BeforeDecoding& beforeDecoding) {
  const std::uint64_t maxPixels = std::min(limits.maxPixels, ImageLimits::kLargestMaxPixels);
  if (size > byteLimit(maxPixels))
    tooLarge(size, "more than an image of at most " + std::to_string(maxPixels) + " pixels needs");
  std::string bytes;
  Header header;
  bool more = true;
  for (std::size_t chunk = kFirstRead; !header; chunk *= 2) {
    more = detail::readMore(fd, bytes, chunk, "image", path);
    if (bytes.size() > byteLimit(maxPixels)) tooLarge(bytes.size(), "and still growing");
    header = parseHeader(bytes, !more);
  }
  checkPixels(*header, limits);
  checkFileSize(*header, size);
  if (beforeDecoding) beforeDecoding(*header);
  const std::uint64_t limit = byteLimit(header->width * header->height);
  bytes.reserve(static_cast<std::size_t>(size));
  while (more) {
    // What the size promises (and a byte more, to see the end), a megabyte at a time at most:
    // each read first zero-fills what it asks for.
    const std::size_t promised = size > bytes.size() ? static_cast<std::size_t>(size) - bytes.size() + 1 : 4096;
    more = detail::readMore(fd, bytes, std::min<std::size_t>(promised, 1 << 20), "image", path);
    if (bytes.size() > limit) tooLarge(bytes.size(), "and still growing");
  }
  return decodeChecked(bytes, *header, limits);
}

}  // namespace

LoadedImage readImage(const std::string& path, const ImageLimits& limits, const BeforeDecoding& beforeDecoding) {
  struct stat info {};
  const detail::Fd fd = detail::openRegular(path, "image", info);
  try {
    return readOpen(fd.get(), static_cast<std::uint64_t>(info.st_size), path, limits, beforeDecoding);
  } catch (const LimitError& e) {
    if (std::string(e.what()).rfind("cannot read image", 0) == 0) throw;
    throw LimitError("cannot read image '" + path + "': " + e.what(), e.limit);
  } catch (const InputError& e) {
    const std::string message = e.what();
    if (message.rfind("cannot read image", 0) == 0) throw;
    throw InputError("cannot read image '" + path + "': " + message);
  }
}

cv::Mat loadImage(const std::string& path, const ImageLimits& limits) { return readImage(path, limits).pixels; }

namespace {

// Thrown to stop reading ahead at an image that would not fit in what is left.
struct NoRoomAhead {};

}  // namespace

ImagesAhead::ImagesAhead(std::vector<std::string> paths, const ImageLimits& limits, const std::function<void()>& setUp,
                         std::size_t maxBytes)
    : paths(std::move(paths)),
      limits(limits),
      images(this->paths.size()),
      headers(this->paths.size()),
      failures(this->paths.size()) {
  if (!setUp) return;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    try {
      setUp();
    } catch (...) {  // the set-up runs again where it is needed, and fails there
    }
    done = true;
  });
  std::uint64_t room = maxBytes;
  for (; ahead < this->paths.size() && !done; ++ahead) {
    const auto fits = [&](const ImageHeader& header) {
      const std::uint64_t bytes = header.width * header.height * 3;
      if (bytes > room) throw NoRoomAhead{};
      room -= bytes;
      headers[ahead] = header;
    };
    try {
      images[ahead] = readImage(this->paths[ahead], limits, fits);
    } catch (const NoRoomAhead&) {
      break;
    } catch (...) {
      failures[ahead] = std::current_exception();
    }
  }
  worker.join();
}

LoadedImage ImagesAhead::take(std::size_t k, const BeforeDecoding& beforeDecoding) {
  if (k >= ahead) return readImage(paths.at(k), limits, beforeDecoding);
  if (failures[k]) std::rethrow_exception(failures[k]);
  LoadedImage image = std::move(images[k]);
  images[k] = LoadedImage();
  try {
    if (beforeDecoding) beforeDecoding(headers[k]);
  } catch (const LimitError& e) {
    throw LimitError("cannot read image '" + paths[k] + "': " + e.what(), e.limit);
  } catch (const InputError& e) {
    throw InputError("cannot read image '" + paths[k] + "': " + e.what());
  }
  return image;
}

std::string encodePng(const cv::Mat& image) {
  std::vector<unsigned char> png;
  std::string error;
  if (!jpegPng().get().encodePng(&image, &png, &error)) throw InputError("cannot encode a PNG picture: " + error);
  return std::string(png.begin(), png.end());
}

}  // namespace velmori::toolkit
