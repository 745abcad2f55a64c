/*
 * Hashes a file's content in the manner its etag calls for, so that the result can be compared
 * with the etag as text. forEtag picks SHA-256 or SHA-1 by the etag's length, hashFile feeds the
 * file through update in chunks, and hex closes the hash, after which that object takes no more
 * bytes.
 */
#include "digest.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <velmori/toolkit/error.hpp>

#include "../posix.hpp"

namespace velmori::toolkit::detail {

struct ContentHash::Context {
  // This may be null; the ContentHash constructor checks for it, and freeing null does nothing.
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(md); }
};

bool isHex(const std::string& text, std::size_t digits) {
  if (text.size() != digits) return false;
  for (const char ch : text)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  return true;
}

ContentHash::ContentHash(bool sha256) : context(std::make_unique<Context>()), sha256(sha256) {
  if (context->md == nullptr || EVP_DigestInit_ex(context->md, sha256 ? EVP_sha256() : EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("OpenSSL cannot start a hash");
}

// Defined here because destroying the context needs Context to be a complete type.
ContentHash::~ContentHash() = default;

std::unique_ptr<ContentHash> ContentHash::forEtag(const std::string& etag, std::uint64_t size) {
  if (isHex(etag, 64)) return std::unique_ptr<ContentHash>(new ContentHash(true));
  if (!isHex(etag, 40)) return nullptr;
  std::unique_ptr<ContentHash> hash(new ContentHash(false));
  // Git's blob hash covers this header before the content, so `size` must be the exact byte count:
  // 12 gives "blob 12" and a zero, 8 bytes.
  const std::string header = "blob " + std::to_string(size);
  hash->update(header.c_str(), header.size() + 1);  // with its terminating zero
  return hash;
}

void ContentHash::update(const void* bytes, std::size_t count) {
  if (EVP_DigestUpdate(context->md, bytes, count) != 1) throw std::runtime_error("OpenSSL cannot hash");
}

std::string ContentHash::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context->md, digest, &length) != 1) throw std::runtime_error("OpenSSL cannot finish a hash");
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int k = 0; k < length; ++k) {
    out += digits[digest[k] >> 4];
    out += digits[digest[k] & 0xf];
  }
  return out;
}

std::string hashFile(const std::string& path, const std::string& etag, std::uint64_t size) {
  const auto hash = ContentHash::forEtag(etag, size);
  // An empty result means the etag has neither hash form; the file is not even opened.
  if (!hash) return "";
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw InputError("cannot read '" + path + "': " + errnoText(errno));
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    // A signal can interrupt the read before any byte arrives; that is retried, not reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw InputError("cannot read '" + path + "': " + errnoText(errno));
    if (n == 0) break;
    hash->update(buffer.data(), static_cast<std::size_t>(n));
  }
  return hash->hex();
}

}  // namespace velmori::toolkit::detail
