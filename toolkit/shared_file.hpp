#pragma once
// Internal (never installed): a file that several processes read and replace, such as a concepts
// file that parallel `velmori learn` runs add to.
//
// The lock is an flock on the file itself, so every name of it (hard links, symbolic links, a
// relative or an absolute path) takes the same lock. A writer replaces the file by renaming a
// whole new file over it; a file with several hard links, or whose owner cannot be kept, is
// rewritten in place instead, keeping its inode. Such a rewrite first appends the new document
// behind a NUL byte and a checksummed trailer, then copies it to the front and cuts the file:
//
//   OLD                                     before
//   OLD \0 ... NEW <trailer>                the new document recorded (commits with the trailer)
//   NEW' <rest of OLD> \0 ... NEW <trailer> being copied
//   NEW                                     done
//
// A reader takes NEW from a whole trailer, else what comes before the first NUL byte (JSON text
// never holds one), so a writer killed at any moment leaves the old or the new document, and the
// next writer finishes or drops what it left.

#include <cstdint>
#include <string>

#include <sys/stat.h>

#include "posix.hpp"

namespace velmori::toolkit::detail {

/// The file `path` names (through symbolic links), opened and locked: shared to read, exclusive
/// to replace it. The lock is checked, once held, to be on the file `path` still names (a writer
/// may have renamed a new one into place meanwhile; then it is taken again on that one). When no
/// file exists there is nothing to lock; a writer then creates the file so that it appears whole
/// or not at all. `what` names the file in messages ("concepts file").
class SharedFile {
 public:
  /// Throws InputError when `path` names something other than a regular file (a FIFO or a
  /// device is never opened), or cannot be opened or locked.
  SharedFile(const std::string& path, bool exclusive, const std::string& what);

  bool exists() const { return fd.valid(); }
  /// Where the file is written: the end of `path`'s symbolic links.
  const std::string& target() const { return targetPath; }
  /// The document the file holds (see above), within `maxBytes`; throws InputError beyond it.
  std::string read(std::uint64_t maxBytes) const;
  /// Replaces the document by `bytes`, durably (fsynced before it counts, the folder after),
  /// keeping the file's mode, owner and hard links; a new file gets 0666 minus the umask.
  /// Needs the exclusive lock. Returns false, writing nothing, when the file did not exist and
  /// another writer created it meanwhile: read it and try again. Throws InputError.
  bool replace(const std::string& bytes);

 private:
  bool createWhole(const std::string& bytes);     // false when another writer came first
  bool renameOver(const std::string& bytes);      // false when the owner cannot be kept
  void rewriteInPlace(const std::string& bytes);  // the steps above

  std::string path;  // as given
  std::string targetPath;
  std::string what;
  Fd fd;  // holds the lock
  struct stat info {};
};

/// The document of the file contents `data`: the new document of a committed in-place rewrite,
/// else the text before the first NUL byte (all of it when there is none).
std::string documentOf(const std::string& data);

}  // namespace velmori::toolkit::detail
