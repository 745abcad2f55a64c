/*
 * Finds and records a model's files in the cache folder. A lookup turns a revision into a commit
 * through its ref, then the commit and file into a snapshot entry, and follows that link to the
 * blob whose name is the hash. Links and refs are written under a temporary name and renamed over
 * the old ones, so a reader sees either the old entry or the new one. The blobs themselves are
 * written elsewhere and should exist before link is called.
 */
#include "hub_cache.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <velmori/toolkit/hub.hpp>

#include "digest.hpp"
#include "../posix.hpp"

namespace velmori::toolkit::detail {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void cannotWrite(const std::string& path, int error) {
  throw HubError(HubError::Reason::Disk, "cannot write the hub cache at '" + path + "': " + errnoText(error));
}

// "ORG/NAME" -> "models--ORG--NAME", the name the Hugging Face tools give the folder.
std::string folderName(const std::string& repo) {
  std::string name = "models--";
  for (const char ch : repo) name += ch == '/' ? std::string("--") : std::string(1, ch);
  return name;
}

}  // namespace

ModelCache::ModelCache(const std::string& cacheDir, const std::string& repo)
    : folder(cacheDir + "/" + folderName(repo)), locks(cacheDir + "/.locks/" + folderName(repo)) {}

void ModelCache::makeFolder(const std::string& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) cannotWrite(path, error.value());
}

std::string ModelCache::commitOf(const std::string& revision) const {
  if (isHex(revision, 40)) return revision;
  const std::string ref = folder + "/refs/" + revision;
  // O_NONBLOCK keeps the open from hanging should the ref be a named pipe.
  Fd fd(::open(ref.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return "";
  char text[128];
  ssize_t n = 0;
  do {
    n = ::read(fd.get(), text, sizeof text);
  } while (n < 0 && errno == EINTR);
  std::string commit(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!commit.empty() && (commit.back() == '\n' || commit.back() == ' ')) commit.pop_back();
  // A failed read leaves the text empty and a longer file leaves it too long, so both are reported
  // as a damaged ref.
  if (!isHex(commit, 40))
    throw HubError(HubError::Reason::Corrupt, "the hub cache's ref '" + ref + "' holds no commit: delete it");
  return commit;
}

std::optional<CachedFile> ModelCache::find(const std::string& revision, const std::string& file) const {
  const std::string commit = commitOf(revision);
  if (commit.empty()) return std::nullopt;
  CachedFile found;
  found.path = snapshot(commit, file);
  struct stat info {};
  // lstat looks at the entry itself, to tell a link from a plain file; the stat below follows it,
  // so a link to a missing blob is not found.
  if (::lstat(found.path.c_str(), &info) != 0) return std::nullopt;
  if (S_ISLNK(info.st_mode)) {
    found.blob = resolveLinks(found.path);
    found.etag = nameOf(found.blob);
  }
  if (::stat(found.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return found;
}

void ModelCache::link(const std::string& commit, const std::string& file, const std::string& etag) const {
  const std::string entry = snapshot(commit, file);
  makeFolder(parentOf(entry));
  // From snapshots/<commit>/<file> up to the model's folder, then down into blobs/.
  std::string target = "../../";
  // One more step up for each folder in the name: "a/b.json" gives "../../../blobs/<etag>".
  for (const char ch : file)
    if (ch == '/') target += "../";
  target += "blobs/" + etag;
  const std::string temporary = parentOf(entry) + "/" + temporaryName(nameOf(entry));
  if (::symlink(target.c_str(), temporary.c_str()) != 0) cannotWrite(temporary, errno);
  if (::rename(temporary.c_str(), entry.c_str()) != 0) {
    // Saved first, because unlink may change errno.
    const int error = errno;
    ::unlink(temporary.c_str());
    cannotWrite(entry, error);
  }
}

void ModelCache::setRef(const std::string& revision, const std::string& commit) const {
  if (isHex(revision, 40)) return;
  const std::string ref = folder + "/refs/" + revision;
  try {
    // A ref that already holds the commit is left alone, which saves a write and a sync.
    if (commitOf(revision) == commit) return;
  } catch (const HubError&) {
    // a damaged ref is replaced below
  }
  makeFolder(parentOf(ref));
  const std::string temporary = parentOf(ref) + "/" + temporaryName(nameOf(ref));
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.valid()) cannotWrite(temporary, errno);
  // Synced before the rename, so that a crash does not leave an empty ref under the final name.
  if (!writeAll(fd.get(), commit) || ::fsync(fd.get()) != 0 || ::rename(temporary.c_str(), ref.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    cannotWrite(ref, error);
  }
}

}  // namespace velmori::toolkit::detail
