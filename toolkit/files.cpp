/*
 * Reads input files, lists images in folders and writes output files, going to the operating
 * system through descriptors that close themselves. Reading goes through openRegular, which
 * rejects what is not a regular file, and then readMore, which appends one chunk at a time. Output
 * takes three steps in order: protect records the inputs, plan checks and reserves each name, and
 * write accepts only planned names, each once. Planning all names before the first write lets a
 * collision show up while the disk is still untouched. Failures surface as InputError, except in
 * the low-level writers, which return false and leave the reason in errno.
 */
#include <velmori/toolkit/files.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <velmori/toolkit/error.hpp>

#include "posix.hpp"

namespace velmori::toolkit {

namespace detail {

// The returned pointer may lead into the local buffer, so the text is copied into the std::string
// before the buffer goes away.
std::string errnoText(int error) {
  char buffer[256];
  // GNU strerror_r returns the message, which need not be in the buffer.
  return ::strerror_r(error, buffer, sizeof buffer);
}

// Closes the descriptor held so far, then takes the other's, which is left at -1 so that only one
// of the two closes it. Without the self-check, moving an Fd onto itself would close the
// descriptor and keep its number.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

// Hands ownership to the caller: the destructor sees -1 and closes nothing.
int Fd::release() {
  const int out = fd;
  fd = -1;
  return out;
}

// Meant for a mode that already failed S_ISREG; the last line covers whatever type the tests
// before it do not name.
std::string fileTypeProblem(mode_t mode) {
  if (S_ISDIR(mode)) return "it is a folder";
  if (S_ISFIFO(mode)) return "it is a FIFO (named pipe), not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device, not a regular file";
  if (S_ISSOCK(mode)) return "it is a socket, not a regular file";
  return "it is not a regular file";
}

std::string errnoReason(int error) {
  if (error == ENOENT) return "no such file";
  if (error == EACCES) return "permission denied";
  return errnoText(error);
}

namespace {

[[noreturn]] void cannotRead(const std::string& what, const std::string& path, const std::string& why) {
  throw InputError("cannot read " + what + " '" + path + "': " + why);
}

}  // namespace

// On return `info` describes the file that was opened, not the one the name led to at first, so a
// caller can take the size from it.
Fd openRegular(const std::string& path, const std::string& what, struct stat& info) {
  // Ask first, so that a FIFO or a device is never opened at all (opening one can block or act).
  if (::stat(path.c_str(), &info) != 0) cannotRead(what, path, errnoReason(errno));
  if (!S_ISREG(info.st_mode)) cannotRead(what, path, fileTypeProblem(info.st_mode));
  // O_NONBLOCK keeps the open from waiting for a writer should a FIFO have taken the name since
  // the check, and O_NOCTTY keeps a terminal from becoming the controlling one.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) cannotRead(what, path, errnoReason(errno));
  // The name may have been switched to something else in between: check what was opened.
  if (::fstat(fd.get(), &info) != 0) cannotRead(what, path, errnoReason(errno));
  if (!S_ISREG(info.st_mode)) cannotRead(what, path, fileTypeProblem(info.st_mode));
  return fd;
}

// Makes one successful read, which may bring fewer than `count` bytes; false means the end of the
// file, not a short read. The string grows by `count` zero bytes first and is then cut to what
// arrived, so a large `count` costs time even when little is read.
bool readMore(int fd, std::string& into, std::size_t count, const std::string& what, const std::string& path) {
  const std::size_t start = into.size();
  into.resize(start + count);
  ssize_t n = 0;
  do {
    n = ::read(fd, into.data() + start, count);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // Saved at once, since later calls may change errno; the string gets its old length back
    // before the throw.
    const int error = errno;
    into.resize(start);
    cannotRead(what, path, errnoReason(error));
  }
  into.resize(start + static_cast<std::size_t>(n));
  return n > 0;
}

namespace {

// Writes all of `bytes` through `write` (one call of write or pwrite for the next `done` bytes),
// again after a signal, until done or an error (errno says; a write of nothing is EIO).
template <typename Write>
bool writeEvery(const std::string& bytes, Write write) {
  // A call may write only part: of 10 bytes with 4 taken, the next call starts at byte 4. Empty
  // `bytes` succeed without any call.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so without this the caller would report a stale
      // reason.
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool writeAll(int fd, const std::string& bytes) {
  return writeEvery(bytes, [&](std::size_t done) { return ::write(fd, bytes.data() + done, bytes.size() - done); });
}

// pwrite leaves the descriptor's own position alone, so each round adds `done` to the offset
// itself.
bool writeAt(int fd, const std::string& bytes, std::uint64_t offset) {
  return writeEvery(bytes, [&](std::size_t done) {
    return ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
  });
}

// "a/b.png" gives "a", "/b.png" gives "/", and "b.png" gives ".", so the result can always be
// joined with a name.
std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows links one at a time to the first path that is not a link. A missing path is returned
// too, so a dangling link yields the name it points to. The 40 hops end a cycle of links.
std::string resolveLinks(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    // One byte more than the link's stated length: if readlink fills the whole buffer, the target
    // may have been cut, and that counts as a failure.
    std::vector<char> target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size())
      throw InputError("cannot follow the symbolic link '" + current + "': " + errnoText(errno));
    std::string next(target.data(), static_cast<std::size_t>(n));
    // A relative target counts from the link's own folder: "a/x" pointing to "../b" becomes
    // "a/../b".
    current = next.front() == '/' ? next : parentOf(current) + "/" + next;
  }
  throw InputError("cannot follow '" + path + "': too many levels of symbolic links");
}

// The name is likely to be free but not certain to be, so the caller must create it exclusively
// and try again on a clash. Each thread has its own generator, which needs no lock.
std::string temporaryName(const std::string& name) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random(std::random_device{}() ^ (static_cast<std::uint64_t>(::getpid()) << 32));
  std::string suffix;
  // The subtraction leaves out the array's closing NUL, so the index runs from 0 to 35.
  for (int k = 0; k < 8; ++k) suffix += letters[random() % (sizeof letters - 1)];
  return "." + name + ".tmp-" + suffix;
}

// Blocks the signals for the calling thread only; one that arrives meanwhile stays pending until
// the mask is restored. The object must therefore be destroyed on the thread that made it.
SignalHold::SignalHold() {
  sigset_t held;
  sigemptyset(&held);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&held, signal);
  pthread_sigmask(SIG_BLOCK, &held, &saved);
}

// Restores the earlier mask instead of unblocking the four signals, so holds can be nested.
SignalHold::~SignalHold() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }

}  // namespace detail

using detail::Fd;

std::string readRegularFile(const std::string& path, std::uint64_t maxBytes, const std::string& what) {
  struct stat info {};
  const Fd fd = detail::openRegular(path, what, info);
  const auto tooLarge = [&](std::uint64_t size) {
    return InputError(what + " '" + path + "' is " + std::to_string(size) + " bytes, more than the limit of " +
                      std::to_string(maxBytes));
  };
  // Refuses by the stated size before reading anything; the loop below checks again, because a
  // file can grow or state a size smaller than its content. There the data passes the limit by at
  // most one chunk, 65536 bytes.
  if (static_cast<std::uint64_t>(info.st_size) > maxBytes) throw tooLarge(static_cast<std::uint64_t>(info.st_size));
  std::string data;
  data.reserve(static_cast<std::size_t>(info.st_size));
  constexpr std::size_t kChunk = 1 << 16;
  while (detail::readMore(fd.get(), data, kChunk, what, path))
    if (data.size() > maxBytes) throw tooLarge(data.size());
  return data;
}

// ---------------------------------------------------------------- finding images

bool isImageName(const std::string& path) {
  static const std::set<std::string> extensions = {".png",  ".jpg",  ".jpeg", ".jpe", ".bmp", ".dib", ".tif",
                                                   ".tiff", ".webp", ".pbm",  ".pgm", ".ppm", ".pnm"};
  // Looking for either character keeps a dot in a folder name from counting: in "a.png/file" the
  // last match is the slash, so there is no extension.
  const auto dot = path.find_last_of("./");
  if (dot == std::string::npos || path[dot] != '.') return false;
  std::string ext = path.substr(dot);
  // tolower is undefined for negative values, which a plain char may hold for bytes above 127.
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return extensions.count(ext) > 0;
}

std::vector<ImageInput> findImages(const std::vector<std::string>& arguments, bool recursive,
                                   std::size_t* skippedFolders) {
  namespace fs = std::filesystem;
  std::vector<ImageInput> images;
  std::size_t skipped = 0;
  for (const std::string& argument : arguments) {
    std::error_code error;
    // Anything that is not a folder, a missing path included, is taken as an image whatever its
    // extension; a bad one fails later, when it is read.
    if (!fs::is_directory(argument, error)) {
      images.push_back({argument, detail::nameOf(argument)});
      continue;
    }
    std::vector<ImageInput> found;
    const auto add = [&](const fs::directory_entry& entry) {
      std::error_code ignored;
      if (entry.is_directory(ignored)) {
        // Counts only folders directly inside an argument, and only when they are not searched.
        if (!recursive) ++skipped;
        return;
      }
      if (entry.is_regular_file(ignored) && isImageName(entry.path().filename().string()))
        found.push_back({entry.path().string(), entry.path().lexically_relative(argument).generic_string()});
    };
    if (recursive) {
      // A failed step stores its error and ends the loop, so the check after it covers opening the
      // folder as well as walking it. Linked folders are not entered.
      for (fs::recursive_directory_iterator it(argument, error), end; !error && it != end; it.increment(error))
        add(*it);
    } else {
      for (fs::directory_iterator it(argument, error), end; !error && it != end; it.increment(error)) add(*it);
    }
    if (error) throw InputError("cannot list folder '" + argument + "': " + error.message());
    if (found.empty()) throw InputError("folder '" + argument + "' holds no images");
    // Folder iteration has no defined order. Sorting each folder's finds makes the result
    // repeatable, while the arguments keep the order they were given in.
    std::sort(found.begin(), found.end(),
              [](const ImageInput& a, const ImageInput& b) { return a.relative < b.relative; });
    images.insert(images.end(), found.begin(), found.end());
  }
  if (skippedFolders) *skippedFolders = skipped;
  return images;
}

// ---------------------------------------------------------------- OutputFolder

namespace {

namespace fs = std::filesystem;

// Keeps empty parts: "a//b" gives "a", "" and "b", and "a/" gives "a" and "". validRelative relies
// on this to reject doubled and trailing slashes.
std::vector<std::string> parts(const std::string& relative) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= relative.size()) {
    const auto slash = relative.find('/', start);
    const auto end = slash == std::string::npos ? relative.size() : slash;
    out.push_back(relative.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Refusing ".." and absolute paths keeps the joined path below the output folder.
bool validRelative(const std::string& relative) {
  if (relative.empty() || relative.front() == '/') return false;
  for (const std::string& part : parts(relative))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

// Device and inode together name the file itself, so an input is recognised under another path or
// a hard link.
std::pair<std::uint64_t, std::uint64_t> identity(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace

OutputFolder::OutputFolder(std::string root) : rootPath(std::move(root)) {
  // With an empty root, joining "/" and a name would give a path at the top of the file system.
  if (rootPath.empty()) rootPath = ".";
}

void OutputFolder::protect(const std::string& path) {
  struct stat info {};
  // stat follows links, so the file behind a linked input is the one recorded; a path that cannot
  // be examined is passed over.
  if (::stat(path.c_str(), &info) == 0) inputs.insert(identity(info));
}

std::string OutputFolder::plan(const std::string& relative, const std::string& owner) {
  if (!validRelative(relative)) throw InputError("bad output name '" + relative + "'");
  const std::string full = rootPath + "/" + relative;
  struct stat root {};
  if (::stat(rootPath.c_str(), &root) == 0 && !S_ISDIR(root.st_mode))
    throw InputError("output folder '" + rootPath + "' exists and is not a folder");
  const auto taken = planned.find(relative);
  if (taken != planned.end())
    throw InputError("output names collide: '" + owner + "' and '" + taken->second + "' would both write '" + full +
                     "'; nothing was written");
  // Every existing part below the root must be a real folder, and the file itself a regular file
  // that is none of the inputs.
  std::string path = rootPath;
  const std::vector<std::string> names = parts(relative);
  for (std::size_t k = 0; k < names.size(); ++k) {
    path += "/" + names[k];
    struct stat info {};
    // Nothing can exist below a missing part, so the remaining parts need no check.
    if (::lstat(path.c_str(), &info) != 0) break;  // missing: created when written
    const bool last = k + 1 == names.size();
    if (S_ISLNK(info.st_mode))
      throw InputError("output '" + path + "' is a symbolic link; outputs are never written through links");
    if (!last && !S_ISDIR(info.st_mode)) throw InputError("output folder '" + path + "' exists and is not a folder");
    if (last && !S_ISREG(info.st_mode)) throw InputError("output '" + path + "' exists and is not a regular file");
    if (last && inputs.count(identity(info)))
      throw InputError("output '" + path +
                       "' is an input of this run; outputs never replace inputs (choose another --out)");
  }
  // Recorded only after every check has passed, so a refused name stays unplanned.
  planned.emplace(relative, owner);
  return full;
}

// Repeats plan's checks, as the disk may have changed since. The lock covers only `written` and
// the making of the root; `planned` and `inputs` are read without it, so protect and plan must be
// finished before writes run in parallel.
void OutputFolder::write(const std::string& relative, const std::string& bytes) {
  if (!planned.count(relative)) throw InputError("output '" + relative + "' was not planned");
  const std::string full = rootPath + "/" + relative;
  // Always throws, so the code after a failed check does not run, and open descriptors close on
  // the way out.
  const auto fail = [&](const std::string& why) { throw InputError("cannot write '" + full + "': " + why); };
  std::error_code created;  // why the folder could not be made: a read-only file system, a folder not ours
  {
    const std::lock_guard<std::mutex> lock(writing);
    // The name stays marked even when the write fails later, so a second try in the same run is
    // refused.
    if (!written.insert(relative).second) fail("it was written already in this run");
    fs::create_directories(rootPath, created);
  }
  Fd dir(::open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failure to create the root matters only if it cannot be opened either.
  if (!dir.valid() && created)
    fail("cannot create the folder '" + rootPath + "': " + detail::errnoText(created.value()));
  if (!dir.valid()) fail("cannot open the folder '" + rootPath + "': " + detail::errnoText(errno));
  const std::vector<std::string> names = parts(relative);
  // Goes down one folder at a time, each opened relative to the one before: for "a/b/c.png", "a"
  // and then "b". Swapping a folder for a link meanwhile cannot redirect the output, since
  // O_NOFOLLOW refuses the link. EEXIST is fine, as another write may have just made the folder.
  for (std::size_t k = 0; k + 1 < names.size(); ++k) {
    if (::mkdirat(dir.get(), names[k].c_str(), 0777) != 0 && errno != EEXIST)
      fail("cannot create the folder '" + names[k] + "': " + detail::errnoText(errno));
    Fd sub(::openat(dir.get(), names[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) fail("'" + names[k] + "' is not a folder (or is a symbolic link)");
    dir = std::move(sub);
  }
  const std::string& name = names.back();
  struct stat info {};
  if (::fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(info.st_mode)) fail("it is a symbolic link; outputs are never written through links");
    if (!S_ISREG(info.st_mode)) fail("it exists and is not a regular file");
    if (inputs.count(identity(info))) fail("it is an input of this run");
  }
  std::string temp;
  Fd fd;
  // Only a name clash is worth another try; any other error ends the loop at once.
  for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
    temp = detail::temporaryName(name);
    fd = Fd(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd.valid() && errno != EEXIST) break;
  }
  if (!fd.valid()) fail("cannot create a temporary file: " + detail::errnoText(errno));
  const bool complete = detail::writeAll(fd.get(), bytes);
  const int error = errno;
  // Closed by hand, because close can report a write error that the destructor would ignore.
  const bool closed = ::close(fd.release()) == 0;
  // The rename happens only after a complete write and a clean close. Both names lie in the same
  // folder, so the finished file replaces the old one in a single step and a reader never sees
  // half of it.
  if (!complete || !closed || ::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
    // Taken before unlinkat can change errno: a failed rename has just set it, while the value
    // from a failed write was saved before the close.
    const int cause = complete && closed ? errno : error;
    ::unlinkat(dir.get(), temp.c_str(), 0);
    fail(detail::errnoText(cause));
  }
}

}  // namespace velmori::toolkit
