#pragma once
// Internal (never installed): the POSIX file handling under files.hpp and the concepts writer.

#include <csignal>
#include <cstdint>
#include <string>

#include <sys/stat.h>

namespace velmori::toolkit::detail {

/// The text of an errno value ("No such file or directory").
std::string errnoText(int error);
/// The same, short for the common cases: "no such file", "permission denied".
std::string errnoReason(int error);
/// Why a file of type `mode` is not read: "it is a folder", "it is a FIFO (named pipe), ...".
std::string fileTypeProblem(mode_t mode);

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
/// The same with pwrite at `offset` of the file (the file's own offset stays where it is).
bool writeAt(int fd, const std::string& bytes, std::uint64_t offset);

/// The path a chain of symbolic links ends at (the path itself when it is no link); the end may
/// not exist yet. Relative links are resolved against the folder of the link.
std::string resolveLinks(const std::string& path);
/// The folder part of a path ("." when it has none) and the last part.
std::string parentOf(const std::string& path);
std::string nameOf(const std::string& path);
/// A name for a temporary file beside `name` in the same folder: ".<name>.tmp-<random>".
std::string temporaryName(const std::string& name);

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

}  // namespace velmori::toolkit::detail
