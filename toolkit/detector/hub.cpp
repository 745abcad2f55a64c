// hubFile: a model's file from the cache, or from the hub into the cache first.

#include "hub_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "digest.hpp"
#include "hub_cache.hpp"
#include "hub_http.hpp"
#include "../hub_options.hpp"
#include "../posix.hpp"

namespace velmori::toolkit {

namespace {

using detail::ModelCache;
using Reason = HubError::Reason;

// ---------------------------------------------------------------- names

// A part of a repo name: letters, digits, '-', '_' and '.', neither starting nor ending with
// '-' or '.', without "--" or ".." (the hub's own rule).
bool validRepoPart(const std::string& part) {
  // The lengths are in bytes: 96 pass, 97 do not, and an empty part, as in "ORG/", is refused
  // here, before front() and back() are called below.
  if (part.empty() || part.size() > 96) return false;
  for (const char ch : part)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_' && ch != '.') return false;
  const auto edge = [](char ch) { return ch == '-' || ch == '.'; };
  // "--" is ruled out for the cache too: its folder name writes '/' as "--", so "a--b" and "a/b"
  // would otherwise share one folder.
  return !edge(part.front()) && !edge(part.back()) && part.find("--") == std::string::npos &&
         part.find("..") == std::string::npos;
}

// A relative path of printable parts, none of them "." or "..".
bool validRelative(const std::string& path, std::size_t most) {
  if (path.empty() || path.size() > most || path.front() == '/' || path.back() == '/') return false;
  std::size_t start = 0;
  // Runs once more than there are slashes: for "a/b" the parts start at 0 and 2, then start
  // becomes 4, past the size of 3, and the loop ends. A doubled slash gives an empty part, which
  // is refused.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    // Control characters, DEL and backslash are refused. The cast keeps bytes from 0x80 up out of
    // the "below 0x20" test where char is signed, so UTF-8 names pass.
    for (const char ch : part)
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f || ch == '\\') return false;
    start = end + 1;
  }
  return true;
}

// Runs before a name goes into a cache path or a URL, since both are built by plain concatenation.
// Throws InputError for the first name that fails.
void checkNames(const std::string& repo, const std::string& file, const std::string& revision) {
  const auto slash = repo.find('/');
  // Only the first slash splits the name. A second one stays in the right-hand part, where
  // validRepoPart refuses it: "a/b/c" is checked as "a" and "b/c".
  const bool repoOk = slash == std::string::npos
                          ? validRepoPart(repo)
                          : validRepoPart(repo.substr(0, slash)) && validRepoPart(repo.substr(slash + 1));
  if (!repoOk) throw InputError("'" + repo + "' is not a model name of the form ORG/NAME");
  if (!validRelative(file, 1000)) throw InputError("'" + file + "' is not a file name within a model");
  if (!validRelative(revision, 255)) throw InputError("'" + revision + "' is not a revision name");
}

// Percent-encoding of everything but unreserved characters (and '/' when `keepSlash`).
std::string escape(const std::string& text, bool keepSlash) {
  // A space (0x20) becomes "%20". With keepSlash false the branch "x/y" becomes "x%2Fy", one
  // segment of the URL, while the slashes of a file path stay as they are.
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (std::isalnum(byte) || ch == '-' || ch == '_' || ch == '.' || ch == '~' || (keepSlash && ch == '/')) {
      out += ch;
    } else {
      out += '%';
      out += digits[byte >> 4];
      out += digits[byte & 0xf];
    }
  }
  return out;
}

// ---------------------------------------------------------------- what the hub says of a file

struct Request {
  // The members are references, so a Request must not outlive the arguments of the hubFile call
  // that builds it.
  const std::string& repo;
  const std::string& file;
  const std::string& revision;
  const HubOptions& options;

  std::string name() const { return "'" + file + "' of model '" + repo + "'"; }
};

// What fetchMetadata has checked before returning it: commit is 40 hex digits, etag 40 or 64, and
// size is within maxFileBytes. The download relies on this and does not check again.
struct Metadata {
  std::string commit;
  std::string etag;
  std::uint64_t size = 0;
  std::string location;  // where the bytes are
};

// The name must be given in lower case, because the HTTP layer stores header names that way. A
// missing header and an empty one both give "".
std::string header(const detail::HttpResponse& response, const char* name) {
  const auto found = response.headers.find(name);
  return found == response.headers.end() ? "" : found->second;
}

// An ETag without the weak marker and the quotes.
std::string plainEtag(std::string etag) {
  // The weak marker goes first, so that the quotes are at the ends: W/"abc" becomes "abc" in
  // quotes, then abc. The length test keeps a lone quote from counting as both the opening and the
  // closing one.
  if (etag.rfind("W/", 0) == 0) etag.erase(0, 2);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return etag;
}

// Turns a bad status into the error the user sees. 401, 403 and 404 become NotAvailable, with
// x-error-code telling a missing file or revision from a missing model; other statuses are
// Protocol. Neither is Unreachable, so hubFile does not fall back to its cached copy for them.
[[noreturn]] void refuseStatus(const Request& request, const detail::HttpResponse& response) {
  const std::string status = " (HTTP " + std::to_string(response.status) + ")";
  const std::string& endpoint = request.options.endpoint;
  if (response.status == 401 || response.status == 403 || response.status == 404) {
    const std::string code = header(response, "x-error-code");
    if (code == "EntryNotFound")
      throw HubError(Reason::NotAvailable, "model '" + request.repo + "' has no file '" + request.file +
                                               "' at revision " + request.revision + " on " + endpoint + status);
    if (code == "RevisionNotFound")
      throw HubError(Reason::NotAvailable,
                     "model '" + request.repo + "' has no revision '" + request.revision + "' on " + endpoint + status);
    // The hint appears only for 401 and 403, and only when no token was sent.
    const std::string hint =
        request.options.token.empty() && response.status != 404 ? "; set HF_TOKEN if it needs one" : "";
    throw HubError(Reason::NotAvailable,
                   "model '" + request.repo + "' is not available from " + endpoint + status + hint);
  }
  throw HubError(Reason::Protocol,
                 endpoint + " answered HTTP " + std::to_string(response.status) + " for " + request.name());
}

std::string origin(const std::string& url) {
  const auto start = url.find("://");
  const auto slash = url.find('/', start == std::string::npos ? 0 : start + 3);
  return slash == std::string::npos ? url : url.substr(0, slash);
}

// downloadTimeout bounds both connecting and silence. A totalTimeout of 0 sets no limit on the
// whole transfer.
detail::HttpSettings settings(const HubOptions& options, double totalTimeout) {
  return {options.token, options.downloadTimeout, options.downloadTimeout, totalTimeout};
}

[[noreturn]] void unreachable(const Request& request, const std::string& why) {
  throw HubError(Reason::Unreachable,
                 "cannot reach " + request.options.endpoint + " for " + request.name() + ": " + why);
}

// The HEAD request of the Hugging Face tools: a redirect to a path of the hub (a renamed model)
// is followed, one to another host (the LFS store) is where the bytes are, with the file's hash
// and size in the X-Linked-* headers.
Metadata fetchMetadata(const Request& request) {
  std::string url = request.options.endpoint + "/" + request.repo + "/resolve/" + escape(request.revision, false) +
                    "/" + escape(request.file, true);
  detail::HttpResponse response;
  Metadata meta;
  // There is no loop condition: a pass follows a redirect with continue, leaves with break, or
  // throws.
  for (int hops = 0;; ++hops) {
    detail::TransferFailure failure;
    // Headers of the previous hop must not linger, or an old Location or hash could be read as
    // this answer's.
    response = {};
    if (!detail::httpHead(url, settings(request.options, request.options.etagTimeout), response, failure))
      unreachable(request, failure.message);
    const std::string location = header(response, "location");
    if (response.status >= 300 && response.status < 400 && !location.empty()) {
      if (location.front() == '/' && hops < 5) {
        // A Location starting with '/' is relative to the host, not to the endpoint, so a path
        // within the endpoint is dropped before it is appended.
        url = origin(request.options.endpoint) + location;
        continue;
      }
      meta.location = location;
      break;
    }
    // A 3xx answer without a Location also ends up here and is refused.
    if (response.status != 200) refuseStatus(request, response);
    meta.location = url;
    break;
  }
  meta.commit = header(response, "x-repo-commit");
  // A hub that names no commit is accepted when the caller asked for a commit, as the revision
  // then is the answer.
  if (meta.commit.empty() && detail::isHex(request.revision, 40)) meta.commit = request.revision;
  // The linked headers come first because they describe the file itself; on a redirect the plain
  // ETag and Content-Length may describe the redirect's own answer.
  meta.etag = plainEtag(header(response, "x-linked-etag"));
  if (meta.etag.empty()) meta.etag = plainEtag(header(response, "etag"));
  std::string size = header(response, "x-linked-size");
  if (size.empty()) size = header(response, "content-length");
  const std::string& endpoint = request.options.endpoint;
  // Commit and etag become names in the cache folder, and the etag also chooses the hash to check
  // with. Requiring hex digits keeps slashes and dots out of those paths.
  if (!detail::isHex(meta.commit, 40))
    throw HubError(Reason::Protocol, endpoint + " gave no commit for " + request.name() + " (X-Repo-Commit)");
  if (!detail::isHex(meta.etag, 64) && !detail::isHex(meta.etag, 40))
    throw HubError(Reason::Protocol,
                   endpoint + " gave " + request.name() + " an ETag that is no hash: '" + meta.etag + "'");
  char* end = nullptr;
  errno = 0;
  meta.size = std::strtoull(size.c_str(), &end, 10);
  // strtoull alone is too lenient: it reads "" as 0 and "-1" as the largest value, so both are
  // refused by hand. "12x" leaves end at 'x', and a number too large for 64 bits sets errno, which
  // is why errno is cleared before.
  if (size.empty() || *end != '\0' || errno != 0 || size.front() == '-')
    throw HubError(Reason::Protocol, endpoint + " gave no size for " + request.name());
  if (meta.size > request.options.maxFileBytes)
    throw HubError(Reason::Protocol, request.name() + " is " + std::to_string(meta.size) +
                                         " bytes, more than the limit of " +
                                         std::to_string(request.options.maxFileBytes));
  return meta;
}

// ---------------------------------------------------------------- the verified download

[[noreturn]] void diskError(const std::string& what, const std::string& path, int error) {
  // A used-up quota (EDQUOT) is reported as a full disk as well.
  const std::string why = error == ENOSPC || error == EDQUOT ? "the disk is full" : detail::errnoText(error);
  throw HubError(Reason::Disk, "cannot write " + what + " to '" + path + "': " + why + "; nothing was cached");
}

void checkFreeSpace(const Request& request, const std::string& folder, std::uint64_t size) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return;  // let the writes tell
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000 blocks of 4096
  // bytes are 4096000 bytes free. The cast comes before the product so that it is computed in 64
  // bits.
  const std::uint64_t free = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  if (free < size)
    throw HubError(Reason::Disk, "not enough disk space in '" + folder + "' for " + request.name() + ": " +
                                     std::to_string(size) + " bytes needed, " + std::to_string(free) + " free");
}

// write may take only part of the data, so the loop goes on from where it stopped. On false, errno
// is never left at 0 by a write of no bytes: the caller stores it and takes 0 for "no error".
bool writeBytes(int fd, const char* data, std::size_t count) {
  while (count > 0) {
    const ssize_t n = ::write(fd, data, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

// Makes a rename in the folder last through a power cut. It is best effort: the file is already in
// place, so a failure is not reported.
void syncFolder(const std::string& folder) {
  detail::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

// Streams the file into <etag>.incomplete, checks its size and hash, then renames it into blobs/.
// Whatever fails, the partial file is removed and the error thrown.
void fetchInto(const Request& request, const Metadata& meta, const std::string& blob) {
  const std::string partial = blob + ".incomplete";
  // O_TRUNC drops what a killed process may have left: a download starts again from the first byte
  // and is not resumed. The caller holds the blob's lock, so writers that take it do not share
  // this file.
  detail::Fd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) diskError(request.name(), partial, errno);
  struct Cleanup {
    const std::string& path;
    bool armed = true;
    ~Cleanup() {
      if (armed) ::unlink(path.c_str());
    }
  } cleanup{partial};
  // Not null here, because fetchMetadata let only etags of 40 or 64 hex digits through. The size
  // is needed at the start, since a Git blob's hash covers it before the bytes.
  const auto hash = detail::ContentHash::forEtag(meta.etag, meta.size);
  std::uint64_t received = 0;
  int writeError = 0;
  bool tooLong = false;
  const auto sink = [&](const char* data, std::size_t count) {
    // received never exceeds meta.size, so the subtraction cannot wrap. With 10 bytes announced
    // and 8 received, a chunk of 3 is refused because 3 > 2.
    if (count > meta.size - received) {
      tooLong = true;  // more than announced: refused before a byte past the size is written
      return false;
    }
    if (!writeBytes(fd.get(), data, count)) {
      writeError = errno;
      return false;
    }
    hash->update(data, count);
    received += count;
    return true;
  };
  detail::HttpResponse response;
  detail::TransferFailure failure;
  detail::HttpSettings get = settings(request.options, 0);
  // The store a file is redirected to gets a signed address, never the token.
  if (origin(meta.location) != origin(request.options.endpoint)) get.token.clear();
  const bool finished = detail::httpGet(meta.location, get, sink, response, failure);
  // The order of these checks picks the message. A refused status, a failed write and an overlong
  // body each also make httpGet return false, so they are tested before the general "stopped"
  // case.
  if (response.status != 0 && response.status != 200) refuseStatus(request, response);
  if (writeError != 0) diskError(request.name(), partial, writeError);
  if (tooLong)
    throw HubError(Reason::Corrupt, "the download of " + request.name() + " is longer than the " +
                                        std::to_string(meta.size) + " bytes announced; nothing was cached");
  if (!finished)
    throw HubError(Reason::Unreachable, "the download of " + request.name() + " from " + request.options.endpoint +
                                            " stopped: " + failure.message + "; nothing was cached");
  if (received != meta.size)
    throw HubError(Reason::Corrupt, "the download of " + request.name() + " gave " + std::to_string(received) +
                                        " of the " + std::to_string(meta.size) +
                                        " bytes announced; nothing was cached");
  // Both sides are lower-case hex, so a plain comparison is enough.
  if (const std::string digest = hash->hex(); digest != meta.etag)
    throw HubError(Reason::Corrupt, "the download of " + request.name() + " does not match its " + hash->name() + " " +
                                        meta.etag + " (it is " + digest + "); nothing was cached");
  // The bytes must be on disk before the rename: otherwise a crash could leave a blob under its
  // final name with contents missing.
  if (::fsync(fd.get()) != 0) diskError(request.name(), partial, errno);
  if (::close(fd.release()) != 0) diskError(request.name(), partial, errno);
  if (::rename(partial.c_str(), blob.c_str()) != 0) diskError(request.name(), blob, errno);
  cleanup.armed = false;
  syncFolder(detail::parentOf(blob));
}

// An exclusive flock on a lock file of the cache (created if missing), held while it lives.
class CacheLock {
 public:
  // O_NONBLOCK affects only the open; the flock below still waits. The lock belongs to this open
  // file, so two threads that each make a CacheLock exclude one another too. The file is not
  // removed afterwards, since a newcomer would then lock a new file while others hold the old one.
  explicit CacheLock(const std::string& path)
      : fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666)) {
    if (!fd.valid()) throw InputError("cannot open the lock file '" + path + "': " + detail::errnoText(errno));
    int result = 0;
    do {
      result = ::flock(fd.get(), LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result != 0) throw InputError("cannot lock '" + path + "': " + detail::errnoText(errno));
  }

 private:
  detail::Fd fd;
};

// The blob, downloaded under the lock the Hugging Face tools take: a downloader that waited
// finds it there and goes on.
void download(const Request& request, const ModelCache& cache, const Metadata& meta) {
  const std::string blob = cache.blob(meta.etag);
  ModelCache::makeFolder(detail::parentOf(blob));
  ModelCache::makeFolder(detail::parentOf(cache.lockFile(meta.etag)));
  // Declared outside the try so that the lock is held until the function returns, through the
  // check and the whole download.
  std::unique_ptr<CacheLock> lock;
  try {
    lock = std::make_unique<CacheLock>(cache.lockFile(meta.etag));
  } catch (const InputError& e) {
    throw HubError(Reason::Disk, e.what());
  }
  // hubFile looked before the lock was taken, so the blob may have appeared while this call
  // waited.
  if (::access(blob.c_str(), F_OK) == 0) return;
  checkFreeSpace(request, detail::parentOf(blob), meta.size);
  fetchInto(request, meta, blob);
}

// ---------------------------------------------------------------- the cache

// A cached blob whose bytes do not hash to its name is refused, not handed out.
void verify(const Request& request, const std::string& blob, const std::string& etag) {
  // An empty blob means the snapshot entry is a plain file, which has no hash in its name to
  // compare with.
  if (!request.options.verifyCached || blob.empty()) return;
  struct stat info {};
  if (::stat(blob.c_str(), &info) != 0) return;
  std::string digest;
  try {
    digest = detail::hashFile(blob, etag, static_cast<std::uint64_t>(info.st_size));
  } catch (const InputError& e) {
    throw HubError(Reason::Corrupt, e.what());
  }
  // An empty digest means the blob's name is no hash we know, so there is nothing to compare and
  // the file is accepted.
  if (!digest.empty() && digest != etag)
    throw HubError(Reason::Corrupt, "the cached " + request.name() + " at '" + blob +
                                        "' does not match the hash it is named by; delete it to download it again");
}

}  // namespace

std::string hubModelFolder(const std::string& repo, const HubOptions& options) {
  return ModelCache(options.cacheDir, repo).root();
}

// Tries the cache first, then asks the hub for the file's commit and hash, and downloads only when
// no blob of that hash is there.
std::string hubFile(const std::string& repo, const std::string& file, const std::string& revision,
                    const HubOptions& options) {
  checkNames(repo, file, revision);
  if (options.cacheDir.empty())
    throw HubError(Reason::Disk, "no folder for the hub cache: set HF_HUB_CACHE, HF_HOME or HOME");
  const Request request{repo, file, revision, options};
  const ModelCache cache(options.cacheDir, repo);
  const auto cached = cache.find(revision, file);
  // A commit's files do not change, so a cached copy is used even when a refresh is asked for.
  const bool pinned = detail::isHex(revision, 40);
  if (cached && (options.offline || !options.refresh || pinned)) {
    verify(request, cached->blob, cached->etag);
    return cached->path;
  }
  if (options.offline)
    throw HubError(Reason::NotCached, request.name() + " (revision " + revision + ") is not in the cache " +
                                          options.cacheDir + " and HF_HUB_OFFLINE is set");
  detail::checkHubEndpoint(options.endpoint);
  Metadata meta;
  try {
    meta = fetchMetadata(request);
  } catch (const HubError& e) {
    // A cached copy gets this far only when a refresh was asked for. It stands in when the hub
    // cannot be reached, but not when the hub answered with a refusal.
    if (!cached || e.reason != Reason::Unreachable) throw;
    verify(request, cached->blob, cached->etag);  // no network: the copy the cache has
    return cached->path;
  }
  const std::string blob = cache.blob(meta.etag);
  // Another revision or file with the same bytes may have brought the blob already; then only the
  // link and the ref are written.
  if (::access(blob.c_str(), F_OK) == 0) verify(request, blob, meta.etag);
  else download(request, cache, meta);
  // The blob comes first, then the link, then the ref, so a reader that follows a new ref finds
  // the entry already in place.
  cache.link(meta.commit, file, meta.etag);
  cache.setRef(revision, meta.commit);
  return cache.snapshot(meta.commit, file);
}

}  // namespace velmori::toolkit
