/*
 * Turns a safetensors file into checked header entries and, on request, into OpenCV matrices. The
 * constructor bounds the header length before it allocates or parses anything, then fills the
 * tensor and metadata maps and compares the byte ranges with one another. The later tensor reads
 * rely on those checks: an entry's byte count already matches its shape and its range lay inside
 * the file at opening. The object owns one descriptor, with -1 for none, and moves hand it over.
 */
#include "safetensors.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <velmori/toolkit/error.hpp>

#include "../json_text.hpp"
#include "../posix.hpp"

namespace velmori::toolkit {

// The format stores little-endian values, which are copied as they are.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "safetensors reading assumes a little-endian host");

namespace {

using nlohmann::json;

// Puts the file's path in front of the reason. The parsing helpers throw without a path, and the
// constructor passes their text through here once.
[[noreturn]] void refuse(const std::string& path, const std::string& why) {
  throw InputError("safetensors file '" + path + "': " + why);
}

// Reads exactly `count` bytes at `offset`; false when the file ends first.
bool readAt(int fd, void* into, std::uint64_t count, std::uint64_t offset, const std::string& path) {
  // pread leaves the descriptor's own position alone, so reads depend on no earlier call. A short
  // read advances all three values and loops; EINTR retries with them unchanged. A count of zero
  // succeeds without touching the file, which is how an empty tensor reads.
  auto* out = static_cast<char*>(into);
  while (count > 0) {
    const ssize_t n = ::pread(fd, out, std::min<std::uint64_t>(count, 1u << 30), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) refuse(path, "cannot read: " + detail::errnoText(errno));
    if (n == 0) return false;
    out += n;
    count -= static_cast<std::uint64_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// The JSON type decides, not the numeric value: -1 and 2.0 are both refused.
std::uint64_t unsignedValue(const json& value, const std::string& what) {
  if (!value.is_number_unsigned()) throw InputError(what + " is not a non-negative integer");
  return value.get<std::uint64_t>();
}

TensorEntry parseEntry(const std::string& name, const json& value, std::uint64_t dataBytes) {
  const std::string where = "tensor '" + name + "'";
  if (!value.is_object()) throw InputError(where + " is not a JSON object");
  const auto dtype = value.find("dtype");
  const auto shape = value.find("shape");
  const auto offsets = value.find("data_offsets");
  if (dtype == value.end() || shape == value.end() || offsets == value.end())
    throw InputError(where + " lacks one of dtype, shape, data_offsets");
  if (!dtype->is_string()) throw InputError(where + ": dtype is not a string");
  TensorEntry entry;
  entry.dtype = dtype->get<std::string>();
  const std::size_t elementSize = dtypeSize(entry.dtype);
  if (elementSize == 0) throw InputError(where + ": unknown dtype '" + entry.dtype + "'");
  if (!shape->is_array()) throw InputError(where + ": shape is not an array");
  // Starting from the element size makes an empty shape a scalar of one element. F32 with shape
  // [2, 3] gives 4 * 2 * 3 = 24 bytes; a size of 0 gives 0 bytes, which an empty range matches.
  std::uint64_t bytes = elementSize;
  for (const auto& size : *shape) {
    const std::uint64_t n = unsignedValue(size, where + ": a size of its shape");
    // The first test keeps the cast to int64 below from turning negative, the second keeps a
    // wrapped product from matching a small range.
    if (n > static_cast<std::uint64_t>(INT64_MAX) || __builtin_mul_overflow(bytes, n, &bytes))
      throw InputError(where + ": its shape is too large");
    entry.shape.push_back(static_cast<std::int64_t>(n));
  }
  if (!offsets->is_array() || offsets->size() != 2) throw InputError(where + ": data_offsets is not [begin, end]");
  entry.begin = unsignedValue((*offsets)[0], where + ": data_offsets[0]");
  entry.end = unsignedValue((*offsets)[1], where + ": data_offsets[1]");
  // Must come before the subtraction below, which is unsigned and would wrap to a huge count.
  if (entry.begin > entry.end)
    throw InputError(where + ": data_offsets [" + std::to_string(entry.begin) + ", " + std::to_string(entry.end) +
                     "] end before they begin");
  if (entry.end > dataBytes)
    throw InputError(where + ": data_offsets [" + std::to_string(entry.begin) + ", " + std::to_string(entry.end) +
                     "] lie outside the " + std::to_string(dataBytes) + " bytes of data");
  if (entry.end - entry.begin != bytes)
    throw InputError(where + ": its shape needs " + std::to_string(bytes) + " bytes of " + entry.dtype + " but " +
                     std::to_string(entry.end - entry.begin) + " are given");
  return entry;
}

std::map<std::string, std::string> parseMetadata(const json& value) {
  if (!value.is_object()) throw InputError("__metadata__ is not a JSON object");
  std::map<std::string, std::string> out;
  for (const auto& [key, text] : value.items()) {
    if (!text.is_string()) throw InputError("__metadata__ '" + key + "' is not a string");
    out[key] = text.get<std::string>();
  }
  return out;
}

// Two tensors may not share a byte: sorted by start, each must start at or after the previous end.
void checkOverlaps(const std::map<std::string, TensorEntry>& tensors) {
  std::vector<std::pair<const std::string*, const TensorEntry*>> order;
  for (const auto& [name, entry] : tensors) order.emplace_back(&name, &entry);
  // The end breaks ties, so an empty range [0, 0) sorts before [0, 8) and the pair passes. Once
  // sorted, comparing neighbours is enough: ends never decrease along an accepted sequence.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return std::make_pair(a.second->begin, a.second->end) < std::make_pair(b.second->begin, b.second->end);
  });
  for (std::size_t k = 1; k < order.size(); ++k)
    if (order[k].second->begin < order[k - 1].second->end)
      throw InputError("tensors '" + *order[k - 1].first + "' and '" + *order[k].first + "' overlap");
}

}  // namespace

std::size_t dtypeSize(const std::string& dtype) {
  static const std::map<std::string, std::size_t> sizes = {
      {"BOOL", 1}, {"U8", 1},  {"I8", 1},  {"F8_E4M3", 1}, {"F8_E5M2", 1}, {"I16", 2}, {"U16", 2}, {"F16", 2},
      {"BF16", 2}, {"I32", 4}, {"U32", 4}, {"F32", 4},     {"F64", 8},     {"I64", 8}, {"U64", 8}};
  const auto found = sizes.find(dtype);
  return found == sizes.end() ? 0 : found->second;
}

SafetensorsFile::SafetensorsFile(const std::string& path, const SafetensorsLimits& limits) : filePath(path) {
  struct stat info {};
  detail::Fd file = detail::openRegular(path, "safetensors file", info);
  const auto fileBytes = static_cast<std::uint64_t>(info.st_size);
  std::uint64_t headerBytes = 0;
  // Fewer than 8 bytes stops here, so the subtractions of 8 below cannot wrap. The length is read
  // straight into the integer, which needs the little-endian host asserted above.
  if (fileBytes < 8 || !readAt(file.get(), &headerBytes, 8, 0, path))
    refuse(path, "truncated: " + std::to_string(fileBytes) + " bytes, too short for a header");
  // Checked before the header's buffer is allocated, so a false length cannot demand an arbitrary
  // amount of memory.
  if (headerBytes > limits.maxHeaderBytes)
    refuse(path, "its header claims " + std::to_string(headerBytes) + " bytes, more than the limit of " +
                     std::to_string(limits.maxHeaderBytes));
  if (headerBytes > fileBytes - 8)
    refuse(path, "truncated: its header claims " + std::to_string(headerBytes) + " bytes but the file has " +
                     std::to_string(fileBytes - 8) + " after the length");
  std::string text(static_cast<std::size_t>(headerBytes), '\0');
  if (!readAt(file.get(), text.data(), headerBytes, 8, path)) refuse(path, "truncated while reading its header");
  // Entry offsets count from here: with a header of 120 bytes, offset 0 is byte 128 of the file.
  dataStart = 8 + headerBytes;
  try {
    const json header = detail::parseJson(text, limits.maxDepth);
    if (!header.is_object()) throw InputError("the header is not a JSON object");
    for (const auto& [name, value] : header.items()) {
      if (name == "__metadata__") meta = parseMetadata(value);
      else tensors[name] = parseEntry(name, value, fileBytes - dataStart);
    }
    checkOverlaps(tensors);
  } catch (const InputError& e) {
    refuse(path, e.what());
  }
  // The member takes the descriptor only after the checks pass, because a constructor that throws
  // never runs the destructor that would close it.
  fd = file.release();
}

// The source is left with -1, so its destructor closes nothing.
SafetensorsFile::SafetensorsFile(SafetensorsFile&& other) noexcept
    : filePath(std::move(other.filePath)),
      fd(std::exchange(other.fd, -1)),
      dataStart(other.dataStart),
      tensors(std::move(other.tensors)),
      meta(std::move(other.meta)) {}

SafetensorsFile& SafetensorsFile::operator=(SafetensorsFile&& other) noexcept {
  // Without this test, self-assignment would close the descriptor it is about to keep.
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    filePath = std::move(other.filePath);
    fd = std::exchange(other.fd, -1);
    dataStart = other.dataStart;
    tensors = std::move(other.tensors);
    meta = std::move(other.meta);
  }
  return *this;
}

SafetensorsFile::~SafetensorsFile() {
  if (fd >= 0) ::close(fd);
}

cv::Mat SafetensorsFile::floats(const std::string& name, const std::vector<int>& shape) const {
  const auto found = tensors.find(name);
  if (found == tensors.end()) refuse(filePath, "no tensor '" + name + "'");
  const TensorEntry& entry = found->second;
  if (entry.dtype != "F32") refuse(filePath, "tensor '" + name + "' is " + entry.dtype + ", not F32");
  const auto shapeText = [](const auto& sizes) {
    std::string text;
    for (const auto size : sizes) text += (text.empty() ? "" : "x") + std::to_string(size);
    return "[" + text + "]";
  };
  // The four-iterator form compares lengths too, so [2, 3] does not match [2, 3, 1].
  if (!shape.empty() && !std::equal(shape.begin(), shape.end(), entry.shape.begin(), entry.shape.end()))
    refuse(filePath, "tensor '" + name + "' has shape " + shapeText(entry.shape) + ", not " + shapeText(shape));
  std::vector<int> sizes;
  for (const auto size : entry.shape) {
    // Mat dimensions are int, while the header allows sizes up to INT64_MAX.
    if (size > INT_MAX) refuse(filePath, "tensor '" + name + "' is too large");
    sizes.push_back(static_cast<int>(size));
  }
  // Missing dimensions are added in front as ones: [5] becomes 1 x 5 and a scalar 1 x 1, with the
  // element count unchanged.
  if (sizes.size() < 2) sizes.insert(sizes.begin(), 2 - sizes.size(), 1);
  cv::Mat out(static_cast<int>(sizes.size()), sizes.data(), CV_32F);
  // The new Mat is continuous and parseEntry matched the range to the shape, so the bytes fill it
  // exactly. A false result means the file has shrunk since it was opened.
  if (!readAt(fd, out.data, entry.end - entry.begin, dataStart + entry.begin, filePath))
    refuse(filePath, "truncated: tensor '" + name + "' lies past the end of the file");
  return out;
}

}  // namespace velmori::toolkit
