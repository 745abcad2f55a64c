#pragma once
// Internal (never installed): the folder of one model in the Hugging Face hub cache, laid out
// as the Hugging Face tools lay it out (hub_file.hpp shows it).

#include <optional>
#include <string>

namespace velmori::toolkit::detail {

/// A file found in the cache.
struct CachedFile {
  std::string path;  // the snapshot entry
  std::string blob;  // the blob it links to ("" for a snapshot entry that is a plain file)
  std::string etag;  // the blob's name
};

class ModelCache {
 public:
  ModelCache(const std::string& cacheDir, const std::string& repo);

  const std::string& root() const { return folder; }
  std::string blob(const std::string& etag) const { return folder + "/blobs/" + etag; }
  std::string snapshot(const std::string& commit, const std::string& file) const {
    return folder + "/snapshots/" + commit + "/" + file;
  }
  /// The lock the Hugging Face tools take while downloading a blob.
  std::string lockFile(const std::string& etag) const { return locks + "/" + etag + ".lock"; }

  /// The commit `revision` stands for: itself when it is one (40 hex digits), else the content of
  /// refs/<revision>; "" when the cache has no such ref. Throws HubError (Corrupt) for a ref that
  /// holds no commit.
  std::string commitOf(const std::string& revision) const;
  /// The cached `file` at `revision`, if the cache has it (a link to a blob that is missing
  /// counts as not cached).
  std::optional<CachedFile> find(const std::string& revision, const std::string& file) const;

  /// Points snapshots/<commit>/<file> at blobs/<etag> with a relative link, replacing any entry
  /// there in one rename. Throws HubError (Disk).
  void link(const std::string& commit, const std::string& file, const std::string& etag) const;
  /// Records that `revision` is at `commit` in refs/<revision> (written whole, then renamed).
  /// Throws HubError (Disk).
  void setRef(const std::string& revision, const std::string& commit) const;

  /// Creates `folder` and its parents. Throws HubError (Disk) naming it.
  static void makeFolder(const std::string& folder);

 private:
  std::string folder;
  std::string locks;
};

}  // namespace velmori::toolkit::detail
