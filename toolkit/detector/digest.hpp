#pragma once
// Internal (never installed): the hashes a hub names its files by. A file kept in Git LFS (the
// weights) is named by the SHA-256 of its bytes; a small file kept in Git by its Git blob id, the
// SHA-1 of "blob <size>\0" followed by its bytes.

#include <cstdint>
#include <memory>
#include <string>

namespace velmori::toolkit::detail {

/// A hash computed as the bytes arrive.
class ContentHash {
 public:
  /// The hash an etag of 64 hex digits (SHA-256) or 40 (a Git blob of `size` bytes) is;
  /// nullptr for an etag of another form.
  static std::unique_ptr<ContentHash> forEtag(const std::string& etag, std::uint64_t size);
  ~ContentHash();
  ContentHash(const ContentHash&) = delete;
  ContentHash& operator=(const ContentHash&) = delete;

  void update(const void* bytes, std::size_t count);
  /// The digest in lower-case hex; the hash is finished then.
  std::string hex();
  /// "sha256" or "git sha1", for messages.
  const char* name() const { return sha256 ? "sha256" : "git sha1"; }

 private:
  ContentHash(bool sha256);
  struct Context;
  std::unique_ptr<Context> context;
  bool sha256;
};

/// Whether `text` is `digits` lower-case hex digits.
bool isHex(const std::string& text, std::size_t digits);

/// The hash of the file at `path` for `etag`, in hex ("" when the etag names no hash we know).
/// Throws InputError when the file cannot be read.
std::string hashFile(const std::string& path, const std::string& etag, std::uint64_t size);

}  // namespace velmori::toolkit::detail
