#pragma once
// Reading input files and writing output files safely: inputs are read once, as regular files
// only, within a size limit; outputs are written whole (a temporary file renamed over the
// target), never through a symbolic link, never over an input, never twice in one run.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velmori::toolkit {

/// The whole of the regular file at `path`, read once. A folder, a FIFO, a device or a socket is
/// refused without blocking; so is a file of more than `maxBytes` bytes (checked before reading
/// and while reading, should it grow). `what` names the file in messages ("concepts file").
/// Throws InputError, naming the path and the reason.
std::string readRegularFile(const std::string& path, std::uint64_t maxBytes, const std::string& what);

/// An image file found for a run.
struct ImageInput {
  std::string path;      // to open
  std::string relative;  // its name for outputs: its path below the folder it was found in, or
                         // its file name when it was named itself
};

/// Whether `path` ends in an extension of an image format the toolkit reads (png, jpg, jpeg,
/// jpe, bmp, dib, tif, tiff, webp, pbm, pgm, ppm, pnm; any case).
bool isImageName(const std::string& path);

/// The images of a run: an argument that is not a folder as it is (if it cannot be read, loading
/// it says so), a folder as its image files, with `recursive` those of its subfolders too
/// (symbolic links to folders are not followed), sorted by relative path. `skippedFolders`
/// receives the number of subfolders left out for want of `recursive`. Throws InputError for a
/// folder that holds no images, or one that cannot be listed.
std::vector<ImageInput> findImages(const std::vector<std::string>& arguments, bool recursive,
                                   std::size_t* skippedFolders = nullptr);

/// The files one run writes into a folder, planned before anything is written.
///
/// `plan` refuses an output that another output of the run already claimed, that names one of
/// the run's inputs (`protect`), or that exists as a symbolic link or as anything but a regular
/// file, so a run stops before writing anything. `write` checks again at the moment of writing
/// and writes the whole file under a temporary name beside it, then renames it over the target:
/// a reader never sees half a file, and a symbolic link in its place is replaced, never
/// followed. Subfolders below the root are created as needed and never followed when they are
/// symbolic links. `write` may be called from several threads at once.
class OutputFolder {
 public:
  /// Outputs go below `root`, which is created when first written to if missing.
  explicit OutputFolder(std::string root);

  /// Records the file at `path` (if it exists; through symbolic links) as an input of the run.
  void protect(const std::string& path);
  /// Claims `relative` (a path below the root, '/'-separated, without "." or ".." parts) for
  /// `owner` (the input it is made from, named in messages) and returns the full path.
  /// Throws InputError when it cannot be written safely (see above).
  std::string plan(const std::string& relative, const std::string& owner);
  /// Writes `bytes` to the planned output `relative`. Throws InputError if it was not planned, was
  /// written already in this run, or cannot be written (the temporary file is removed).
  void write(const std::string& relative, const std::string& bytes);

  const std::string& root() const { return rootPath; }

 private:
  std::string rootPath;
  std::set<std::pair<std::uint64_t, std::uint64_t>> inputs;  // (device, inode) of each input
  std::map<std::string, std::string> planned;                // relative path -> owner
  std::set<std::string> written;                             // relative paths, guarded by `writing`
  std::mutex writing;
};

}  // namespace velmori::toolkit
