#pragma once
// Files of models on a Hugging Face hub, fetched once into the hub's standard cache and read from
// there afterwards, also by the Hugging Face tools themselves (and theirs by us):
//
//   <cache>/models--ORG--NAME/blobs/<etag>              the file's bytes, named by their hash
//   <cache>/models--ORG--NAME/snapshots/<commit>/<file>  a relative symbolic link to the blob
//   <cache>/models--ORG--NAME/refs/<branch>              the commit the branch was at
//
// A download goes to <etag>.incomplete beside the blobs, under an exclusive lock on
// <cache>/.locks/models--ORG--NAME/<etag>.lock (the lock the Hugging Face tools take), and is
// renamed into blobs/ only once its size and hash match what the hub announced: a failed or
// interrupted download never leaves a blob, and downloaders in several processes or threads
// share one download.

#include <cstdint>
#include <string>

#include <velmori/toolkit/error.hpp>

namespace velmori::toolkit {

/// Where models come from and how they are fetched.
struct HubOptions {
  std::string endpoint = "https://huggingface.co";
  std::string cacheDir;    // the hub cache, holding the models--ORG--NAME folders
  std::string token;       // sent as "Authorization: Bearer <token>" to the endpoint's host only
  bool offline = false;    // the cache only: no request is ever made
  double downloadTimeout = 10;  // seconds: to connect, and of silence before a transfer gives up
  double etagTimeout = 10;      // seconds for the request that asks for a file's commit, hash and size
  /// With a branch name as the revision, ask the hub for the branch's commit even when the file
  /// is cached for the commit the branch was at (without the network, the cached one is used).
  /// By default a cached file is used without any request.
  bool refresh = false;
  /// Check a cached blob's bytes against its hash (the hash is its name) before handing it out:
  /// 0.12 s for the 167 MB of facebook/detr-resnet-50 here.
  bool verifyCached = true;
  std::uint64_t maxFileBytes = std::uint64_t{8} << 30;  // a file announced larger is refused

  /// The Hugging Face tools' settings from the environment: HF_ENDPOINT, HF_HUB_CACHE (else
  /// HF_HOME/hub, else $XDG_CACHE_HOME/huggingface/hub, else ~/.cache/huggingface/hub),
  /// HF_TOKEN, HF_HUB_OFFLINE (1, true, yes or on), HF_HUB_DOWNLOAD_TIMEOUT and
  /// HF_HUB_ETAG_TIMEOUT (seconds). Throws InputError for a timeout that is not a positive number
  /// or an endpoint that is not http:// or https://.
  static HubOptions fromEnvironment();
};

/// A file that could not be had from the hub or the cache; `reason` says why, so a host can
/// tell a missing network from a missing model.
class HubError : public InputError {
 public:
  enum class Reason {
    NotAvailable,  // the hub answered 401, 403 or 404: no such model, file or revision for us
    Unreachable,   // no answer: no network, a name that does not resolve, a time-out
    NotCached,     // offline, and the file is not in the cache
    Corrupt,       // a download or a cached blob whose size or hash is not what it must be
    Disk,          // the cache cannot be written: disk full, permission denied
    Protocol,      // an answer without the commit, hash or size a download needs, or another status
  };
  HubError(Reason reason, const std::string& what) : InputError(what), reason(reason) {}
  const Reason reason;
};

/// The local path of `file` in model `repo` ("ORG/NAME" or "NAME") at `revision` (a branch, a
/// tag or a 40-hex commit), from the cache when it is there, else downloaded into it first. The
/// path is the snapshot's link, which opens the blob. Throws HubError, one line each:
/// "model 'ORG/NAME' is not available from https://huggingface.co (HTTP 403)",
/// "cannot reach https://huggingface.co for 'ORG/NAME': Could not resolve host ...",
/// "'config.json' of model 'ORG/NAME' (revision main) is not in the cache /x/hub and HF_HUB_OFFLINE
/// is set", a hash mismatch (nothing is cached then), a full disk; and InputError for a repo,
/// file or revision name that is not a plain relative name.
std::string hubFile(const std::string& repo, const std::string& file, const std::string& revision = "main",
                    const HubOptions& options = HubOptions::fromEnvironment());

/// The cache folder of model `repo`: <cache>/models--ORG--NAME.
std::string hubModelFolder(const std::string& repo, const HubOptions& options);

}  // namespace velmori::toolkit
