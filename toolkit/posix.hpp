#pragma once
// Internal (never installed): the POSIX file handling under files.hpp and the concepts writer.

#include <csignal>
#include <cstdint>
#include <string>

#include <sys/stat.h>

namespace velmori::toolkit::detail {

/// The text of an errno value ("No such file or directory").
std::string errnoText(int error);

/// An open file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd(fd) {}
  Fd(Fd&& other) noexcept : fd(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd; }
  bool valid() const { return fd >= 0; }
  int release();

 private:
  int fd = -1;
};

/// Opens `path` for reading if it is a regular file; `info` receives its status. Never blocks
/// (a FIFO is refused, not opened for a writer to appear). Throws InputError
/// "cannot read <what> '<path>': <reason>".
Fd openRegular(const std::string& path, const std::string& what, struct stat& info);
/// Appends up to `count` bytes read from `fd` to `into`; false at the end of the file.
/// Throws InputError naming `what` and `path` on a read error.
bool readMore(int fd, std::string& into, std::size_t count, const std::string& what, const std::string& path);
/// Writes all of `bytes` to `fd`; false (errno set) on failure.
bool writeAll(int fd, const std::string& bytes);

/// The path a chain of symbolic links ends at (the path itself when it is no link); the end may
/// not exist yet. Relative links are resolved against the folder of the link.
std::string resolveLinks(const std::string& path);
/// The folder part of a path ("." when it has none) and the last part.
std::string parentOf(const std::string& path);
std::string nameOf(const std::string& path);
/// A name for a temporary file beside `name` in the same folder: ".<name>.tmp-<random>".
std::string temporaryName(const std::string& name);

/// An advisory lock (flock) on the file at `path`, held until destruction. With `exclusive` the
/// file is created if missing; a shared lock on a missing file holds nothing.
class FileLock {
 public:
  FileLock(const std::string& path, bool exclusive);
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  Fd fd;
};

/// Holds back SIGINT, SIGTERM, SIGHUP and SIGQUIT on this thread until destruction, so a file is
/// never left half-replaced: a signal that arrives meanwhile acts once the file is whole.
class SignalHold {
 public:
  SignalHold();
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

 private:
  sigset_t saved;
};

/// Replaces the contents of the file at `target` (no symbolic link) by `bytes`, keeping its mode
/// and owner (a new file gets 0666 minus the umask), durably: the data are fsynced before the
/// rename and the folder after it. A file with several hard links, or whose owner cannot be kept,
/// is rewritten in place (a copy of the new contents is kept beside it until that is done), so
/// every link and the owner stay. Throws InputError; no temporary file is left behind.
void replaceFileContents(const std::string& target, const std::string& bytes, const std::string& what);

}  // namespace velmori::toolkit::detail
