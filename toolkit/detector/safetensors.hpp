#pragma once
// Internal (never installed; part of the detector's module): reading the tensors of a safetensors
// file: an 8-byte little-endian header length, a JSON header that names each tensor's dtype, shape
// and byte range, then the tensors' bytes. The header is checked in full when the file is opened;
// a tensor's bytes are read only when asked for.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace velmori::toolkit {

/// One tensor of the header: its dtype as the file spells it ("F32", "I64", ...), its shape, and
/// its bytes [begin, end) counted from the end of the header.
struct TensorEntry {
  std::string dtype;
  std::vector<std::int64_t> shape;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

/// What a safetensors file may claim before anything else of it is read.
struct SafetensorsLimits {
  std::uint64_t maxHeaderBytes = 100u << 20;  // the JSON header (the format's own bound)
  int maxDepth = 8;                           // nesting of the header's JSON (a valid one needs 3)
};

/// A safetensors file, open for reading. The constructor reads and checks the header: every
/// entry has a known dtype, a shape of non-negative sizes whose bytes fill its range exactly,
/// and a range inside the file that overlaps no other. Tensors are read with pread, so a file
/// that shrinks while open gives an error, never a crash. Not copyable; movable.
class SafetensorsFile {
 public:
  /// Throws InputError naming the path: no such file, not a regular file, truncated, a header
  /// that is too large, not JSON or breaks one of the rules above.
  explicit SafetensorsFile(const std::string& path, const SafetensorsLimits& limits = {});
  SafetensorsFile(SafetensorsFile&&) noexcept;
  SafetensorsFile& operator=(SafetensorsFile&&) noexcept;
  SafetensorsFile(const SafetensorsFile&) = delete;
  SafetensorsFile& operator=(const SafetensorsFile&) = delete;
  ~SafetensorsFile();

  const std::string& path() const { return filePath; }
  /// The tensors by name (the header's "__metadata__" is not among them).
  const std::map<std::string, TensorEntry>& entries() const { return tensors; }
  /// The header's "__metadata__" strings (empty when it has none).
  const std::map<std::string, std::string>& metadata() const { return meta; }
  bool contains(const std::string& name) const { return tensors.count(name) != 0; }

  /// A copy of the F32 tensor `name` in a CV_32F Mat of the tensor's dimensions (a tensor of one
  /// dimension is a 1 x N Mat, a scalar a 1 x 1 Mat). With `shape` not empty the tensor must have
  /// exactly that shape. Throws InputError naming the tensor: missing, another dtype, another
  /// shape, or bytes that cannot be read.
  cv::Mat floats(const std::string& name, const std::vector<int>& shape = {}) const;

 private:
  std::string filePath;
  int fd = -1;
  std::uint64_t dataStart = 0;
  std::map<std::string, TensorEntry> tensors;
  std::map<std::string, std::string> meta;
};

/// The size in bytes of one element of `dtype`, 0 for a dtype the format does not define.
std::size_t dtypeSize(const std::string& dtype);

}  // namespace velmori::toolkit
