#include "shared_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <velmori/toolkit/error.hpp>

namespace velmori::toolkit::detail {

namespace {

// ---------------------------------------------------------------- the in-place record

// "\nvelmori-rewrite <start> <length> <checksum>\n", each number 16 hex digits: where the new
// document lies in the file, and a checksum that tells a whole record from one cut short.
constexpr std::size_t kTrailer = 1 + 15 + 3 * 17 + 1;
constexpr char kTrailerTag[] = "\nvelmori-rewrite";

std::uint64_t checksum(const char* data, std::size_t size) {  // FNV-1a
  std::uint64_t hash = 1469598103934665603ull;
  for (std::size_t k = 0; k < size; ++k) hash = (hash ^ static_cast<unsigned char>(data[k])) * 1099511628211ull;
  return hash;
}

std::string trailer(std::uint64_t start, const std::string& document) {
  char text[kTrailer + 1];
  std::snprintf(text, sizeof text, "%s %016" PRIx64 " %016" PRIx64 " %016" PRIx64 "\n", kTrailerTag, start,
                static_cast<std::uint64_t>(document.size()), checksum(document.data(), document.size()));
  return std::string(text, kTrailer);
}

// Where the new document of a committed rewrite lies in `data`: (start, length).
std::optional<std::pair<std::size_t, std::size_t>> committed(const std::string& data) {
  if (data.size() < kTrailer + 1) return std::nullopt;
  const std::size_t at = data.size() - kTrailer;
  if (data.compare(at, sizeof kTrailerTag - 1, kTrailerTag) != 0) return std::nullopt;
  std::uint64_t start = 0, length = 0, sum = 0;
  char end = 0;
  const std::string text = data.substr(at + sizeof kTrailerTag - 1);
  if (std::sscanf(text.c_str(), " %16" SCNx64 " %16" SCNx64 " %16" SCNx64 "%c", &start, &length, &sum, &end) != 4 ||
      end != '\n')
    return std::nullopt;
  if (start == 0 || start > at || length != at - start || data[start - 1] != '\0') return std::nullopt;
  if (checksum(data.data() + start, length) != sum) return std::nullopt;
  return std::make_pair(static_cast<std::size_t>(start), static_cast<std::size_t>(length));
}

// ---------------------------------------------------------------- plain file operations

[[noreturn]] void failWith(const std::string& action, const std::string& what, const std::string& path,
                           const std::string& why) {
  throw InputError("cannot " + action + " " + what + " '" + path + "': " + why);
}


// The whole file from its start, at most `limit` bytes (more is refused by the caller).
std::string readAll(int fd, std::uint64_t limit, const std::string& what, const std::string& path) {
  std::string data;
  constexpr std::size_t kChunk = 1 << 16;
  for (;;) {
    const std::size_t start = data.size();
    data.resize(start + kChunk);
    ssize_t n = 0;
    do {
      n = ::pread(fd, data.data() + start, kChunk, static_cast<off_t>(start));
    } while (n < 0 && errno == EINTR);
    if (n < 0) failWith("read", what, path, errnoReason(errno));
    data.resize(start + static_cast<std::size_t>(n));
    if (n == 0 || data.size() > limit) return data;
  }
}

void syncFolder(const std::string& folder) {
  const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
}

// A temporary file beside `target`, removed unless kept.
class Temporary {
 public:
  Temporary(const std::string& target, mode_t mode) {
    const std::string folder = parentOf(target);
    for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
      path = folder + "/" + temporaryName(nameOf(target));
      fd = Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
      if (!fd.valid() && errno != EEXIST) break;
    }
    if (!fd.valid()) {
      const int error = errno;
      path.clear();
      errno = error;
    }
  }
  ~Temporary() {
    if (!path.empty()) ::unlink(path.c_str());
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;

  // Writes all of `bytes`, durably, and closes the file.
  bool fill(const std::string& bytes) {
    const bool written = writeAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
    const int error = errno;
    const bool closed = ::close(fd.release()) == 0;
    if (!written) errno = error;
    return written && closed;
  }
  void keep() { path.clear(); }

  Fd fd;
  std::string path;
};

// ---------------------------------------------------------------- rewriting in place

// Leaves the file holding its document alone: finishes a committed rewrite, drops an
// uncommitted one. Each step leaves the same document to a reader. Returns its length.
std::uint64_t settle(int fd, const std::string& data) {
  if (const auto pending = committed(data)) {
    const std::string document = data.substr(pending->first, pending->second);
    if (!writeAt(fd, document, 0) || ::ftruncate(fd, static_cast<off_t>(document.size())) != 0 || ::fsync(fd) != 0)
      return UINT64_MAX;
    return document.size();
  }
  const std::size_t end = data.find('\0');
  if (end == std::string::npos) return data.size();
  if (::ftruncate(fd, static_cast<off_t>(end)) != 0 || ::fsync(fd) != 0) return UINT64_MAX;
  return end;
}

}  // namespace

std::string documentOf(const std::string& data) {
  if (const auto pending = committed(data)) return data.substr(pending->first, pending->second);
  return data.substr(0, data.find('\0'));
}

SharedFile::SharedFile(const std::string& path, bool exclusive, const std::string& what) : path(path), what(what) {
  const auto fail = [&](const std::string& why) { failWith("read", what, path, why); };
  for (int attempt = 0; attempt < 1000; ++attempt) {
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0) {
      if (errno != ENOENT) fail(errnoReason(errno));
      targetPath = resolveLinks(path);  // nothing to lock: a writer creates the file whole
      return;
    }
    // Ask first, so that a FIFO or a device is never opened at all (opening one can block or act).
    if (!S_ISREG(named.st_mode)) fail(fileTypeProblem(named.st_mode));
    Fd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!opened.valid()) {
      if (errno == ENOENT) continue;  // renamed away in between
      fail(errnoReason(errno));
    }
    if (::fstat(opened.get(), &info) != 0) fail(errnoReason(errno));
    if (!S_ISREG(info.st_mode)) fail(fileTypeProblem(info.st_mode));
    int result = 0;
    do {
      result = ::flock(opened.get(), exclusive ? LOCK_EX : LOCK_SH);
    } while (result != 0 && errno == EINTR);
    if (result != 0) failWith("lock", what, path, errnoText(errno));
    // A writer may have renamed a new file into place while this one waited for the lock.
    struct stat now {};
    if (::stat(path.c_str(), &now) == 0 && now.st_dev == info.st_dev && now.st_ino == info.st_ino) {
      fd = std::move(opened);
      targetPath = resolveLinks(path);
      return;
    }
  }
  failWith("lock", what, path, "it was replaced 1000 times while waiting for its lock");
}

std::string SharedFile::read(std::uint64_t maxBytes) const {
  if (!exists()) failWith("read", what, path, "no such file");
  const auto tooLarge = [&](std::uint64_t size) {
    return InputError(what + " '" + path + "' is " + std::to_string(size) + " bytes, more than the limit of " +
                      std::to_string(maxBytes));
  };
  // A file being rewritten in place holds its new document twice, and a little more.
  const std::uint64_t fileLimit = 2 * maxBytes + kTrailer + 1;
  if (static_cast<std::uint64_t>(info.st_size) > fileLimit) throw tooLarge(static_cast<std::uint64_t>(info.st_size));
  const std::string data = readAll(fd.get(), fileLimit, what, path);
  if (data.size() > fileLimit) throw tooLarge(data.size());  // it grew meanwhile
  std::string document = documentOf(data);
  if (document.size() > maxBytes) throw tooLarge(document.size());
  return document;
}

bool SharedFile::replace(const std::string& bytes) {
  const auto fail = [&](const std::string& why) { failWith("write", what, targetPath, why); };
  if (!exists()) return createWhole(bytes);
  struct stat named {};
  if (::stat(targetPath.c_str(), &named) != 0 || named.st_dev != info.st_dev || named.st_ino != info.st_ino)
    fail("it was replaced by another program while locked");
  // A new file would take the place of one hard link only.
  if (info.st_nlink > 1 || !renameOver(bytes)) rewriteInPlace(bytes);
  return true;
}

bool SharedFile::createWhole(const std::string& bytes) {
  Temporary temp(targetPath, 0666);
  if (!temp.fd.valid()) failWith("write", what, targetPath, "cannot create a temporary file: " + errnoText(errno));
  if (!temp.fill(bytes)) failWith("write", what, targetPath, errnoText(errno));
  // A link appears whole and fails when a file is there already: another writer came first.
  if (::link(temp.path.c_str(), targetPath.c_str()) != 0) {
    if (errno == EEXIST) return false;
    failWith("write", what, targetPath, errnoReason(errno));
  }
  syncFolder(parentOf(targetPath));
  return true;
}

bool SharedFile::renameOver(const std::string& bytes) {
  const auto fail = [&](const std::string& why) { failWith("write", what, targetPath, why); };
  // An existing file's contents must not be readable by others for a moment: start private.
  Temporary temp(targetPath, 0600);
  if (!temp.fd.valid()) fail("cannot create a temporary file: " + errnoText(errno));
  struct stat mine {};
  if (::fstat(temp.fd.get(), &mine) != 0) fail(errnoText(errno));
  if ((mine.st_uid != info.st_uid || mine.st_gid != info.st_gid) &&
      ::fchown(temp.fd.get(), info.st_uid, info.st_gid) != 0)
    return false;  // we may not give the file away: keep the file and its owner instead
  if (::fchmod(temp.fd.get(), info.st_mode & 07777) != 0 || !temp.fill(bytes)) fail(errnoText(errno));
  if (::rename(temp.path.c_str(), targetPath.c_str()) != 0) fail(errnoText(errno));
  temp.keep();
  syncFolder(parentOf(targetPath));
  return true;
}

void SharedFile::rewriteInPlace(const std::string& bytes) {
  const auto fail = [&](const std::string& why) { failWith("write", what, targetPath, why); };
  const Fd out(::open(targetPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  struct stat opened {};
  if (!out.valid() || ::fstat(out.get(), &opened) != 0) fail(errnoReason(errno));
  if (opened.st_dev != info.st_dev || opened.st_ino != info.st_ino)
    fail("it was replaced by another program while locked");
  const std::uint64_t length = settle(out.get(), readAll(out.get(), UINT64_MAX, what, targetPath));
  if (length == UINT64_MAX) fail(errnoText(errno));
  // Record the new document behind the old one, out of the way of the copy, and commit it.
  const std::uint64_t start = std::max<std::uint64_t>(length, bytes.size()) + 1;
  const std::string record = std::string(start - length, '\0') + bytes + trailer(start, bytes);
  if (!writeAt(out.get(), record, length) || ::fsync(out.get()) != 0) {
    const int error = errno;
    if (::ftruncate(out.get(), static_cast<off_t>(length)) == 0) ::fsync(out.get());  // as it was
    fail(errnoText(error));
  }
  if (!writeAt(out.get(), bytes, 0) || ::ftruncate(out.get(), static_cast<off_t>(bytes.size())) != 0 ||
      ::fsync(out.get()) != 0)
    fail(errnoText(errno) + " (the new document is kept at the end of the file, where velmori reads it; the next "
                            "write finishes the rewrite)");
}

}  // namespace velmori::toolkit::detail
